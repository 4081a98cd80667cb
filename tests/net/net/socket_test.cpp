/*
 * Checks the socket classes against real kernel sockets on loopback, mostly over a connected
 * TCPPair. The release calls hand an end's descriptor to the socket object under test, while the
 * other end is often driven by plain system calls, so that a fault in the classes cannot cancel
 * itself out. Small buffers and a socket that trickles force the partial transfers that loopback
 * would seldom produce. The remaining tests cover time-outs, high descriptors, datagrams, ARP
 * lookup and the ways a connection ends.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/net/socket.h"
#include "net/net/tcp_socket.h"
#include "net/net/udp_socket.h"
#include "support/tcp_pair.h"

using namespace Torvex::Net;
using TestSupport::TCPPair;

namespace {

// Port 0 lets the kernel pick a free port; local_endpoint then tells which.
const EndPoint loopback_any(IPAddress(INADDR_LOOPBACK), 0);

// Neighbouring bytes differ by 31 modulo 256, so the sequence repeats only after 256 bytes and a
// piece lost, doubled or swapped nearly always shows. Seed 1 gives 1, 32, 63 and so on.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// Takes what has already arrived and never waits. An empty queue, an error and the end of the
// stream all end it alike, so the caller cannot tell them apart.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The kernel takes the size as a hint: Linux doubles it and applies a minimum, so tests must not
// count on an exact capacity.
void set_send_buffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

// A connection that takes at most `chunk` bytes per write and hands out at
// most `chunk` bytes per read, recording the sizes each read asked for.
class TricklingSocket : public TCPSocket {
public:
  TricklingSocket(int fd_, size_t chunk_) : TCPSocket(fd_), chunk(chunk_) {}
  ssize_t cwrite(const void* buf, size_t count) override {
    return TCPSocket::cwrite(buf, count < chunk ? count : chunk);
  }
  ssize_t cread(void* buf, size_t count) override {
    // Notes the size before it is cut to chunk: what the caller asked for, not what it got.
    asked.push_back(count);
    return TCPSocket::cread(buf, count < chunk ? count : chunk);
  }
  size_t chunk;
  std::vector<size_t> asked;
};

}  // namespace

TEST(Socket, RawCallsOnClosedSocketMakeNoSystemCall) {
  TCPSocket s;
  ASSERT_NE(s.fd, -1);
  s.close();
  s.close();  // harmless
  char buf[4];
  // Cleared so that a system call on descriptor -1, which would set EBADF, gives itself away in
  // the check below.
  errno = 0;
  EXPECT_EQ(s.cread(buf, sizeof buf), -1);
  EXPECT_EQ(s.cwrite(buf, sizeof buf), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(s.local_endpoint(), EndPoint());
  EXPECT_EQ(s.remote_endpoint(), EndPoint());
  EXPECT_FALSE(s.wait_readable(0));
}

// The sender's buffer is kept small and non-blocking so the kernel takes each
// gathered send in pieces; every retry must resume exactly where it stopped.
TEST(Socket, GatheredSendResumesAfterPartialSends) {
  TCPPair pair;
  Socket sender(pair.release_client());
  set_send_buffer(sender.fd, 4096);
  sender.go_nonblocking();
  std::vector<std::string> parts = {pattern(200000, 1), pattern(7, 2), pattern(150000, 3)};
  std::vector<iovec> iov;
  // The entries point into the strings in parts, which must stay unchanged until the send is
  // complete.
  for (auto& p : parts) iov.push_back({p.data(), p.size()});

  const size_t total = parts[0].size() + parts[1].size() + parts[2].size();
  std::string received;
  int result;
  int rounds = 0;
  // The same array goes in again each time: csendmsg keeps its progress in it, which is why every
  // length is 0 at the end. A full buffer gives a negative result with EAGAIN, and draining the
  // peer makes room for the next piece.
  while ((result = sender.csendmsg(iov.data(), static_cast<int>(iov.size()), 0)) < 0) {
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    received += drain(pair.server);
    ++rounds;
    ASSERT_LT(rounds, 100000);
  }
  // The final result counts only the last call's bytes, not the total, as the two checks at the
  // end confirm.
  size_t last_piece = static_cast<size_t>(result);
  TCPSocket receiver(pair.release_server());
  receiver.set_timeout(10);
  // Fetches what was sent after the last drain; read appends to what is already there.
  ASSERT_TRUE(receiver.read(received, total - received.size()));
  // Proves that the send really was interrupted; had it gone through in one call, the test would
  // show nothing.
  EXPECT_GE(rounds, 2);
  EXPECT_EQ(received, parts[0] + parts[1] + parts[2]);
  for (auto& v : iov) EXPECT_EQ(v.iov_len, 0u);
  EXPECT_GT(last_piece, 0u);
  EXPECT_LT(last_piece, total);
}

TEST(TCPSocket, WriteCarriesOnAfterShortWrites) {
  TCPPair pair;
  // At 100 bytes a call, the 3000 bytes need at least 30 writes.
  TricklingSocket s(pair.release_client(), 100);
  std::string data = pattern(3000, 7);
  s.write(data);
  TCPSocket peer(pair.release_server());
  std::string got;
  ASSERT_TRUE(peer.read(got, data.size()));
  EXPECT_EQ(got, data);
}

// A send that times out part-way must report the time-out, not errno 0
// (which reads as "peer closed").
TEST(TCPSocket, WriteThatTimesOutReportsTheRealError) {
  TCPPair pair;
  TCPSocket s(pair.release_client());
  set_send_buffer(s.fd, 4096);
  // A tenth of a second, after which a blocked send fails with EAGAIN.
  timeval tv{0, 100000};
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string data = pattern(8 << 20, 1);
  try {
    s.write(data);
    FAIL() << "nobody reads, so the write cannot complete";
  } catch (const SocketError& e) {
    EXPECT_TRUE(e.error == EAGAIN || e.error == EWOULDBLOCK) << e.error;
  }
}

TEST(TCPSocket, WriteToClosedPeerThrowsWithoutSignal) {
  TCPPair pair;
  TCPSocket s(pair.release_client());
  ::close(pair.release_server());
  std::string data = pattern(1 << 20, 1);
  // The first write may still be accepted before the peer's reset arrives, so a second one
  // follows. A SIGPIPE would end the test process instead of throwing.
  EXPECT_THROW(
      {
        s.write(data);
        s.write(data);
      },
      SocketError);
}

TEST(TCPSocket, StringReadsComeInPiecesOfAtMost1024) {
  TCPPair pair;
  // The chunk of 1 MiB is far above any read here, so this socket only records the sizes asked
  // for.
  TricklingSocket s(pair.release_server(), 1 << 20);
  std::string data = pattern(3000, 9);
  ASSERT_EQ(::send(pair.client, data.data(), data.size(), 0), 3000);

  std::string got;
  EXPECT_TRUE(s.read(got, 0));
  EXPECT_TRUE(s.read(got, 3000));
  EXPECT_EQ(got, data);
  for (size_t asked : s.asked) EXPECT_LE(asked, 1024u);
  char c;
  // All data has been read and the peer is still open, so this would hang if a request for no
  // bytes touched the connection.
  EXPECT_TRUE(s.read_exact(&c, 0));
}

TEST(TCPSocket, StringReadKeepsWhatArrivedBeforeTheEnd) {
  TCPPair pair;
  TCPSocket s(pair.release_server());
  std::string data = pattern(2000, 3);
  ASSERT_EQ(::send(pair.client, data.data(), data.size(), 0), 2000);
  ::close(pair.release_client());
  // The "x" shows that read appends, and that a read cut short keeps both the old text and the
  // 2000 bytes that came.
  std::string got = "x";
  EXPECT_FALSE(s.read(got, 3000));
  EXPECT_EQ(got, "x" + data);
}

TEST(TCPSocket, NetworkOrderIntegersAndEndOfStream) {
  TCPPair pair;
  TCPSocket a(pair.release_client());
  TCPSocket b(pair.release_server());
  a.write_nbo_int(0x01020304u);
  a << std::string("tail");
  a.write("!");
  unsigned char raw[4];
  ASSERT_TRUE(b.read_exact(raw, 4));
  // Network order puts the most significant byte first, so 0x01020304 arrives as 1, 2, 3, 4.
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[3], 4);
  a.write_nbo_int(0xA0B0C0D0u);
  // Closes one direction only; the bytes already written still arrive, and the end of the stream
  // comes after them.
  a.shutdown_write();
  std::string text;
  ASSERT_TRUE(b.read(text, 5));
  EXPECT_EQ(text, "tail!");
  EXPECT_EQ(b.read_nbo_int(), 0xA0B0C0D0u);
  uint32_t n = 0;
  // At the end of the stream the form with a reference returns false, while the form that returns
  // the value has to throw, with error 0 standing for the end.
  EXPECT_FALSE(b.read_nbo_int(n));
  try {
    b.read_nbo_int();
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.error, 0);
    EXPECT_EQ(e.get_string(), "EOF");
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), "Socket EOF");
  }
  std::string all;
  EXPECT_FALSE(b.read_all(all));
  EXPECT_EQ(all, "");
}

TEST(TCPSocket, ReadAllAndReadNew) {
  TCPPair pair;
  TCPSocket b(pair.release_server());
  std::string data = pattern(5000, 5);
  ASSERT_EQ(::send(pair.client, data.data(), data.size(), 0), 5000);
  ::shutdown(pair.client, SHUT_WR);
  std::string s = "old";
  // read_new replaces the old text and returns with one piece, where read_all below appends until
  // the stream ends.
  ASSERT_TRUE(b.read_new(s));
  EXPECT_LE(s.size(), 1024u);
  EXPECT_EQ(s, data.substr(0, s.size()));
  size_t first = s.size();
  // False reports that the stream has ended, not that bytes are missing: all 5000 are there.
  EXPECT_FALSE(b.read_all(s));
  EXPECT_EQ(s.size(), 5000u);
  EXPECT_EQ(s, data) << first;
}

TEST(SocketError, PrintsTheSystemText) {
  std::ostringstream os;
  os << SocketError(ECONNREFUSED);
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(os.str(), "Socket Error (111): " + std::string(std::strerror(ECONNREFUSED)));
  EXPECT_EQ(SocketError(ECONNREFUSED).get_string(), std::strerror(ECONNREFUSED));
}

TEST(Socket, TimeoutZeroRemovesBothTimeouts) {
  TCPSocket s;
  ASSERT_EQ(s.set_timeout(3), 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 3);
  ASSERT_EQ(s.set_timeout(0), 0);
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    // getsockopt writes the length back, so it is set anew for each call.
    len = sizeof tv;
    getsockopt(s.fd, SOL_SOCKET, option, &tv, &len);
    // A zero timeval means no limit to the kernel, not an immediate time-out.
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
  }
}

// A daemon with many connections has descriptors above what select can hold.
TEST(Socket, WaitsWorkAboveDescriptor1023) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is one more than the highest descriptor allowed, so 1600 leaves room for the
  // 1500 used below.
  if (limit.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low";
  TCPPair pair;
  int high = ::dup2(pair.server, 1500);
  ASSERT_EQ(high, 1500);
  TCPSocket s(high);
  EXPECT_FALSE(s.wait_readable(0));
  EXPECT_TRUE(s.wait_writable(1));
  ASSERT_EQ(::send(pair.client, "x", 1, 0), 1);
  EXPECT_TRUE(s.wait_readable(1));
}

TEST(UDPSocket, BusyPortLeavesNoDescriptor) {
  UDPSocket first(loopback_any);
  ASSERT_NE(first.fd, -1);
  EndPoint taken = first.local_endpoint();
  // A failed bind does not throw; the descriptor of -1 is the only sign of it.
  EXPECT_EQ(UDPSocket(taken).fd, -1);
  EXPECT_EQ(UDPSocket(taken, EndPoint(IPAddress(INADDR_LOOPBACK), 9)).fd, -1);
}

TEST(UDPSocket, DatagramsCarrySenderAndGatheredBuffers) {
  UDPSocket receiver(loopback_any);
  UDPSocket sender(loopback_any);
  ASSERT_NE(receiver.fd, -1);
  ASSERT_NE(sender.fd, -1);
  EndPoint to = receiver.local_endpoint();
  std::string a = "head", b = "-body";
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  // Both buffers travel as one datagram of 4 + 5 = 9 bytes.
  ASSERT_EQ(sender.sendmsg(iov, 2, 0, to), 9);
  ASSERT_EQ(sender.sendto("two", 3, 0, to), 3);

  char buf[64];
  EndPoint from;
  ASSERT_EQ(receiver.recvfrom(buf, sizeof buf, 0, &from), 9);
  EXPECT_EQ(std::string(buf, 9), "head-body");
  EXPECT_EQ(from, sender.local_endpoint());
  // Datagrams are not merged: the buffer could hold both, yet each receive returns one. The
  // sender's address may be left out with a null pointer.
  ASSERT_EQ(receiver.crecvfrom(buf, sizeof buf, 0, nullptr), 3);

  // A receive that finds nothing must leave the caller's end point as it was.
  EndPoint untouched(IPAddress(1u), 1);
  EXPECT_LT(receiver.crecvfrom(buf, sizeof buf, MSG_DONTWAIT, &untouched), 0);
  EXPECT_EQ(untouched, EndPoint(IPAddress(1u), 1));

  // The ConnectTo tag selects the constructor that fixes the peer, so send needs no address.
  UDPSocket connected(UDPSocket::ConnectTo{}, to);
  ASSERT_NE(connected.fd, -1);
  ASSERT_EQ(connected.send("c", 1, 0), 1);
  ASSERT_EQ(receiver.recv(buf, sizeof buf, 0), 1);
}

TEST(Socket, MacLookupReadsCompleteArpEntries) {
  UDPSocket s;
  // An address from a documentation range that no ARP table here holds.
  EXPECT_EQ(s.get_mac(IPAddress(std::string("198.51.100.77")), ""), "");
  EXPECT_EQ(s.get_mac(IPAddress(std::string("198.51.100.77")), "no-such-if0"), "");

  std::ifstream arp("/proc/net/arp");
  std::string line, ip, type, flags, mac, mask, device;
  // The first line of the table holds the column titles.
  std::getline(arp, line);
  while (arp >> ip >> type >> flags >> mac >> mask >> device) {
    // Flag 0x2 marks a complete entry; others have no usable hardware address.
    if (flags != "0x2" || device.find(':') != std::string::npos) continue;
    // get_mac answers in capitals, whatever case the table uses.
    for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(s.get_mac(IPAddress(ip), ""), mac) << ip;
    EXPECT_EQ(s.get_mac(IPAddress(ip), device), mac) << ip;
    return;
  }
  GTEST_SKIP() << "no complete ARP entry on this machine";
}

// A writer that must not block on a slow peer: write_some takes what fits
// and nothing more, and what the peer has not acknowledged is known, before
// and after the peer resets the connection.
TEST(TCPSocket, WriteSomeTakesWhatFitsAndTheUnacknowledgedBytesAreKnown) {
  TCPPair pair;
  TCPSocket s(pair.release_client());
  const std::string data = pattern(1 << 20, 5);
  EXPECT_EQ(s.unacknowledged(), 0);
  // Nobody reads: the sockets' buffers fill and then take nothing.
  std::size_t taken = 0;
  for (;;) {
    const std::size_t took = s.write_some(data.data(), data.size());
    if (took == 0) break;
    taken += took;
    // Stops the loop at 1 GiB should write_some never report a full buffer.
    ASSERT_LT(taken, std::size_t{1} << 30);
  }
  EXPECT_GT(taken, 0u);
  const long unacknowledged = s.unacknowledged();
  EXPECT_GT(unacknowledged, 0);
  // Part of what was taken already lies acknowledged in the peer's receive buffer.
  EXPECT_LT(static_cast<std::size_t>(unacknowledged), taken);
  EXPECT_FALSE(s.was_reset());

  // Closed unread, the peer resets the connection; the figure stays.
  ::close(pair.release_server());
  EXPECT_TRUE(s.wait_for_room(10000)) << "the reset wakes a writer";
  // Once the connection is reset the write throws; returning 0 would look like a full buffer and
  // keep a writer waiting.
  EXPECT_THROW(s.write_some(data.data(), data.size()), SocketError);
  EXPECT_TRUE(s.was_reset());
  EXPECT_EQ(s.unacknowledged(), unacknowledged);
}

// How a connection ended, as the side that finds it ended sees it.
TEST(TCPSocket, AResetIsToldFromAnOrderlyClose) {
  const struct {
    const char* what;
    bool unread;  // the peer closes with bytes it has not read
    bool reset;
  } cases[] = {
      {"peer closes after reading all", false, false},
      {"peer closes with bytes unread", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TCPPair pair;
    TCPSocket s(pair.release_client());
    // Bounds the read below, so that a close that goes unnoticed fails the test instead of hanging
    // it.
    s.set_timeout(10);
    if (c.unread) s.write("unread");
    ::close(pair.release_server());
    char byte;
    try {
      // An orderly close reads as 0 bytes, a reset throws.
      EXPECT_EQ(s.read(&byte, 1), 0);
      EXPECT_FALSE(c.reset);
    } catch (const SocketError& e) {
      EXPECT_EQ(e.error, ECONNRESET);
    }
    EXPECT_EQ(s.was_reset(), c.reset);
  }
}
