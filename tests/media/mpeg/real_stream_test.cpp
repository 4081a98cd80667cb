// The codec on streams that ffmpeg made, and ffprobe on tables the codec
// wrote: the independent readers of what it reads and writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pes_reader.h"
#include "media/mpeg/pes_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_reader.h"
#include "media/mpeg/ts_writer.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/hex.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"

namespace Torvex::MPEG {
namespace {

using TestSupport::read_file;
using TestSupport::run_command;
using TestSupport::SampleVideo;
using TestSupport::to_hex;
using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

// Packets are found by stepping this far from byte 0, without a search for sync bytes.
constexpr size_t SIZE = TSPacket::SIZE;

// MPEG-2 video with MPEG audio, whose PES packets have a length (video's
// have none), made once per test program.
std::string audio_video_stream() {
  // The directory is static so that the file outlives the test that made it. The path is stored
  // only after ffmpeg succeeded, so a failed run is tried again by the next caller.
  static TestSupport::TempDir dir;
  static std::string path;
  if (!path.empty()) return path;
  const std::string target = dir / "audio-video.ts";
  std::string output;
  if (run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 "
                  "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video -c:a mp2 "
                  "-muxrate 1500000 -f mpegts '" +
                      target + "'",
                  output) != 0) {
    // ASSERT macros need a function that returns void, so the failure is recorded here and the
    // empty path makes the caller stop.
    ADD_FAILURE() << "ffmpeg could not make " << target << ": " << output;
    return "";
  }
  return path = target;
}

struct Tables {
  std::uint16_t pmt_pid = 0;
  PAT pat;
  PMT pmt;
};

// The first PAT and the first PMT it names, each from one packet.
Tables read_tables(const std::string& stream) {
  // One pass finds both tables: until a valid PAT has been read, packets of other PIDs are passed
  // over, since the PMT's PID is not known yet. An invalid PAT is reported and the next one tried;
  // the first PMT packet ends the search, valid or not.
  Tables tables;
  bool have_pat = false;
  for (size_t at = 0; at + SIZE <= stream.size(); at += SIZE) {
    BlockReader in(stream.data() + at, SIZE);
    TSPacket header;
    int payload_length = 0;
    // Sections are read from packets that start a payload unit. The table readers go on with the
    // same BlockReader, which the packet header has left at the payload.
    if (!TSReader(in).read(header, payload_length) || !header.payload_unit_start) continue;
    if (!have_pat && header.pid == 0) {
      have_pat = PATReader(in).read(tables.pat) == SectionReader::Status::VALID;
      EXPECT_TRUE(have_pat) << "PAT at " << at;
      // Program 0 names the network PID, not a PMT. Of several other programs the last one listed
      // stays.
      for (const auto& [number, pid] : tables.pat.programs)
        if (number != 0) tables.pmt_pid = pid;
    } else if (have_pat && header.pid == tables.pmt_pid) {
      EXPECT_EQ(PMTReader(in).read(tables.pmt), SectionReader::Status::VALID) << "PMT at " << at;
      return tables;
    }
  }
  ADD_FAILURE() << "no PAT and PMT found";
  return tables;
}

std::string ffprobe(const std::string& arguments, const std::string& path) {
  std::string output;
  EXPECT_EQ(run_command("ffprobe -v error " + arguments + " '" + path + "'", output), 0) << output;
  return output;
}

// ffprobe's view of the programs, by key without the "programs.program."
// prefix, side data left out.
std::map<std::string, std::string> probed_programs(const std::string& path) {
  std::istringstream lines(
      ffprobe("-show_entries program=program_num,pmt_pid,pcr_pid:program_stream=id,codec_tag -of flat", path));
  std::map<std::string, std::string> fields;
  // A line such as programs.program.0.streams.stream.0.id="0x100" becomes the key
  // 0.streams.stream.0.id with the value 0x100. The flat format quotes strings but not numbers, so
  // quotes are taken off where they are found.
  const std::string prefix = "programs.program.";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0 || line.find("side_data") != std::string::npos) continue;
    const size_t equals = line.find('=');
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    fields[line.substr(prefix.size(), equals - prefix.size())] = value;
  }
  return fields;
}

