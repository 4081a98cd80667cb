/*
 * Makes the clips for seek tests through the once-per-build cache, and gives each test its own
 * indexed copy in a temporary directory. The shared clip is only read, so tests with different
 * block sizes do not disturb one another.
 */
#include "support/seek_clips.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/command.h"
#include "support/sample_stream.h"

namespace TestSupport {

std::vector<SeekClip> seek_clips() {
  struct Recipe {
    const char* name;
    double seconds;
    const char* codec;
  };
  // At 25 pictures a second, keyint=50 puts access points 2 s apart and keyint=250 puts them 10 s
  // apart, so the 24 s clip has them at 0, 10 and 20 s. scenecut=0 keeps x264 from adding others.
  static const Recipe recipes[] = {
      {"mpeg2-gop12", 16, "-c:v mpeg2video -g 12 -bf 2"},
      {"h264-open-gop", 16,
       "-c:v libx264 -preset ultrafast -x264-params keyint=50:min-keyint=50:open-gop=1:bframes=3:scenecut=0"},
      {"h264-keys-10s", 24, "-c:v libx264 -preset ultrafast -x264-params keyint=250:min-keyint=250:scenecut=0"},
  };
  std::vector<SeekClip> clips;
  for (const Recipe& recipe : recipes) {
    SeekClip clip{recipe.name, recipe.seconds, ""};
    clip.path = made_once("seek-" + clip.name + ".ts", [&](const std::string& path) {
      // The cast makes the length read 16 rather than 16.000000.
      return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 -t " +
             std::to_string(static_cast<int>(recipe.seconds)) + " " + recipe.codec +
             " -b:v 400k -maxrate 400k -bufsize 200k -muxrate " + std::to_string(sample_mux_rate) + " -f mpegts '" +
             path + "'";
    });
    clips.push_back(clip);
  }
  return clips;
}

std::string indexed_copy(const std::string& tsindexer, const TempDir& dir, const SeekClip& clip,
                         const std::string& name, int block_size) {
  const std::string path = dir.write(name, read_file(clip.path));
  std::string out;
  const int status = run_command(tsindexer + " -q -Ib " + std::to_string(block_size) + " '" + path + "'", out);
  if (status != 0) {
    ADD_FAILURE() << "tsindexer -Ib " << block_size << " " << path << ": " << out;
    return "";
  }
  return path;
}

}  // namespace TestSupport
