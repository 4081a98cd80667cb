/*
 * Cuts the queued video packets into runs, usually one per PES, and hands each to the index writer
 * trimmed to the bytes the parser marked. Packets enter through queue_video_packet; the parser
 * leaves its marks and HELD states on the queued records. Later emit_frames or finish picks a run,
 * and write_run prepares it, fixes its length, writes it and removes it. The queue and pes_starts
 * must stay in step, since a run is measured by subtracting sequence numbers. in_access_point and
 * continuing carry state from one run to the next.
 */
#include "indexer/frame_assembly.h"

#include <cmath>
#include <cstring>
#include <ostream>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "foundation/log/stream.h"
#include "indexer/packetise.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"

namespace Halvern::IndexGen {

namespace {

// A PES header's fixed part: start code, stream id, length, two flag bytes
// and the header data length.
constexpr std::size_t PES_FIXED_HEADER = 9;
constexpr std::size_t TIME_STAMP_LENGTH = 5;
constexpr std::uint8_t PTS_FLAG = 0x80;
constexpr std::uint8_t DTS_FLAG = 0x40;
constexpr unsigned PTS_ONLY_PREFIX = 0x2;

}  // namespace

// The writer is asked once, here, whether it reads packet bytes, so its answer must hold for the
// whole run. A dump needs the bytes too, unless seek_only suppresses it.
FrameAssembly::FrameAssembly(IndexWriter& writer_, const TableCapture& capture_, const Settings& settings_,
                             std::ostream& dump_out_)
    : writer(writer_),
      capture(capture_),
      settings(settings_),
      dump_out(dump_out_),
      packet_bytes(writer_.reads_packet_bytes() || (settings_.dump && !settings_.seek_only)) {}

void FrameAssembly::set_parser(std::unique_ptr<Parser> parser_) { parser = std::move(parser_); }

// The record is pushed before it is parsed because the parser marks it in place and may keep it
// HELD. The clock values go first; prepare_frame later builds new ones from npt. Only a packet
// with a PES header enters pes_starts, so these numbers rise in queue order.
inline void FrameAssembly::enqueue(IndexPacket& p) {
  if (p.packet.pcr >= 0) {
    p.packet.pcr = -1;
    p.modified = true;
  }
  if (p.pes_header_length && clear_pes_timestamps(p)) p.modified = true;
  const std::uint64_t sequence = queue.push();
  if (p.pes_header_length) pes_starts.push_back(sequence);
  parser->parse(p);
}

void FrameAssembly::queue_video_packet(const Packet& packet, double npt) {
  if (!parser || finished) return;
  IndexPacket& p = queue.prepare(packet);
  p.npt = npt;
  if (packet.payload_unit_start) read_pes_header(p);
  enqueue(p);
}

void FrameAssembly::queue_video_packet(const IndexPacket& record) {
  if (!parser || finished) return;
  IndexPacket& p = queue.prepare(record.packet);
  p = record;
  enqueue(p);
}

void FrameAssembly::read_pes_header(IndexPacket& record) {
  const Payload& data = record.packet.data;
  Torvex::Channel::BlockReader in(data.data(), data.size());
  int length = 0;
  record.pes = {};
  if (!Torvex::MPEG::PESReader(in).read(record.pes, length))
    Torvex::Log::Error() << "PES header larger than TS packet - likely to fail!" << std::endl;
  record.pes_header_length = in.offset;
}

// Complete runs go first; only when none is ready and the queue is over its limit is a part forced
// out. A held front packet yields no forced run, so the loop stops and the queue may grow past the
// limit until the parser lets go.
std::uint32_t FrameAssembly::emit_ready_frames() {
  std::uint32_t count = 0;
  for (;;) {
    drop_leading();
    if (const std::size_t n = ready_run()) {
      count += write_run(n, true);
      continue;
    }
    if (queue.size() <= MAX_QUEUED_PACKETS) break;
    const std::size_t n = forced_run();
    if (!n) break;
    if (!over_limit_logged) {
      over_limit_logged = true;
      Torvex::Log::Error() << "Video PES at offset " << queue.front().packet.offset << " runs past "
                           << MAX_QUEUED_PACKETS << " packets - written in parts" << std::endl;
    }
    count += write_run(n, false);
  }
  return count;
}

std::uint32_t FrameAssembly::finish() {
  if (finished) return 0;
  finished = true;
  // No more input will make the parser release these packets, and a single HELD one would keep
  // ready_run at 0.
  for (std::size_t i = 0; i < queue.size(); ++i)
    if (queue[i].state == PacketState::HELD) queue[i].state = PacketState::NEW;
  std::uint32_t count = emit_frames();
  drop_leading();
  if (!queue.empty()) count += write_run(queue.size(), true);
  // write_frame flushes the dump at an end mark, so an access point the input cut off is still in
  // the buffer here.
  if (!dump_buffer.empty()) {
    dump_out.write(dump_buffer.data(), static_cast<std::streamsize>(dump_buffer.size()));
    dump_buffer.clear();
  }
  return count;
}

void FrameAssembly::drop_leading() {
  // While continuing is set, a front without a PES header is the rest of a PES already written in
  // part and must stay. A HELD packet stays too, as the parser may still mark it.
  while (!continuing && !queue.empty() && queue.front().pes_header_length == 0 &&
         queue.front().state == PacketState::NEW)
    pop_run(1);
}

std::size_t FrameAssembly::ready_run() {
  if (queue.empty()) return 0;
  // The run ends before the first PES start after the front.
  const std::size_t after = !pes_starts.empty() && pes_starts[0] == queue.front_sequence() ? 1 : 0;
  if (pes_starts.size() <= after) return 0;
  // With the front at sequence 40 and PES starts at 40 and 47, the run is 7 packets. If the front
  // is 43, left over from a partly written PES, the first start is already the next PES and the
  // run is 4.
  const auto end = static_cast<std::size_t>(pes_starts[after] - queue.front_sequence());
  for (std::size_t i = 0; i < end; ++i)
    if (queue[i].state == PacketState::HELD) return 0;
  return end;
}

std::size_t FrameAssembly::forced_run() {
  std::size_t end = 0;
  while (end < queue.size() && queue[end].state != PacketState::HELD) ++end;
  return end;
}

// The order matters: the length can be summed only after prepare_frame has trimmed the packets,
// and the front must keep its place until write_frame is done with it.
std::uint32_t FrameAssembly::write_run(std::size_t length, bool complete) {
  prepare_frame(length);
  if (complete) {
    fix_pes_length(length);
  } else if (queue.front().pes_header_length) {
    queue.front().set_pes_length(0);  // unbounded: the rest comes in later parts
  }
  const std::uint32_t count = write_frame(length);
  pop_run(length);
  continuing = !complete;
  return count;
}

void FrameAssembly::prepare_frame(std::size_t length) {
  IndexPacket& first = queue.front();
  for (std::size_t i = 0; i < length; ++i) {
    IndexPacket& p = queue[i];
    // Decided before in_access_point is updated below: a packet with an end mark has marks and so
    // is still FRAME, while an unmarked one after it is OUTSIDE.
    p.state = !p.marks.empty() || in_access_point ? PacketState::FRAME : PacketState::OUTSIDE;
    p.cut_to_marks();
    if (p.stream_header) {
      // write_frame opens an access point only at a packet with a PES header, so the start and its
      // stream headers move to the front of the run.
      first.frame_start = true;
      if (i) first.stream_headers = p.stream_headers;
      if (first.stream_headers.empty()) {
        // MPEG-2: the access point's time goes into its PCR and a PTS.
        first.modified = true;
        // insert_pts takes its time from pcr, so this comes first. The PCR stays even when the PTS
        // finds no room.
        first.packet.pcr = first.npt;
        insert_pts(first);
      }
    }
    if (p.last_mark_is_start()) {
      in_access_point = true;
    } else if (p.last_mark_is_end()) {
      in_access_point = false;
    }
    // An access point that starts after the first packet: the first keeps
    // only its PES header, which leads the frame data.
    if (i && first.state == PacketState::OUTSIDE && p.state == PacketState::FRAME && first.pes_header_length) {
      // Read only now, because insert_pts may have lengthened the header.
      const auto header = static_cast<std::size_t>(first.pes_header_length);
      if (first.packet.data.size() > header) {
        first.packet.data.resize(header);
        first.modified = true;
      }
      first.state = PacketState::FRAME;
    }
  }
}

void FrameAssembly::fix_pes_length(std::size_t length) {
  IndexPacket& first = queue.front();
  // A run that continues a PES has no header to fix.
  if (!first.pes_header_length) return;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (queue[i].state == PacketState::FRAME) total += queue[i].packet.data.size();
  first.set_pes_length(total);
}

std::uint32_t FrameAssembly::write_frame(std::size_t length) {
  const bool dumping = settings.dump && !settings.seek_only;
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    IndexPacket& p = queue[i];
    if (p.state == PacketState::FRAME) {
      if (p.pes_header_length && p.frame_start) {
        // Counting restarts at each access point; the header PES takes the first values and the
        // frame packets count on from there.
        header_continuity = 0;
        emit_frame_headers(p);
        // Without a header PES, whose first packet would carry the flag, this packet has to
        // announce the restarted counter.
        if (p.stream_headers.empty()) p.packet.discontinuity = true;
        ++count;
        if (dumping) dump_buffer += frame_headers;
      }
      // Only for a writer that reads them, and for the dump: re-encoding
      // is the dearest work on a packet.
      if (packet_bytes) {
        p.ts_bytes.clear();
        packetise(p.packet, header_continuity, p.ts_bytes);
        if (dumping) dump_buffer += p.ts_bytes;
      }
      if (p.last_mark_is_end() && !dump_buffer.empty()) {
        dump_out.write(dump_buffer.data(), static_cast<std::streamsize>(dump_buffer.size()));
        dump_buffer.clear();
      }
    } else if (p.state != PacketState::OUTSIDE) {
      break;
    }
    writer.add_packet(p);
  }
  return count;
}

