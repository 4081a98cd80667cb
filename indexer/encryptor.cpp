/*
 * Turns a packet stream into its encrypted copy and passes the packets on to the pipes behind.
 * process queues packets, the PAT and PMT lead to the program's streams, and a marker per stream
 * decides which payloads are encrypted; release then sends decided packets from the queue's front,
 * so they leave in input order. The PMT is held until whole and rewritten to announce the CA PID,
 * on which the key list is inserted at intervals. Markers and pmt_packets point into the queue, so
 * a held element must keep its address. finish must follow the last packet, or held ones are never
 * written.
 */
#include "indexer/encryptor.h"

#include <algorithm>

#include "foundation/channel/block_writer.h"
#include "foundation/log/stream.h"
#include "indexer/audio_encryption_marker.h"
#include "indexer/h264_encryption_marker.h"
#include "indexer/mpeg2_encryption_marker.h"
#include "indexer/packetise.h"
#include "indexer/section_collector.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_writer.h"

namespace Halvern::IndexGen {

namespace {

using Torvex::MPEG::SectionReader;
using Torvex::MPEG::TSPacket;

constexpr std::uint16_t PAT_PID = 0;
// PIDs below this are reserved for tables; 0x1FFF is the null packet.
constexpr std::uint16_t FIRST_FREE_PID = 0x20;
constexpr std::uint16_t NULL_PID = 0x1FFF;
constexpr std::size_t PAYLOAD = TSPacket::PAYLOAD_SIZE;
constexpr std::size_t FLAGS_FIELD = 2;  // adaptation length and flags
constexpr std::size_t PCR_FIELD = 6;
// Pointer field, the longest section the writer makes, and its CRC.
constexpr std::size_t MAX_WRITTEN_SECTION = 1 + Torvex::MPEG::SectionWriter::MAX_BUFFER + 4;

std::unique_ptr<EncryptionMarker> new_marker(MarkerKind kind) {
  switch (kind) {
    case MarkerKind::MPEG2_VIDEO: return std::make_unique<MPEG2EncryptionMarker>();
    case MarkerKind::H264_VIDEO: return std::make_unique<H264EncryptionMarker>();
    default: return std::make_unique<AudioEncryptionMarker>();
  }
}

// The payload bytes a packet with these header fields can carry.
std::size_t room(const Packet& packet) {
  // A PCR needs the length and flags bytes and its own 6, the flags alone just the 2: with a
  // 184-byte payload that leaves 176 or 182.
  if (packet.pcr >= 0) return PAYLOAD - FLAGS_FIELD - PCR_FIELD;
  if (packet.discontinuity || packet.random_access) return PAYLOAD - FLAGS_FIELD;
  return PAYLOAD;
}

}  // namespace

Encryptor::Encryptor(PacketEncryptor& packet_encryptor_, Torvex::Channel::Writer& output_)
    : packet_encryptor(packet_encryptor_), output(output_) {}

Encryptor::~Encryptor() = default;

// On false, kind is left unset and the stream gets no marker, so its packets pass unencrypted.
bool Encryptor::marker_kind(std::uint8_t stream_type, MarkerKind& kind) {
  switch (stream_type) {
    case 0x02: kind = MarkerKind::MPEG2_VIDEO; return true;
    case 0x1B: kind = MarkerKind::H264_VIDEO; return true;
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
    case 0x81:
    case 0x8A: kind = MarkerKind::AUDIO; return true;
    default: return false;
  }
}

void Encryptor::process(Packet& packet) {
  seen.set(packet.pid);
  // The PID was unused when chosen, but input packets may still turn up on it later. Mixed with
  // the key list they would garble it, so they are dropped and the failure is recorded.
  if (ca && packet.pid == ca) {
    if (!clash_reported) {
      Torvex::Log::Error() << "The input has packets on PID " << ca << ", the CA PID of the key list: they are "
                           << "left out of the encrypted copy" << std::endl;
    }
    clash_reported = true;
    failure = true;
    return;
  }
  EncryptionPacket& queued = queue.emplace_back(packet);
  if (queued.pid == PAT_PID) read_pat(queued);
  if (pmt_pid && queued.pid == pmt_pid) {
    read_pmt(queued);
  } else if (const auto m = markers.find(queued.pid); m != markers.end()) {
    m->second.marker->mark(queued);
  } else {
    queued.encrypt = false;
    queued.decided = true;
  }
  release();
  // Bounds the queue when an undecided packet blocks its front: that packet is then decided as it
  // stands.
  while (queue.size() > MAX_QUEUED_PACKETS) {
    force_front();
    release();
  }
}

void Encryptor::finish() {
  for (auto& [pid, marked] : markers) marked.marker->let_go();
  release_pmt_packets();
  pmt_buffer.clear();
  release();
  while (!queue.empty()) {
    force_front();
    release();
  }
}

void Encryptor::read_pat(const EncryptionPacket& packet) {
  Torvex::MPEG::PAT pat;
  if (collect_section<Torvex::MPEG::PATReader>(pat_buffer, packet, pat) != SectionReader::Status::VALID) return;
  if (!pat.current) return;
  // The mask keeps 13 bits, so the index fits the 8192-entry set: 0xE100 becomes 0x0100. The PIDs
  // of all programs are noted to keep the CA PID off them, though only the first real program is
  // followed.
  for (const auto& [number, pid] : pat.programs) listed.set(pid & NULL_PID);
  for (const auto& [number, pid] : pat.programs) {
    // Program number 0 names the network PID, not a PMT.
    if (number == 0 || pid == PAT_PID) continue;
    if (pid != pmt_pid) {
      release_pmt_packets();
      pmt_buffer.clear();
      pmt_pid = pid;
      program_number = number;
    }
    return;
  }
}

// The packets of a PMT section are held until it is whole, so that the
// rewritten section can take their place.
void Encryptor::read_pmt(EncryptionPacket& packet) {
  packet.encrypt = false;
  if (packet.payload_unit_start) {
    // A section that never completed goes out as it came.
    release_pmt_packets();
  } else if (pmt_packets.empty()) {
    // A continuation whose section start is not held cannot be rewritten, so it goes out as it
    // came.
    packet.decided = true;
    return;
  }
  pmt_packets.push_back(&packet);
  Torvex::MPEG::PMT pmt;
  const SectionReader::Status status = collect_section<Torvex::MPEG::PMTReader>(pmt_buffer, packet, pmt);
  if (status == SectionReader::Status::INCOMPLETE) return;
  if (status == SectionReader::Status::VALID && pmt.program_number == program_number) {
    // Markers come from the PMT as parsed, before rewrite_pmt adds the key list's own stream. The
    // CA PID is chosen once and then kept for later PMTs.
    update_markers(pmt);
    if (ca || choose_ca_pid(pmt)) rewrite_pmt(pmt);
  }
  release_pmt_packets();
}

void Encryptor::update_markers(const Torvex::MPEG::PMT& pmt) {
  for (const Torvex::MPEG::PMT::Stream& stream : pmt.streams) {
    MarkerKind kind;
    if (!marker_kind(stream.stream_type, kind)) continue;
    const auto existing = markers.find(stream.pid);
    if (existing != markers.end()) {
      if (existing->second.kind == kind) continue;
      // Its held packet goes out as marked so far.
      existing->second.marker->let_go();
      markers.erase(existing);
    }
    markers.emplace(stream.pid, Marked{kind, new_marker(kind)});
  }
}

bool Encryptor::choose_ca_pid(const Torvex::MPEG::PMT& pmt) {
  std::bitset<8192> used = seen | listed;
  used.set(pmt_pid);
  used.set(pmt.pcr_pid & NULL_PID);
  for (const Torvex::MPEG::PMT::Stream& stream : pmt.streams) used.set(stream.pid & NULL_PID);
  for (std::uint16_t pid = HIGHEST_CA_PID; pid >= FIRST_FREE_PID; --pid) {
    if (used.test(pid)) continue;
    ca = pid;
    Torvex::Log::Summary() << "Key list on CA PID: " << ca << std::endl;
    return true;
  }
  if (!failure) Torvex::Log::Error() << "No free PID left for the key list" << std::endl;
  failure = true;
  return false;
}

void Encryptor::rewrite_pmt(Torvex::MPEG::PMT& pmt) {
  // The last two bytes are three set bits and the 13-bit PID, since >> binds tighter than |: for
  // ca 0x0123 they are 0xE1 and 0x23.
  pmt.descriptors.push_back({CA_DESCRIPTOR,
                             {static_cast<std::uint8_t>(CA_SYSTEM_ID >> 8), static_cast<std::uint8_t>(CA_SYSTEM_ID),
                              static_cast<std::uint8_t>(0xE0 | ca >> 8), static_cast<std::uint8_t>(ca)}});
  pmt.streams.push_back({CA_STREAM_TYPE, ca, {}});
  std::uint8_t bytes[MAX_WRITTEN_SECTION];
  Torvex::Channel::BlockWriter out(bytes, sizeof bytes);
  if (!Torvex::MPEG::PMTWriter(out).write(pmt)) {
    if (!failure) {
      Torvex::Log::Error() << "The PMT of program " << program_number << " is too long to carry the CA descriptor"
                           << std::endl;
    }
    // The held packets are untouched at this point, so the PMT goes out as it came.
    failure = true;
    return;
  }
  distribute(bytes, static_cast<std::size_t>(out.offset));
}

// Fills the held packets first, keeping their other header fields, then adds packets for the rest.
// With 184 bytes of room, a 400-byte section over one held packet becomes 184 there and 184 + 32
// in two extras; a 100-byte one over two held packets leaves the second replaced.
void Encryptor::distribute(const std::uint8_t* bytes, std::size_t size) {
  std::size_t at = 0;
  for (EncryptionPacket* held : pmt_packets) {
    if (at == size) {
      held->replaced = true;
      continue;
    }
    const std::size_t n = std::min(room(*held), size - at);
    held->payload_unit_start = at == 0;
    held->data.assign(bytes + at, n);
    at += n;
  }
  const Packet& last = *pmt_packets.back();
  while (at < size) {
    // The packet being processed is both the last held and the last queued, so extras appended
    // here follow the section directly.
    EncryptionPacket& extra = queue.emplace_back();
    extra.pid = last.pid;
    extra.offset = last.offset;
    extra.encrypt = false;
    extra.decided = true;
    const std::size_t n = std::min(PAYLOAD, size - at);
    extra.data.assign(bytes + at, n);
    at += n;
  }
}

void Encryptor::release_pmt_packets() {
  for (EncryptionPacket* held : pmt_packets) held->decided = true;
  pmt_packets.clear();
}

void Encryptor::release() {
  while (!queue.empty() && queue.front().decided) {
    EncryptionPacket& packet = queue.front();
    const bool sent = !packet.replaced;
    if (sent) send(packet);
    queue.pop_front();
    // Counting starts once ca is known: with an interval of 100 the key list follows the 1st,
    // 101st and 201st packet sent. Replaced packets and the key list's own are not counted.
    if (sent && ca && released++ % KEY_LIST_INTERVAL == 0) insert_key_list();
  }
}

void Encryptor::force_front() {
  EncryptionPacket& front = queue.front();
  if (front.decided) return;
  // Whoever holds the front must let go of it, or its pointer would outlive pop_front. pmt_buffer
  // is cleared as well, so that a section whose start has left is not completed later.
  if (std::find(pmt_packets.begin(), pmt_packets.end(), &front) != pmt_packets.end()) {
    release_pmt_packets();
    pmt_buffer.clear();
  } else if (const auto m = markers.find(front.pid); m != markers.end()) {
    m->second.marker->let_go();
  }
  front.decided = true;
}

void Encryptor::send(EncryptionPacket& packet) {
  if (packet.encrypt && !packet_encryptor.encrypt(packet)) {
    if (!cipher_failed) fail("Could not encrypt the packet at offset ", packet.offset);
    cipher_failed = true;
  }
  // The rewritten PMT may take more or fewer packets than the input's, so after the first one its
  // PID runs on its own counter.
  const bool renumbered = packet.pid == pmt_pid && pmt_continuity >= 0;
  int continuity = renumbered ? pmt_continuity : static_cast<int>(packet.continuity);
  packet.continuity = static_cast<std::uint32_t>(continuity);
  write(packet, continuity);
  if (packet.pid == pmt_pid) pmt_continuity = continuity;
  for (TSPipe* pipe : pipes) pipe->process(packet);
}

// The packet's offset becomes its position in the encrypted file.
void Encryptor::write(Packet& packet, int& continuity) {
  packet.offset = output.offset;
  if (write_failed) return;
  TSPacket header = ts_header(packet);
  int length = static_cast<int>(packet.data.size());
  // length comes back from the writer; a payload not taken whole counts as a failure too.
  if (!Torvex::MPEG::TSWriter(output).write_packet(header, packet.data.data(), length, continuity) ||
      static_cast<std::size_t>(length) != packet.data.size()) {
    // The run closes the copy next, and says then which file could not be
    // written and the system's reason.
    write_failed = failure = true;
  }
}

void Encryptor::insert_key_list() {
  packet_encryptor.get_ca_data(ca_data);
  Packet& k = key_list_packet;
  k.pid = ca;
  k.discontinuity = k.random_access = false;
  k.scrambling = 0;
  k.pcr = -1;
  // With 184-byte payloads a list of 400 bytes goes out as 184 + 184 + 32, only the first marked
  // as a unit start.
  for (std::size_t at = 0; at < ca_data.size();) {
    const std::size_t n = std::min(PAYLOAD, ca_data.size() - at);
    k.payload_unit_start = at == 0;
    k.continuity = static_cast<std::uint32_t>(ca_continuity);
    k.data.assign(ca_data.data() + at, n);
    write(k, ca_continuity);
    for (TSPipe* pipe : pipes) pipe->process(k);
    at += n;
  }
}

void Encryptor::fail(const char* what, std::uint64_t offset) {
  Torvex::Log::Error() << what << offset << std::endl;
  failure = true;
}

}  // namespace Halvern::IndexGen
