/*
 * Carries RTSP/1.0 conversations from the first byte of a connection to its clean-up. Each request
 * is read, routed by method to a handler, and answered between begin_reply and end_reply, which
 * hold the output locks of the connection's streams. A SETUP that started a stream is entered in
 * two tables, one from session to connection and one from connection to its sessions, and later
 * events and clean-up find their way through these. Stream events come in through notify(), which
 * either queues an ANNOUNCE for the connection or marks the session as failed and leaves the
 * stopping to tick(). Streams are stopped only after the tables' lock has been released.
 */
#include "control/rtsp_controller.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "control/stream_manager_access.h"
#include "core/server.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "foundation/text/numbers.h"
#include "net/net/ip_address.h"
#include "net/net/socket_error.h"
#include "net/net/tcp_stream.h"

namespace Halvern::Streamer {

namespace {

constexpr int BUFFER_SIZE = 1024;
const char* const SERVER_NAME = "Halvern RTSP Server";
const char* const SERVER_VERSION = "3.1.6";

// Constructed during static initialisation, so the "rtsp" factory registers itself without a call
// from elsewhere.
Torvex::Init::AutoRegister<StreamController, RTSPController, Torvex::XML::Element&> registration(
    &server.controller_registry, "rtsp");

const Torvex::XML::Element& server_element(const Torvex::XML::Element& config) { return config.get_child("server"); }

// Absent or empty: every local address.
std::string listen_address(const Torvex::XML::Element& config) {
  return Torvex::Net::TCPServer::address_setting(server_element(config), "0.0.0.0");
}

// Kept as text because both the end point and the log lines take it that way; 554 is handed over
// as the default.
std::string listen_port(const Torvex::XML::Element& config) {
  return Torvex::Net::TCPServer::port_setting(server_element(config), RTSPController::default_port);
}

Torvex::Net::EndPoint listen_endpoint(const Torvex::XML::Element& config) {
  return Torvex::Net::TCPServer::listen_end_point(listen_address(config), listen_port(config));
}

}  // namespace

RTSPController::RTSPController(Torvex::XML::Element& configuration)
    : RTSPController(configuration, server_stream_access()) {}

// Base classes are built in the order of the class declaration, so StreamController has set config
// before the TCPServer arguments read it; swapping the bases would read it too early. A min-spare
// of 0 or less is raised to 1.
RTSPController::RTSPController(Torvex::XML::Element& configuration, StreamAccess& stream_access)
    : StreamController(configuration),
      TCPServer(listen_endpoint(config), server_element(config).get_attr_int("backlog", 5),
                std::max(1, server_element(config).get_attr_int("min-spare", 1)),
                server_element(config).get_attr_int("max-threads", 100)),
      access(stream_access),
      timeout(server_element(config).get_attr_int("timeout", 90)),
      server_name(std::string(SERVER_NAME) + " v" + SERVER_VERSION),
      teardown_on_disconnect(config_accessor.get_value_bool("sessions/disconnect/@teardown", false)) {
  const std::string port = listen_port(config);
  Torvex::Log::Summary() << "Creating RTSP controller '" << id << "' on port " << port << std::endl;
  // A listening socket that did not open is reported but does not stop construction: the
  // controller exists, its accept thread is created, and start() is skipped below.
  if (fd == -1)
    Torvex::Log::Error() << "Can't open RTSP server on port " << port << ": "
                         << open_failure(listen_address(config), port) << std::endl;
  check_settings();
  // These inherited settings must be in place before start(): from then on other threads may call
  // opened() and serve() and depend on them.
  idle_timeout = timeout;
  name = "RTSP controller '" + id + "'";
  parks_connections = true;
  configure_limits(server_element(config));
  server_thread = std::make_unique<Torvex::Net::TCPServerThread>(*this);
  if (fd != -1) server_thread->start();
}

void RTSPController::check_settings() {
  // Requests read these as they come; reading them here too reports a
  // mistake at start-up, and counts them as used before the first request.
  Torvex::Log::Error log;
  for (const Torvex::XML::Element* entry : config_accessor.get_elements("transports/map")) {
    entry->get_attr("score");
    if (entry->get_attr("transport").empty() || entry->get_attr("output").empty())
      log << "RTSP controller '" << id << "': a transports/map entry without transport or output matches nothing"
          << std::endl;
  }
  for (const Torvex::XML::Element* candidate : config_accessor.get_elements("describe/response")) {
    candidate->get_attr("asset");
    candidate->get_attr("crlf");
    if (candidate->get_attr("type").empty() || candidate->get_content().empty())
      log << "RTSP controller '" << id << "': a describe/response without type or text is never sent" << std::endl;
  }
  config_accessor.get_value("sessions/timeout/@parameter");
  config_accessor.get_value("sessions/play/@immediate");
  const Torvex::XML::Element& announce = config.get_child("sessions").get_child("announce");
  // Read ahead of the test below, where && would skip the read whenever a header is set, and the
  // attribute would then not count as used.
  const bool has_value = !announce.get_attr("value").empty();
  if (announce.get_attr("header").empty() && has_value)
    log << "RTSP controller '" << id << "': sessions/announce has a value but no header, so no ANNOUNCE is sent"
        << std::endl;
}

RTSPController::~RTSPController() {
  // The accept loop first, then the workers, whose clean-up still uses the
  // tables below.
  server_thread.reset();
  // Done here and not left to a base destructor: by then the tables would be destroyed and
  // closing() would no longer resolve to this class.
  shutdown();
}

// The result is true so that a handler can end with "return error(...)": true means the response
// is to be written and the connection kept. An error reply therefore does not by itself drop the
// client.
bool RTSPController::error(Torvex::Web::HTTPMessage& response, int code, const std::string& reason) {
  Torvex::Log::Error() << "RTSP error: " << code << " " << reason << std::endl;
  response.code = code;
  response.reason = reason;
  return true;
}

bool RTSPController::refused(Torvex::Web::HTTPMessage& response, StreamRefusal refusal) {
  struct Status {
    StreamRefusal refusal;
    int code;
    const char* reason;
  };
  static constexpr Status statuses[] = {
      {StreamRefusal::NOT_FOUND, 404, "Not found"},
      {StreamRefusal::FORBIDDEN, 403, "Forbidden"},
      {StreamRefusal::TOO_MANY_STREAMS, 503, "Service Unavailable"},
      {StreamRefusal::NOT_ENOUGH_BANDWIDTH, 453, "Not Enough Bandwidth"},
  };
  for (const Status& status : statuses)
    if (status.refusal == refusal) return error(response, status.code, status.reason);
  // A refusal that the table does not list, such as a value added to the enum later, is answered
  // with 500.
  return error(response, 500, "Internal Server Error");
}

std::string RTSPController::npt_text(double npt) {
  // The longest %g result has 13 characters, as in -1.23457e-308, so 32 bytes are enough. Trailing
  // zeros go and the rest is rounded: 12.50 gives 12.5 and 1234.5678 gives 1234.57.
  char text[32];
  std::snprintf(text, sizeof text, "%g", npt);
  return text;
}

std::string RTSPController::range_text(double start, double end) {
  std::string text = "npt=" + npt_text(start) + "-";
  // A negative end means open-ended, matching the -1 that parse_range gives for an unset one: (10,
  // 25.5) gives npt=10-25.5 and (10, -1) gives npt=10-.
  if (end >= 0) text += npt_text(end);
  return text;
}

std::size_t RTSPController::session_count() {
  Torvex::MT::RMutex::Lock lock(mutex);
  return sessions.size();
}

// Locks `mutex` itself, which is recursive, so callers that already hold it, such as begin_reply,
// may call this too. The ids are copied out and stay usable after the lock is gone; a connection
// without sessions gives an empty list.
std::vector<std::uint64_t> RTSPController::connection_streams(Torvex::Net::TCPSocket* connection) {
  Torvex::MT::RMutex::Lock lock(mutex);
  auto found = connection_sessions.find(connection);
  // A set: in ascending id, the order every taker of several keeps.
  if (found == connection_sessions.end()) return {};
  return {found->second.begin(), found->second.end()};
}

bool RTSPController::lock_streams(const std::vector<std::uint64_t>& ids, bool wait,
                                  std::vector<std::uint64_t>& locked) {
  for (std::uint64_t stream_id : ids) {
    // On false the locks already taken are kept, and the caller must release what `locked` names.
    // With ids 3, 7 and 9 and a refusal at 7, `locked` holds just 3. An empty list succeeds at
    // once.
    if (!access.lock_stream(stream_id, wait)) return false;
    locked.push_back(stream_id);
  }
  return true;
}

void RTSPController::unlock_connection_streams(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t stream_id : ids) access.unlock_stream(stream_id);
}

