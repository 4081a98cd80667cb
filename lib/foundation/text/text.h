#pragma once

// All of the Text utilities at once.

#include "foundation/text/lines.h"
#include "foundation/text/numbers.h"
#include "foundation/text/pattern.h"
#include "foundation/text/transform.h"
