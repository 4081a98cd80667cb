// Throughput of the transport-stream packet codec on a stream held in
// memory, beside a bare scan of the same bytes that only checks each sync
// byte and picks out PID and adaptation length; the ratio is the codec's
// own cost. The indexer reads every packet of a file this way (target 3 GB/s
// on one core); the output filters read and write headers in place.
//
//   mpeg_bench [megabytes=512] [rounds=3]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Torvex::MPEG::TSPacket;

constexpr size_t SIZE = TSPacket::SIZE;

// A video stream's mix: a PES start every 30 packets, a PCR every 10,
// adaptation-only and short packets now and then, null packets between.
std::vector<std::uint8_t> make_stream(size_t megabytes) {
  const size_t packets = megabytes * 1000000 / SIZE;
  std::vector<std::uint8_t> stream(packets * SIZE);
  std::uint8_t payload[TSPacket::PAYLOAD_SIZE];
  for (size_t i = 0; i < sizeof payload; ++i) payload[i] = static_cast<std::uint8_t>(i);
  int counter = 0;
  int null_counter = 0;
  for (size_t n = 0; n < packets; ++n) {
    Torvex::Channel::BlockWriter out(stream.data() + n * SIZE, SIZE);
    Torvex::MPEG::TSWriter writer(out);
    TSPacket packet;
    int length = TSPacket::PAYLOAD_SIZE;
    if (n % 7 == 6) {
      packet.pid = TSPacket::MAX_PID;
      writer.write_packet(packet, payload, length, null_counter);
      continue;
    }
    packet.pid = 0x100;
    packet.pcr = n % 10 == 0 ? static_cast<double>(n) / 5000.0 : -1.0;
    packet.payload_unit_start = n % 30 == 0;
    packet.random_access = packet.payload_unit_start;
    if (n % 50 == 25) length = 0;
    if (n % 50 == 26) length = 120;
    if (packet.payload_unit_start) {
      int header_length = length;
      writer.write(packet, header_length, counter);
      Torvex::MPEG::PESPacket pes;
      pes.pts = static_cast<double>(n) / 5000.0;
      pes.dts = pes.pts - 0.04;
      Torvex::MPEG::PESWriter(out).write(pes, -1);
      out.basic_write(payload, SIZE - out.offset);
    } else {
      writer.write_packet(packet, payload, length, counter);
    }
  }
  return stream;
}

// Runs body once per round and prints the best round's rate.
template <class F>
double measure(const char* what, size_t bytes, int rounds, F body) {
  double best = 0;
  long checksum = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    checksum += body();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  std::printf("%-52s %8.0f MB/s   (checksum %ld)\n", what, best, checksum);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes] [rounds]\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> stream = make_stream(static_cast<size_t>(megabytes));
  const size_t bytes = stream.size();
  std::printf("%zu packets, %zu MB, best of %d rounds\n", bytes / SIZE, bytes / 1000000, rounds);

  const double scan = measure("bare scan (sync, PID, adaptation length)", bytes, rounds, [&] {
    long sum = 0;
    for (size_t at = 0; at + SIZE <= bytes; at += SIZE) {
      const std::uint8_t* p = stream.data() + at;
      if (p[0] != TSPacket::SYNC_BYTE) return -1L;
      sum += (p[1] & 0x1F) << 8 | p[2];
      if (p[3] & 0x20) sum += p[4];
    }
    return sum;
  });

  const double whole = measure("TSReader::read_packet over the whole stream", bytes, rounds, [&] {
    Torvex::Channel::BlockReader in(stream.data(), bytes);
    Torvex::MPEG::TSReader reader(in);
    TSPacket packet;
    long sum = 0;
    while (reader.read_packet(packet)) sum += packet.pid + (packet.pcr >= 0);
    return sum;
  });

  // As the output filters work: a channel over each packet, read in place
  // and, with write_back, written back.
  auto each_packet = [&](bool write_back) {
    long sum = 0;
    for (size_t at = 0; at + SIZE <= bytes; at += SIZE) {
      Torvex::Channel::BlockReader in(stream.data() + at, SIZE);
      TSPacket packet;
      int length = 0;
      if (!Torvex::MPEG::TSReader(in).read(packet, length)) return -1L;
      sum += length;
      if (!write_back) continue;
      Torvex::MPEG::PESPacket pes;
      int pes_length = 0;
      const bool has_pes = packet.payload_unit_start && Torvex::MPEG::PESReader(in).read(pes, pes_length);
      Torvex::Channel::BlockWriter out(stream.data() + at, SIZE);
      int counter = packet.continuity_counter;
      if (!Torvex::MPEG::TSWriter(out).write(packet, length, counter)) return -1L;
      if (has_pes && !Torvex::MPEG::PESWriter(out).write(pes, pes_length)) return -1L;
    }
    return sum;
  };
  const double per_packet =
      measure("TSReader::read, one channel per packet", bytes, rounds, [&] { return each_packet(false); });
  const double rewrite =
      measure("read and write back packet and PES headers", bytes, rounds, [&] { return each_packet(true); });

  std::printf("\nratio to the bare scan: read_packet %.2f, per-packet read %.2f, read and write back %.2f\n",
              whole / scan, per_packet / scan, rewrite / scan);
  std::printf("indexer target: 3000 MB/s for read_packet (%s)\n", whole >= 3000 ? "met" : "not met");
  return 0;
}
