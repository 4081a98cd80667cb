#include "media/index2/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/error.h"
#include "foundation/channel/fd_reader.h"
#include "foundation/log/stream.h"
#include "media/index2/block_window.h"
#include "media/index2/said_once.h"

namespace Halvern::Index2 {

namespace {

constexpr int MAX_SCAN = 16;
constexpr int MAX_PROBES = 16;
constexpr double MAX_STEP = 1e18;
// Bytes of the file read at once.
constexpr std::uint64_t STRETCH = 65536;

Torvex::Channel::Error system_error() {
  return {Torvex::Channel::Error::Code::FAILED, std::error_code(errno, std::system_category()).message()};
}

}  // namespace

Reader::Reader(const std::string& path_, std::uint64_t scan_limit_, BlockJudge::Files files)
    : path(path_), scan_limit(scan_limit_) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::optional<FileVersion> before = FileVersion::of(fd);
  try {
    Torvex::Channel::FDReader in(fd);
    Header header;
    header.read(in);
    flags = header.flags;
    block_size = header.block_size;
    next_position = block_size;
    judge.emplace(path, block_size, files);
  } catch (const Torvex::Channel::Error& e) {
    if (said_first("no header", FileVersion::unchanged_since(before, fd))) {
      Torvex::Log::Error log;
      log << "File " << path << " is not a valid HVI2 file: " << e << std::endl;
    }
    ::close(fd);
    fd = -1;
  }
}

Reader::~Reader() {
  if (fd >= 0) ::close(fd);
}

bool Reader::said_first(const std::string& fault, const std::optional<FileVersion>& read_from) const {
  return SaidOnce::shared().first(path, read_from, fault);
}

std::uint64_t Reader::align(std::uint64_t position) const {
  position -= position % block_size;
  return position < block_size ? block_size : position;
}