// The digits are a minimum width, filled with zeros: (0x456, 0) gives 0x456 and (2, 4) gives
// 0x0002, the forms in which ffprobe prints stream ids and codec tags.
std::string hex_number(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// The same fields from the codec's tables, program by program as the PAT
// lists them (program 0 is no program).
std::map<std::string, std::string> programs_of(const std::map<std::uint16_t, std::uint16_t>& programs,
                                               const std::map<std::uint16_t, PMT>& pmts) {
  // The index counts the programs kept, not their numbers, to match ffprobe's keys: with programs
  // 0, 7 and 9 in the PAT, 7 gets index 0 and 9 gets index 1.
  std::map<std::string, std::string> fields;
  int index = 0;
  for (const auto& [number, pid] : programs) {
    if (number == 0) continue;
    const std::string p = std::to_string(index++) + ".";
    // A program that the PAT lists but pmts lacks makes at() throw, which fails the test.
    const PMT& pmt = pmts.at(number);
    // The number comes from the PMT and the PID from the PAT, so a disagreement between the tables
    // shows in the comparison.
    fields[p + "program_num"] = std::to_string(pmt.program_number);
    fields[p + "pmt_pid"] = std::to_string(pid);
    fields[p + "pcr_pid"] = std::to_string(pmt.pcr_pid);
    for (size_t s = 0; s < pmt.streams.size(); ++s) {
      const std::string key = p + "streams.stream." + std::to_string(s) + ".";
      fields[key + "id"] = hex_number(pmt.streams[s].pid, 0);
      fields[key + "codec_tag"] = hex_number(pmt.streams[s].stream_type, 4);
    }
  }
  return fields;
}

// The path is a function, not a string, so that a sample is made when a test asks for it and not
// while the tests are being registered.
struct Sample {
  const char* name;
  std::string (*path)();
};

// GoogleTest finds this by argument-dependent lookup; without it the parameter would be printed as
// raw bytes.
void PrintTo(const Sample& sample, std::ostream* os) { *os << sample.name; }

class RealStream : public testing::TestWithParam<Sample> {};

TEST_P(RealStream, TablesReadAsFFprobeReadsThem) {
  const std::string path = GetParam().path();
  ASSERT_FALSE(path.empty());
  const Tables tables = read_tables(read_file(path));
  // Whole maps are compared, so a program or stream that one side lacks fails as well as a
  // differing value.
  EXPECT_EQ(programs_of(tables.pat.programs, {{tables.pmt.program_number, tables.pmt}}), probed_programs(path));
  EXPECT_TRUE(tables.pat.current);
  EXPECT_TRUE(tables.pmt.current);
}

// What the output filters do to every packet that passes: read the packet
// header and, where a PES starts, the PES header, and write both back with
// the lengths and the counter that were read. Nothing may change.
TEST_P(RealStream, EveryPacketWrittenBackIsUnchanged) {
  const std::string path = GetParam().path();
  ASSERT_FALSE(path.empty());
  const std::string stream = read_file(path);
  ASSERT_EQ(stream.size() % SIZE, 0u);
  const Tables tables = read_tables(stream);
  // Table packets start payload units too, so the PMT's PIDs are needed to tell where a PES header
  // may be expected.
  std::set<std::uint16_t> elementary;
  for (const PMT::Stream& s : tables.pmt.streams) elementary.insert(s.pid);

  int pcrs = 0;
  int pes_headers = 0;
  int bounded_pes = 0;
  int without_payload = 0;
  for (size_t at = 0; at < stream.size(); at += SIZE) {
    const std::string original = stream.substr(at, SIZE);
    BlockReader in(original.data(), SIZE);
    TSPacket header;
    int payload_length = 0;
    ASSERT_TRUE(TSReader(in).read(header, payload_length)) << "packet at " << at;
    PESPacket pes;
    int pes_length = 0;
    const bool has_pes = header.payload_unit_start && elementary.count(header.pid) && payload_length > 0;
    if (has_pes) {
      ASSERT_TRUE(PESReader(in).read(pes, pes_length)) << "PES header at " << at;
    }

    // The copy starts as the original and the headers are written over it, so the payload matches
    // anyway and a difference can only come from the headers.
    std::string copy = original;
    BlockWriter out(copy.data(), SIZE);
    // The writer gets variables of its own, which leaves the values that were read for the checks
    // below.
    int length = payload_length;
    int counter = header.continuity_counter;
    ASSERT_TRUE(TSWriter(out).write(header, length, counter));
    EXPECT_EQ(length, payload_length);
    if (has_pes) {
      ASSERT_TRUE(PESWriter(out).write(pes, pes_length));
    }
    // Equal bytes alone would not show a writer that stopped early, as the copy already held the
    // rest.
    EXPECT_EQ(out.offset, in.offset) << "packet at " << at;
    // The test ends at the first changed packet and dumps just the headers; a systematic error
    // would otherwise report thousands.
    if (copy != original) {
      ADD_FAILURE() << "packet at " << at << " changed:\n"
                    << to_hex(original.substr(0, in.offset)) << "\n"
                    << to_hex(copy.substr(0, out.offset));
      return;
    }
    // pcr is negative when the packet has none.
    pcrs += header.pcr >= 0;
    pes_headers += has_pes;
    bounded_pes += has_pes && pes_length >= 0;
    without_payload += payload_length == 0;
  }
  // The stream must have held what the test is about.
  EXPECT_GT(pcrs, 10);
  EXPECT_GT(pes_headers, 10);
  // Only this sample is required to have PES packets with a length. The check hangs on the name
  // given below, so a renamed sample would lose it without a failure.
  if (std::string(GetParam().name) == "audio_video") {
    EXPECT_GT(bounded_pes, 10);
  }
  EXPECT_GT(without_payload, 0) << "adaptation-only packets";
}

// The last lambda makes the sample's name the end of the test's name, so names may hold only
// letters, digits and underscores and must differ.
INSTANTIATE_TEST_SUITE_P(Samples, RealStream,
                         testing::Values(Sample{"mpeg2", [] { return TestSupport::sample_stream(SampleVideo::MPEG2); }},
                                         Sample{"h264", [] { return TestSupport::sample_stream(SampleVideo::H264); }},
                                         Sample{"audio_video", audio_video_stream}),
                         [](const testing::TestParamInfo<Sample>& sample) { return std::string(sample.param.name); });

// One packet carrying a section the codec wrote, stuffed by its adaptation field.
std::string table_packet(std::uint16_t pid, const std::string& payload, int& counter) {
  // The counter belongs to the caller and goes in by reference, since continuity is counted per
  // PID over many calls.
  std::string packet(SIZE, '\0');
  BlockWriter out(packet.data(), SIZE);
  TSPacket header;
  header.pid = pid;
  header.payload_unit_start = true;
  int length = static_cast<int>(payload.size());
  EXPECT_TRUE(
      TSWriter(out).write_packet(header, reinterpret_cast<const std::uint8_t*>(payload.data()), length, counter));
  // The length is passed as a variable that the writer may change; the same value afterwards means
  // the whole section went in.
  EXPECT_EQ(length, static_cast<int>(payload.size()));
  EXPECT_EQ(out.offset, SIZE);
  return packet;
}

// The buffer has room for the payload of one packet, so a longer section makes the write fail.
// Writer has to be named by the caller; Table is deduced.
template <typename Writer, typename Table>
std::string section_bytes(const Table& table) {
  std::string bytes(TSPacket::PAYLOAD_SIZE, '\0');
  BlockWriter out(bytes.data(), bytes.size());
  EXPECT_TRUE(Writer(out).write(table));
  bytes.resize(out.offset);
  return bytes;
}

// The sample's video moved to other PIDs and announced by tables that only
// the codec wrote: ffprobe must find the programs as written and every video
// packet of the original.
TEST(RealStreamTables, FFprobeReadsTablesTheCodecWrote) {
  const std::string sample = TestSupport::sample_stream(SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  const std::string stream = read_file(sample);
  const Tables original = read_tables(stream);
  // With a single stream, keeping one PID below keeps all the media that ffprobe will count.
  ASSERT_EQ(original.pmt.streams.size(), 1u);
  const std::uint16_t source_pid = original.pmt.streams[0].pid;
  constexpr std::uint16_t VIDEO_PID = 0x456;

  PAT pat;
  pat.transport_stream_id = 42;
  pat.version = 7;
  pat.current = true;
  pat.programs = {{0, 0x10}, {7, 0x123}, {9, 0x124}};
  std::map<std::uint16_t, PMT> pmts;
  // References into a std::map survive later insertions, so pmt stays valid when pmts[9] is added.
  PMT& pmt = pmts[7];
  pmt.program_number = 7;
  pmt.version = 3;
  pmt.current = true;
  pmt.pcr_pid = VIDEO_PID;
  pmt.descriptors.push_back({0x05, {'T', 'E', 'S', 'T'}});     // registration
  pmt.streams.push_back({0x02, VIDEO_PID, {{0x52, {0x01}}}});  // stream identifier
  // A second program without streams.
  PMT& other = pmts[9];
  other.program_number = 9;
  other.current = true;
  // 0x1FFF is the PID that means a program has no PCR.
  other.pcr_pid = 0x1FFF;

  const std::string pat_section = section_bytes<PATWriter>(pat);
  const std::string pmt_section = section_bytes<PMTWriter>(pmts[7]);
  const std::string other_section = section_bytes<PMTWriter>(pmts[9]);
  // Each table has its own PID and so its own continuity counter; a shared one would look like
  // lost packets.
  int pat_counter = 0;
  int pmt_counter = 0;
  int other_counter = 0;
  std::string rewritten;
  int video_packets = 0;
  for (size_t at = 0; at < stream.size(); at += SIZE) {
    // The count is 0 at the start, so the tables come before the first video packet. It moves on
    // with video packets only, so source packets of other PIDs at a multiple of 40 bring the
    // tables again.
    if (video_packets % 40 == 0) {
      rewritten += table_packet(0, pat_section, pat_counter);
      rewritten += table_packet(0x123, pmt_section, pmt_counter);
      rewritten += table_packet(0x124, other_section, other_counter);
    }
    std::string packet = stream.substr(at, SIZE);
    BlockReader in(packet.data(), SIZE);
    TSPacket header;
    int payload_length = 0;
    ASSERT_TRUE(TSReader(in).read(header, payload_length));
    // The source's own tables are dropped here, so ffprobe can learn of the video only from the
    // new ones.
    if (header.pid != source_pid) continue;
    header.pid = VIDEO_PID;
    BlockWriter out(packet.data(), SIZE);
    // The source counter still fits under the new PID, because no packet of the video is left out.
    int counter = header.continuity_counter;
    ASSERT_TRUE(TSWriter(out).write(header, payload_length, counter));
    rewritten += packet;
    ++video_packets;
  }
  TestSupport::TempDir dir;
  const std::string path = dir.write("tables.ts", rewritten);

  EXPECT_EQ(programs_of(pat.programs, pmts), probed_programs(path));
  const std::string count_arguments =
      "-select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1";
  const std::string count = ffprobe(count_arguments, sample);
  // Two empty or zero counts would also be equal, so the sample's count must hold a digit other
  // than 0.
  EXPECT_NE(count.find_first_of("123456789"), std::string::npos) << count;
  EXPECT_EQ(ffprobe(count_arguments, path), count);
  // No complaint about the tables or the counters.
  std::string warnings;
  // ffprobe's log lines open with the component's name in brackets. nw=1 leaves out the [PROGRAM]
  // wrappers, which would otherwise be taken for complaints.
  run_command("ffprobe -v warning -show_entries program=program_num -of default=nw=1:nk=1 '" + path + "'", warnings);
  EXPECT_EQ(warnings.find('['), std::string::npos) << warnings;
}

}  // namespace
}  // namespace Torvex::MPEG