std::vector<std::uint64_t> RTSPController::begin_reply(Torvex::Net::TCPSocket* connection) {
  std::vector<std::uint64_t> ids;
  {
    Torvex::MT::RMutex::Lock lock(mutex);
    {
      Torvex::MT::Mutex::Lock guard(replying_mutex);
      // send_announce also runs under `mutex`, so an ANNOUNCE has either finished its attempt to
      // send before this mark or sees it and leaves its text for end_reply. The entry is created
      // here if there is none.
      outgoing[connection].replying = true;
    }
    ids = connection_streams(connection);
  }
  // This may wait for as long as the client takes to read what its streams
  // sent it: with none of the controller's locks held, that costs only
  // this connection.
  std::vector<std::uint64_t> locked;
  // The result can be ignored, because `locked` lists exactly what was taken and end_reply
  // releases just that.
  lock_streams(ids, true, locked);
  return locked;
}

void RTSPController::end_reply(Torvex::Net::TCPSocket* connection, const std::vector<std::uint64_t>& locked) {
  // Sent before the unlock, so that no interleaved media gets between the reply and the waiting
  // ANNOUNCE requests.
  flush_announcements(connection);
  unlock_connection_streams(locked);
}

void RTSPController::flush_announcements(Torvex::Net::TCPSocket* connection) {
  std::string bytes;
  {
    Torvex::MT::Mutex::Lock guard(replying_mutex);
    auto found = outgoing.find(connection);
    if (found == outgoing.end()) return;
    // The text is moved out so that the send below runs without replying_mutex. Erasing the entry
    // also ends the replying mark. Since the text has left the table, a send that fails is logged
    // and not tried again.
    bytes.swap(found->second.announcements);
    outgoing.erase(found);
  }
  if (!bytes.empty() && !send_whole(*connection, bytes)) Torvex::Log::Error() << "Can't send ANNOUNCE\n" << std::flush;
}