void FrameAssembly::emit_frame_headers(IndexPacket& p) {
  frame_headers.clear();
  if (settings.tables) {
    capture.tables(frame_headers);
    writer.set_tables(frame_headers);
  }
  if (!p.stream_headers.empty()) {
    // An empty string comes back if the PES header cannot be written; the access point then goes
    // out without its stream headers.
    const std::string pes =
        build_header_pes(p.stream_headers, capture.video_pid(), std::trunc(p.npt), header_continuity);
    frame_headers += pes;
    writer.set_stream_headers(pes);
  }
}

void FrameAssembly::pop_run(std::size_t length) {
  // With the front at 40 and a length of 7, end is 47: start 40 is dropped and 47 kept. It is
  // computed before the pop, which moves the front.
  const std::uint64_t end = queue.front_sequence() + length;
  while (!pes_starts.empty() && pes_starts[0] < end) pes_starts.pop_front();
  queue.pop_front(length);
}

bool FrameAssembly::clear_pes_timestamps(IndexPacket& packet) {
  if (!packet.pes_header_length) return false;
  Payload& data = packet.packet.data;
  if (data.size() < PES_FIXED_HEADER) {
    Torvex::Log::Error() << "Could not clear PTS and DTS from PES"
                         << " (payload shorter than min PES header length)" << std::endl;
    return false;
  }
  const std::size_t header_end = PES_FIXED_HEADER + data[8];
  if (header_end > data.size()) {
    Torvex::Log::Error() << "Could not clear PTS and DTS from PES"
                         << " (PES header larger than TS)" << std::endl;
    return false;
  }
  const std::size_t n = ((data[7] & PTS_FLAG) ? TIME_STAMP_LENGTH : 0) + ((data[7] & DTS_FLAG) ? TIME_STAMP_LENGTH : 0);
  if (PES_FIXED_HEADER + n > header_end) {
    Torvex::Log::Error() << "Could not clear PTS and DTS from PES"
                         << " (time stamps longer than the PES header)" << std::endl;
    return false;
  }
  // Any optional fields behind the time stamps slide forward and the freed bytes at the header's
  // end become stuffing. The header length byte is unchanged, so the stream data does not move.
  // With both stamps and a length of 10, bytes 9 to 18 all turn to FF.
  std::memmove(data.data() + PES_FIXED_HEADER, data.data() + PES_FIXED_HEADER + n, header_end - PES_FIXED_HEADER - n);
  std::memset(data.data() + header_end - n, 0xFF, n);
  data[7] = static_cast<std::uint8_t>(data[7] & ~(PTS_FLAG | DTS_FLAG));
  // insert_pts reuses this space before it lengthens the header.
  packet.free_stuffing += n;
  return true;
}

