/*
 * Adapts the framed client to the bus client's transport interface: outgoing text is wrapped in a
 * tagged frame, and incoming frames are unwrapped to their data. Markers and time-outs pass
 * through as results without touching the caller's text.
 */
#include "messaging/tessel/kvlp_client_transport.h"

namespace Torvex::Tessel {

KVLPClientTransport::KVLPClientTransport(Net::EndPoint server, const Tube::Settings& settings)
    : client(server, settings) {}

namespace {

// The tag must be KVLP::TAG, since the receiving KVLP client accepts no other.
Tube::Message kvls_frame(const std::string& text) {
  Tube::Message frame;
  frame.tag = KVLP::TAG;
  frame.data = text;
  return frame;
}

}  // namespace

bool KVLPClientTransport::send(const std::string& text) { return client.send(kvls_frame(text)); }

bool KVLPClientTransport::post(const std::string& text) { return client.post(kvls_frame(text)); }

bool KVLPClientTransport::poll() { return client.poll(); }

bool KVLPClientTransport::wait(std::string& text) {
  Tube::Message frame;
  // False stands for a marker, not an error; the caller has to check whether it is a restart or a
  // shutdown.
  if (!client.wait(frame)) return false;
  text = std::move(frame.data);
  return true;
}

ClientTransport::Received KVLPClientTransport::wait_for(std::string& text, double seconds) {
  Tube::Message frame;
  // Only a frame carries data, so text is assigned in that case alone.
  switch (client.wait_for(frame, seconds)) {
    case Tube::Client::Received::FRAME: text = std::move(frame.data); return Received::MESSAGE;
    case Tube::Client::Received::MARKER: return Received::MARKER;
    case Tube::Client::Received::NOTHING: break;
  }
  return Received::NOTHING;
}

void KVLPClientTransport::shutdown() { client.shutdown(); }

}  // namespace Torvex::Tessel
