// A SOAP request body POSTed to each of the six control messages, served
// as the SOAP HTTP transport serves it, over a stream table in memory that
// holds one stream. Whatever the body, every number that reaches a stream
// is one it can use (finite speeds and times within any asset's length,
// -1 for none; ports 1 to 65535 of an address that resolved, each the
// number the request wrote and not one it was cut to), every text
// that reaches one is text an XML document can carry (the stream's bus
// notifications carry it on), and every reply is a document that reads
// again as one.
#include <netinet/in.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/fake_stream_access.h"
#include "control/mh_server_control.h"
#include "control/mh_server_status.h"
#include "control/mh_stream_control.h"
#include "control/mh_stream_start.h"
#include "control/mh_stream_status.h"
#include "control/mh_stream_stop.h"
#include "control/server_access.h"
#include "core/playlist_item.h"
#include "core/stream_controller.h"
#include "core/xml_namespace.h"
#include "foundation/xml/parse_failed.h"
#include "foundation/xml/parser.h"
#include "messaging/soap/handler_gate.h"
#include "messaging/soap/message.h"
#include "messaging/soap/message_transport_url_handler.h"
#include "messaging/soap/parser.h"
#include "net/net/end_point.h"
#include "net/net/ip_address.h"
#include "net/ssl/client_details.h"
#include "net/web/http_message.h"

namespace {

using namespace Halvern::Streamer;

// A server with the SOAP controller, whose other requests change nothing.
class QuietServer : public ServerAccess {
public:
  QuietServer() : soap(config) {}
  StreamController* get_controller(const std::string& id) override { return id == "soap" ? &soap : nullptr; }
  void reconfigure() override {}
  void reload_directory() override {}
  void get_admission_status(Torvex::XML::Element& parent) override { parent.add("hv:admission"); }
  void shut_down() override {}

private:
  Torvex::XML::Element config{"soap"};
  StreamController soap;
};

bool xml_text(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

bool usable_npt(double seconds) {
  return seconds == -1.0 || (std::isfinite(seconds) && seconds >= 0 && seconds <= PlaylistItem::MAX_NPT);
}

// A decimal attribute as written, whatever its size: white space, a sign,
// the digits up to the first other character (none: 0).
long double written_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long double value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

// The "port" texts of the request's destinations, read as the SOAP
// transport reads the request.
std::vector<std::string> written_ports(const std::string& body) {
  std::ostringstream errors;
  Torvex::SOAP::Parser parser(errors);
  parser.fix_namespace(XML_NAMESPACE, "hv");
  Torvex::SOAP::Message message(body, parser);
  std::vector<std::string> ports;
  for (const Torvex::XML::Element* destination : message.get_body().get_children("hv:destination"))
    ports.push_back(destination->get_attr("port"));
  return ports;
}

// Whether the text reads as a SOAP envelope again.
bool reads_again(const std::string& text) {
  std::ostringstream errors;
  Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
  try {
    parser.read_from(text);
  } catch (const Torvex::XML::ParseFailed&) {
    return false;
  }
  return parser.get_root().name == "env:Envelope";
}

struct Harness {
  Harness() {
    const auto add = [&](auto handler) { handlers.push_back(std::move(handler)); };
    Torvex::XML::Element config("handler");
    add(std::make_unique<MH_StreamStart>(config, access, server));
    add(std::make_unique<MH_StreamControl>(config, access, server));
    add(std::make_unique<MH_StreamStatus>(config, access, server));
    add(std::make_unique<MH_StreamStop>(config, access, server));
    add(std::make_unique<MH_ServerStatus>(config, access, server));
    add(std::make_unique<MH_ServerControl>(config, access, server));
    for (auto& handler : handlers)
      urls.push_back(std::make_unique<Torvex::SOAP::MessageTransportURLHandler>("/soap", *handler, gate));
  }

  void reset() {
    access.streams.clear();
    access.started.clear();
    access.stopped.clear();
    access.plays.clear();
    // The id the regression inputs name: 1.
    access.next_id = 1;
    access.add_stream();
  }

  void serve(const std::string& body) {
    for (auto& url : urls) {
      reset();
      Torvex::Web::HTTPMessage request;
      request.method = "POST";
      request.version = "HTTP/1.1";
      request.body = body;
      Torvex::Web::HTTPMessage response;
      response.code = 200;
      Torvex::SSL::ClientDetails client;
      client.address = Torvex::Net::EndPoint(Torvex::Net::IPAddress(INADDR_LOOPBACK), 40000);
      if (!url->handle_request(request, response, client)) std::abort();
      check(body, response);
    }
  }

  void check(const std::string& body, const Torvex::Web::HTTPMessage& response) {
    for (const StreamRequest& request : access.started) {
      if (!xml_text(request.asset_id) || !xml_text(request.output_id)) std::abort();
      const std::vector<std::string> ports = written_ports(body);
      if (ports.size() != request.destinations.size()) std::abort();
      for (std::size_t i = 0; i < ports.size(); ++i) {
        const Destination& destination = request.destinations[i];
        if (!destination.address.host.valid() || destination.address.port < 1 || destination.address.port > 65535)
          std::abort();
        if (written_number(ports[i]) != destination.address.port) std::abort();
      }
    }
    for (const auto& play : access.plays)
      if (!std::isfinite(play.speed) || !usable_npt(play.start) || !usable_npt(play.end)) std::abort();
    // A reply or fault is a document; only an unreadable request has none.
    if (response.code == 200 || response.code == 500 || (response.code == 400 && !response.body.empty())) {
      if (!reads_again(response.body)) std::abort();
    } else if (response.code != 400) {
      std::abort();
    }
  }

  ControlTest::FakeStreamAccess access;
  QuietServer server;
  std::vector<std::unique_ptr<Torvex::Message::Handler>> handlers;
  std::shared_ptr<Torvex::SOAP::HandlerGate> gate = std::make_shared<Torvex::SOAP::HandlerGate>();
  std::vector<std::unique_ptr<Torvex::SOAP::MessageTransportURLHandler>> urls;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  harness.serve(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
