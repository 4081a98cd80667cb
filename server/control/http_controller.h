#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "control/connection_waiter.h"
#include "control/http_stream_server.h"
#include "control/stream_access.h"
#include "core/stream_controller.h"
#include "foundation/mt/mutex.h"

namespace Halvern::Streamer {

// "http": progressive HTTP streaming. An HTTP/1.1 GET of /<asset> starts a
// stream of the asset whose one destination is the requesting connection;
// its packets, framed by the output's "http-chunked" filter, are the
// chunked "video/MP2T" body of the answer. The connection's worker holds the
// connection until the stream ends; the stream plays only once the answer's
// head is out, so the body always follows it.
//
// Thread contract:
// - handle_request and post_process run on the connection's worker;
//   notify on whichever thread raised the event; tick and the destructor
//   on the main thread.
// - `mutex` guards `connections`, `streams_by_socket`, `pending_stops`,
//   `ended_early` and `closing`. It is never held across a stream-manager
//   call, so notify (under the stream table's read lock) may take it.
// - A waiter is finished only under `mutex`, and its worker takes `mutex`
//   once more after waking before it destroys it.
// - "ended", "failed" and a "stopped" that the controller did not cause
//   each release the stream's worker; the destructor releases them all.
//   After anything but "ended" the body may be cut short, so the worker
//   closes the connection.
class HTTPController : public StreamController, public HTTPStreamServer {
public:
  struct Connection {
    int fd = -1;
    ConnectionWaiter* waiter = nullptr;  // owned by the waiting worker
  };

  static constexpr int default_port = 8080;

  // On the server's stream manager and TLS context: the form the "http"
  // factory makes.
  explicit HTTPController(Torvex::XML::Element& configuration);
  // stream_access and context (may be null) must outlive the controller.
  HTTPController(Torvex::XML::Element& configuration, StreamAccess& stream_access, Torvex::SSL::Context* context);
  ~HTTPController() override;

  void notify(const StreamNotification& notification) override;
  void tick() override;

  bool handle_request(Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                      Torvex::SSL::ClientDetails& client, Torvex::SSL::TCPSocket& socket,
                      Torvex::Net::TCPStream& stream) override;
  void post_process(Torvex::Web::HTTPMessage& request, Torvex::SSL::ClientDetails& client,
                    Torvex::SSL::TCPSocket& socket, Torvex::Net::TCPStream& stream) override;

  // Streams whose connection is still held.
  std::size_t connection_count();

private:
  StreamAccess& access;
  const std::string output_id;
  Torvex::MT::Mutex mutex;
  std::map<std::uint64_t, Connection> connections;
  std::map<int, std::uint64_t> streams_by_socket;
  std::set<std::uint64_t> pending_stops;
  // Connections whose stream finished before their worker came to wait for it.
  std::map<int, ConnectionWaiter::End> ended_early;
  bool closing = false;
};

}  // namespace Halvern::Streamer