bool FrameAssembly::insert_pts(IndexPacket& packet) {
  Payload& data = packet.packet.data;
  if (packet.packet.pcr < 0 || !packet.pes_header_length || data.size() < PES_FIXED_HEADER + TIME_STAMP_LENGTH)
    return false;
  const std::size_t h = data[8];
  // k is how many bytes the header must grow: 0 with 5 or more free stuffing bytes, 2 with 3 free,
  // 5 with none.
  const std::size_t k =
      packet.free_stuffing < TIME_STAMP_LENGTH ? TIME_STAMP_LENGTH - static_cast<std::size_t>(packet.free_stuffing) : 0;
  if (k + h < TIME_STAMP_LENGTH || k + h + PES_FIXED_HEADER > data.size()) return false;
  std::uint64_t ticks = 0;
  if (!Torvex::MPEG::seconds_to_ticks(packet.packet.pcr, Torvex::MPEG::TIME_STAMP_RATE,
                                      Torvex::MPEG::TIME_STAMP_MODULUS, ticks))
    return false;
  if (!data.insert(PES_FIXED_HEADER + h, k)) return false;
  // Shifts the optional fields back by 5 to open room for the PTS. The 5 bytes lost at the end are
  // the k inserted ones and 5 - k of the free stuffing, so no field is overwritten.
  std::memmove(data.data() + PES_FIXED_HEADER + TIME_STAMP_LENGTH, data.data() + PES_FIXED_HEADER,
               k + h - TIME_STAMP_LENGTH);
  Torvex::MPEG::encode_time_stamp(ticks, PTS_ONLY_PREFIX, data.data() + PES_FIXED_HEADER);
  data[7] = static_cast<std::uint8_t>(data[7] | PTS_FLAG);
  data[8] = static_cast<std::uint8_t>(h + k);
  packet.pes_header_length += k;
  packet.free_stuffing -= TIME_STAMP_LENGTH - k;
  return true;
}

std::string FrameAssembly::build_header_pes(const std::string& headers, std::uint16_t pid, double seconds,
                                            std::uint32_t& continuity) {
  Torvex::MPEG::PESPacket pes;
  pes.type = Torvex::MPEG::PESPacket::Type::VIDEO;
  pes.pts = seconds;
  // Room for a PTS and no DTS or other optional field, which is all this PES carries.
  std::uint8_t header[PES_FIXED_HEADER + TIME_STAMP_LENGTH];
  Torvex::Channel::BlockWriter out(header, sizeof header);
  std::string packets;
  if (!Torvex::MPEG::PESWriter(out).write(pes, static_cast<int>(headers.size()))) return packets;
  std::string bytes(reinterpret_cast<const char*>(header), static_cast<std::size_t>(out.offset));
  bytes += headers;
  Packet first;
  first.pid = pid;
  first.payload_unit_start = true;
  first.discontinuity = true;
  first.pcr = seconds;
  packetise(first, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), continuity, packets);
  return packets;
}

}  // namespace Halvern::IndexGen
