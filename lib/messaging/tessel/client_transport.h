#pragma once

#include <string>

namespace Torvex::Tessel {

// The connection a bus client talks through: one message text per frame.
// Thread contract: send from any thread; poll, wait and wait_for from the
// client's dispatch thread only; shutdown from the client's owner.
class ClientTransport {
public:
  enum class Received { MESSAGE, MARKER, NOTHING };

  ClientTransport() = default;
  virtual ~ClientTransport() = default;
  ClientTransport(const ClientTransport&) = delete;
  ClientTransport& operator=(const ClientTransport&) = delete;

  // Queues the text of one message; false when it was dropped.
  virtual bool send(const std::string& text) = 0;
  // As send, but never waits for the server to make room: for a sender
  // that must not wait on it.
  virtual bool post(const std::string& text) { return send(text); }
  // Whether a received message waits.
  virtual bool poll() = 0;
  // The next received message, waiting without a time-out. False for a
  // marker: the connection was made again (what the server knew of this
  // client is gone) or the transport was shut down; text is left alone.
  virtual bool wait(std::string& text) = 0;
  // As wait, for at most seconds; NOTHING when none came.
  virtual Received wait_for(std::string& text, double seconds) = 0;
  // Stops the transport for good and releases a blocked wait.
  virtual void shutdown() {}
  // Whether the connection is believed up. While it is down, what is sent
  // waits for it, and its coming up is reported as a marker.
  virtual bool is_connected() const { return true; }
};

}  // namespace Torvex::Tessel
