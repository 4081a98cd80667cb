#include "foundation/log/stream_channel.h"

#include "foundation/log/escape.h"

namespace Torvex::Log {

namespace {

// The stream library marks a stream bad when a thread is cancelled inside
// it, though nothing failed: that would silence the log for good, so the
// state from before the line is put back when the line does not complete.
class StateOnUnwind {
public:
  explicit StateOnUnwind(std::ostream& stream_) : stream(stream_), before(stream_.rdstate()) {}
  ~StateOnUnwind() {
    if (!completed) stream.clear(before);
  }
  StateOnUnwind(const StateOnUnwind&) = delete;
  StateOnUnwind& operator=(const StateOnUnwind&) = delete;

  void complete() { completed = true; }

private:
  std::ostream& stream;
  const std::ios::iostate before;
  bool completed = false;
};

}  // namespace

void StreamChannel::log(Message& message) {
  MT::Mutex::Lock guard(mutex);
  StateOnUnwind state(stream);
  stream << escape(message.text, false) << '\n';
  stream.flush();
  state.complete();
}

}  // namespace Torvex::Log
