#pragma once

#include "foundation/init/registry.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {

class Input;
class Output;

// Inputs ("file") and outputs ("udp", "tcp") by element name, filled by the
// start-up sequence; the stream manager creates a stream's input and output
// from these. Built on first use, so registrations from static initialisers
// in any order find them.
// Thread contract: filled on the main thread before other threads run, then
// only read.
Torvex::Init::Registry<Input, Torvex::XML::Element&>& input_registry();
Torvex::Init::Registry<Output, Torvex::XML::Element&>& output_registry();

}  // namespace Halvern::Streamer
