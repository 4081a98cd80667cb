/*
 * Builds filters from the children of the "admission" element and puts stream starts to them. What
 * the filters reserve in a successful admit stays held until release is called with the same
 * index, so an admitted stream needs that later call. With no filters configured, admit lets the
 * stream through.
 */
#include "core/admission_control.h"

#include "core/admission_filter.h"
#include "core/registry_lookup.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

AdmissionControl::Registry AdmissionControl::filter_registry;

AdmissionControl::AdmissionControl() = default;
AdmissionControl::~AdmissionControl() = default;

void AdmissionControl::configure(const Torvex::XML::Configuration& config, RunningStreams& streams) {
  if (Torvex::XML::Element* element = config.get_element("admission")) configure_filters(*element, streams);
}

void AdmissionControl::configure_filters(Torvex::XML::Element& parent, RunningStreams& streams) {
  for (auto* child : child_elements(parent)) {
    // A child that yields no filter is logged and passed over; the ones after it are still added.
    if (!add_filter(*child, streams)) {
      Torvex::Log::Error log;
      log << "Failed to create admission filter from XML:\n" << *child << std::flush;
    }
  }
}

bool AdmissionControl::add_filter(Torvex::XML::Element& element, RunningStreams& streams) {
  std::unique_ptr<AdmissionFilter> filter = filter_registry.create(element.name, FilterSetup{element, streams});
  if (!filter) return false;
  // Taken only once the filter is built, so its construction holds up no admission. push_back may
  // move the list's storage, which no reader may be walking then.
  Torvex::MT::RWLock::Writer guard(filters_lock);
  filters.push_back(std::move(filter));
  return true;
}

AdmissionResult AdmissionControl::admit(int index, const StreamRequest& request, int rate) {
  {
    Torvex::Log::Detail log;
    log << "Attempting admission control for stream " << index << std::endl;
  }
  Torvex::MT::RWLock::Reader guard(filters_lock);
  std::size_t asked = 0;
  AdmissionResult result = AdmissionResult::ADMITTED;
  // `asked` also counts the filter that refuses. If the second of three refuses, it ends at 2:
  // filters 0 and 1 are released below and the third is never called.
  while (asked < filters.size() && result == AdmissionResult::ADMITTED)
    result = filters[asked++]->check(index, request, rate);
  if (result == AdmissionResult::ADMITTED) return result;
  {
    Torvex::Log::Error log;
    log << "Admission control for stream " << index << " failed" << std::endl;
  }
  for (std::size_t i = 0; i < asked; ++i) filters[i]->release(index, request, rate);
  return result;
}

void AdmissionControl::release(int index, const StreamRequest& request, int rate) {
  {
    Torvex::Log::Detail log;
    log << "Releasing admission control resources for stream " << index << std::endl;
  }
  Torvex::MT::RWLock::Reader guard(filters_lock);
  // A filter added after this stream was admitted is called too, and must ignore the unknown
  // index.
  for (const auto& f : filters) f->release(index, request, rate);
}

void AdmissionControl::get_status(Torvex::XML::Element& parent) {
  Torvex::XML::Element* status = parent.add("hv:admission");
  Torvex::MT::RWLock::Reader guard(filters_lock);
  for (const auto& f : filters) f->get_status(*status);
}

}  // namespace Halvern::Streamer
