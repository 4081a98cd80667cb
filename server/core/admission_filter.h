#pragma once

#include "core/admission_result.h"
#include "core/module.h"
#include "core/stream_request.h"

namespace Halvern::Streamer {

class RunningStreams;

// What a filter is made from: its own element, and the running streams it
// may act on (the per-address filter stops one to make room).
struct FilterSetup {
  Torvex::XML::Element& element;
  RunningStreams& streams;
};

// One admission policy. Made from one child of "admission" by element name;
// admission control asks its filters in configuration order.
// Threads: check, release and get_status may run on several threads at once
// (starting threads, the reaper, control-message workers); each filter guards
// its own state.
class AdmissionFilter : public Module {
public:
  using enum AdmissionResult;

  explicit AdmissionFilter(const FilterSetup& setup) : Module(setup.element) {}
  virtual ~AdmissionFilter() = default;

  // index: the stream's start attempt number; rate in bit/s. A filter that
  // admits records what it reserves, keyed by index.
  virtual AdmissionResult check(int index, const StreamRequest& request, int rate) = 0;
  // Gives back what check reserved for that index. Also called on the filter
  // that refused, so it must change nothing for an index it holds nothing for.
  virtual void release(int index, const StreamRequest& request, int rate);
  // Adds the filter's status inside the "hv:admission" element.
  virtual void get_status(Torvex::XML::Element& parent);
};

}  // namespace Halvern::Streamer
