#include "foundation/log/stream_channel.h"

#include "foundation/log/escape.h"

namespace Torvex::Log {

void StreamChannel::log(Message& message) {
  MT::Mutex::Lock guard(mutex);
  stream << escape(message.text, false) << '\n';
  stream.flush();
}

}  // namespace Torvex::Log
