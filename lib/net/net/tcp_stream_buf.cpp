/*
 * Moves bytes between a socket and two fixed arrays, one for each direction. Reading refills the
 * input array through underflow once it is used up; writing fills the output array until overflow
 * or sync sends it. Both sizes are raised to at least 1.
 */
#include "net/net/tcp_stream_buf.h"

namespace Torvex::Net {

TCPStreamBuf::TCPStreamBuf(TCPSocket& socket_, int in_size_, int out_size_)
    : socket(socket_),
      in_size(in_size_ > 0 ? in_size_ : 1),
      in_buf(new char[static_cast<size_t>(this->in_size)]),
      out_size(out_size_ > 0 ? out_size_ : 1),
      out_buf(new char[static_cast<size_t>(this->out_size)]) {
  // All three pointers at the end make the input empty, so the first read goes to underflow.
  char* end = in_buf + this->in_size;
  setg(end, end, end);
  // The last byte is kept for the character that overflow() receives.
  setp(out_buf, out_buf + this->out_size - 1);
}

TCPStreamBuf::~TCPStreamBuf() {
  delete[] in_buf;
  delete[] out_buf;
}

TCPStreamBuf::int_type TCPStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // cread does not throw as read does, so a failure and the end of the stream both come out as
  // eof.
  ssize_t n = socket.cread(in_buf, static_cast<size_t>(in_size));
  if (n < 1) return traits_type::eof();
  setg(in_buf, in_buf, in_buf + n);
  return traits_type::to_int_type(*gptr());
}

TCPStreamBuf::int_type TCPStreamBuf::uflow() {
  int_type c = underflow();
  if (!traits_type::eq_int_type(c, traits_type::eof())) gbump(1);
  return c;
}

TCPStreamBuf::int_type TCPStreamBuf::pbackfail(int_type) { return traits_type::eof(); }

std::streamsize TCPStreamBuf::showmanyc() { return egptr() - gptr(); }

TCPStreamBuf::int_type TCPStreamBuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    // This may step past the end set by setp, into the reserved byte.
    pbump(1);
  }
  size_t pending = static_cast<size_t>(pptr() - pbase());
  size_t done = 0;
  // The socket may take less than asked (a TLS record limit, a signal); only
  // a failure ends the write.
  while (done < pending) {
    ssize_t n = socket.cwrite(pbase() + done, pending - done);
    if (n <= 0) {
      if (done) {
        // Keeps only the unsent tail, so a later flush does not repeat bytes: with 100 pending and
        // 40 taken, the last 60 move to the front. The ranges may overlap, hence move.
        std::char_traits<char>::move(pbase(), pbase() + done, pending - done);
        setp(out_buf, out_buf + out_size - 1);
        pbump(static_cast<int>(pending - done));
      }
      return traits_type::eof();
    }
    done += static_cast<size_t>(n);
  }
  setp(out_buf, out_buf + out_size - 1);
  return 0;
}

int TCPStreamBuf::sync() {
  // Passing eof makes overflow send what is pending without adding a character.
  if (pptr() > pbase()) overflow(traits_type::eof());
  return 0;
}

}  // namespace Torvex::Net
