#pragma once

// Clips for the tests of seeks over indexes of every block size, with the
// access points laid out as the seeks meet them in practice: a short GOP,
// an open GOP whose access points are recovery points with B-frames before
// them, and key frames far apart. Each is made once per build directory
// (made_once) and indexed by tsindexer as a user would index it.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace TestSupport {

struct SeekClip {
  std::string name;
  double seconds = 0;
  std::string path;  // "" when ffmpeg could not make it (the test has failed)
};

// 16 s of MPEG-2 with a GOP of 12 and two B-frames; 16 s of H.264 with an
// open GOP, three B-frames and a recovery point every 2 s; 24 s of H.264
// with an IDR picture every 10 s. All at 1 Mbit/s.
std::vector<SeekClip> seek_clips();

// Block sizes that matter to a seek: the smallest tsindexer writes, some
// that cut an access point's packets unevenly across blocks, and the
// default.
inline const std::vector<int> seek_block_sizes = {37, 38, 41, 53, 64, 256};

// A copy of the clip named `name` in `dir`, indexed by the program
// `tsindexer` with blocks of `block_size` bytes; its path, "" with a
// failure of the running test when tsindexer failed.
std::string indexed_copy(const std::string& tsindexer, const TempDir& dir, const SeekClip& clip,
                         const std::string& name, int block_size);
#ifdef SORVEND_BINARY_DIR
inline std::string indexed_copy(const TempDir& dir, const SeekClip& clip, const std::string& name, int block_size) {
  return indexed_copy(SORVEND_BINARY_DIR "/tsindexer", dir, clip, name, block_size);
}
#endif

}  // namespace TestSupport
