/*
 * Asks a service on the message bus whether a stream may start and turns its answer into an
 * admission result. check() takes the bus interface, describes the stream's asset, output,
 * controller and destinations in an XML request, and waits in the client's request call. Only a
 * true return from that call admits; each other path ends in FORBIDDEN, so a new early exit has to
 * refuse as well.
 */
#include "policy/external_filter.h"

#include <memory>

#include "core/admission_control.h"
#include "core/server.h"
#include "core/stream_controller.h"
#include "core/xml_namespace.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/xml/element.h"
#include "messaging/tessel/bus_interface.h"
#include "messaging/tessel/message.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<AdmissionFilter, ExternalFilter, const FilterSetup&> registration(
    &AdmissionControl::filter_registry, "external");

}  // namespace

ExternalFilter::ExternalFilter(const FilterSetup& setup) : AdmissionFilter(setup) {
  Torvex::Log::Summary() << "External Tessel filter '" << id << "'" << std::endl;
}

AdmissionResult ExternalFilter::check(int index, const StreamRequest& request, int) {
  Torvex::Log::StreamSet log;
  log.detail << "Checking stream " << index << " for '" << id << "'" << std::endl;
  // Held in a local shared pointer for the whole check, so the interface stays alive while the
  // request below is waiting.
  std::shared_ptr<Torvex::Tessel::BusInterface> bus = server.tessel_interface.get();
  if (!bus) {
    log.error << "External access control configured but no Tessel available - failing safe" << std::endl;
    log.detail << "(you need to configure a 'soap' controller)" << std::endl;
    return FORBIDDEN;
  }

  // A request may come without a controller; the attribute is then sent empty instead of being
  // left out.
  const std::string controller = request.controller ? request.controller->get_id() : "";
  auto document = std::make_unique<Torvex::XML::Element>("hv:stream-verify-request");
  document->set_attr("xmlns:hv", XML_NAMESPACE);
  document->set_attr("asset", request.asset_id);
  document->set_attr("output", request.output_id);
  document->set_attr("controller", controller);
  for (const Destination& destination : request.destinations) {
    Torvex::XML::Element* element = document->add("hv:destination");
    element->set_attr("address", destination.address.host.get_dotted_quad());
    element->set_attr_int("port", destination.address.port);
  }
  // The document is moved into the message, so attributes and destinations must be added before
  // this line and `document` not used after it.
  Torvex::Tessel::Message message("halvern.stream.verify.request", std::move(document), true, "");

  Torvex::Tessel::MultiClient* client = bus->get_client();
  if (client && client->request(message)) {
    log.detail << "Stream " << index << " passed check for '" << id << "'" << std::endl;
    return ADMITTED;
  }
  log.error << "Stream " << index << " failed external check for " << controller << " playing "
            << Torvex::Log::escape(request.asset_id) << std::endl;
  for (const Destination& destination : request.destinations)
    log.error << " - destination " << destination.address.host.get_dotted_quad() << ":" << destination.address.port
              << std::endl;
  return FORBIDDEN;
}

}  // namespace Halvern::Streamer