// What a connection keeps between its requests.
struct RTSPController::ConnectionState : Torvex::Net::TCPConnection::State {
  Torvex::Net::EndPoint client;
  std::string hardware_address;
  int unreadable = 0;   // in a row
  bool failed = false;  // ended by a socket error, already logged
};

std::unique_ptr<RTSPController::ConnectionState> RTSPController::open_connection(Torvex::Net::TCPSocket& connection,
                                                                                 Torvex::Net::EndPoint client) {
  auto state = std::make_unique<ConnectionState>();
  state->client = client;
  state->hardware_address = connection.get_mac(client.host, "");
  // The ARP table knows no address for most clients (none on loopback):
  // the parentheses come only with one.
  Torvex::Log::Summary summary;
  summary << "RTSP '" << id << "' received connection from " << client;
  if (!state->hardware_address.empty()) summary << " (" << state->hardware_address << ")";
  summary << std::endl;
  connection.enable_keepalive();
  // A timeout of 0 leaves the socket's own setting as it is.
  if (timeout) connection.set_timeout(timeout);
  return state;
}

// Serves a connection from start to end on the calling thread. opened(), serve() and closing() do
// the same work in separate steps, with the state kept in the TCPConnection between requests.
void RTSPController::process(Torvex::Net::TCPSocket& connection, Torvex::Net::EndPoint client) {
  std::unique_ptr<ConnectionState> state = open_connection(connection, client);
  Torvex::Net::TCPStream stream(connection, BUFFER_SIZE, BUFFER_SIZE);
  while (serve_request(connection, stream, *state)) {
  }
  close_connection(connection, *state);
}

