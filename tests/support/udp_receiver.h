#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "net/net/end_point.h"
#include "net/net/udp_socket.h"

namespace TestSupport {

// A UDP socket on 127.0.0.1 with a port the kernel picks, and room for a
// few megabytes of datagrams, so that none is lost while a test is slow to
// read. Reads wait at most 2 s.
struct UdpReceiver {
  UdpReceiver();

  Torvex::Net::EndPoint address() const { return socket.local_endpoint(); }
  int port() const { return address().port; }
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
  };
  // The next datagram, waiting for it up to the socket's time-out when
  // `wait`; empty data when none came.
  Stamped take_stamped(bool wait = false);

  Torvex::Net::UDPSocket socket;
};

// Has the kernel stamp what arrives on a socket (SO_TIMESTAMPNS).
void stamp_arrivals(int fd);
// What waits on a socket whose arrivals are stamped, up to 64 KiB: a
// datagram, or the bytes of a stream, with the kernel's time of arrival (of
// the last of a stream's bytes read); waiting up to the socket's time-out
// when `wait`. Empty data when nothing came.
UdpReceiver::Stamped take_stamped(int fd, bool wait = false);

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
