/*
 * Answers a GET by starting a stream that writes into the requesting connection. handle_request
 * checks the request, has the stream manager start the stream and files it by id and by socket.
 * post_process then starts the packets and parks the worker until the stream finishes. notify
 * wakes that worker, or leaves the outcome in ended_early if it has not arrived yet, and tick
 * makes the manager calls that notify must put off. One mutex covers the shared maps and is
 * released before each call on the stream manager.
 */
#include "control/http_controller.h"

#include <vector>

#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

namespace {

const char* const SERVER_NAME = "Halvern HTTP Streaming Server";
const char* const SERVER_VERSION = "3.1.6";

Torvex::Init::AutoRegister<StreamController, HTTPController, Torvex::XML::Element&> registration(
    &server.controller_registry, "http");

}  // namespace

HTTPController::HTTPController(Torvex::XML::Element& configuration)
    : HTTPController(configuration, server_stream_access(), server.ssl_context.get()) {}

HTTPController::HTTPController(Torvex::XML::Element& configuration, StreamAccess& stream_access,
                               Torvex::SSL::Context* context)
    : StreamController(configuration),
      HTTPStreamServer(config, context, std::string(SERVER_NAME) + " v" + SERVER_VERSION, default_port),
      access(stream_access),
      output_id(config_accessor.get_value("stream/@output", "tcp")) {
  // Comes last because requests can arrive as soon as the accept thread runs, and they use access,
  // output_id and the maps.
  start_serving({"basic HTTP", "HTTP"}, id, output_id);
}

HTTPController::~HTTPController() {
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    // Set under the same lock as the sweep below: a worker that registers its waiter earlier is
    // released by the sweep, and one that comes later sees the flag and finishes its own.
    closing = true;
    for (auto& [stream_id, connection] : connections)
      if (connection.waiter) connection.waiter->finish(ConnectionWaiter::End::BROKEN);
  }
  // The lock must be free here, since a woken worker takes it once more before it can leave
  // post_process.
  stop_serving();
}

std::size_t HTTPController::connection_count() {
  Torvex::MT::Mutex::Lock guard(mutex);
  return connections.size();
}

bool HTTPController::handle_request(Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                    Torvex::SSL::ClientDetails& client, Torvex::SSL::TCPSocket& socket,
                                    Torvex::Net::TCPStream&) {
  if (!check_version(request, response)) return true;
  if (request.method != "GET") {
    Torvex::Log::Error() << "HTTP controller got method " << request.method << " request" << std::endl;
    return error(response, 501, "Not implemented");
  }
  const std::string asset = asset_name(request, response, false);
  if (asset.empty()) return true;
  Torvex::Log::Summary() << "Basic HTTP request for " << asset << std::endl;

  const int media = media_fd(socket);
  if (media == -1) return error(response, 500, "Internal Server Error");
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    // Keeps new streams from starting during shutdown. The flag may still change after this check,
    // so post_process tests it again.
    if (closing) return error(response, 503, "Service Unavailable");
  }
  StreamRequest stream_request;
  stream_request.controller = this;
  stream_request.asset_id = asset;
  stream_request.destinations.push_back({client.address, media});
  stream_request.output_id = output_id;
  StreamResult result;
  if (!access.start_stream(stream_request, result)) return refused(response, result.refusal);

  {
    Torvex::MT::Mutex::Lock guard(mutex);
    // The null waiter tells notify that the worker is not waiting yet, so an end that comes now
    // goes to ended_early.
    connections[result.stream_id] = {socket.fd, nullptr};
    streams_by_socket[socket.fd] = result.stream_id;
    // Descriptor numbers are reused, and an outcome left by an earlier connection would be taken
    // for the end of this stream.
    ended_early.erase(socket.fd);
  }
  response.headers.put("Transfer-Encoding", "chunked");
  response.headers.put("Content-Type", "video/MP2T");
  return true;
}