std::uint64_t Reader::fetch(std::uint64_t position, bool backwards, const std::uint8_t*& bytes) {
  const std::uint64_t held_end = stretch_start + stretch.size();
  if (position < stretch_start || position + block_size > held_end) {
    const std::uint64_t want = std::max<std::uint64_t>(STRETCH - STRETCH % block_size, block_size);
    std::uint64_t start = position;
    if (backwards) start = position + block_size > want ? position + block_size - want : 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw system_error();
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::optional<FileVersion> before = FileVersion::of(status);
    stretch_version.reset();
    // Sized by what the file holds, never by the header's block size alone.
    stretch.resize(start < size ? std::min(want, size - start) : 0);
    std::size_t got = 0;
    while (got < stretch.size()) {
      const ssize_t n = ::pread(fd, stretch.data() + got, stretch.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        stretch.clear();
        throw system_error();
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    stretch.resize(got);
    stretch_start = start;
    stretch_version = FileVersion::unchanged_since(before, fd);
  }
  if (position < stretch_start || position >= stretch_start + stretch.size()) return 0;
  bytes = stretch.data() + (position - stretch_start);
  return std::min<std::uint64_t>(block_size, stretch_start + stretch.size() - position);
}

bool Reader::read_block(std::uint64_t position, Block& block) {
  if (fd < 0) return false;
  return read_at(position ? position - position % block_size : next_position, block, false);
}

bool Reader::read_at(std::uint64_t position, Block& block, bool backwards) {
  // Beyond what a file offset can name: a probe sent there by a corrupt index.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - block_size) {
    Torvex::Log::Error log;
    log << "Index file can't seek to offset " << position << " - got -1" << std::endl;
    return false;
  }
  next_position = position + block_size;
  block.block_size = block_size;
  try {
    const std::uint8_t* bytes = nullptr;
    // A block cut short by the end of the file is the end of the data.
    if (fetch(position, backwards, bytes) < block_size) return false;
    Torvex::Channel::BlockReader in(bytes, block_size);
    block.read(in);
  } catch (const Torvex::Channel::Error& e) {
    if (e.error != Torvex::Channel::Error::Code::END_OF_DATA) corrupt(e);
    return false;
  }
  return judge->judge(block, position, stretch_version);
}

bool Reader::read_last_block(Block& block, std::uint64_t& position) {
  if (fd < 0) return false;
  struct stat status {};
  const bool looked = ::fstat(fd, &status) == 0;
  if (!looked || status.st_size < 2 * static_cast<off_t>(block_size)) {
    if (said_first("no blocks", looked ? std::optional<FileVersion>(FileVersion::of(status)) : std::nullopt)) {
      Torvex::Log::Error log;
      log << "No blocks in index file " << path << std::endl;
    }
    return false;
  }
  // A block still being written at the end is not there yet; parsing across
  // it would read the padding of one block and the start of the next.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t last = size - size % block_size - block_size;
  block.block_size = block_size;
  try {
    const std::uint8_t* bytes = nullptr;
    const std::uint64_t held = fetch(last, true, bytes);
    Torvex::Channel::BlockReader in(bytes, held);
    block.read(in);
  } catch (const Torvex::Channel::Error& e) {
    corrupt(e);
    return false;
  }
  next_position = last + block_size;
  if (!judge->judge(block, last, stretch_version)) return false;
  if (!(block.npt > 0)) {
    if (said_first("no time", stretch_version)) {
      Torvex::Log::Error log;
      log << "Last block in index file " << path << " has no NPT" << std::endl;
    }
    return false;
  }
  position = last;
  return true;
}

void Reader::corrupt(const Torvex::Channel::Error& e) const {
  if (!said_first(UNPARSABLE_BLOCK, stretch_version)) return;
  Torvex::Log::Error log;
  log << "Corrupt HVI2 file " << path << ": " << e << std::endl;
}

int Reader::get_bitrate() {
  Block last;
  std::uint64_t position = 0;
  if (!read_last_block(last, position)) return 0;
  double rate = static_cast<double>(last.offset) * 8.0 / last.npt;
  // The figures come from a file: a rate no int can hold is not a rate.
  if (!(rate < 2147483648.0)) return 0;
  return static_cast<int>(rate);
}

int Reader::next_new_npt(Block& found, std::uint64_t& found_position, std::uint64_t from) {
  // Sixteen blocks of the default size: in an index of smaller blocks an
  // access point's inline data alone takes hundreds of blocks between two
  // timing points.
  BlockWindow window(block_size, MAX_SCAN);
  for (std::uint64_t i = 1;; ++i) {
    if (!read_block(0, found)) return 0;
    if (found.flags & Block::FLAG_NEW_NPT) {
      found_position = from + i * block_size;
      return 1;
    }
    if (!window.pass(found)) break;
  }
  Torvex::Log::Error log;
  log << "No NEW_NPT found in " << window.passed() << " blocks - giving up" << std::endl;
  return -1;
}

bool Reader::find_npt(double& npt, bool intra, std::uint64_t& offset, std::uint64_t& position) {
  if (fd < 0 || found_bad_block()) return false;
  double found = npt;
  std::uint64_t at = 0, block_position = 0;
  // A bad block met on the way may have looked like the end of the file.
  if (!search(found, intra, at, block_position) || found_bad_block()) return false;
  npt = found;
  offset = at;
  position = block_position;
  return true;
}

bool Reader::search(double& npt, bool intra, std::uint64_t& offset, std::uint64_t& position) {
  const double target = npt;
  Torvex::Log::Detail detail;
  detail << "Index file looking for NPT " << target << std::endl;

  // A time that is not a number too: no block's time compares with it.
  if (!(target > 0)) {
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

  std::uint64_t p = align(static_cast<std::uint64_t>(target / last.npt * static_cast<double>(end_position)));
  std::uint64_t bound = p;
  double prev = 0.0;
  std::uint32_t candidate_flags = 0;
  // What the probes have learnt: the block at `low` has an NPT not above
  // the target and is a NEW-NPT block or the first; the first NEW-NPT block
  // at or after `high` has one above it, or there is none.
  std::uint64_t low = block_size, high = end_position + block_size;
  const auto learn = [&](const Block& found, std::uint64_t at, std::uint64_t first_from) {
    if (found.npt <= target)
      low = std::max(low, at);
    else
      high = std::min(high, first_from);
  };
  // NPTs that run back (which the lookup gives up on when it meets them)
  // may have left nothing open.
  const auto middle = [&] { return low < high ? low + (high - low) / 2 : low; };
  for (int probes = 0;;) {
    Block a;
    if (!read_block(p, a)) return false;
    offset = a.offset;
    position = p;

    // No timing point follows the probe's blocks, which lie past the target:
    // the answer lies before the probe.
    bool past = false;
    Block b = a;
    std::uint64_t b_position = p;
    if (!(a.flags & Block::FLAG_NEW_NPT)) {
      const int r = next_new_npt(b, b_position, p);
      if (r < 0) return false;
      if (r == 0 && a.npt <= target) {
        npt = a.npt;
        return true;
      }
      past = r == 0;
      if (!past && a.npt <= target && target < b.npt) {
        npt = a.npt;
        break;
      }
    }

    Block u;
    std::uint64_t u_position = 0;
    if (!past) {
      learn(b, b_position, p);
      const int r = next_new_npt(u, u_position, b_position);
      if (r < 0) return false;
      if (r == 0 && b.npt <= target) {
        npt = b.npt;
        offset = b.offset;
        position = b_position;
        return true;
      }
      past = r == 0;
    }

    std::uint64_t next;
    if (past) {
      high = std::min(high, p);
      next = middle();
    } else {
      learn(u, u_position, b_position + block_size);
      double span = u.npt - b.npt;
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
      if (prev != 0.0 && std::fabs(d) >= prev) d = d < 0 ? prev * -7.0 * 0.125 : prev * 7.0 * 0.125;
      prev = std::fabs(d);
      // Clamped, since a corrupt index can make the quotient too large for
      // any position.
      double distance = d * static_cast<double>(u_position - b_position) / span;
      distance = std::clamp(distance, -MAX_STEP, MAX_STEP);
      auto step = static_cast<std::int64_t>(distance);
      if (step >= 0) {
        next = std::max(b_position + static_cast<std::uint64_t>(step), u_position);
      } else {
        std::uint64_t back = static_cast<std::uint64_t>(-step);
        next = back > b_position ? 0 : b_position - back;
        if (next >= bound) next = bound - block_size;
      }
      // A pair of timing points with an access point's run between them is
      // a few blocks in 40 ms at the default size, hundreds of small ones:
      // a step scaled by such a pair can aim anywhere, past the end of the
      // file too, where no block is read and the lookup would fail. Outside
      // what the probes have left open, the next goes to its middle.
      if (next < low || next >= high) next = middle();
      bound = u_position;
    }
    if (++probes >= MAX_PROBES) {
      // An index whose blocks lie unevenly in time (the hundreds of small
      // blocks of an access point's inline data between two timing points
      // 40 ms apart, or a stream whose rate swings) can keep the damped
      // steps from reaching the target: the stretch left is halved until
      // its NEW-NPT block is found.
      if (low >= high) break;  // offset and position are the last probe's
      Block found;
      if (!halve(target, low, high, found)) return false;
      npt = found.npt;
      offset = found.offset;
      position = low;
      candidate_flags = found.flags;
      break;
    }
    p = align(next);
  }

  if (!intra) return true;
  return snap_to_access_point(target, candidate_flags, npt, offset, position);
}

bool Reader::halve(double target, std::uint64_t& low, std::uint64_t high, Block& found) {
  while (high - low > block_size) {
    const std::uint64_t middle = align(low + (high - low) / 2);
    Block m;
    if (!read_block(middle, m)) return false;
    std::uint64_t m_position = middle;
    if (!(m.flags & Block::FLAG_NEW_NPT)) {
      const int r = next_new_npt(m, m_position, middle);
      if (r < 0) return false;
      if (r == 0) {
        high = middle;
        continue;
      }
    }
    if (m_position < high && m.npt <= target)
      low = m_position;
    else
      high = middle;
  }
  return read_block(low, found);
}

bool Reader::snap_to_access_point(double target, std::uint32_t candidate_flags, double& npt, std::uint64_t& offset,
                                  std::uint64_t& position) {
  if (candidate_flags & Block::FLAG_INTRA) {
    if (npt >= target) return true;
  } else {
    Block x;
    BlockWindow window(block_size, scan_limit);
    for (std::uint64_t back = position; back > block_size;) {
      back -= block_size;
      if (!read_at(back, x, true) || x.npt < target) break;
      if (x.flags & Block::FLAG_INTRA) {
        npt = x.npt;
        offset = x.offset;
        position = back;
        return true;
      }
      if (!window.pass(x)) break;
    }
  }
  Block x;
  BlockWindow window(block_size, scan_limit);
  for (std::uint64_t at = position;; at += block_size) {
    if (!read_at(at, x, false)) {
      // At the end of the file: the access point the block found is part
      // of, or else that block, without alignment.
      if (!found_bad_block()) own_access_point(position, npt, offset);
      return true;
    }
    if ((x.flags & Block::FLAG_INTRA) && x.npt >= target) {
      npt = x.npt;
      offset = x.offset;
      position = at;
      return true;
    }
    if (!window.pass(x)) break;
  }
  if (own_access_point(position, npt, offset)) return true;
  Torvex::Log::Detail detail;
  detail << "No access point within " << window.passed() << " blocks of NPT " << target << " - staying at offset "
         << offset << std::endl;
  return true;
}

bool Reader::own_access_point(std::uint64_t& position, double& npt, std::uint64_t& offset) {
  Block x;
  if (!read_at(position, x, true) || x.count == 0) return false;
  const std::uint64_t back = static_cast<std::uint64_t>(x.index) * block_size;
  if (back >= position) return false;
  const std::uint16_t count = x.count;
  if (back != 0 && !read_at(position - back, x, true)) return false;
  if (!(x.flags & Block::FLAG_INTRA) || x.count != count || x.index != 0) return false;
  position -= back;
  npt = x.npt;
  offset = x.offset;
  return true;
}

bool Reader::get_intra_points(double interval, std::vector<std::pair<double, std::uint64_t>>& points) {
  if (fd < 0) return false;
  points.emplace_back(0.0, 0);
  double threshold = 0.0;
  Block x;
  for (std::uint64_t at = block_size; read_block(at, x); at += block_size) {
    if ((x.flags & Block::FLAG_INTRA) && x.npt - threshold > interval) {
      points.emplace_back(x.npt, x.offset);
      threshold += interval;
    }
  }
  return true;
}

}  // namespace Halvern::Index2