std::size_t RTSPController::request_size(std::string_view arrived) {
  return Torvex::Web::HTTPMessage::request_size(arrived);
}

void RTSPController::opened(Torvex::Net::TCPConnection& connection) {
  connection.state = open_connection(*connection.socket, connection.client);
}

bool RTSPController::serve(Torvex::Net::TCPConnection& connection) {
  // The cast holds because opened() stores a ConnectionState here. Without a state, serve()
  // returns false and nothing is read.
  auto* state = static_cast<ConnectionState*>(connection.state.get());
  return state && serve_request(*connection.socket, *connection.stream, *state);
}

void RTSPController::closing(Torvex::Net::TCPConnection& connection) {
  if (auto* state = static_cast<ConnectionState*>(connection.state.get())) close_connection(*connection.socket, *state);
}

void RTSPController::close_connection(Torvex::Net::TCPSocket& connection, ConnectionState& state) {
  // After a socket error the log already has its line, so only other endings are announced; the
  // clean-up below runs in both cases.
  if (!state.failed) Torvex::Log::Summary() << "RTSP: " << state.client << " disconnected\n" << std::flush;
  forget_connection(&connection);
}

bool RTSPController::serve_request(Torvex::Net::TCPSocket& connection, Torvex::Net::TCPStream& stream,
                                   ConnectionState& state) {
  const Torvex::Net::EndPoint client = state.client;
  Torvex::Log::StreamSet log;
  try {
    Torvex::Web::HTTPMessage request;
    Torvex::Web::HTTPMessage response;
    if (!request.read(stream, false)) {
      // The client hung up or the stream broke, so there is nobody to answer. A read that fails on
      // a healthy stream is a malformed message and is counted instead.
      if (stream.fail() || stream.bad()) return false;
      log.error << "Corrupt HTTP message, but not EOF - ignoring\n" << std::flush;
      // The first two unreadable messages in a row are skipped without a reply; the third gets the
      // 400 below. A readable message in between sets the count back to 0, so bad, bad, good, bad
      // leaves it at 1.
      if (++state.unreadable < MAX_UNREADABLE) return true;
      // Whatever this client sends, it is not RTSP: answer once and go.
      response.version = "RTSP/1.0";
      response.headers.put("server", server_name);
      response.headers.put_date("date");
      error(response, 400, "Bad Request");
      std::vector<std::uint64_t> locked = begin_reply(&connection);
      response.write(stream, false);
      stream.flush();
      end_reply(&connection, locked);
      connection.finish();
      return false;
    }
    state.unreadable = 0;
    // A message without a method is a reply from the client, for instance to an ANNOUNCE, and must
    // not be answered.
    if (request.method.empty()) {
      log.detail << "RTSP client response received: " << request.code << " " << request.reason << std::endl;
      return true;
    }
    // RTSP marks binary frames interleaved on the connection with a dollar sign, which arrives
    // here as the method. They are not requests, so a reply would confuse the client's matching of
    // answers.
    if (request.method == "$") {
      log.detail << "RTSP client interleaved data received (" << request.body.size() << " bytes) - ignored\n"
                 << std::flush;
      return true;
    }
    log.detail << request.version << " request: " << request.method << " from " << client << " for " << request.url
               << std::endl;

    response.version = "RTSP/1.0";
    const Torvex::XML::Element& cseq = request.headers.xml.get_child("cseq");
    // Compares addresses, not contents: a header that is present but empty is still echoed, and
    // only a missing one is left out. The client pairs replies with requests by this number.
    if (&cseq != &Torvex::XML::Element::none) response.headers.put("CSeq", cseq.get_content());
    response.headers.put("server", server_name);
    response.headers.put_date("date");

    if (!dispatch(request, response, connection, client, state.hardware_address)) {
      log.error << "RTSP message handler failed - dropping connection\n" << std::flush;
      return false;
    }
    log.detail << "Response: " << response.code << " " << response.reason << std::endl;

    std::vector<std::uint64_t> locked = begin_reply(&connection);
    // The flush must come before end_reply, which writes ANNOUNCE requests straight to the socket:
    // reply bytes still in the stream's buffer would otherwise go out after them. A failed write
    // skips the flush, but end_reply still runs to release the locks.
    bool written = response.write(stream, false) && stream.flush().good();
    end_reply(&connection, locked);
    if (!written) {
      log.error << "RTSP response failed - dropping connection\n" << std::flush;
      return false;
    }
    return true;
  } catch (const Torvex::Net::SocketError& e) {
    log.error << e.get_string() << std::endl;
    state.failed = true;
    return false;
  }
}

