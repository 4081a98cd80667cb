#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/stream_access.h"
#include "core/stream_controller.h"
#include "foundation/misc/property_list.h"
#include "foundation/mt/mutex.h"
#include "foundation/mt/rmutex.h"
#include "net/net/end_point.h"
#include "net/net/tcp_server.h"
#include "net/net/tcp_server_thread.h"
#include "net/net/tcp_socket.h"
#include "net/net/tcp_stream.h"
#include "net/web/http_message.h"

namespace Halvern::Streamer {

// "rtsp": the RTSP/1.0 front end. One worker thread per client connection
// reads requests, dispatches them to the method handlers and writes each
// reply with the output lock of every stream of that connection held, so a
// reply never lands inside interleaved media. A session is the stream its
// SETUP started; its id is the stream id.
//
// Connections wait for their next request in the TCP server's reception,
// not on a worker: a worker serves one request once its head has arrived
// whole. Three unreadable requests in a row get 400 and the connection
// closed.
//
// Thread contract:
// - opened(), serve(), closing() and every handle_* run on a worker of the
//   connection (one at a time), without `mutex`; handlers never take it.
// - notify() runs on whichever thread raised the event; "ended" sends
//   ANNOUNCE and "failed" ends the session (its stream is stopped by the
//   next tick(), and requests naming it get 454 at once), both on the main
//   thread under the stream table's read lock. tick() and the destructor run
//   on the main thread.
// - `failed_mutex` guards `failed_sessions`; it is taken last and held for
//   no call out.
// - `mutex` (recursive) guards `sessions` and `connection_sessions`. Lock
//   order: `mutex`, then stream output locks, those of a connection in
//   ascending stream id, as every taker of several takes them. It is never
//   held while a stream is started or stopped, never taken by a thread
//   holding an output lock (unlock_connection_streams does not take it),
//   and never held while a thread waits on a client.
// - A client that does not read costs its own connection and nobody else:
//   a reply's worker takes its connection's output locks without `mutex`
//   and may hold them for as long as its client takes (the output's send
//   time-out to take the media it was handed, then the connection's for
//   the reply). The main thread never waits on a client: it takes output
//   locks only for what their connection takes at once, and an ANNOUNCE
//   that cannot go now waits for the next tick() or the connection's next
//   reply.
// - `replying_mutex` guards `outgoing`; it is taken last and held for no
//   wait. A worker marks its connection replying there under `mutex`,
//   before it locks the outputs for a reply, and unmarks it before it
//   unlocks them; an ANNOUNCE (under `mutex`) for a connection in a reply
//   is left there for the worker to send after the reply.
// - A socket named by a session or in `outgoing` stays valid while it is
//   there: the connection's clean-up removes both under `mutex` before the
//   worker deletes the socket, and ANNOUNCE writes under `mutex`.
class RTSPController : public StreamController, public Torvex::Net::TCPServer {
public:
  struct Session {
    Torvex::Net::TCPSocket* connection = nullptr;  // not owned
    std::string url;
    // The stream writes into the connection itself (interleaved), so it
    // must not outlive the connection.
    bool media_on_connection = false;
  };

  // What SETUP hands back to the connection loop.
  struct SetupOutcome {
    std::uint64_t session_id = 0;
    bool media_on_connection = false;
  };

  static constexpr int default_port = 554;

  // On the server's stream manager: the form the "rtsp" factory makes.
  explicit RTSPController(Torvex::XML::Element& configuration);
  // stream_access must outlive the controller.
  RTSPController(Torvex::XML::Element& configuration, StreamAccess& stream_access);
  ~RTSPController() override;

  void notify(const StreamNotification& notification) override;
  void tick() override;
  void process(Torvex::Net::TCPSocket& connection, Torvex::Net::EndPoint client) override;
  std::size_t request_size(std::string_view arrived) override;
  void opened(Torvex::Net::TCPConnection& connection) override;
  bool serve(Torvex::Net::TCPConnection& connection) override;
  void closing(Torvex::Net::TCPConnection& connection) override;

  // Unreadable requests in a row that close a connection.
  static constexpr int MAX_UNREADABLE = 3;

  bool error(Torvex::Web::HTTPMessage& response, int code, const std::string& reason);
  // The error that answers a stream the stream manager refused.
  bool refused(Torvex::Web::HTTPMessage& response, StreamRefusal refusal);
  // The connection's streams in ascending id; under `mutex`.
  std::vector<std::uint64_t> connection_streams(Torvex::Net::TCPSocket* connection);
  // Takes the output lock of each stream, in the order given, into
  // `locked`; without wait it stops at the first whose connection has not
  // taken all it was handed: false.
  bool lock_streams(const std::vector<std::uint64_t>& ids, bool wait, std::vector<std::uint64_t>& locked);
  void unlock_connection_streams(const std::vector<std::uint64_t>& ids);

