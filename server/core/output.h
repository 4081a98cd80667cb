#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/destination.h"
#include "core/due_times.h"
#include "core/module.h"
#include "core/read_records.h"
#include "core/send_flags.h"
#include "foundation/init/registry.h"
#include "net/net/end_point.h"

namespace Torvex::Misc {
class SegmentBuffer;
}
namespace Torvex::Net {
class SendRing;
}

namespace Halvern::Streamer {

class OutputFilter;
class RateProfile;
class Stream;

// Sends a stream's packets, one at a time, through its filter chain to every
// destination, and turns input bit rates into sending rates.
// Threads: built on the thread that starts the stream, destroyed on the
// reaper (or the main thread at shut-down); send and get_rate run only on the
// stream thread that serves the stream. send takes no lock and allocates
// nothing itself.
class Output : public Module {
public:
  using FilterRegistry = Torvex::Init::Registry<OutputFilter, Torvex::XML::Element&>;
  using RateProfileRegistry = Torvex::Init::Registry<RateProfile, Torvex::XML::Element&>;
  // Element name -> factory, for the children of "filters" and "rate-profiles".
  static FilterRegistry filter_registry;
  static RateProfileRegistry rate_profile_registry;

  explicit Output(Torvex::XML::Element& element);
  virtual ~Output();

  // Sends one packet to every destination; true when it went out.
  virtual bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations,
                         SendFlags flags) = 0;
  virtual void attach(Stream* s) { stream = s; }
  // Sends what send_data held back to go out together; the stream calls it
  // before its destination list changes and whenever units held back must
  // go now. False when it could not be sent: the stream then fails, as for
  // a failed send_data. Nothing held back by default.
  virtual bool flush() { return true; }
  // At the end of each cycle of the stream thread: as flush, or queues the
  // units on `ring` (the thread's SendRing, null when it has none), which
  // the thread submits after every stream's end of cycle; until the
  // results are in they stay held (holds_data). False as for flush.
  virtual bool end_cycle(Torvex::Net::SendRing* ring) {
    (void)ring;
    return flush();
  }
  // True while send_data's units are held back and still point at the
  // stream's buffers: those must not change until flush. Stream thread.
  virtual bool holds_data() const { return false; }
  // True while a receiver has not yet taken all it was given (its socket
  // was full): send then gives it nothing more but a final unit, and the
  // stream does not count as finished, until flush has handed it the rest.
  // Stream thread.
  virtual bool backed_up() const { return false; }
  // True while units handed to send_data are kept from every connection
  // because a controller held the connections (see clear_for_writer): they
  // are for the destination list they came with, so the stream keeps that
  // list until they are out. Stream thread.
  virtual bool waits_for_writer() const { return false; }
  // A controller's thread that holds the stream's output mutex, before it
  // writes on a destination's connection: what the output has handed a
  // connection and it has not taken yet goes out first, so that the write
  // follows whole units. With wait, for up to the output's send time-out:
  // false when a receiver did not take it in time, whose connection is
  // then shut down, so no write can land inside a unit, and the stream
  // fails. Without, only as far as the connections take it at once: false
  // when some is left, and nothing else changes. Nothing is kept back by
  // default.
  virtual bool clear_for_writer(bool wait) {
    (void)wait;
    return true;
  }

  // Sends at most one packet cut from data (everything the stream has
  // buffered, available bytes long) within budget bytes; `now` is when its
  // first byte is due and `due` when each of its bytes is, by the stream's
  // pacing (null: all at once; see OutputFilter::filter). Returns the
  // payload bytes sent, 0 when nothing was sent, -1 when send_data failed.
  int send(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags,
           std::uint64_t available, std::uint64_t budget, double now, double npt, const DueTimes* due = nullptr);
  // Seconds the stream must send nothing for after the packets sent, as its
  // filters asked (OutputFilter::take_pause). Taking it clears it.
  double take_pause() { return std::exchange(pause_asked, 0.0); }
  // For the next send only: the splice its unit holds (see
  // OutputFilter::set_splice).
  void set_splice(const Splice* ahead, std::uint64_t offset) {
    splice = ahead;
    splice_offset = offset;
  }
  int get_rate(int rate, double elapsed);

  // True when the data goes into each destination's connection (its fd)
  // rather than to its address.
  virtual bool sends_on_connection() const { return false; }
  // True once a failed send found that a receiver had closed its connection:
  // the client's normal way to end, not a failure. Any thread.
  virtual bool peer_closed() const { return false; }

  bool is_valid() const { return valid; }
  // True when a filter will see each unit (and may ask when its bytes are due).
  bool has_filters() const { return !filters.empty(); }
  const Torvex::Net::EndPoint& get_source() const { return source; }

protected:
  std::vector<std::unique_ptr<OutputFilter>> filters;       // in configuration order
  std::vector<std::unique_ptr<RateProfile>> rate_profiles;  // in configuration order
  std::uint32_t packet_size = 1316;
  Torvex::Net::EndPoint source;
  bool valid = true;
  Stream* stream = nullptr;  // not owned

private:
  double pause_asked = 0.0;  // seconds
  const Splice* splice = nullptr;
  std::uint64_t splice_offset = 0;
};

}  // namespace Halvern::Streamer