bool RTSPController::dispatch(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                              Torvex::Net::TCPSocket& connection, Torvex::Net::EndPoint client,
                              const std::string& hardware_address) {
  if (request.version != "RTSP/1.0") return error(response, 505, "RTSP Version not supported");
  // Success is preset, so a handler changes the status only when something goes wrong.
  response.code = 200;
  response.reason = "OK";
  const std::string& method = request.method;
  // These name their session through get_session, which refreshes it.
  if (method != "PLAY" && method != "PAUSE" && method != "GET_PARAMETER" && method != "SET_PARAMETER" &&
      method != "TEARDOWN")
    refresh_session(request);
  if (method == "PLAY") return handle_play(request, response, client);
  if (method == "SETUP") {
    SetupOutcome outcome;
    bool ok = handle_setup(request, response, client, hardware_address, connection.fd, outcome);
    // Tested separately from ok: once a stream has an id it is entered even if the handler failed,
    // so that forget_connection can find it when the connection closes.
    if (outcome.session_id) {
      Torvex::MT::RMutex::Lock lock(mutex);
      sessions[outcome.session_id] = {&connection, request.url.str(), outcome.media_on_connection};
      connection_sessions[&connection].insert(outcome.session_id);
    }
    return ok;
  }
  if (method == "GET_PARAMETER") return handle_get_parameter(request, response, client);
  if (method == "SET_PARAMETER") return handle_set_parameter(request, response, client);
  if (method == "PAUSE") return handle_pause(request, response, client);
  if (method == "DESCRIBE") return handle_describe(request, response, client, connection.local_endpoint());
  if (method == "TEARDOWN") {
    std::uint64_t session_id = 0;
    bool ok = handle_teardown(request, response, client, session_id);
    if (session_id) {
      Torvex::MT::RMutex::Lock lock(mutex);
      sessions.erase(session_id);
      // find, not [], so that a TEARDOWN arriving on a connection without sessions leaves no empty
      // entry behind.
      auto found = connection_sessions.find(&connection);
      if (found != connection_sessions.end()) found->second.erase(session_id);
    }
    return ok;
  }
  if (method == "OPTIONS") return handle_options(request, response, client);
  return error(response, 501, "Not Implemented");
}

void RTSPController::forget_connection(Torvex::Net::TCPSocket* connection) {
  std::vector<std::uint64_t> to_stop;
  {
    Torvex::MT::RMutex::Lock lock(mutex);
    {
      Torvex::MT::Mutex::Lock guard(replying_mutex);
      // Removed under both locks, so tick() and notify(), which send under `mutex`, cannot come
      // upon this socket afterwards.
      outgoing.erase(connection);
    }
    auto found = connection_sessions.find(connection);
    if (found == connection_sessions.end()) return;
    for (std::uint64_t session_id : found->second) {
      auto session = sessions.find(session_id);
      // A stream that writes into this connection must go with it: its
      // descriptor is about to be closed and may be reused for someone else.
      bool carries_media = session != sessions.end() && session->second.media_on_connection;
      // With teardown off, an interleaved session 5 and a separate session 6 put only 5 in
      // to_stop. Stream 6 runs on, and a new connection can still name it, because get_session
      // asks the stream manager and not this table; its end is no longer announced, though.
      if (teardown_on_disconnect || carries_media) to_stop.push_back(session_id);
      if (session != sessions.end()) sessions.erase(session);
    }
    connection_sessions.erase(found);
  }
  // Stopping takes the stream table's write lock, so never under `mutex`.
  for (std::uint64_t session_id : to_stop) {
    Torvex::Log::Summary() << "Stopping stream on disconnect\n" << std::flush;
    access.stop_stream(session_id);
  }
}

