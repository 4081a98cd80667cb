#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "foundation/channel/writer.h"
#include "indexer/encryption_marker.h"
#include "indexer/encryption_packet.h"
#include "indexer/packet_encryptor.h"
#include "indexer/ts_pipe.h"
#include "media/mpeg/pmt.h"

namespace Halvern::IndexGen {

enum class MarkerKind : std::uint8_t { MPEG2_VIDEO = 1, H264_VIDEO = 2, AUDIO = 3 };

// The pipe that writes the encrypted copy of the stream. Each packet is
// written to `output` (its payload encrypted where its stream's marker
// says so) and passed on, in input order, once its marker has decided;
// packets of PIDs without a marker (tables, data, other stream types) go
// out clear, in order behind any packet still undecided.
//
// The program with the lowest number in the PAT is the one handled: every
// PMT of it gets a CA descriptor (system 0x4B4C) naming the CA PID and a
// stream of type 5 on it. The CA PID is chosen once, at the first such
// PMT, from 0x1FFE down, clear of every PID seen or listed so far; an input
// packet on it later fails the run. The key list goes out on it after the
// first packet released from then on and after every 100th.
// A rewritten PMT that needs more packets than it came in gets them right
// after its last one; the PMT PID's continuity counters are renumbered.
//
// The pipes downstream see the packets of the encrypted file as written
// there, key-list packets included, with their positions in it as offsets,
// so that an index built from them points into the encrypted file.
// A failure (a write, the cipher, a PID clash) is reported by failed(); the
// run must then not keep the output. Each is logged once, but for a write,
// which the run reports with the file's name and the system's reason when
// it closes the file.
// Thread contract: the indexer's one thread.
class Encryptor : public TSPipe {
public:
  static constexpr std::uint16_t CA_SYSTEM_ID = 0x4B4C;
  static constexpr std::uint8_t CA_DESCRIPTOR = 0x09;
  static constexpr std::uint8_t CA_STREAM_TYPE = 0x05;
  static constexpr std::uint16_t HIGHEST_CA_PID = 0x1FFE;
  static constexpr std::uint32_t KEY_LIST_INTERVAL = 100;
  // A video PID that stops while others go on would hold everything behind
  // its last packet; past this many queued packets the oldest is decided as
  // marked so far.
  static constexpr std::size_t MAX_QUEUED_PACKETS = 1 << 16;

  // Both stay the caller's.
  Encryptor(PacketEncryptor& packet_encryptor, Torvex::Channel::Writer& output);
  ~Encryptor() override;
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  void process(Packet& packet) override;
  // At the end of the input: writes and passes on every packet still
  // queued, as decided so far.
  void finish();

  bool failed() const { return failure; }
  // 0 until the first PMT of the program was rewritten.
  std::uint16_t ca_pid() const { return ca; }
  std::size_t queued() const { return queue.size(); }

  // The marker kind for a PMT stream type; false for types never encrypted.
  static bool marker_kind(std::uint8_t stream_type, MarkerKind& kind);

private:
  struct Marked {
    MarkerKind kind;
    std::unique_ptr<EncryptionMarker> marker;
  };

  void read_pat(const EncryptionPacket& packet);
  void read_pmt(EncryptionPacket& packet);
  void update_markers(const Torvex::MPEG::PMT& pmt);
  bool choose_ca_pid(const Torvex::MPEG::PMT& pmt);
  void rewrite_pmt(Torvex::MPEG::PMT& pmt);
  // Lays the section's bytes over the held PMT packets, adding packets
  // after the last when they do not suffice.
  void distribute(const std::uint8_t* bytes, std::size_t size);
  // Decides the held PMT packets as they stand.
  void release_pmt_packets();
  void release();
  // Decides the oldest queued packet, whoever holds it.
  void force_front();
  void send(EncryptionPacket& packet);
  void write(Packet& packet, int& continuity);
  void insert_key_list();
  // Logs the failure and what it happened to.
  void fail(const char* what, std::uint64_t offset);

  PacketEncryptor& packet_encryptor;
  Torvex::Channel::Writer& output;

  std::vector<std::uint8_t> pat_buffer;
  std::uint16_t pmt_pid = 0;
  std::uint16_t program_number = 0;
  std::vector<std::uint8_t> pmt_buffer;
  std::vector<EncryptionPacket*> pmt_packets;  // queued, undecided: the PMT section being collected
  std::map<std::uint16_t, Marked> markers;
  std::uint16_t ca = 0;
  std::bitset<8192> seen;    // PIDs of the input so far
  std::bitset<8192> listed;  // PIDs the PAT named
  std::uint32_t released = 0;
  int pmt_continuity = -1;  // the next counter on the PMT PID; -1 before its first packet
  int ca_continuity = 0;
  std::vector<std::uint8_t> ca_data;
  Packet key_list_packet;
  std::deque<EncryptionPacket> queue;  // references stay valid as it grows and shrinks at its ends
  bool failure = false;
  bool clash_reported = false;
  bool write_failed = false;
  bool cipher_failed = false;
};

}  // namespace Halvern::IndexGen
