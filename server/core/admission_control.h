#pragma once

#include <memory>
#include <vector>

#include "core/admission_result.h"
#include "core/stream_request.h"
#include "foundation/init/registry.h"
#include "foundation/mt/rwlock.h"
#include "foundation/xml/configuration.h"

namespace Halvern::Streamer {

class AdmissionFilter;
class RunningStreams;
struct FilterSetup;

// Decides whether a new stream may run by asking its filters in order; the
// first refusal decides. Every filter asked is released again at once after a
// refusal, so a refused stream holds nothing anywhere.
// Threads: configure on the main thread as the server begins to run; admit,
// release and get_status on any thread at once. The controllers serve by
// then already (a status request, a stream start), so `filters_lock` guards
// the list: read-locked while the filters are asked, write-locked only to
// add one. Each filter guards its own counts.
class AdmissionControl {
public:
  using Registry = Torvex::Init::Registry<AdmissionFilter, const FilterSetup&>;
  // Element name -> factory ("capacity", "access", "external", "per-ip").
  static Registry filter_registry;

  AdmissionControl();
  ~AdmissionControl();
  AdmissionControl(const AdmissionControl&) = delete;
  AdmissionControl& operator=(const AdmissionControl&) = delete;

  // The filters are made from the "admission" element and may act on
  // `streams`, which must outlive them.
  void configure(const Torvex::XML::Configuration& config, RunningStreams& streams);
  void configure_filters(Torvex::XML::Element& parent, RunningStreams& streams);
  bool add_filter(Torvex::XML::Element& element, RunningStreams& streams);
  // ADMITTED, else the refusing filter's result.
  AdmissionResult admit(int index, const StreamRequest& request, int rate);
  void release(int index, const StreamRequest& request, int rate);
  void get_status(Torvex::XML::Element& parent);

private:
  Torvex::MT::RWLock filters_lock;
  std::vector<std::unique_ptr<AdmissionFilter>> filters;  // in configuration order
};

}  // namespace Halvern::Streamer
