#include "media/file_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "core/directory.h"
#include "core/stream_manager.h"
#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "foundation/channel/error.h"
#include "foundation/file/path.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "media/index2/block_window.h"
#include "media/index2/reader.h"
#include "media/index2/said_once.h"
#include "media/mpeg/clock.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<Input, FileInput, Torvex::XML::Element&> registration(&StreamManager::input_registry,
                                                                                 "file");

constexpr std::uint64_t SECTOR = 512;
// Alignment of the index stretches' areas, enough for direct reads.
constexpr std::uint64_t PAGE = 4096;
constexpr int DEFAULT_INDEX_BUFFER = 65536;
constexpr std::uint64_t DEFAULT_CACHED_SIZE = 1048576;
// Each of the two index stretches holds a block beyond its buffer size, so a
// corrupt header's block size would otherwise size them.
constexpr std::uint32_t MAX_INDEX_BLOCK = 16 * 1024 * 1024;

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// Blocks a trick-play search for the next access point passes over at most,
// as many as a seek's alignment does (counted as blocks of the default size,
// see Index2::BlockWindow): the main thread reads them, and an index without
// access points would otherwise be read to its end.
constexpr std::uint64_t ACCESS_POINT_SCAN = Index2::Reader::SCAN_LIMIT;

// The least time a trick frame of an input without a rate of its own is
// spread over: the last one, or one whose next is due at once, would
// otherwise have no rate, or no bound to it.
constexpr double MIN_FRAME_INTERVAL = 0.1;

// What a buffer held before a trick frame, so that an abandoned frame leaves
// nothing of itself behind to be sent.
struct BufferMark {
  explicit BufferMark(const ReadBuffer& b)
      : bytes(b.segments.get_length()), length(b.length), fill(b.fill), count(b.segments.get_count()), full(b.full) {}
  void restore(ReadBuffer& b) const {
    b.segments.limit(bytes);
    b.length = length;
    b.fill = fill;
    b.full = full;
  }
  std::uint64_t bytes, length, fill;
  std::uint32_t count;  // segments
  bool full;
};

// Payload from the buffer's fill position: one segment, with the fill moved
// past the `used` bytes of the area it lies in.
void add_payload(ReadBuffer& buffer, std::uint8_t* data, std::uint64_t length, std::uint64_t used) {
  buffer.segments.add({nullptr, data, length});
  buffer.length += length;
  buffer.fill += round_up(used, SECTOR);
  if (buffer.fill >= buffer.capacity) buffer.full = true;
}

constexpr std::uint64_t TS_PACKET = Torvex::MPEG::TSPacket::SIZE;
constexpr unsigned char TS_SYNC = Torvex::MPEG::TSPacket::SYNC_BYTE;
constexpr std::uint64_t SYNC_WINDOW_PACKETS = 4;
constexpr double PCR_WRAP = static_cast<double>(Torvex::MPEG::PCR_MODULUS) / Torvex::MPEG::PCR_RATE;
// How far a PCR's time may lie from the millisecond NPT the index gives its
// packet and still be the one that NPT was cut from: below it by rounding,
// above by the cut.
constexpr double NPT_CUT = 0.001 + 1e-6;

// Whether a whole packet at `at` ends by `end`: for any offset an index
// gives, with no sum that can wrap.
bool whole_packet_before(std::uint64_t at, std::uint64_t end) { return at <= end && end - at >= TS_PACKET; }

// A packet start at or after `at`, which is first rounded down to a whole
// packet: the first offset from which the sync byte recurs every packet
// through a short window. A file that does not start on a sync byte has its
// packets on another grid, found this way. `at` rounded down when nothing in
// the window looks like packets.
std::uint64_t packet_start(const std::string& path, std::uint64_t at) {
  at -= at % TS_PACKET;
  unsigned char window[TS_PACKET * SYNC_WINDOW_PACKETS];
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(at))) return at;
  in.read(reinterpret_cast<char*>(window), sizeof window);
  const auto got = static_cast<std::uint64_t>(in.gcount());
  for (std::uint64_t first = 0; first < TS_PACKET && first < got; ++first) {
    bool synced = true;
    for (std::uint64_t k = first; k < got && synced; k += TS_PACKET) synced = window[k] == TS_SYNC;
    if (synced) return at + first;
  }
  return at;
}