void RTSPController::tick() {
  {
    // Announcements left for a client that had not taken its media.
    Torvex::MT::RMutex::Lock lock(mutex);
    // Collected first because send_announcements takes replying_mutex itself and may erase from
    // `outgoing`, which would upset a loop over the map. Holding `mutex` throughout keeps these
    // sockets valid and keeps a new reply from starting in between.
    std::vector<Torvex::Net::TCPSocket*> waiting;
    {
      Torvex::MT::Mutex::Lock guard(replying_mutex);
      for (const auto& [connection, out] : outgoing)
        if (!out.replying && !out.announcements.empty()) waiting.push_back(connection);
    }
    for (Torvex::Net::TCPSocket* connection : waiting) send_announcements(connection);
  }
  std::set<std::uint64_t> failed;
  {
    Torvex::MT::Mutex::Lock guard(failed_mutex);
    // Works on a copy, so notify() can add failures while streams are being stopped. Those wait
    // for the next tick(), and the loop at the end erases only the ids handled here.
    failed = failed_sessions;
  }
  if (failed.empty()) return;
  {
    Torvex::MT::RMutex::Lock lock(mutex);
    // Taken out before the stop, so that an ENDED event raised while the stream goes down finds no
    // session and sends no ANNOUNCE.
    for (std::uint64_t session_id : failed) sessions.erase(session_id);
  }
  for (std::uint64_t session_id : failed) {
    Torvex::Log::Summary() << "Ending RTSP session " << Torvex::Text::i64tox(session_id) << " of a failed stream"
                           << std::endl;
    access.stop_stream(session_id);
  }
  // Only now: until the stream is gone its session must not answer.
  Torvex::MT::Mutex::Lock guard(failed_mutex);
  for (std::uint64_t session_id : failed) failed_sessions.erase(session_id);
}

std::string RTSPController::session_text(const Torvex::Web::HTTPMessage& request) {
  std::string text = request.headers.get("session");
  // "a1b2;timeout=90" gives "a1b2". Without a semicolon find returns npos, and substr then keeps
  // the whole text.
  return text.substr(0, text.find(';'));
}

void RTSPController::refresh_session(const Torvex::Web::HTTPMessage& request) {
  const std::string text = session_text(request);
  if (text.empty()) return;
  // An id that converts to 0 or names no live stream is passed over silently, since the methods
  // that come this way do not need a session.
  if (std::uint64_t session_id = Torvex::Text::xtoi64(text)) access.keep_alive(session_id);
}

// A missing session header is answered with 400, and an id that is malformed, failed or unknown
// with 454. On 0 the response is already filled in, so the caller has only to let it be written.
std::uint64_t RTSPController::get_session(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                                          Torvex::Net::EndPoint client) {
  const std::string text = session_text(request);
  if (text.empty()) {
    Torvex::Log::Error() << "Client " << client << " made request with no session ID\n" << std::flush;
    error(response, 400, "Bad request - no Session");
    return 0;
  }
  std::uint64_t session_id = Torvex::Text::xtoi64(text);
  bool failed = false;
  {
    Torvex::MT::Mutex::Lock guard(failed_mutex);
    failed = failed_sessions.count(session_id) > 0;
  }
  // The order counts: a zero or failed id ends the test before keep_alive is called, so a failed
  // stream waiting for tick() is not refreshed.
  if (!session_id || failed || !access.keep_alive(session_id)) {
    Torvex::Log::Error() << "Client " << client << " made request on invalid session " << text << std::endl;
    error(response, 454, "Session not found");
    return 0;
  }
  return session_id;
}

