/*
 * Gives each packet the offset of its match in a second file. Both sides are counted alike, per
 * PID with a restart at each new PCR, and a search resumes where the last one stopped, so packets
 * must come in stream order.
 */
#include "indexer/sync_pipe.h"

namespace Halvern::IndexGen {

SyncPipe::SyncPipe() = default;

SyncPipe::~SyncPipe() = default;

bool SyncPipe::open(const std::string& path) {
  auto opened = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
  if (!*opened) return false;
  // It was built on the reader and stream replaced below, so it goes first.
  packet_reader.reset();
  file = std::move(opened);
  reader = std::make_unique<Torvex::Channel::StreamReader>(*file);
  packet_reader = std::make_unique<Torvex::MPEG::TSReader>(*reader);
  return true;
}

void SyncPipe::process(Packet& packet) {
  if (packet.pcr >= 0 && packet.pcr != input_pcr) {
    input_pcr = packet.pcr;
    // Cleared before counting, so the packet that brings the new PCR is number 1 on its PID.
    input_counts.clear();
  }
  const std::uint64_t count = ++input_counts[packet.pid];
  copy = packet;
  copy.offset = find_offset(input_pcr, packet.pid, count);
  for (TSPipe* pipe : pipes) pipe->process(copy);
}

std::uint64_t SyncPipe::find_offset(double pcr, std::uint16_t pid, std::uint64_t count) {
  if (!packet_reader) throw SyncFailureException();
  for (;;) {
    const std::uint64_t at = reader->offset;
    Torvex::MPEG::TSPacket header;
    if (!packet_reader->read_packet(header)) break;
    if (header.pcr >= 0 && header.pcr != sync_pcr) {
      sync_pcr = header.pcr;
      sync_counts.clear();
    }
    const std::uint64_t seen = ++sync_counts[header.pid];
    if (sync_pcr == pcr && header.pid == pid && seen == count) return at;
  }
  throw SyncFailureException();
}

}  // namespace Halvern::IndexGen
