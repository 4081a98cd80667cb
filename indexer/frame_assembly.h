#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "indexer/index_packet.h"
#include "indexer/index_writer.h"
#include "indexer/packet_queue.h"
#include "indexer/parser.h"
#include "indexer/table_capture.h"

namespace Halvern::IndexGen {

// Turns the packets of the indexed video stream into access points for the
// index writer. Every video packet is queued, stripped of its PCR and PES
// time stamps and handed to the parser, which marks where access points
// start and end. Once a PES and all the parser may still say about it are
// complete (the next PES has started and none of its packets is held), its
// packets are cut down to the marked bytes, its PES header is fixed
// (length; for MPEG-2 a PTS of the NPT), and each packet goes to the writer:
// as frame data, led at each access-point start by the captured tables and,
// for H.264, a PES of the stream headers; or as a packet outside any access
// point, which the writer only uses for its time.
//
// The queue holds little more than MAX_QUEUED_PACKETS: a PES that runs
// longer is written in parts. At the end of the input `finish` writes what
// is still queued, so the last access point is kept.
// Thread contract: the indexer's one thread.
class FrameAssembly {
public:
  static constexpr std::size_t MAX_QUEUED_PACKETS = 1 << 17;

  struct Settings {
    bool tables = true;      // lead each access point with the captured tables
    bool dump = false;       // write each access point to `dump_out`
    bool seek_only = false;  // ... except with this set
  };

  // The writer, the captured tables and the dump stream stay the caller's.
  FrameAssembly(IndexWriter& writer, const TableCapture& capture, const Settings& settings, std::ostream& dump_out);

  // The parser for the video stream; queue_video_packet does nothing
  // before there is one.
  void set_parser(std::unique_ptr<Parser> parser);

  // Queues a video packet with its NPT, reading the header of a PES that
  // starts in it, and lets the parser mark it. Nothing before there is a
  // parser, or after finish.
  void queue_video_packet(const Packet& packet, double npt);
  // The same for a record made elsewhere, its PES header already read.
  void queue_video_packet(const IndexPacket& record);
  // Writes every run that is complete; the number of access points started.
  std::uint32_t emit_frames() {
    // Mostly the queue holds one PES still going on, and nothing is ready.
    if (pes_starts.size() == 1 && !continuing && queue.size() <= MAX_QUEUED_PACKETS &&
        pes_starts[0] == queue.front_sequence())
      return 0;
    return emit_ready_frames();
  }
  // At the end of the input: lets go of what the parser holds and writes
  // the rest of the queue as if a new PES followed; the number of access
  // points started. Later packets are ignored.
  std::uint32_t finish();

  std::size_t queued() const { return queue.size(); }

  // Reads the header of the PES that starts in the packet; its length is
  // what the reader took, so that the parser never reads it as stream
  // bytes (an Error line when the header is bad).
  static void read_pes_header(IndexPacket& packet);
  // Removes PTS and DTS from the PES header at the start of the payload,
  // leaving stuffing in their place; false when it cannot (logged).
  static bool clear_pes_timestamps(IndexPacket& packet);
  // Gives the PES header a PTS of the packet's `pcr`, which holds its NPT;
  // false when there is no room for it.
  static bool insert_pts(IndexPacket& packet);
  // The stream headers as one PES on `pid` with a PTS of `seconds`, cut into
  // 188-byte packets that count on from `continuity`.
  static std::string build_header_pes(const std::string& headers, std::uint16_t pid, double seconds,
                                      std::uint32_t& continuity);

private:
  // Sequence numbers in the order pushed: a vector whose front part is
  // dropped now and then.
  class Sequences {
  public:
    std::size_t size() const { return items.size() - head; }
    bool empty() const { return size() == 0; }
    std::uint64_t operator[](std::size_t i) const { return items[head + i]; }
    void push_back(std::uint64_t value) { items.push_back(value); }
    void pop_front() {
      if (++head < 64 || head * 2 < items.size()) return;
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }

  private:
    std::vector<std::uint64_t> items;
    std::size_t head = 0;
  };

  void enqueue(IndexPacket& packet);
  std::uint32_t emit_ready_frames();
  // Drops queued packets that precede the first PES start.
  void drop_leading();
  // The number of queued packets from the front that make the next run
  // ready to write; 0 when it is not ready yet.
  std::size_t ready_run();
  // A run cut short by the queue's limit: the released packets up to the
  // first held one.
  std::size_t forced_run();
  // Writes the first `length` queued packets as a run and removes them.
  std::uint32_t write_run(std::size_t length, bool complete);
  void prepare_frame(std::size_t length);
  void fix_pes_length(std::size_t length);
  std::uint32_t write_frame(std::size_t length);
  void emit_frame_headers(IndexPacket& packet);
  // Removes the first `length` queued packets.
  void pop_run(std::size_t length);

  IndexWriter& writer;
  const TableCapture& capture;
  const Settings settings;
  std::ostream& dump_out;
  std::unique_ptr<Parser> parser;

  const bool packet_bytes;  // the writer reads the packets' ts_bytes
  PacketQueue queue;
  Sequences pes_starts;     // of the queued PES starts
  bool continuing = false;  // the front continues a PES written in part
  bool in_access_point = false;
  bool finished = false;
  bool over_limit_logged = false;
  std::uint32_t header_continuity = 0;
  std::string frame_headers;  // tables and header PES of the current access point
  std::string dump_buffer;
};

}  // namespace Halvern::IndexGen
