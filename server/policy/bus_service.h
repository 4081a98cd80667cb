#pragma once

#include <memory>
#include <string>

namespace Torvex::Tessel {
class BusInterface;
class Message;
}  // namespace Torvex::Tessel

namespace Halvern::Streamer {

// The server's bus interface for one lookup, held so that it outlives a
// withdrawal meanwhile; null, with the Error line "No Tessel interface set
// up (SOAP controller)", when none is published.
// Thread contract: any thread.
std::shared_ptr<Torvex::Tessel::BusInterface> bus_for_lookup();

// Asks a service on the bus and waits for its reply, at most the bus
// client's reply time-out; the reply's documents are then read with the
// server's namespace under "hv". True when the reply has reply_subject.
// Otherwise false: silently without a bus client or when no reply came (the
// client logs that); for a fault reply after the Error lines "<what>
// failed:" and the fault; for any other reply after "<what> - weird
// response received:" and its text.
// Thread contract: any thread but the bus client's dispatch thread; it
// blocks for the round trip.
bool ask_service(Torvex::Tessel::BusInterface& bus, Torvex::Tessel::Message& request, const std::string& reply_subject,
                 const std::string& what, Torvex::Tessel::Message& reply);

}  // namespace Halvern::Streamer