// An open file's size now (0 when unknown).
std::uint64_t size_of(const DiskAccess::File* file) {
  struct stat status {};
  if (!file || ::fstat(file->get_fd(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// Bytes to ask of a read of up to `room` bytes at `offset` of a file that
// holds `held`: with direct I/O, no more than the file holds, in whole
// sectors, since a direct read that reaches past the end of the file has
// the kernel zero the rest of the area it was given.
std::uint64_t read_size(bool direct, std::uint64_t room, std::uint64_t offset, std::uint64_t held) {
  if (!direct || held <= offset) return room;
  return std::min(room, round_up(held - offset, SECTOR));
}

// Offset in data of the first packet that carries a PCR, packets lying on
// the grid from its start; `length` when none does.
std::uint64_t first_pcr(const std::uint8_t* data, std::uint64_t length) {
  Torvex::MPEG::TSPacket packet;
  int payload = 0;
  std::size_t parsed = 0;
  for (std::uint64_t at = 0; at < length && data[at] == TS_SYNC; at += TS_PACKET) {
    const auto size = static_cast<std::size_t>(std::min(TS_PACKET, length - at));
    if (Torvex::MPEG::TSReader::parse(data + at, size, packet, payload, parsed) && packet.pcr >= 0) return at;
  }
  return length;
}

}  // namespace

FileInput::Stretch::Stretch(std::uint64_t size)
    : buffer{{static_cast<std::uint8_t*>(std::aligned_alloc(PAGE, round_up(ReadBuffer::capacity_for(size), PAGE))),
              std::free},
             nullptr,
             ReadBuffer::capacity_for(size)} {
  if (!buffer.memory) throw std::bad_alloc();
  buffer.data = buffer.memory.get();
}

FileInput::FileInput(Torvex::XML::Element& element) : Input(element) {
  direct_read = config_accessor.get_value_bool("direct/@read", true);
  const auto below =
      static_cast<std::int64_t>(config_accessor.get_value_int64("direct/@min-size", DEFAULT_CACHED_SIZE));
  cached_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, below));
  direct = direct_read;
  align = config_accessor.get_value_bool("iframe/@align", true);
  video_filtering = config_accessor.get_value_bool("index/filter/@video", false);
  timing_adjustment = config_accessor.get_value_bool("index/adjust/@timing", false);
  alignment = direct ? static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)) : 1;
  int size = config_accessor.get_value_int("index/buffer/@size", DEFAULT_INDEX_BUFFER);
  if (size <= 0) size = DEFAULT_INDEX_BUFFER;
  // Stretches start at multiples of the buffer size, so with direct reads
  // it must be a multiple of the page size too.
  index_buffer_size = round_up(static_cast<std::uint64_t>(size), std::max<std::uint64_t>(alignment, SECTOR));

  Torvex::Log::Detail log;
  log << "Direct disk read (O_DIRECT) " << (direct ? "enabled" : "disabled") << std::endl;
  if (direct && cached_size > 0)
    log << "Files under " << cached_size << " bytes read through the page cache" << std::endl;
  if (video_filtering) log << "Index video PID filtering enabled" << std::endl;
  if (timing_adjustment) log << "Index timing adjustment enabled" << std::endl;
}

FileInput::~FileInput() { close_files(); }

void FileInput::close_files() {
  file.reset();
  index_file.reset();
  judge.reset();
  frames_file.reset();
  stretches[0].reset();
  stretches[1].reset();
}

void FileInput::drop_index() {
  index_file.reset();
  judge.reset();
  frames_file.reset();
  stretches[0].reset();
  stretches[1].reset();
  pending_block.reset();
  index_path.clear();
  lists_access_points = false;
  queue_rate = rate;
}

Index2::BlockJudge::Files FileInput::judged_files() const {
  Index2::BlockJudge::Files files;
  if (file) files.stream = file->get_fd();
  files.frames = frames_referenced;
  DiskAccess::File* referenced = frames_referenced ? frames_file.get() : file.get();
  if (referenced) files.referenced = referenced->get_fd();
  return files;
}

bool FileInput::said_first(const std::string& fault, const std::string& place) const {
  return said_first(fault, place,
                    index_file ? Index2::FileVersion::of(index_file->get_fd()) : Index2::FileVersion::of(index_path));
}

bool FileInput::said_first(const std::string& fault, const std::string& place,
                           const std::optional<Index2::FileVersion>& read_from) const {
  return Index2::SaidOnce::shared().first(index_path, read_from, fault, place);
}

bool FileInput::open(const PlaylistItem& item) {
  Torvex::Log::StreamSet log;
  close_files();
  path = item.path;
  log.detail << "File input reading " << path << std::endl;
  // A short clip, looped, is read whole at every pass: from the page cache
  // that costs the main thread no wait for a busy disk.
  struct stat status {};
  direct =
      direct_read && !(::stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) < cached_size);
  alignment = direct ? static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)) : 1;
  file = disk.open(path, direct);

  last_queued_offset = last_new_npt_offset = 0;
  last_new_npt = 0.0;
  clock_start = 0;
  peak_rate = 0;
  tail_paced = false;
  clock_anchor.reset();
  scheduled = 0.0;
  rates_queued = false;
  last_packet_length = 0;
  rate = queue_rate = item.rate;
  read_offset = skip = early_end = 0;
  met_end = false;
  scan.reset();
  item_end = item.end;
  lost = false;
  largest_size = open_size();
  frames_path.clear();
  frames_referenced = false;
  trick_multiple = 0;
  restart_trick_schedule();
  lists_access_points.reset();
  video_pid = -1;

  index_path = item.index_path;
  log.detail << "File input checking for index " << index_path << std::endl;
  Index2::Reader reader(index_path);
  if (index_path.empty() || !reader.is_valid()) {
    log.detail << "No index file available" << std::endl;
  } else if (reader.get_block_size() > MAX_INDEX_BLOCK) {
    if (said_first("block size"))
      log.error << "Index file " << index_path << " has blocks of " << reader.get_block_size() << " bytes - ignored"
                << std::endl;
  } else if (const Directory::IndexFit fit = Directory::index_fit(path, index_path); fit != Directory::IndexFit::FITS) {
    // Without a time in its index a clip would get no rate at all, and an
    // index of another file would pace it by bytes it does not have.
    if (fit == Directory::IndexFit::UNTIMED && said_first("no time for", path))
      log.detail << "Index file " << index_path << " gives no time - " << path << " plays without it" << std::endl;
    index_path.clear();
  } else {
    block_size = reader.get_block_size();
    log.detail << "Got index file " << index_path << " with " << block_size << "B blocks, " << index_buffer_size
               << "B buffers" << std::endl;
    index_file = disk.open(index_path, direct);
    if (index_file) {
      // Room for a whole block past the stretch, so that a block starting
      // inside a stretch can always be parsed from it.
      for (auto& stretch : stretches) stretch = std::make_unique<Stretch>(index_buffer_size + block_size);
      reset_index_cursor(0);
    }
    if (reader.get_flags() & Index2::Header::FLAG_FRAME_FILE) {
      frames_referenced = true;
      frames_path = item.frames_path;
      log.detail << "File input using frames file " << frames_path << std::endl;
      if (!frames_path.empty()) frames_file = disk.open(frames_path, direct);
      if (!frames_file) log.error << "Can't open required frames file " << frames_path << std::endl;
    }
    if (index_file) judge.emplace(index_path, block_size, judged_files());
  }

  if (item.end != 0 || item.early_end >= 0) {
    double npt = item.end;
    if (item.early_end >= 0 && (item.end == 0 || item.early_end < item.end)) npt = item.early_end;
    std::uint64_t offset = 0;
    if (find_end_offset(npt, offset)) {
      early_end = offset;
      early_end_npt = npt;
      log.detail << "Early end of " << npt << " set at offset " << offset << std::endl;
    }
  }
  return file != nullptr;
}

