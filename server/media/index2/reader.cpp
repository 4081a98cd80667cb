/*
 * Looks up times in an HVI2 index through one file descriptor, reading a block at a time. The
 * constructor takes the block size from the header, and the positions of all blocks are counted in
 * it, the first block lying one block size into the file. find_npt closes in on a time by
 * interpolated probes and, on request, moves the result to an access point. Reads share the
 * descriptor's file position, so a Reader must not serve two threads at once.
 */
#include "media/index2/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "foundation/channel/error.h"
#include "foundation/channel/fd_reader.h"
#include "foundation/log/stream.h"

namespace Halvern::Index2 {

namespace {

constexpr int MAX_SCAN = 16;
constexpr int MAX_PROBES = 16;
// Fits a signed 64-bit integer, so the cast of a clamped step is defined.
constexpr double MAX_STEP = 1e18;

}  // namespace

Reader::Reader(const std::string& path) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open is not logged; fd stays negative, which makes the lookups return false and
  // get_bitrate 0.
  if (fd < 0) return;
  try {
    Torvex::Channel::FDReader in(fd);
    Header header;
    header.read(in);
    flags = header.flags;
    block_size = header.block_size;
  } catch (const Torvex::Channel::Error& e) {
    Torvex::Log::Error log;
    log << "File " << path << " is not a valid HVI2 file: " << e << std::endl;
    ::close(fd);
    fd = -1;
  }
}

Reader::~Reader() {
  if (fd >= 0) ::close(fd);
}

// Rounds down to a block start, but never into the header: with blocks of 512, 1300 gives 1024 and
// 300 gives 512.
std::uint64_t Reader::align(std::uint64_t position) const {
  position -= position % block_size;
  return position < block_size ? block_size : position;
}

// Position 0 means "go on where the last read stopped", which next_new_npt relies on; other
// positions are rounded down to a block start. The end of the file returns false without a log
// entry, as it is how scans normally end.
bool Reader::read_block(std::uint64_t position, Block& block) {
  if (fd < 0) return false;
  if (position) {
    position -= position % block_size;
    off_t got = ::lseek(fd, static_cast<off_t>(position), SEEK_SET);
    if (got != static_cast<off_t>(position)) {
      Torvex::Log::Error log;
      log << "Index file can't seek to offset " << position << " - got " << got << std::endl;
      return false;
    }
  }
  block.block_size = block_size;
  try {
    Torvex::Channel::FDReader in(fd);
    block.read(in);
  } catch (const Torvex::Channel::Error& e) {
    if (e.error != Torvex::Channel::Error::Code::END_OF_DATA) {
      Torvex::Log::Error log;
      log << "Corrupt HVI2 file: " << e << std::endl;
    }
    return false;
  }
  return true;
}

bool Reader::read_last_block(Block& block, std::uint64_t& position) {
  if (fd < 0) return false;
  off_t end = ::lseek(fd, 0, SEEK_END);
  // The header and at least one block must be there.
  if (end < static_cast<off_t>(2 * static_cast<std::uint64_t>(block_size))) {
    Torvex::Log::Error log;
    log << "No blocks in index file" << std::endl;
    return false;
  }
  std::uint64_t last = static_cast<std::uint64_t>(end) - block_size;
  if (::lseek(fd, static_cast<off_t>(last), SEEK_SET) != static_cast<off_t>(last)) return false;
  block.block_size = block_size;
  try {
    Torvex::Channel::FDReader in(fd);
    block.read(in);
  } catch (const Torvex::Channel::Error& e) {
    Torvex::Log::Error log;
    log << "Corrupt HVI2 file: " << e << std::endl;
    return false;
  }
  // Written as a negation so that NaN fails too; callers divide by this NPT.
  if (!(block.npt > 0)) {
    Torvex::Log::Error log;
    log << "Last block in index file has no NPT" << std::endl;
    return false;
  }
  position = last;
  return true;
}

// Average rate up to the last block: offset 7500000 at NPT 60 gives 1000000 bit/s. 0 means
// unknown.
int Reader::get_bitrate() {
  Block last;
  std::uint64_t position = 0;
  if (!read_last_block(last, position)) return 0;
  double rate = static_cast<double>(last.offset) * 8.0 / last.npt;
  // The figures come from a file: a rate no int can hold is not a rate.
  if (!(rate < 2147483648.0)) return 0;
  return static_cast<int>(rate);
}

// Reads on from the file position, so `from` must be the block read last. Returns 1 when found, 0
// when a read fails, as at the end of the index, and -1 when 16 blocks hold no new NPT.
int Reader::next_new_npt(Block& found, std::uint64_t& found_position, std::uint64_t from) {
  for (int i = 1; i <= MAX_SCAN; ++i) {
    if (!read_block(0, found)) return 0;
    if (found.flags & Block::FLAG_NEW_NPT) {
      found_position = from + static_cast<std::uint64_t>(i) * block_size;
      return 1;
    }
  }
  Torvex::Log::Error log;
  log << "No NEW_NPT found in 16 blocks - giving up" << std::endl;
  return -1;
}

