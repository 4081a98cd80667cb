#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "indexer/ts_pipe.h"

namespace Halvern::IndexGen {

// Why a packet was not delivered.
enum class PacketFault : std::uint8_t {
  NONE,
  HEADER,        // "Could not read TS header"
  PAYLOAD_SIZE,  // "Bad TS payload size": an adaptation field longer than the packet
};

// The head of the indexer's packet pipeline: takes the input in chunks of
// any length, finds each 188-byte transport-stream packet by its sync byte
// (bytes that start no packet are skipped), parses it into a Packet that
// carries its absolute input offset, and hands it to every pipe in `pipes`.
// Bytes of a packet that a chunk cut in two wait for the next chunk; an
// incomplete packet at the very end of the input is never delivered
// (`torn_tail` says how many bytes it holds).
//
// A run of bytes that hold no packet the pipes could be given (bytes
// without a sync byte, packets whose header cannot be read) is reported
// once, as an Error line, when the next good packet is found or at
// `finish`: how many bytes it covered from which offset, and how many bad
// packet headers were in it, by their fault. After a bad header the search
// for the next sync byte starts where the header's parse stopped, which is
// never past the packet's end.
//
// A pipe that throws Torvex::Channel::Error loses that one packet (logged,
// and counted in `failed_packets`); the packets after it are processed as
// usual. Any other exception passes through `feed` to the caller.
// Thread contract: the indexer's one thread; no locks.
class TSPipeline : public TSPipe {
public:
  // `start_offset` is the input offset of the first byte fed.
  explicit TSPipeline(std::uint64_t start_offset);

  void feed(const std::uint8_t* bytes, std::size_t count);
  // At the end of the input: reports a run of unreadable bytes still open.
  void finish();
  // Hands the packet to every pipe in `pipes`, in order.
  void process(Packet& packet) override;
  // Parses the 188-byte packet at `bytes` into `packet`, whose payload then
  // refers to the bytes where they lie; `length` is how far the parse got
  // (188 for a good packet). Reports nothing.
  static PacketFault read_packet(const std::uint8_t* bytes, Packet& packet, std::size_t& length);

  // The input offset of the first byte not consumed yet.
  std::uint64_t offset() const { return consumed; }
  // At the end of the input: the bytes of the packet it ends inside of,
  // from `offset` on.
  std::size_t torn_tail() const { return buffer.size(); }
  std::uint64_t failed_packets() const { return failures; }

private:
  // A run of unreadable bytes from input offset `from`.
  struct Skipped {
    bool open = false;
    std::uint64_t from = 0;
    std::uint64_t unreadable = 0;  // packet headers that could not be read
    std::uint64_t bad_size = 0;    // adaptation fields longer than their packet
  };

  void skip_from(std::uint64_t offset) {
    if (skipped.open) return;
    skipped.open = true;
    skipped.from = offset;
  }
  // Reports the open run, which ends at `to`.
  void report_skipped(std::uint64_t to);

  // Delivers the packets of [data, data + size), whose first byte lies at
  // input offset `at`; returns the bytes consumed, which leaves a partial
  // packet (from its sync byte) unconsumed.
  std::size_t scan(const std::uint8_t* data, std::size_t size, std::uint64_t at);

  std::vector<std::uint8_t> buffer;  // a partial packet, from its sync byte
  std::uint64_t consumed;            // input offset of buffer's first byte
  std::uint64_t failures = 0;
  Skipped skipped;
  Packet packet;  // reused: every packet is parsed into it, its payload left in the input
};

}  // namespace Halvern::IndexGen