bool FileInput::set_end(double& npt) {
  // The item's own end holds whatever the stream's end: a stream's end
  // after it, or none, stops there.
  if (item_end > 0 && !(npt > 0 && npt < item_end)) npt = item_end;
  if (!(npt > 0)) {
    if (early_end) Torvex::Log::Detail() << "Early end cancelled" << std::endl;
    early_end = 0;
    return true;
  }
  std::uint64_t offset = 0;
  if (!find_end_offset(npt, offset)) return false;
  early_end = offset;
  early_end_npt = npt;
  Torvex::Log::Detail() << "New early end of " << npt << " set at offset " << offset << std::endl;
  return true;
}

bool FileInput::find_end_offset(double& npt, std::uint64_t& offset) {
  if (find_index_offset(npt, false, offset)) return true;
  // Without a rate no time maps to bytes; such an item has no duration
  // either, so the stream never places an end inside it.
  if (rate <= 0) return false;
  // Where a seek to the same NPT starts, so that a range ended here and the
  // one that seeks on from here join without a byte lost or sent twice.
  const std::uint64_t estimate = std::min(estimated_offset(npt), get_length());
  offset = packet_start(path, estimate);
  Torvex::Log::Detail() << "Estimating end offset at " << offset << std::endl;
  return true;
}

std::uint64_t FileInput::estimated_offset(double npt) const {
  const double estimate = rate > 0 && npt > 0 ? std::trunc(rate * npt * 0.125) : 0.0;
  return estimate < 1.8e19 ? static_cast<std::uint64_t>(estimate) : std::numeric_limits<std::uint64_t>::max();
}

std::uint64_t FileInput::get_length() { return Torvex::File::Path(path).length(); }

std::uint64_t FileInput::open_size() const { return size_of(file.get()); }

void FileInput::check_size() {
  const std::uint64_t size = open_size();
  if (size < largest_size) {
    Torvex::Log::Error() << "File " << path << " has shrunk from " << largest_size << " to " << size
                         << " bytes while being read at offset " << read_offset << std::endl;
    lost = true;
  }
  largest_size = std::max(largest_size, size);
}

// The rate the item was built with, decided again by the same rule: a file
// still being written (a live playlist's last item) has added to its index
// since.
int FileInput::get_rate() { return Directory::paced_rate(index_path, rate); }

bool FileInput::seek(double& npt, std::uint64_t& offset) {
  Torvex::Log::StreamSet log;
  log.detail << "Seek to " << npt << " requested in " << path << std::endl;
  if (!file) return false;
  // The stream has dropped whatever it held: in trick play the next frame
  // is the first from here, and goes out at once.
  restart_trick_schedule();
  std::uint64_t target = 0;
  // The index gives packet starts; an estimate or the file's size may fall
  // inside a packet, and data sent from there is garbage to every client.
  const std::string indexed_by = index_file ? index_path : "";
  // A probe's seek is a question; the stream's own seek to the same place
  // says what came of it.
  std::ostream& fault = probing ? static_cast<std::ostream&>(log.detail) : log.error;
  bool on_packet = find_index_offset(npt, true, target);
  if (!on_packet) {
    target = estimated_offset(npt);
    // A seek from an estimate starts inside a group of pictures, where
    // nothing decodes until the next access point.
    if (!indexed_by.empty())
      fault << "Seek to " << npt << " in " << path << ": index " << indexed_by
            << " gave no offset - estimating offset at " << target << std::endl;
    else
      log.detail << "Estimating offset at " << target << std::endl;
  }
  const std::uint64_t size = get_length();
  if (target > size) {
    target = size;
    on_packet = false;
    fault << "Seeking beyond end - constrained to " << size << std::endl;
    if (rate) {
      npt = static_cast<double>(size) * 8.0 / rate;
      log.detail << "Estimated end NPT is " << npt << std::endl;
    }
  }
  if (!on_packet) {
    const std::uint64_t start = packet_start(path, target);
    if (start != target) log.detail << "Packet start at " << start << std::endl;
    target = start;
  }
  offset = target;
  const std::uint64_t aligned = target - target % alignment;
  if (!disk.seek(file.get(), aligned)) return false;
  read_offset = aligned;
  skip = target - aligned;
  met_end = false;
  // What it scanned lies elsewhere now.
  scan.reset();
  return true;
}

void FileInput::scan_splice() {
  // Trick play reads frames, not a stretch of the file.
  if (trick_multiple != 0) return;
  scan.emplace();
  scan_wants = true;
}

Input::Lookahead FileInput::find_splice(Splice& splice, bool answer_now) {
  if (!scan) return Lookahead::NONE;
  if (scan_wants && !answer_now) return Lookahead::READING;
  const bool found = scan->result(splice);
  scan.reset();
  return found ? Lookahead::FOUND : Lookahead::NONE;
}

void FileInput::finish(ReadBuffer& buffer) {
  if (buffer.length == 0) return;
  buffer.full = true;
  filter(buffer);
}

std::uint64_t FileInput::read(ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                              std::uint64_t position, RingQueue<RateEntry>& rates,
                              RingQueue<AccessPoint>& access_points) {
  if (!file) return 0;
  // Trick play that lost its index mid-way has no frames left to send.
  if (trick_multiple != 0) return index_file ? read_trick(buffer, now, trick_start, position, rates) : 0;
  return read_normal(buffer, position, rates, access_points);
}