bool Reader::find_npt(double& npt, bool intra, std::uint64_t& offset, std::uint64_t& position) {
  if (fd < 0) return false;
  const double target = npt;
  Torvex::Log::Detail detail;
  detail << "Index file looking for NPT " << target << std::endl;

  if (target <= 0) {
    offset = 0;
    position = block_size;
    detail << "Snapped to front of file" << std::endl;
    return true;
  }

  Block last;
  std::uint64_t end_position = 0;
  if (!read_last_block(last, end_position)) return false;
  if (target > last.npt) {
    npt = last.npt;
    offset = last.offset;
    position = end_position;
    detail << "Snapped to end of file" << std::endl;
    return true;
  }

  // First guess, as if NPT grew evenly through the index: 30 of 120 seconds starts a quarter of
  // the way in.
  std::uint64_t p = align(static_cast<std::uint64_t>(target / last.npt * static_cast<double>(end_position)));
  std::uint64_t bound = p;
  double prev = 0.0;
  std::uint32_t candidate_flags = 0;
  for (int probes = 0;;) {
    Block a;
    if (!read_block(p, a)) return false;
    // Set before the probe is judged, so after a false return offset and position may hold values
    // that must not be used.
    offset = a.offset;
    position = p;

    Block b = a;
    std::uint64_t b_position = p;
    if (!(a.flags & Block::FLAG_NEW_NPT)) {
      int r = next_new_npt(b, b_position, p);
      if (r == 0) {
        npt = a.npt;
        return true;
      }
      if (r < 0) return false;
      // The target falls before the next new NPT, so the probed block itself is the answer.
      if (a.npt <= target && target < b.npt) {
        npt = a.npt;
        break;
      }
    }

    Block u;
    std::uint64_t u_position = 0;
    int r = next_new_npt(u, u_position, b_position);
    if (r == 0) {
      npt = b.npt;
      offset = b.offset;
      position = b_position;
      return true;
    }
    if (r < 0) return false;

    double span = u.npt - b.npt;
    // The step below divides by the span, so it must be above 0.
    if (!(span > 0)) {
      Torvex::Log::Error log;
      log << "Index NPTs are mis-ordered (delta " << span << ") - giving up" << std::endl;
      return false;
    }
    if (b.npt <= target && target < u.npt) {
      npt = b.npt;
      offset = b.offset;
      position = b_position;
      candidate_flags = b.flags;
      break;
    }

    // Interpolate towards the target, damping each step so that an uneven
    // index cannot make the probes oscillate.
    double d = target - b.npt;
    // A miss no smaller than the last is cut to 7/8 of it: after 8 seconds, -10 becomes -7.
    if (prev != 0.0 && std::fabs(d) >= prev) d = d < 0 ? prev * -7.0 * 0.125 : prev * 7.0 * 0.125;
    prev = std::fabs(d);
    // Clamped, since a corrupt index can make the quotient too large for any
    // position; such a probe then simply finds no block.
    double distance = d * static_cast<double>(u_position - b_position) / span;
    distance = std::clamp(distance, -MAX_STEP, MAX_STEP);
    auto step = static_cast<std::int64_t>(distance);
    std::uint64_t next;
    if (step >= 0) {
      next = std::max(b_position + static_cast<std::uint64_t>(step), u_position);
    } else {
      std::uint64_t back = static_cast<std::uint64_t>(-step);
      // Stops at 0 instead of wrapping around; align then raises it to the first block.
      next = back > b_position ? 0 : b_position - back;
      if (next >= bound) next = bound - block_size;
    }
    bound = u_position;
    if (++probes >= MAX_PROBES) break;  // offset and position are the last probe's
    p = align(next);
  }

  if (!intra) return true;
  return snap_to_access_point(target, candidate_flags, npt, offset, position);
}

// Prefers an access point at or after the target: with points at 8 and 12, a target of 10 gives
// 12. The backward pass only serves earlier blocks whose NPT is not below the target, such as
// several sharing one NPT. When neither pass finds a point, the candidate stays and the result is
// still true.
bool Reader::snap_to_access_point(double target, std::uint32_t candidate_flags, double& npt,
                                  std::uint64_t& offset, std::uint64_t& position) {
  if (candidate_flags & Block::FLAG_INTRA) {
    if (npt >= target) return true;
  } else {
    Block x;
    for (std::uint64_t back = position; back > block_size;) {
      back -= block_size;
      if (!read_block(back, x) || x.npt < target) break;
      if (x.flags & Block::FLAG_INTRA) {
        npt = x.npt;
        offset = x.offset;
        position = back;
        return true;
      }
    }
  }
  Block x;
  for (std::uint64_t at = position; read_block(at, x); at += block_size) {
    if ((x.flags & Block::FLAG_INTRA) && x.npt >= target) {
      npt = x.npt;
      offset = x.offset;
      position = at;
      return true;
    }
  }
  return true;
}

// Appends to the caller's list, beginning with the file's start, and reads the index to its end.
bool Reader::get_intra_points(double interval,
                              std::vector<std::pair<double, std::uint64_t>>& points) {
  if (fd < 0) return false;
  points.emplace_back(0.0, 0);
  double threshold = 0.0;
  Block x;
  for (std::uint64_t at = block_size; read_block(at, x); at += block_size) {
    if ((x.flags & Block::FLAG_INTRA) && x.npt - threshold > interval) {
      points.emplace_back(x.npt, x.offset);
      // Grows by the interval, not to the point's NPT, so late points do not shift the later ones.
      // With an interval of 10, points at 12, 21, 29 and 31 give 12, 21 and 31.
      threshold += interval;
    }
  }
  return true;
}

}  // namespace Halvern::Index2