void RTSPController::notify(const StreamNotification& notification) {
  // Other events are turned away before `mutex` is taken, so they never wait for it.
  if (notification.type != StreamNotification::ENDED && notification.type != StreamNotification::FAILED) return;
  Torvex::MT::RMutex::Lock lock(mutex);
  auto found = sessions.find(notification.stream_id);
  // Not a stream of this controller's sessions, or one whose session has already been removed.
  if (found == sessions.end()) return;
  if (notification.type == StreamNotification::FAILED) {
    // Stopping here would take the table lock this thread reads under.
    Torvex::MT::Mutex::Lock guard(failed_mutex);
    failed_sessions.insert(notification.stream_id);
    return;
  }
  Torvex::Log::Detail() << "RTSP stream end notification for stream ID " << Torvex::Text::i64tox(notification.stream_id)
                        << std::endl;
  const auto& announce = config.get_child("sessions").get_child("announce");
  std::string header = announce.get_attr("header");
  std::string value = announce.get_attr("value");
  // Without a configured header the end of a stream is not announced.
  if (header.empty()) return;
  send_announce(found->second, notification.stream_id, header, value);
}

void RTSPController::send_announce(const Session& session, std::uint64_t stream_id, const std::string& header,
                                   const std::string& value) {
  Torvex::Web::HTTPMessage announce;
  announce.method = "ANNOUNCE";
  announce.url = Torvex::Web::URL(session.url);
  announce.version = "RTSP/1.0";
  announce.headers.put("CSeq", "1");
  announce.headers.put("server", server_name);
  announce.headers.put_date("date");
  announce.headers.put("session", Torvex::Text::i64tox(stream_id));
  announce.headers.put(header, value);
  Torvex::Log::Detail() << "Sending ANNOUNCE for " << session.url << " - " << header << ": " << value << std::endl;

  // Built in memory first, so that the request can be stored and later sent as one block.
  std::ostringstream text;
  announce.write(text, false);
  {
    Torvex::MT::Mutex::Lock guard(replying_mutex);
    Outgoing& out = outgoing[session.connection];
    // Appended, because several streams of one connection may end before its client can be written
    // to; their requests then go out together in order.
    out.announcements += text.str();
    // A reply being written holds the output locks for as long as the
    // client takes to read: the worker sends this after it.
    if (out.replying) return;
  }
  send_announcements(session.connection);
}

void RTSPController::send_announcements(Torvex::Net::TCPSocket* connection) {
  std::vector<std::uint64_t> locked;
  // If an output cannot be locked at once, the text stays in `outgoing` for a later try. A
  // connection with no streams has nothing to lock and is sent to directly. The unlock below is
  // needed either way, since a failed attempt may have taken some locks.
  if (lock_streams(connection_streams(connection), false, locked)) flush_announcements(connection);
  unlock_connection_streams(locked);
}

// The main loop may be waiting on this write, so a client that does not read
// gets no wait at all: the requests go out whole at once or not at all.
bool RTSPController::send_whole(Torvex::Net::TCPSocket& connection, const std::string& bytes) {
  // MSG_DONTWAIT makes a full socket buffer return -1 instead of blocking, and MSG_NOSIGNAL keeps
  // a closed peer from raising SIGPIPE.
  ssize_t sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent > 0 && static_cast<std::size_t>(sent) < bytes.size()) {
    // Half a request would corrupt the exchange; the worker sees the
    // shutdown and cleans the connection up.
    connection.shutdown();
  }
  // For 300 bytes, 300 sent is true; 120 sent is false after the shutdown above; -1 is false with
  // nothing written, which leaves the exchange intact. The size is cast to signed so that -1
  // compares as a negative number.
  return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace Halvern::Streamer