std::uint64_t FileInput::read_normal(ReadBuffer& buffer, std::uint64_t position, RingQueue<RateEntry>& rates,
                                     RingQueue<AccessPoint>& access_points) {
  if (buffer.length == 0) buffer.position = read_offset + skip;

  // After a short read at the current end of the file, or a read cut at an
  // early end, the offset is not aligned: step back and drop the m bytes
  // already delivered.
  const std::uint64_t m = read_offset % alignment;
  if (m) {
    const std::uint64_t end = early_end ? early_end : get_length();
    if (end <= read_offset) {
      finish(buffer);
      return 0;
    }
    if (!disk.seek(file.get(), read_offset - m)) return 0;
    read_offset -= m;
  }

  const std::uint64_t free = buffer.capacity - buffer.fill;
  // At every loop of a short clip, a read at its end would otherwise zero
  // most of a buffer.
  const std::uint64_t held = direct ? open_size() : 0;
  std::uint64_t size = read_size(direct, free, read_offset, held);
  // Bytes the file holds from the read offset on, when the read asks for all of them.
  std::uint64_t rest = size < free ? held - read_offset : 0;
  if (early_end && read_offset + size > early_end) {
    size = early_end > read_offset ? early_end - read_offset : 0;
    if (direct) size = round_up(size, SECTOR);
    rest = 0;
  }
  const std::uint64_t got = size ? disk.read(file.get(), buffer.data + buffer.fill, size) : 0;
  std::uint64_t n = std::min(got, free);
  if (early_end && read_offset + n > early_end) n = early_end > read_offset ? early_end - read_offset : 0;
  // A read short of what was asked, or one that took all the file held,
  // met the file's end as it now stands.
  met_end = got < size || (rest && got >= rest) || (early_end && read_offset + n >= early_end);
  if (n <= m) {
    // Nothing beyond what was already delivered (the file ended, shrank, or
    // could not be read): keep the offset where it was.
    read_offset += m;
    check_size();
    finish(buffer);
    return 0;
  }

  const std::uint64_t dropped = std::min(skip, n - m);
  const ReadData kept{buffer.data + buffer.fill + m + dropped, read_offset + m + dropped, n - m - dropped};
  if (index_file && kept.offset == 0 && kept.length) {
    const std::uint64_t found = first_pcr(kept.data, kept.length);
    if (found < kept.length) clock_start = found;
  }
  if (kept.length) buffer.segments.add({nullptr, kept.data, kept.length});
  if (scan && scan_wants && kept.length) scan_wants = scan->add(kept.data, kept.length);
  buffer.length += kept.length;
  buffer.fill += round_up(n, SECTOR);
  read_offset += n;
  skip -= dropped;

  if (index_file) {
    queue_index_rates(position, kept, rates, access_points);
    if (index_file) keep_last_packet(kept);
  } else {
    rates.push({position, static_cast<std::uint32_t>(queue_rate), -1.0});
  }

  if (buffer.fill >= buffer.capacity || (early_end && read_offset >= early_end)) finish(buffer);
  return kept.length;
}

void FileInput::queue_index_rates(std::uint64_t position, const ReadData& read, RingQueue<RateEntry>& rates,
                                  RingQueue<AccessPoint>& access_points) {
  // Stream positions follow TS offsets one to one from the seek on; an
  // offset before the seek target maps to the start of the stream.
  const std::uint64_t offset = read.offset;
  auto stream_position = [&](std::uint64_t at) {
    return at >= offset ? position + (at - offset) : position - std::min(position, offset - at);
  };
  const bool from_start = last_new_npt_offset == 0 && last_new_npt == 0;
  if (!clock_anchor) {
    if (const std::optional<double> pcr = pcr_at(from_start ? clock_start : last_new_npt_offset, read))
      clock_anchor = *pcr - last_new_npt;
  }
  std::optional<std::uint64_t> readable_end;
  Index2::Block block(block_size);
  while (read_offset > last_queued_offset) {
    if (pending_block) {
      block = std::move(*pending_block);
      block_version = pending_version;
      pending_block.reset();
    } else if (!read_index_block(block, false, Index2::Block::FLAG_NEW_NPT | Index2::Block::FLAG_INTRA)) {
      if (index_file) break;
      // Without the index from the last timing point on, at the item's rate.
      rates.push({stream_position(last_new_npt_offset), static_cast<std::uint32_t>(queue_rate), -1.0});
      return;
    }
    // A timing point is timed once its packet is read, unless it never will
    // be. Until then the stream goes on at the rate it has.
    if (rates_queued && (block.flags & Index2::Block::FLAG_NEW_NPT) &&
        !whole_packet_before(block.offset, read_offset)) {
      if (!readable_end) readable_end = early_end ? std::min(early_end, open_size()) : open_size();
      if (whole_packet_before(block.offset, *readable_end)) {
        pending_block = std::move(block);
        pending_version = block_version;
        break;
      }
    }
    last_queued_offset = block.offset;
    if (block.flags & Index2::Block::FLAG_NEW_NPT) {
      const double d = block.npt - last_new_npt;
      // A file read from its start is timed from its first PCR: the bytes
      // before it go at the first stretch's rate, which the PCRs measure
      // from there.
      const bool timed_from_start = last_new_npt_offset == 0 && last_new_npt == 0 && clock_start < block.offset;
      const std::uint64_t from = timed_from_start ? clock_start : last_new_npt_offset;
      const double due = timing_point_due(block, read);
      const double bits = (static_cast<double>(block.offset) - static_cast<double>(from)) * 8.0;
      const double measured = bits / (due - scheduled) + 0.5;
      // Offsets that run backwards give no rate either.
      if (!(d > 0 && d <= 1.0) || !(measured >= 1 && measured < std::numeric_limits<int>::max())) {
        std::ostringstream line;
        line << "Index NPT discontinuity in " << index_path << " at " << last_new_npt;
        // Met again at every pass of a loop.
        if (said_first("NPT discontinuity", line.str(), block_version))
          Torvex::Log::Detail() << line.str() << std::endl;
        queue_rate = rate;
        scheduled = due;
      } else {
        queue_rate = static_cast<int>(measured);
        peak_rate = std::max(peak_rate, queue_rate);
        scheduled += bits / queue_rate;
      }
      rates.push({stream_position(last_new_npt_offset), static_cast<std::uint32_t>(queue_rate), block.npt});
      rates_queued = true;
      last_new_npt = block.npt;
      last_new_npt_offset = block.offset;
    }
    if (block.flags & Index2::Block::FLAG_INTRA) {
      if (!access_points.push({stream_position(block.offset), block.offset}))
        Torvex::Log::Error() << "Access point queue is full!" << std::endl;
    }
  }
  // Past the last timing point the index gives no rate, and the stretch
  // before it is no measure of those bytes: in a file muxed at a variable
  // rate they are often the audio flushed at its end, which paced at the
  // rate of a thin stretch would keep the clock of whatever follows (the
  // next item, or the file again in a loop) waiting far longer than the
  // file's own clock ever waits. They go at the file's highest rate, no
  // faster than the file itself asks a receiver to take.
  if (!tail_paced && !early_end && !pending_block && peak_rate > queue_rate && read_offset >= largest_size &&
      last_new_npt_offset < largest_size) {
    tail_paced = true;
    queue_rate = peak_rate;
    rates.push({stream_position(last_new_npt_offset), static_cast<std::uint32_t>(queue_rate), -1.0});
  }
}