  // Method handlers: true writes the response; false drops the connection.
  bool handle_setup(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                    Torvex::Net::EndPoint client, const std::string& hardware_address, int socket,
                    SetupOutcome& outcome);
  bool handle_play(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                   Torvex::Net::EndPoint client);
  bool handle_pause(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                    Torvex::Net::EndPoint client);
  bool handle_get_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                            Torvex::Net::EndPoint client);
  bool handle_set_parameter(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                            Torvex::Net::EndPoint client);
  bool handle_teardown(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                       Torvex::Net::EndPoint client, std::uint64_t& session_id);
  bool handle_options(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                      Torvex::Net::EndPoint client);
  bool handle_describe(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                       Torvex::Net::EndPoint client, Torvex::Net::EndPoint local);

  // The live session a request names, with its keep-alive refreshed; 0
  // after an error was set on the response.
  std::uint64_t get_session(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                            Torvex::Net::EndPoint client);
  // Refreshes the live session that a request names, if it names one: a
  // player may keep its session alive with any request (VLC sends OPTIONS).
  void refresh_session(const Torvex::Web::HTTPMessage& request);
  // The decoded asset id of the request URL; "" after an error was set.
  std::string get_asset(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response);
  static void parse_url_parameters(const Torvex::Web::URL& url, StreamRequest& request);
  // false for a range that is not NPT; -1 for an unset start or end.
  static bool parse_range(const Torvex::Web::HTTPMessage& request, double& start, double& end);
  bool get_describe_variables(const std::string& asset_id, const StreamRequest& request, Torvex::Net::EndPoint local,
                              Torvex::Misc::PropertyList& variables);

  // NPT as reply headers write it (six significant digits).
  static std::string npt_text(double npt);
  static std::string range_text(double start, double end);

  Torvex::Net::EndPoint listening_endpoint() const { return local_endpoint(); }
  std::size_t session_count();

private:
  struct ConnectionState;
  std::unique_ptr<ConnectionState> open_connection(Torvex::Net::TCPSocket& connection, Torvex::Net::EndPoint client);
  // One request; true when the connection stays open.
  bool serve_request(Torvex::Net::TCPSocket& connection, Torvex::Net::TCPStream& stream, ConnectionState& state);
  void close_connection(Torvex::Net::TCPSocket& connection, ConnectionState& state);
  bool dispatch(const Torvex::Web::HTTPMessage& request, Torvex::Web::HTTPMessage& response,
                Torvex::Net::TCPSocket& connection, Torvex::Net::EndPoint client, const std::string& hardware_address);
  void forget_connection(Torvex::Net::TCPSocket* connection);
  // Reads, once, the settings that requests read as they come.
  void check_settings();
  // The request's session header up to its parameters.
  static std::string session_text(const Torvex::Web::HTTPMessage& request);
  void send_announce(const Session& session, std::uint64_t id, const std::string& header, const std::string& value);
  // Under `mutex`, for a connection not in a reply: sends its ANNOUNCE
  // requests if its client has taken all its media, else leaves them.
  void send_announcements(Torvex::Net::TCPSocket* connection);
  // With the connection's output locks held, its client clear of media:
  // sends its ANNOUNCE requests and forgets its entry in `outgoing`.
  void flush_announcements(Torvex::Net::TCPSocket* connection);
  std::vector<std::uint64_t> begin_reply(Torvex::Net::TCPSocket* connection);
  void end_reply(Torvex::Net::TCPSocket* connection, const std::vector<std::uint64_t>& locked);
  static bool send_whole(Torvex::Net::TCPSocket& connection, const std::string& bytes);

  StreamAccess& access;
  int timeout;
  std::unique_ptr<Torvex::Net::TCPServerThread> server_thread;
  std::string server_name;
  Torvex::MT::RMutex mutex;
  std::map<std::uint64_t, Session> sessions;                                       // under mutex
  std::map<Torvex::Net::TCPSocket*, std::set<std::uint64_t>> connection_sessions;  // under mutex
  // What a connection has to send besides its replies.
  struct Outgoing {
    bool replying = false;      // a worker is in a reply write on it
    std::string announcements;  // ANNOUNCE requests not yet sent
  };
  Torvex::MT::Mutex replying_mutex;
  std::map<Torvex::Net::TCPSocket*, Outgoing> outgoing;  // under replying_mutex
  bool teardown_on_disconnect;
  Torvex::MT::Mutex failed_mutex;
  // Sessions whose stream failed, to be stopped by tick(); under
  // failed_mutex.
  std::set<std::uint64_t> failed_sessions;
};

}  // namespace Halvern::Streamer
