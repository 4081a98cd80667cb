/*
 * Empty defaults for filters that reserve nothing or report no status.
 */
#include "core/admission_filter.h"

namespace Halvern::Streamer {

void AdmissionFilter::release(int, const StreamRequest&, int) {}

void AdmissionFilter::get_status(Torvex::XML::Element&) {}

}  // namespace Halvern::Streamer