bool FileInput::find_index_offset(double& npt, bool reset, std::uint64_t& offset) {
  if (!index_file) return false;
  Index2::Reader reader(index_path, Index2::Reader::SCAN_LIMIT, judged_files());
  if (!reader.is_valid()) return false;
  double found = npt;
  std::uint64_t at = 0, position = 0;
  const bool looked_up = reader.find_npt(found, align, at, position);
  if (reader.found_bad_block()) drop_index();
  if (!looked_up || !index_file) return false;
  Torvex::Log::Detail() << "Index says to seek to " << at << std::endl;
  if (reset) {
    reset_index_cursor(position);
    last_queued_offset = last_new_npt_offset = at;
    last_new_npt = found;
    tail_paced = false;
    clock_anchor.reset();
    scheduled = found;
    rates_queued = false;
    last_packet_length = 0;
  }
  npt = found;
  offset = at;
  return true;
}

double FileInput::timing_point_due(const Index2::Block& block, const ReadData& read) {
  const std::optional<double> pcr = pcr_at(block.offset, read);
  if (!pcr) return block.npt;
  if (!clock_anchor) clock_anchor = *pcr - block.npt;
  double t = *pcr - *clock_anchor;
  t += PCR_WRAP * std::round((block.npt - t) / PCR_WRAP);
  // The index writes trunc(NPT x 1000); another PCR is another packet's.
  return t >= block.npt - NPT_CUT && t < block.npt + NPT_CUT ? t : block.npt;
}

std::optional<double> FileInput::pcr_at(std::uint64_t at, const ReadData& read) const {
  if (!whole_packet_before(at, read.offset + read.length)) return std::nullopt;
  const std::uint8_t* packet = read.data + (at - std::min(at, read.offset));
  std::uint8_t joined[TS_PACKET];
  if (at < read.offset) {
    if (last_packet_offset + last_packet_length != read.offset || at < last_packet_offset) return std::nullopt;
    const std::uint64_t head = read.offset - at;
    std::memcpy(joined, last_packet + (at - last_packet_offset), head);
    std::memcpy(joined + head, read.data, TS_PACKET - head);
    packet = joined;
  }
  Torvex::MPEG::TSPacket header;
  int payload = 0;
  std::size_t parsed = 0;
  if (!Torvex::MPEG::TSReader::parse(packet, TS_PACKET, header, payload, parsed) || header.pcr < 0) return std::nullopt;
  return header.pcr;
}

void FileInput::keep_last_packet(const ReadData& read) {
  std::uint8_t joined[2 * TS_PACKET];
  std::uint64_t n = 0;
  if (last_packet_offset + last_packet_length == read.offset) {
    std::memcpy(joined, last_packet, last_packet_length);
    n = last_packet_length;
  }
  const std::uint64_t take = std::min(read.length, TS_PACKET);
  std::memcpy(joined + n, read.data + read.length - take, take);
  n += take;
  last_packet_length = std::min(n, TS_PACKET);
  std::memcpy(last_packet, joined + n - last_packet_length, last_packet_length);
  last_packet_offset = read.offset + read.length - last_packet_length;
}

void FileInput::reset_index_cursor(std::uint64_t position) {
  pending_block.reset();
  stretches[1 - current]->start = NONE;
  cursor = std::max<std::uint64_t>(position - position % block_size, block_size);
  fill_index_buffer(*stretches[current], cursor - cursor % index_buffer_size);
}

bool FileInput::fill_index_buffer(Stretch& stretch, std::uint64_t start) {
  stretch.start = NONE;
  stretch.length = 0;
  stretch.version.reset();
  if (!disk.seek(index_file.get(), start)) return false;
  const Stretch::Area& buffer = stretch.buffer;
  const std::uint64_t held = direct ? size_of(index_file.get()) : 0;
  const std::optional<Index2::FileVersion> before = Index2::FileVersion::of(index_file->get_fd());
  while (stretch.length < buffer.capacity) {
    const std::uint64_t want = read_size(direct, buffer.capacity - stretch.length, start + stretch.length, held);
    const std::uint64_t n = disk.read(index_file.get(), buffer.data + stretch.length, want);
    if (n == 0) break;
    stretch.length += n;
    // Direct reads must go on at aligned offsets; a short one means the end.
    if (n % SECTOR) break;
  }
  stretch.start = start;
  stretch.short_read = stretch.length < buffer.capacity;
  stretch.version = Index2::FileVersion::unchanged_since(before, index_file->get_fd());
  return true;
}

