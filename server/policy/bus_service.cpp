/*
 * Gives directory providers the two halves of a bus query: taking hold of the server's bus
 * interface, then sending a request and judging the reply by its subject.
 */
#include "policy/bus_service.h"

#include "core/server.h"
#include "core/xml_namespace.h"
#include "foundation/log/stream.h"
#include "messaging/tessel/bus_interface.h"
#include "messaging/tessel/fault_message.h"

namespace Halvern::Streamer {

std::shared_ptr<Torvex::Tessel::BusInterface> bus_for_lookup() {
  std::shared_ptr<Torvex::Tessel::BusInterface> bus = server.tessel_interface.get();
  if (!bus) Torvex::Log::Error() << "No Tessel interface set up (SOAP controller)" << std::endl;
  return bus;
}

bool ask_service(Torvex::Tessel::BusInterface& bus, Torvex::Tessel::Message& request, const std::string& reply_subject,
                 const std::string& what, Torvex::Tessel::Message& reply) {
  Torvex::Tessel::MultiClient* client = bus.get_client();
  if (!client || !client->request(request, reply)) return false;
  // Comes before the subject test so that a caller given true can ask for "hv:" names whichever
  // prefix the sender declared.
  reply.fix_namespace(XML_NAMESPACE, "hv");
  if (reply.get_subject() == reply_subject) return true;
  Torvex::Tessel::FaultMessage fault(reply);
  Torvex::Log::Error log;
  // An unknown code is taken to mean the reply was no fault, so its raw text is logged instead.
  if (fault.code == Torvex::SOAP::Fault::Code::CODE_UNKNOWN)
    log << what << " - weird response received:\n" << reply.get_text() << std::endl;
  else
    log << what << " failed:\n" << fault << std::endl;
  return false;
}

}  // namespace Halvern::Streamer
