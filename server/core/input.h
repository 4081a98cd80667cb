#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/module.h"
#include "core/read_records.h"
#include "core/ring_queue.h"
#include "foundation/init/registry.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

class InputFilter;
struct PlaylistItem;
struct ReadBuffer;

// Reads one playlist item's file into a stream's read buffers and reports the
// bit rates and access points it finds. Owned by its stream.
// Threads: made and first opened and positioned on the thread that starts the
// stream; afterwards called only from the main thread's service pass, never by
// two threads at once, so it holds no lock.
class Input : public Module {
public:
  using FilterRegistry = Torvex::Init::Registry<InputFilter, Torvex::XML::Element&>;
  // Element name -> factory, for the children of an input's "filters".
  static FilterRegistry filter_registry;

  explicit Input(Torvex::XML::Element& element);
  virtual ~Input();

  virtual bool open(const PlaylistItem& item) = 0;
  virtual bool query_a() { return false; }
  // An npt of 0 or less cancels the early end.
  virtual bool set_end(double& npt);
  // Byte offset in the item's file where reading stops for the early end;
  // 0 for none.
  virtual std::uint64_t get_end_offset() { return 0; }
  virtual std::uint64_t get_length() { return 0; }
  virtual int get_rate() { return 0; }
  // On success offset is where reading starts and npt the NPT reached.
  virtual bool seek(double& npt, std::uint64_t& offset);
  virtual bool is_alignable() { return false; }
  virtual bool query_b() { return false; }
  // Negative multiples rewind.
  virtual bool start_trick_mode(int multiple);
  // Whether start_trick_mode takes a multiple: the input has what trick
  // frames are built from. Fixed once the input is open.
  virtual bool can_trick_play() { return false; }
  virtual bool stop_trick_mode() { return false; }
  // The look-ahead at a jump (see Splice): scan_splice has the input scan
  // what its reads add to the buffers from then on, in normal play, for
  // what that data begins with. find_splice then tells READING while the
  // scan wants more; with `answer_now`, or once it has read enough, FOUND
  // (the record filled in; its position is the caller's to set) or NONE.
  // An answer ends the scan; so do open and seek. The base class never
  // scans.
  enum class Lookahead { READING, FOUND, NONE };
  virtual void scan_splice() {}
  virtual Lookahead find_splice(Splice& splice, bool answer_now) {
    (void)splice;
    (void)answer_now;
    return Lookahead::NONE;
  }
  // True when the last read met the end of the data as it then stood (its
  // file's end or the early end): a read now would most likely give
  // nothing, and the stream may move on without waiting for another visit.
  virtual bool at_end() const { return false; }
  // True once the input has lost data it had (its file shrank): the stream
  // must fail rather than end when read() gives nothing more.
  virtual bool failed() { return false; }
  // Adds data to buffer; position is the stream byte position of the first
  // byte added, and every entry queued counts in it. Returns the payload
  // bytes added, 0 when the input has nothing more.
  virtual std::uint64_t read(ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                             std::uint64_t position, RingQueue<RateEntry>& rates,
                             RingQueue<AccessPoint>& access_points) = 0;

  // Shows the buffer to every input filter in order; inputs call it for each
  // buffer they mark full and for the last one at the end of their data.
  void filter(ReadBuffer& buffer);

  // Makes this the input of a play plan's probe (see PlayProbe), which asks
  // where a seek would land rather than seeks: the stream's own input does
  // the same when the play is carried out, and says then what came of it.
  void set_probing() { probing = true; }

protected:
  std::vector<std::unique_ptr<InputFilter>> input_filters;
  // What a seek came to (an estimate, the end of the file) is said only at
  // Detail level.
  bool probing = false;
};

}  // namespace Halvern::Streamer