// The stretch that holds the whole block at position, loaded if need be:
// forwards into the current buffer, backwards into the other one after the
// two have changed places, so the stretch read before stays at hand.
const FileInput::Stretch* FileInput::stretch_holding(std::uint64_t position, bool backwards) {
  const std::uint64_t start = position - position % index_buffer_size;
  if (stretches[current]->start != start) {
    if (stretches[1 - current]->start == start) {
      current = 1 - current;
    } else {
      if (backwards) current = 1 - current;
      if (!fill_index_buffer(*stretches[current], start)) return nullptr;
    }
  }
  Stretch* stretch = stretches[current].get();
  // A stretch that ended with the file is read again: the file may have grown.
  if (position + block_size > stretch->start + stretch->length && stretch->short_read)
    fill_index_buffer(*stretch, start);
  if (position + block_size > stretch->start + stretch->length) return nullptr;
  return stretch;
}

bool FileInput::read_index_block(Index2::Block& block, bool backwards, std::uint32_t mask, std::uint64_t limit) {
  if (!index_file) return false;
  block.block_size = block_size;
  Index2::BlockWindow window(block_size, limit);
  for (;;) {
    if (backwards) {
      if (cursor < 2 * static_cast<std::uint64_t>(block_size)) {
        Torvex::Log::Detail() << "Reached end stop in rewind" << std::endl;
        return false;
      }
      cursor -= block_size;
    }
    const std::uint64_t at = cursor;
    block_position = at;
    const Stretch* stretch = stretch_holding(at, backwards);
    if (!stretch) return false;
    block_version = stretch->version;
    try {
      Torvex::Channel::BlockReader in(stretch->buffer.data + (at - stretch->start), block_size);
      block.read(in);
    } catch (const Torvex::Channel::Error& e) {
      if (said_first(Index2::Reader::UNPARSABLE_BLOCK, "", stretch->version))
        Torvex::Log::Error() << "Failed to read block at " << stretch->start << "+" << (at - stretch->start)
                             << " in buffer of " << index_path << ": " << e << std::endl;
      // Give up on the rest of this stretch and go on in the next one.
      const std::uint64_t next = backwards ? stretch->start : stretch->start + index_buffer_size;
      cursor = round_up(next, block_size);
      continue;
    }
    if (!judge->judge(block, at, stretch->version)) {
      drop_index();
      return false;
    }
    if (!backwards) cursor += block_size;
    if (!mask || (block.flags & mask)) return true;
    if (!window.pass(block)) {
      Torvex::Log::Detail() << "No access point within " << window.passed() << " index blocks of " << index_path
                            << std::endl;
      return false;
    }
  }
}

// ---- Trick play ----

bool FileInput::can_trick_play() {
  if (!index_file) return false;
  if (!lists_access_points) {
    // An index made with access points has its first within a GOP of the
    // file's start; the scan is the one a seek's alignment is allowed.
    Index2::Reader reader(index_path, Index2::Reader::SCAN_LIMIT, judged_files());
    Index2::Block block(block_size);
    Index2::BlockWindow window(block_size, ACCESS_POINT_SCAN);
    bool found = false;
    for (bool more = reader.is_valid() && reader.read_block(block_size, block); more && !found;) {
      found = (block.flags & Index2::Block::FLAG_INTRA) != 0;
      more = window.pass(block) && reader.read_block(0, block);
    }
    if (reader.found_bad_block()) {
      drop_index();
      return false;
    }
    lists_access_points = found;
  }
  return *lists_access_points;
}

bool FileInput::start_trick_mode(int multiple) {
  Torvex::Log::StreamSet log;
  if (!index_file) {
    log.error << "Trick mode requested but no index - ignoring" << std::endl;
    return false;
  }
  if (!can_trick_play()) {
    // Unless a bad block met on the way was named, and the index dropped.
    if (index_file)
      log.error << "Trick mode requested but index " << index_path << " lists no access points - ignoring" << std::endl;
    return false;
  }
  if (trick_multiple == 0) {
    log.detail << "Switching to trick mode (" << multiple << ") for file " << path << std::endl;
    restart_trick_schedule();
  } else {
    log.detail << "Switching trick mode frame multiple (" << multiple << ") for file " << path << std::endl;
    // The stretch kept for stepping back lies on the wrong side now.
    if ((trick_multiple < 0) != (multiple < 0) && multiple != 0) stretches[1 - current]->start = NONE;
    // The frames read ahead at the old multiple still go out first: the
    // schedule goes on after them, from a new base.
    base_npt.reset();
  }
  trick_multiple = multiple;
  return true;
}

bool FileInput::stop_trick_mode() {
  Torvex::Log::Detail() << "Switching to normal play for file " << path << std::endl;
  trick_multiple = 0;
  return true;
}

void FileInput::restart_trick_schedule() {
  base_npt.reset();
  trick_time.reset();
}

std::uint64_t FileInput::read_trick(ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                                    std::uint64_t position, RingQueue<RateEntry>& rates) {
  const BufferMark mark(buffer);
  const TrickFrame frame = read_trick_frame(buffer, (now - trick_start).seconds());
  // Fast forward stops at the early end, as normal play does: the picture
  // there and beyond is not sent, and the item ends.
  const bool past_end = frame.size != 0 && trick_multiple > 0 && early_end && frame.npt >= early_end_npt;
  if (past_end) mark.restore(buffer);
  if (frame.size == 0 || past_end) {
    // Nothing more goes out until the stream is told to go on (the end
    // stop): the frame after that is due when it is read.
    restart_trick_schedule();
    return 0;
  }
  if (!rates.push({position, static_cast<std::uint32_t>(frame.rate), frame.npt}))
    Torvex::Log::Error() << "Rate queue is full!" << std::endl;
  return frame.size;
}