void HTTPController::post_process(Torvex::Web::HTTPMessage&, Torvex::SSL::ClientDetails&,
                                  Torvex::SSL::TCPSocket& socket, Torvex::Net::TCPStream&) {
  std::uint64_t stream_id = 0;
  ConnectionWaiter waiter(wake_fd(socket));
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    auto found = streams_by_socket.find(socket.fd);
    if (found == streams_by_socket.end()) {
      auto early = ended_early.find(socket.fd);
      if (early == ended_early.end()) return;  // an error answer: no stream
      const bool cut = early->second != ConnectionWaiter::End::ENDED;
      ended_early.erase(early);
      if (cut) socket.shutdown();
      return;
    }
    stream_id = found->second;
    if (closing) {
      waiter.finish(ConnectionWaiter::End::BROKEN);
    } else {
      // Adds no new entry: notify drops a stream from both maps under one lock, so an id found by
      // socket is still in connections.
      connections[stream_id].waiter = &waiter;
    }
  }
  // Only now that the head is out may the body follow it.
  double speed = 1.0;
  double start = -1.0;
  double end = -1.0;
  if (!access.play_stream(stream_id, speed, start, end)) {
    // Stopped before it played, and so before this connection was known.
    Torvex::MT::Mutex::Lock guard(mutex);
    // With no entry left for notify to find, nothing else would release the waiter, and
    // carry_media below would not return.
    waiter.finish(ConnectionWaiter::End::BROKEN);
    connections.erase(stream_id);
    auto by_socket = streams_by_socket.find(socket.fd);
    if (by_socket != streams_by_socket.end() && by_socket->second == stream_id) streams_by_socket.erase(by_socket);
  }
  carry_media(socket, waiter);
  {
    // The finishing thread holds the lock while it finishes the waiter.
    Torvex::MT::Mutex::Lock guard(mutex);
    // notify erases the entry, but the destructor leaves it in place, and then its pointer to this
    // stack object must be cleared before returning.
    auto found = connections.find(stream_id);
    if (found != connections.end() && found->second.waiter == &waiter) found->second.waiter = nullptr;
  }
  if (waiter.end() != ConnectionWaiter::End::ENDED) socket.shutdown();
}

void HTTPController::notify(const StreamNotification& notification) {
  if (notification.type == StreamNotification::STARTED) return;
  Torvex::MT::Mutex::Lock guard(mutex);
  auto found = connections.find(notification.stream_id);
  if (found == connections.end()) return;
  const auto how =
      notification.type == StreamNotification::ENDED ? ConnectionWaiter::End::ENDED : ConnectionWaiter::End::BROKEN;
  const int connection_fd = found->second.fd;
  if (found->second.waiter)
    found->second.waiter->finish(how);
  else
    ended_early[connection_fd] = how;
  auto by_socket = streams_by_socket.find(connection_fd);
  // The descriptor may already carry a newer stream: if stream 7 ends on descriptor 12 while the
  // map says 12 is stream 9, the entry stays.
  if (by_socket != streams_by_socket.end() && by_socket->second == notification.stream_id)
    streams_by_socket.erase(by_socket);
  connections.erase(found);
  // A stopped stream has already left the table; the others are stopped by
  // the next tick, since stopping needs the table's write lock.
  if (notification.type != StreamNotification::STOPPED) pending_stops.insert(notification.stream_id);
}

void HTTPController::tick() {
  std::vector<std::uint64_t> held;
  std::set<std::uint64_t> stops;
  {
    Torvex::MT::Mutex::Lock guard(mutex);
    for (const auto& [stream_id, connection] : connections) held.push_back(stream_id);
    // The swap empties the set, so each id is stopped once. Both loops below work on copies
    // because the calls may lead back into notify, which takes the mutex.
    stops.swap(pending_stops);
  }
  for (std::uint64_t stream_id : held) access.keep_alive(stream_id);
  for (std::uint64_t stream_id : stops) access.stop_stream(stream_id);
}

}  // namespace Halvern::Streamer
