/*
 * Registers an admission filter under "access" that tests a stream's asset, destinations and
 * requesting controller against an access list. The constructor builds the list from the filter's
 * configuration and dumps it to the detail log. From then on check only queries it, once per
 * destination, and the first refusal decides the whole stream.
 */
#include "policy/access_filter.h"

#include "core/admission_control.h"
#include "core/stream_controller.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/escape.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<AdmissionFilter, AccessFilter, const FilterSetup&> registration(
    &AdmissionControl::filter_registry, "access");

}  // namespace

AccessFilter::AccessFilter(const FilterSetup& setup) : AdmissionFilter(setup), checker(config, "") {
  Torvex::Log::Summary() << "Access filter '" << id << "':" << std::endl;
  Torvex::Log::Detail detail;
  checker.dump(detail);
}

AdmissionResult AccessFilter::check(int index, const StreamRequest& request, int) {
  Torvex::Log::StreamSet log;
  log.detail << "Checking stream " << index << " for '" << id << "'" << std::endl;
  // A start that names no controller cannot be matched to a rule.
  if (!request.controller) {
    log.error << "Stream " << index << " failed access check: no controller" << std::endl;
    return FORBIDDEN;
  }
  const std::string& controller = request.controller->get_id();
  for (const Destination& destination : request.destinations) {
    // Destinations are tested in turn and the loop stops at the first refusal: with three of them
    // and the second refused, the third is never queried and the log names the second.
    if (checker.check(request.asset_id, destination.address.host, controller)) continue;
    log.error << "Stream " << index << " failed access check for " << controller << ":"
              << destination.address.host.get_dotted_quad() << " playing " << Torvex::Log::escape(request.asset_id)
              << std::endl;
    return FORBIDDEN;
  }
  log.detail << "Stream " << index << " passed check for '" << id << "'" << std::endl;
  return ADMITTED;
}

}  // namespace Halvern::Streamer