FileInput::TrickFrame FileInput::read_trick_frame(ReadBuffer& buffer, double since_start) {
  TrickFrame frame;
  if (!index_file || trick_multiple == 0) return frame;
  const bool backwards = trick_multiple < 0;
  // With nothing queued ahead of it, a frame goes out as soon as it is read.
  if (!trick_time) trick_time = std::max(0.0, since_start);
  inline_end = nullptr;

  // The first access point at or beyond the target in the direction of play.
  Index2::Block block(block_size);
  if (!read_index_block(block, backwards, Index2::Block::FLAG_INTRA, ACCESS_POINT_SCAN)) return frame;
  if (!base_npt) {
    base_npt = block.npt;
    base_time = *trick_time;
  }
  trick_target = *base_npt + (*trick_time - base_time) * trick_multiple;
  std::uint64_t first = block_position;
  while (backwards ? block.npt > trick_target : block.npt < trick_target) {
    if (!read_index_block(block, backwards, Index2::Block::FLAG_INTRA, ACCESS_POINT_SCAN)) {
      // A target past the last access point (the frame before took longer
      // than its share): that one is still sent, so the end stop shows the
      // file's end picture and the stream's position reaches it. The failed
      // search overwrote `block`.
      cursor = first;
      if (!read_index_block(block, false)) return frame;
      break;
    }
    first = block_position;
  }
  const std::uint16_t count = block.count;
  frame.npt = block.npt;

  // The run's blocks in file order, whichever way play goes.
  const BufferMark mark(buffer);
  std::uint64_t size = 0;
  bool built = count != 0 && add_trick_block(buffer, block, *trick_time, size);
  cursor = first + block_size;
  for (std::uint16_t i = 1; built && i < count; ++i)
    built = read_index_block(block, false) && add_trick_block(buffer, block, *trick_time, size);
  if (backwards) cursor = first;
  if (!built || size == 0) {
    mark.restore(buffer);
    return frame;
  }
  if (buffer.segments.get_count() > ReadBuffer::MAX_PIECES) pack_frame(buffer, mark.count);
  finish(buffer);

  frame.size = size;
  frame.rate = rate;
  const double bits = static_cast<double>(size) * 8.0;
  // Spread over the time until the next access point is due, never faster
  // than the file's own rate: a frame sent sooner would put the next one
  // out early, and the pictures would run ahead of the multiple.
  const std::optional<double> next = peek_next_access_point();
  double until = next ? (*next - trick_target) / trick_multiple : 0.0;
  if (rate <= 0) until = std::max(until, MIN_FRAME_INTERVAL);
  if (until > 0) {
    const double spread = std::max(1.0, std::trunc(bits / until));
    if (rate <= 0 || spread < rate)
      frame.rate = static_cast<int>(std::min<double>(spread, std::numeric_limits<int>::max()));
  }
  // The next frame is due when this one has gone out: after its share, or
  // later when the file's rate needs longer, the next target then lying
  // further on, so that later frames skip ahead rather than fall behind.
  // (Not after the time at its rate: rounded down to whole bits a second,
  // that would put the target a hair past the next access point.)
  *trick_time += std::max(until, rate > 0 ? bits / rate : 0.0);
  return frame;
}

std::optional<double> FileInput::peek_next_access_point() {
  const bool backwards = trick_multiple < 0;
  // Nothing before the first block; asking would log the end stop.
  if (backwards && cursor < 2 * static_cast<std::uint64_t>(block_size)) return std::nullopt;
  const std::uint64_t saved = cursor;
  Index2::Block next(block_size);
  const bool found = read_index_block(next, backwards, Index2::Block::FLAG_INTRA, ACCESS_POINT_SCAN);
  cursor = saved;
  if (!found) return std::nullopt;
  return next.npt;
}

bool FileInput::add_trick_block(ReadBuffer& buffer, const Index2::Block& block, double elapsed, std::uint64_t& size) {
  if (!block.data.empty() && !add_inline(buffer, block, elapsed, size)) return false;
  return block.ref_length == 0 || add_referenced(buffer, block, size);
}

bool FileInput::add_inline(ReadBuffer& buffer, const Index2::Block& block, double elapsed, std::uint64_t& size) {
  const std::uint64_t n = block.data.size();
  // The inline bytes of consecutive blocks go on from the frame's inline
  // bytes just before them, as one segment: an index of small blocks holds
  // a few bytes a block, and a segment (and a sector of the area) for each
  // would make a frame of more pieces than a buffer takes.
  const std::uint32_t count = buffer.segments.get_count();
  const bool joined =
      inline_end && count && buffer.segments[count - 1].data + buffer.segments[count - 1].length == inline_end;
  std::uint8_t* at = joined ? inline_end : buffer.data + buffer.fill;
  const auto used = static_cast<std::uint64_t>(at - buffer.data);
  if (n >= buffer.capacity - used) {
    Torvex::Log::Error() << "Trick mode frame buffer overflow - can't add " << n << " inline bytes" << std::endl;
    return false;
  }
  std::memcpy(at, block.data.data(), n);
  if (timing_adjustment && (block.flags & Index2::Block::FLAG_PES_START) && n >= TS_PACKET) adjust_timing(at, elapsed);
  if (joined) {
    buffer.segments[count - 1].length += n;
    buffer.length += n;
    buffer.fill = round_up(used + n, SECTOR);
    if (buffer.fill >= buffer.capacity) buffer.full = true;
  } else {
    add_payload(buffer, at, n, n);
  }
  inline_end = at + n;
  size += n;
  return true;
}

