#include "media/index2/block_judge.h"

#include <sys/stat.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <utility>

#include "foundation/log/stream.h"
#include "media/index2/said_once.h"

namespace Halvern::Index2 {

namespace {

// The indexer's clock moves on only at a packet that carries a PCR, and
// there by at most two of its longest gaps, 10 s each (a restart bridged
// and the gap after it); its NPTs are cut to whole milliseconds.
constexpr double MOST_PER_PACKET = 20.0;
constexpr std::uint64_t PACKET = 188;
constexpr double CUT = 0.001;

// The most time the clock can have moved on over so many bytes.
double most_time(std::uint64_t bytes) { return MOST_PER_PACKET * (static_cast<double>(bytes / PACKET) + 1) + CUT; }

// A block of a run that goes on after it.
bool run_goes_on(std::uint16_t count, std::uint16_t index) { return count != 0 && index + 1u < count; }

std::string text_of(std::uint64_t offset) { return std::to_string(offset); }

// To the millisecond, as the index keeps them.
std::string text_of(double npt) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << npt;
  return text.str();
}

// "offset 10 before offset 20 of block 3": a field of the judged block
// against that of another.
template <typename T>
std::string against(const char* field, T mine, bool earlier, T theirs, std::uint64_t block) {
  return std::string(field) + " " + text_of(mine) + (earlier ? " before " : " after ") + field + " " + text_of(theirs) +
         " of block " + std::to_string(block);
}

// Where a block stands in the runs.
std::string place(std::uint16_t count, std::uint16_t index) {
  if (count == 0) return index == 0 ? "a timing point" : "index " + std::to_string(index) + " outside any run";
  return "index " + std::to_string(index) + " of a run of " + std::to_string(count);
}

}  // namespace

void BlockJudge::Reach::add(const Seen& seen) {
  if (seen.offset >= offset) {
    offset = seen.offset;
    offset_position = seen.position;
  }
  if (seen.npt >= npt) {
    npt = seen.npt;
    npt_position = seen.position;
  }
}

BlockJudge::BlockJudge(std::string index_path_, std::uint32_t block_size_, Files files_)
    : index_path(std::move(index_path_)), block_size(block_size_), files(files_) {}

bool BlockJudge::judge(const Block& block, std::uint64_t position, const std::optional<FileVersion>& read_from) {
  if (bad) return false;
  const Seen seen{position, block.offset, block.npt, block.count, block.index};
  const bool next = last && position == last->position + block_size;
  if (next && !forwards) {
    // Reading forwards from the block read last: it is all that has been read.
    reached = settled = Reach{};
    reached.add(*last);
    if (last->count != 0) settled = reached;
  }
  forwards = next;
  const std::string why = fault(block, seen);
  if (!why.empty()) {
    bad = true;
    if (SaidOnce::shared().first(index_path, read_from, "bad block"))
      Torvex::Log::Error() << "Index file " << index_path << " block " << number(position) << " (byte " << position
                           << "): " << why << " - index not used from there" << std::endl;
    return false;
  }
  if (forwards) {
    reached.add(seen);
    if (seen.count != 0) settled = reached;
  }
  last = seen;
  return true;
}

std::string BlockJudge::fault(const Block& block, const Seen& seen) const {
  const auto text = [](auto&&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
  };
  if (!std::isfinite(block.npt) || block.npt < 0) return "NPT " + text_of(block.npt) + " is no time";
  if (block.npt > most_time(block.offset))
    return "NPT " + text_of(block.npt) + " further than the clock gets by offset " + text_of(block.offset);
  if (block.count == 0 ? block.index != 0 : block.index >= block.count) return place(block.count, block.index);
  if (!inside(block.offset, 0, files.stream, stream_size))
    return text("offset ", block.offset, " past the end of the stream file at ", stream_size);
  if (block.ref_length != 0 && !inside(block.ref_offset, block.ref_length, files.referenced, referenced_size))
    return text("reference of ", block.ref_length, " bytes at ", block.ref_offset, " past the end of the ",
                files.frames ? "frame" : "stream", " file at ", referenced_size);
  if (forwards) {
    const std::string order = out_of_order(*last, seen, true);
    if (!order.empty()) return order;
    // A timing point lies at or after all before it; a run's first block
    // at or after all before the timing points just before it.
    if (seen.count == 0) return below(seen, reached);
    if (seen.index == 0) return below(seen, settled);
    return "";
  }
  if (last && seen.position + block_size == last->position) return out_of_order(seen, *last, false);
  return "";
}

std::string BlockJudge::out_of_order(const Seen& earlier, const Seen& later, bool judging_later) const {
  const Seen& mine = judging_later ? later : earlier;
  const Seen& theirs = judging_later ? earlier : later;
  const bool continues = later.index != 0;
  if ((run_goes_on(earlier.count, earlier.index) || continues) &&
      !(continues && later.count == earlier.count && later.index == earlier.index + 1u)) {
    return place(mine.count, mine.index) + (judging_later ? " after " : " before ") +
           place(theirs.count, theirs.index) + " in block " + std::to_string(number(theirs.position));
  }
  // Only the first block of a run goes back, behind a timing point.
  if (later.count != 0 && !continues && earlier.count == 0) return "";
  if (later.offset < earlier.offset)
    return against("offset", mine.offset, judging_later, theirs.offset, number(theirs.position));
  if (later.npt < earlier.npt) return against("NPT", mine.npt, judging_later, theirs.npt, number(theirs.position));
  if (later.npt - earlier.npt > most_time(later.offset - earlier.offset))
    return "NPT " + text_of(mine.npt) + (judging_later ? " too far after" : " too far before") + " NPT " +
           text_of(theirs.npt) + " of block " + std::to_string(number(theirs.position));
  return "";
}

std::string BlockJudge::below(const Seen& seen, const Reach& reach) const {
  if (seen.offset < reach.offset)
    return against("offset", seen.offset, true, reach.offset, number(reach.offset_position));
  if (seen.npt < reach.npt) return against("NPT", seen.npt, true, reach.npt, number(reach.npt_position));
  return "";
}

bool BlockJudge::inside(std::uint64_t offset, std::uint64_t length, int fd, std::uint64_t& size) const {
  const auto fits = [&] { return length <= size && offset <= size - length; };
  if (fd < 0 || fits()) return true;
  struct stat status {};
  // A size that cannot be read judges nothing.
  if (::fstat(fd, &status) != 0) return true;
  size = static_cast<std::uint64_t>(status.st_size);
  return fits();
}

}  // namespace Halvern::Index2
