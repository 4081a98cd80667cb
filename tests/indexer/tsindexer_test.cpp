// tsindexer run as a user runs it: exit codes, and what goes to standard
// output and standard error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/ts_packets.h"
#include "tsindexer_program.h"

namespace {

using Halvern::IndexGen::Testing::ProgramRun;
using Halvern::IndexGen::Testing::run_tsindexer;

const char* const banner = "Halvern MPEG2 Transport Stream indexer version 3.1.6\n";

TEST(Tsindexer, ArgumentsThatEndTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // found in standard output; "" for none at all
    const char* err;  // standard error, whole
  } cases[] = {
      {{}, 1, "Usage:\n", ""},
      {{"-v", "-n"}, 1, "Usage:\n", ""},
      {{"--help"}, 0, "Usage:\n", ""},
      {{"-z", "-?"}, 0, "Usage:\n", "Unknown option -z ignored\n"},
      {{"-f", "xyz", "in.ts"}, 2, "", "Unknown format xyz specified\n"},
      {{"-Ib", "10", "in.ts"}, 1, "", "Invalid index block size 10: must be from 37 to 16777216\n"},
      {{"-Ib", "abc", "in.ts"}, 1, "", "Invalid index block size abc: must be from 37 to 16777216\n"},
      {{"-f", "hvi", "-Ip", "0", "in.ts"}, 1, "", "Invalid index precision 0: must be from 1 to 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = run_tsindexer(c.args);
    EXPECT_EQ(run.code, c.code);
    if (*c.out) {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
  }
}

// The log goes to standard error at the chosen level, without time stamps;
// an input that cannot be indexed is a failure, never exit 0.
TEST(Tsindexer, LogLevelsOnAFailedRun) {
  TestSupport::TempDir dir;
  const std::string missing = dir / "missing.ts";

  const ProgramRun normal = run_tsindexer({missing});
  EXPECT_EQ(normal.code, 2);
  EXPECT_EQ(normal.err.substr(0, std::string(banner).size()), banner);
  EXPECT_GT(normal.err.size(), std::string(banner).size());  // and the reason
  EXPECT_EQ(normal.out, "");

  const ProgramRun quiet = run_tsindexer({"-q", missing});
  EXPECT_EQ(quiet.code, 2);
  EXPECT_EQ(quiet.err.find(banner), std::string::npos);
  EXPECT_FALSE(quiet.err.empty());

  const ProgramRun silent = run_tsindexer({"-q", "-q", missing});
  EXPECT_EQ(silent.code, 2);
  EXPECT_EQ(silent.err, "");
}

// Null packets: a transport stream without PCR, tables or video.
std::string null_packets(int count) {
  std::string packet(188, '\xFF');
  packet[0] = 0x47;
  packet[1] = 0x1F;
  packet[2] = '\xFF';
  packet[3] = 0x10;
  std::string bytes;
  for (int k = 0; k < count; ++k) bytes += packet;
  return bytes;
}

// Every failure to read or write is a failure of the run, never exit 0.
TEST(Tsindexer, FailuresEndWithTheirExitCode) {
  TestSupport::TempDir dir;
  const std::string stream = dir.write("null.ts", null_packets(12));
  const std::string pem = TestSupport::TestPKI::get().path("client.pem");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;  // found in standard error
  } cases[] = {
      {{dir.write("junk.ts", std::string(200000, 'x'))}, 6, "Could not align to start of TS stream - aborting\n"},
      {{dir.write("short.ts", null_packets(9))}, 6, "Could not align to start of TS stream - aborting\n"},
      // The start is looked for below byte 185932; the tenth sync byte is enough.
      {{dir.write("late.ts", std::string(185932, '\0') + null_packets(12))},
       6,
       "Could not align to start of TS stream - aborting\n"},
      {{dir.write("early.ts", std::string(185931, '\0') + null_packets(12))},
       0,
       "Aligned with start of TS stream at byte 185931\n"},
      {{dir.write("nine.ts", null_packets(9) + "\x47")}, 0, "Creating index of 0 blocks\n"},
      // Every file that cannot be opened, read or written is named, with why.
      {{dir / "missing.ts"}, 2, "Can't open input file: " + dir / "missing.ts" + ": No such file or directory\n"},
      {{dir.path()}, 2, "Can't read input file: " + dir.path() + ": Is a directory\n"},
      {{stream, dir / "none/out.hvi2"},
       2,
       "Can't open output file: " + dir / "none/out.hvi2" + ": No such file or directory\n"},
      {{"-f", "hvi", stream, dir / "none/out.hvi"},
       2,
       "Can't open output file: " + dir / "none/out.hvi" + ": No such file or directory\n"},
      {{"-IX", dir / "none/out.hvf", stream, dir / "out.hvi2"},
       2,
       "Can't open output file: " + dir / "none/out.hvf" + ": No such file or directory\n"},
      {{"-e", dir / "none/copy.ts", "-Ee", pem, stream},
       2,
       "Can't open encrypted output file: " + dir / "none/copy.ts" + ": No such file or directory\n"},
      {{stream, "/dev/full"}, 2, "Can't write output file: /dev/full"},
      {{"-If", "1", stream, dir / "out.hvi2"},
       2,
       "Can't open output file: " + dir / "out.hvi2" + ": index flag 1 needs a frame file (-Ix or -IX)\n"},
      {{"-Ix", stream, dir / "out.hvi2"},
       0,
       "Indexing " + stream + " into " + dir / "out.hvi2" + " with external frame file " + stream + ".hvf\n"},
      {{"-O", dir / "missing-sync.ts", stream},
       7,
       "Could not open offset sync file: " + dir / "missing-sync.ts" + ": No such file or directory\n"},
      // Lost before the last chunk (the alignment window is the first): a loss in the last one ends the run
      // as the input's end does.
      {{"-O", dir.write("other.ts", null_packets(6)), dir.write("long.ts", null_packets(1500))},
       9,
       "Could not synchronise with offset file. Aborting.\n"},
      {{"-O", dir.write("short-sync.ts", null_packets(6)), stream}, 0, "Syncing to " + dir / "short-sync.ts"},
      {{"-e", dir / "copy.ts", stream}, 2, "No certificate to encrypt the key for (-Ee)"},
      {{"-e", dir / "copy.ts", "-Ee", dir / "missing.pem", stream}, 2, "Could not open PEM file: "},
      {{"-e", dir / "copy.ts", "-Ee", stream, stream}, 2, "Could not read public key: " + stream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun run = run_tsindexer(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Done"), c.code == 0 ? run.err.size() - 5 : std::string::npos) << run.err;
  }
}

// The report's line on an index of an input without video.
std::string said_of_no_video(const std::string& index) {
  return "Index " + index +
         " holds no blocks (no MPEG-2 or H.264 video stream found): it gives no rate, no seeking and no trick play\n";
}

// A stream without PCR has no duration and no rates; a file shorter than
// the alignment window is indexed from its first packet.
TEST(Tsindexer, ReportOfAStreamWithoutPcr) {
  TestSupport::TempDir dir;
  const std::string input = dir.write("null.ts", "junk" + null_packets(12));
  const ProgramRun run = run_tsindexer({input});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, std::string(banner) + "Indexing " + input + " into " + input + ".hvi2\n" +
                         "Aligned with start of TS stream at byte 4\n"
                         "Output index format: HVI2\n"
                         "Creating index of 0 blocks\n"
                         "Duration:\t-1\tseconds\n" +
                         said_of_no_video(input + ".hvi2") + "Done\n");
  EXPECT_EQ(TestSupport::read_file(input + ".hvi2").size(), 256u);  // the header only
}

// Garbage amid the packets is reported once per run of it, not once per
// false sync byte.
TEST(Tsindexer, GarbageIsReportedOncePerRun) {
  TestSupport::TempDir dir;
  std::string block(188, 'x');
  block[0] = 0x47;
  block[3] = 0x00;  // no adaptation field and no payload: unreadable
  std::string garbage;
  for (int k = 0; k < 753; ++k) garbage += block;
  const std::string input = dir.write("garbage.ts", null_packets(12) + garbage + null_packets(12) + "trailing junk");
  const ProgramRun run = run_tsindexer({input});
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.err.find("\nCould not read TS header (753 packets): 141564 bytes skipped from offset 2256\n"
                         "No sync byte: 13 bytes skipped from offset 146076\n"
                         "Creating index of 0 blocks\n"),
            std::string::npos)
      << run.err;
}

// Two seconds of two programmes, each with its video and its own clock
// (PCR on PIDs 256 and 257), at 2 Mbit/s.
std::string two_programmes() {
  return TestSupport::made_once("tsindexer-two-programmes.ts", [](const std::string& path) {
    return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
           "smptebars=size=320x240:rate=25 -t 2 -map 0:v -map 1:v -c:v mpeg2video -g 12 -b:v 500k -muxrate 2000000 "
           "-program title=one:st=0 -program title=two:st=1 -f mpegts '" +
           path + "'";
  });
}

// How often a PCR on `pid` follows the one before on it by less than
// 10 ms: the gaps a run reports when it times the stream by that PID.
int short_pcr_gaps(const std::string& bytes, int pid) {
  int count = 0;
  std::int64_t last = -1;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const auto* packet = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::int64_t pcr = TestSupport::pcr_ticks(packet);
    if (((packet[1] & 0x1F) << 8 | packet[2]) != pid || pcr < 0) continue;
    if (last >= 0 && pcr - last < 270000) ++count;
    last = pcr;
  }
  return count;
}