void FileInput::pack_frame(ReadBuffer& buffer, std::uint32_t first) {
  // The frame's segments lie in the area in their order, each at or after
  // the end of the one before: moved down one after another, they never
  // overwrite bytes still to be moved.
  Torvex::Misc::SegmentBuffer& segments = buffer.segments;
  if (first >= segments.get_count()) return;
  std::uint8_t* start = segments[first].data;
  std::uint8_t* to = start;
  for (std::uint32_t i = first; i < segments.get_count(); ++i) {
    std::memmove(to, segments[i].data, segments[i].length);
    to += segments[i].length;
  }
  std::uint64_t before = 0;
  for (std::uint32_t i = 0; i < first; ++i) before += segments[i].length;
  segments.limit(before);
  segments.add({nullptr, start, static_cast<std::uint64_t>(to - start)});
}

bool FileInput::add_referenced(ReadBuffer& buffer, const Index2::Block& block, std::uint64_t& size) {
  Torvex::Log::Error error;
  // References into a frame file never fall back on the TS file: the same
  // offsets there are other bytes.
  DiskAccess::File* source = frames_referenced ? frames_file.get() : file.get();
  const std::string& name = frames_referenced ? frames_path : path;
  if (!source) {
    error << "Index frame file is not available - can't generate frame" << std::endl;
    return false;
  }
  const std::uint64_t m = block.ref_offset % alignment;
  const std::uint64_t at = block.ref_offset - m;
  if (!disk.seek(source, at)) {
    error << "Can't seek file " << name << " to " << at << std::endl;
    return false;
  }
  const std::uint64_t want = round_up(m + block.ref_length, alignment);
  if (want >= buffer.get_free()) {
    error << "Trick mode frame buffer overflow - can't add " << want << " external bytes" << std::endl;
    return false;
  }
  std::uint8_t* data = buffer.data + buffer.fill;
  const std::uint64_t got = disk.read(source, data, want);
  // An aligned read runs short at the end of the file, past the bytes wanted.
  if (got < m + block.ref_length) {
    error << "Read from file " << name << " for external trick mode frame data of " << want << " bytes at " << at
          << " failed - " << got << " bytes returned" << std::endl;
    return false;
  }
  if (video_filtering && (block.flags & Index2::Block::FLAG_REF_DATA)) {
    size += filter_video(buffer, data + m, block.ref_length);
    return true;
  }
  add_payload(buffer, data + m, block.ref_length, m + block.ref_length);
  size += block.ref_length;
  return true;
}

std::uint64_t FileInput::filter_video(ReadBuffer& buffer, std::uint8_t* data, std::uint64_t length) {
  const std::uint64_t packets = length / TS_PACKET;
  for (std::uint64_t k = 0; k < packets; ++k) {
    if (data[k * TS_PACKET] != TS_SYNC) {
      Torvex::Log::Error() << "Index video filtering hit non-TS packet - disabling" << std::endl;
      video_filtering = false;
      return 0;
    }
  }
  std::uint64_t added = 0;
  std::uint64_t run = 0;  // packets of the current stretch of video
  auto close_run = [&](std::uint64_t end) {
    if (run == 0) return;
    buffer.segments.add({nullptr, data + (end - run) * TS_PACKET, run * TS_PACKET});
    added += run * TS_PACKET;
    run = 0;
  };
  for (std::uint64_t k = 0; k < packets; ++k) {
    const std::uint8_t* p = data + k * TS_PACKET;
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    if (video_pid < 0 && pid != 0) video_pid = pid;
    if (video_pid < 0 || pid == video_pid) {
      ++run;
    } else {
      close_run(k);
    }
  }
  close_run(packets);
  buffer.length += added;
  // The area up to the data's end is used, the bytes left out included.
  const auto lead = static_cast<std::uint64_t>(data - (buffer.data + buffer.fill));
  buffer.fill += round_up(lead + length, SECTOR);
  if (buffer.fill >= buffer.capacity) buffer.full = true;
  return added;
}

void FileInput::adjust_timing(std::uint8_t* packet, double elapsed) {
  Torvex::Log::Error error;
  Torvex::MPEG::TSPacket ts;
  Torvex::MPEG::PESPacket pes;
  int ts_payload = 0, pes_payload = 0;
  std::uint64_t header_length = 0;
  try {
    Torvex::Channel::BlockReader in(packet, TS_PACKET);
    if (!Torvex::MPEG::TSReader(in).read(ts, ts_payload)) {
      error << "Timing adjust can't read TS header" << std::endl;
      return;
    }
    if (!Torvex::MPEG::PESReader(in).read(pes, pes_payload)) {
      error << "Timing adjust can't read PES header" << std::endl;
      return;
    }
    header_length = in.offset;
  } catch (const Torvex::Channel::Error&) {
    error << "Index PCR/PTS adjustment failed" << std::endl;
    return;
  }
  if (ts.pcr < 0) {
    error << "Timing adjust read TS with no PCR" << std::endl;
    return;
  }
  if (pes.pts < 0) {
    error << "Timing adjust read PES with no PTS" << std::endl;
    return;
  }
  ts.pcr = elapsed;
  pes.pts = elapsed;
  // A decoding time after the presentation time would be no stream at all.
  if (pes.dts >= 0) pes.dts = elapsed;
  std::uint8_t scratch[TS_PACKET];
  Torvex::Channel::BlockWriter out(scratch, sizeof scratch);
  int counter = ts.continuity_counter;
  bool written = false;
  try {
    written = Torvex::MPEG::TSWriter(out).write(ts, ts_payload, counter) &&
              Torvex::MPEG::PESWriter(out).write(pes, pes_payload);
  } catch (const Torvex::Channel::Error&) {
  }
  // Headers of another length would move the payload under them.
  if (!written || out.offset != header_length) {
    error << "Index PCR/PTS adjustment failed" << std::endl;
    return;
  }
  std::memcpy(packet, scratch, header_length);
}

}  // namespace Halvern::Streamer
