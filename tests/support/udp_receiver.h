#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/net/end_point.h"
#include "net/net/udp_socket.h"

namespace TestSupport {

// A UDP socket on 127.0.0.1 with a port the kernel picks, and room in the
// kernel for `room` bytes of its accounting (4 MiB unless asked; room_for
// says what a test's datagrams take), so that none is lost while a test is
// slow to read: beyond the system's limit only for root, so a test that
// counts on the room checks what it got. The kernel counts the datagrams it
// drops for want of room (Stamped::dropped). Reads wait at most 2 s.
struct UdpReceiver {
  explicit UdpReceiver(int room = 4 << 20);

  Torvex::Net::EndPoint address() const { return socket.local_endpoint(); }
  int port() const { return address().port; }
  // The room the kernel gave, in its accounting.
  int room() const;
  // The room that `bytes` in datagrams of `datagram` bytes take in the
  // kernel's accounting, each with its buffer's overhead: what a receiver
  // that holds all of them unread needs.
  static int room_for(double bytes, int datagram);
  // The next datagram, or "" after the time-out.
  std::string next();
  // Whether no datagram waits to be read.
  bool nothing_waiting();

  // A datagram with the kernel's time of its arrival (seconds on the
  // real-time clock): unlike the time it is read, a reader that the machine
  // holds back does not move it.
  struct Stamped {
    std::string data;
    double arrived = 0;
    bool timed_out = false;  // nothing came within the wait
    // Datagrams the kernel had dropped on the socket for want of room
    // before this one came, since the socket was made.
    std::uint32_t dropped = 0;
  };
  // The next datagram, waiting for it up to the socket's time-out when
  // `wait`; empty data when none came.
  Stamped take_stamped(bool wait = false);

  Torvex::Net::UDPSocket socket;
};

// Has the kernel stamp what arrives on a socket (SO_TIMESTAMPNS), and on a
// datagram socket also count what it drops (SO_RXQ_OVFL).
void stamp_arrivals(int fd);
// What waits on a socket whose arrivals are stamped, up to 64 KiB: a
// datagram, or the bytes of a stream, with the kernel's time of arrival (of
// the last of a stream's bytes read); waiting up to the socket's time-out
// when `wait`. Empty data when nothing came.
UdpReceiver::Stamped take_stamped(int fd, bool wait = false);
// A kernel's arrival stamp, in seconds of the real-time clock, as seconds
// of the steady clock (std::chrono::steady_clock's), by the two clocks'
// difference when it is taken: the system may step or slew the real-time
// clock, but too slowly to matter in the moments between.
double steady_arrival(double stamp);
// The datagrams waiting on such a socket, up to `most` of up to 2 KiB
// each (longer ones cut), many to a call, without waiting.
std::vector<UdpReceiver::Stamped> take_waiting(int fd, std::size_t most = 64);

// Empties sockets whose arrivals are stamped on a thread of its own, as
// their data come, into the test's memory: datagrams one by one, and a
// stream's bytes a read at a time. The kernel's room for datagrams is one
// for the whole machine (under a gigabyte on a small one), and a test that
// the machine holds back, its sockets left full, would make every other
// socket drop what comes; a connection left full holds its sender back.
// The thread takes the lowest real-time priority where the system allows
// (so a case that uses it runs alone among such cases: see RealTimeChildren).
class SocketDrain {
public:
  explicit SocketDrain(std::vector<int> fds);
  ~SocketDrain();
  SocketDrain(const SocketDrain&) = delete;
  SocketDrain& operator=(const SocketDrain&) = delete;

  // What has come on the k-th socket since the last call, in order.
  std::vector<UdpReceiver::Stamped> take(std::size_t k);

private:
  void run();

  const std::vector<int> fds;
  std::mutex mutex;
  std::vector<std::vector<UdpReceiver::Stamped>> taken;  // by socket
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Datagrams as one receiver took them: their bytes run together, and when
// each came by the kernel's stamp (seconds), so that a reader the machine
// holds back moves none.
struct ReceivedRun {
  std::string bytes;
  std::vector<std::pair<std::size_t, double>> arrivals;  // first byte, seconds

  void add(const std::string& data, double arrived);
  // When the datagram that holds 188-byte packet `packet` came; 0 before any.
  double arrival_of_packet(std::size_t packet) const;
};

// RTP packets as a receiver took them, their payloads running on in a
// ReceivedRun: where each begins in the run, and when it was due by its
// timestamp (90 kHz, counted on across the stamp's wrap; seconds of the
// sender's clock, whose origin is its own). sorvend stamps each unit with
// the time its pacing had it due, so that a receiver the machine holds
// back, or a sender held back, moves no stamp.
struct RtpDueTimes {
  std::vector<std::pair<std::size_t, double>> units;  // first byte, seconds

  // The payload of an RTP packet that goes on at byte `at` of the run, its
  // due time noted; "" for what is too short to be one.
  std::string take(const char* packet, std::size_t length, std::size_t at);
  // The unit that holds byte `byte` of the run: its first byte and due
  // time. There is one (the run begins with a unit).
  std::pair<std::size_t, double> unit_of(std::size_t byte) const;

private:
  std::int64_t ticks = 0;
  std::uint32_t last = 0;
};

// Each PCR of a run, with the arrival of the datagram that held it: its
// packet, its value in seconds counted on across the clock's wrap, and the
// arrival (the run's seconds).
struct PcrArrival {
  std::size_t packet;
  double pcr;
  double arrival;
};
std::vector<PcrArrival> pcr_arrivals(const ReceivedRun& run);

// One datagram to `where`, in a header ready for sendmsg; the header points
// at the datagram's own members, so it stays where it was made.
struct OneDatagram {
  OneDatagram(const std::string& text, const Torvex::Net::EndPoint& where);
  OneDatagram(const OneDatagram&) = delete;
  OneDatagram& operator=(const OneDatagram&) = delete;

  std::string data;
  sockaddr_in to;
  iovec part{};
  msghdr header{};
};

}  // namespace TestSupport