int count(const std::string& text, const std::string& words) {
  int n = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// The number after "<label>\t" in the report, or -1.
double reported(const std::string& err, const std::string& label) {
  const std::size_t at = err.find("\n" + label + "\t");
  return at == std::string::npos ? -1 : std::strtod(err.c_str() + at + label.size() + 2, nullptr);
}

// Inputs that index as they are, and what a user is told of them: a file
// cut inside a packet is indexed to its last whole packet, and the bytes
// left out are named; a file of two programmes is timed by the first
// programme's clock, the other's named once and never reported as gaps:
// the gaps reported are those of the first programme's own PCRs (PID 256).
TEST(Tsindexer, WhatIsSaidOfInputsThatIndexAsTheyAre) {
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  const std::string two = two_programmes();
  ASSERT_FALSE(sample.empty() || two.empty());
  TestSupport::TempDir dir;
  const std::string bytes = TestSupport::read_file(sample);
  const std::size_t whole = bytes.size() - 188;  // the packets kept of a torn file
  const struct Case {
    const char* what;
    std::string input;
    std::string same_index_as;  // an input whose index this one's equals; "" for none
    std::vector<std::string> said, unsaid;
    int rate;  // the average rate reported, within 1%
  } cases[] = {
      {"cut at a packet's end",
       dir.write("whole.ts", bytes.substr(0, whole)),
       "",
       {},
       {"torn packet"},
       TestSupport::sample_mux_rate},
      {"cut inside a packet",
       dir.write("torn.ts", bytes.substr(0, whole + 100)),
       dir / "whole.ts",
       {"\nInput file " + dir / "torn.ts" + " ends in a torn packet: 100 bytes from offset " + std::to_string(whole) +
        " not indexed\n"},
       {},
       TestSupport::sample_mux_rate},
      {"a sync byte past the packets",
       dir.write("sync.ts", bytes.substr(0, whole) + "\x47"),
       dir / "whole.ts",
       {"\nInput file " + dir / "sync.ts" + " ends in a torn packet: 1 byte from offset " + std::to_string(whole) +
        " not indexed\n"},
       {},
       TestSupport::sample_mux_rate},
      {"two programmes",
       dir.write("two.ts", TestSupport::read_file(two)),
       "",
       {"\nPCR on PID: 257 not used: time follows the PCR on PID: 256\n"},
       {"stopped", "torn packet"},
       2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = run_tsindexer({c.input});
    EXPECT_EQ(run.code, 0);
    for (const std::string& line : c.said) EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
    for (const std::string& words : c.unsaid) EXPECT_EQ(run.err.find(words), std::string::npos) << words << run.err;
    EXPECT_NEAR(reported(run.err, "Average rate:"), c.rate, c.rate / 100) << run.err;
    EXPECT_EQ(count(run.err, "PCR gap of "), short_pcr_gaps(TestSupport::read_file(c.input), 256)) << run.err;
    if (!c.same_index_as.empty()) {
      EXPECT_TRUE(TestSupport::read_file(c.input + ".hvi2") == TestSupport::read_file(c.same_index_as + ".hvi2"));
    }
  }
}

// An index that holds no blocks, or no access points, is valid and the run
// ends 0, but a user who made it for seeking or trick play is told: an
// audio-only file, a video whose PID is given as the CA PID (its packets are
// then taken as CA data). Where timing points alone were asked for (-S), or
// the video was indexed, nothing is said.
TEST(Tsindexer, AnIndexWithoutAccessPointsIsNamed) {
  const std::string audio = TestSupport::made_once("tsindexer-audio-only.ts", [](const std::string& path) {
    return "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=48000 -t 2 -c:a mp2 "
           "-f mpegts '" +
           path + "'";
  });
  const std::string video = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(audio.empty() || video.empty());
  TestSupport::TempDir dir;
  const std::string sound = dir.write("audio.ts", TestSupport::read_file(audio));
  const std::string clip = dir.write("clip.ts", TestSupport::read_file(video));
  // The PID the video is indexed on.
  const ProgramRun indexed = run_tsindexer({clip});
  const std::string detected = "Detected MPEG-2 video stream on PID: ";
  const std::size_t at = indexed.err.find(detected);
  ASSERT_NE(at, std::string::npos) << indexed.err;
  const std::string video_pid = std::to_string(std::atoi(indexed.err.c_str() + at + detected.size()));

  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string index;
    std::string said;  // "" for nothing
  } cases[] = {
      {"audio only", {sound}, sound + ".hvi2", "\n" + said_of_no_video(sound + ".hvi2") + "Done\n"},
      {"audio only, as HVI",
       {"-f", "hvi", sound},
       sound + ".hvi",
       "\nIndex " + sound +
           ".hvi holds no access points (no MPEG-2 or H.264 video stream found): no seek in it starts at a picture "
           "and it gives no trick play\nDone\n"},
      {"the video's PID as the CA PID",
       {"-c", video_pid, clip},
       clip + ".hvi2",
       "\nIndex " + clip + ".hvi2 holds no blocks (the video's PID " + video_pid +
           " was taken as the CA PID): it gives no rate, no seeking and no trick play\nDone\n"},
      {"audio only, timing points alone", {"-S", sound}, sound + ".hvi2", ""},
      {"video", {clip}, clip + ".hvi2", ""},
      {"video, timing points alone", {"-S", clip}, clip + ".hvi2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = run_tsindexer(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(TestSupport::read_file(c.index).empty());
    if (c.said.empty()) {
      EXPECT_EQ(run.err.find("holds no"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_EQ(count(run.err, "holds no"), 1) << run.err;
    }
  }
}

}  // namespace
