// tsindexer's HVI index and encrypted copy on streams made by ffmpeg, read
// back as their users would: ffprobe for the programme structure and the
// key frames, openssl to unwrap the content key and decrypt the payloads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "index/hvi_file.h"
#include "index2_file.h"
#include "key_list.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pmt_reader.h"
#include "sample_frames.h"
#include "support/command.h"
#include "support/ffprobe.h"
#include "support/hex.h"
#include "support/sample_stream.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "ts_stream.h"
#include "tsindexer_program.h"

namespace Halvern::IndexGen {
namespace {

using Testing::decode;
using Testing::Decoded;
using Testing::run_tsindexer;
using TestSupport::read_file;
using TestSupport::run_command;
using TestSupport::SampleVideo;
using TestSupport::TestPKI;

const char* const fixed_key_text = "00112233445566778899aabbccddeeff";

std::vector<Decoded> packets_of(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % 188, 0u);
  std::vector<Decoded> packets;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) packets.push_back(decode(bytes, at));
  return packets;
}

// The first whole section on the PID, from its pointer field on.
std::string first_section(const std::vector<Decoded>& packets, std::uint16_t pid) {
  std::string section;
  for (const Decoded& p : packets) {
    if (p.header.pid != pid) continue;
    if (p.header.payload_unit_start) section.clear();
    section += p.payload;
    if (section.size() >= 4) {
      const std::size_t length =
          (static_cast<std::uint8_t>(section[2]) & 0x0F) << 8 | static_cast<std::uint8_t>(section[3]);
      if (section.size() >= 4 + length) return section.substr(0, 4 + length);
    }
  }
  ADD_FAILURE() << "no section on PID " << pid;
  return "";
}

template <class Reader, class Table>
Table read_table(const std::string& section) {
  Table table;
  Torvex::Channel::BlockReader in(section.data(), section.size());
  EXPECT_EQ(Reader(in).read(table), Torvex::MPEG::SectionReader::Status::VALID);
  return table;
}

std::uint16_t pmt_pid_of(const std::vector<Decoded>& packets) {
  const auto pat = read_table<Torvex::MPEG::PATReader, Torvex::MPEG::PAT>(first_section(packets, 0));
  EXPECT_EQ(pat.programs.size(), 1u);
  return pat.programs.empty() ? 0 : pat.programs.rbegin()->second;
}

Torvex::MPEG::PMT pmt_of(const std::vector<Decoded>& packets) {
  return read_table<Torvex::MPEG::PMTReader, Torvex::MPEG::PMT>(first_section(packets, pmt_pid_of(packets)));
}

// The CA PID the CA descriptor (the last of the PMT's) names.
std::uint16_t ca_pid_of(const Torvex::MPEG::PMT& pmt) {
  if (pmt.descriptors.empty() || pmt.descriptors.back().data.size() != 4) {
    ADD_FAILURE() << "no CA descriptor";
    return 0;
  }
  const std::vector<std::uint8_t>& data = pmt.descriptors.back().data;
  return static_cast<std::uint16_t>((data[2] & 0x1F) << 8 | data[3]);
}

std::string whole_blocks(const std::string& payload) { return payload.substr(0, payload.size() / 16 * 16); }

// The bytes decrypted by openssl with the content key, AES-128 in ECB mode.
std::string openssl_decrypt(const std::string& cipher, const std::string& key_hex) {
  TestSupport::TempDir dir;
  const std::string in = dir.write("cipher.bin", cipher);
  std::string out;
  EXPECT_EQ(run_command("openssl enc -d -aes-128-ecb -nopad -K " + key_hex + " -in '" + in + "' -out '" +
                            dir / "plain.bin" + "'",
                        out),
            0)
      << out;
  return read_file(dir / "plain.bin");
}

// Each access point of the HVI index is a block at one of ffprobe's key
// frames, whose frame decodes as one key frame; the offset index maps each
// slice of the input to the access point in effect there.
TEST(TsindexerHvi, BlocksAreTheKeyFrames) {
  const std::string sample = TestSupport::sample_stream(SampleVideo::H264);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  const std::string index = dir / "clip.hvi";
  const Testing::ProgramRun run = run_tsindexer({"-f", "hvi", "-Ip", "4096", sample, index});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("Output index format: HVI\n"), std::string::npos);

  const std::vector<Testing::KeyFrame> keys = Testing::key_frames(sample);
  ASSERT_GE(keys.size(), 2u);
  const Index::Testing::HviFile hvi = Index::Testing::read_hvi(index);
  EXPECT_EQ(hvi.version, 1u);
  ASSERT_EQ(hvi.blocks.size(), keys.size());
  EXPECT_EQ(hvi.block_count, keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(hvi.blocks[k].offset, keys[k].pos);
    EXPECT_EQ(hvi.blocks[k].following.size(), std::min<std::size_t>(16, keys.size() - 1 - k));
    EXPECT_EQ(Testing::decoded_frames(dir.write("frame.ts", hvi.blocks[k].frame)), std::vector<std::string>{"1,I"});
  }
  const std::uint64_t size = read_file(sample).size();
  ASSERT_EQ(hvi.entries.size(), size / 4096);
  for (std::size_t i = 0; i < hvi.entries.size(); ++i) {
    std::size_t k = 0;
    while (k + 1 < keys.size() && keys[k + 1].pos <= i * 4096) ++k;
    EXPECT_EQ(hvi.entries[i].offset, keys[k].pos) << i;
    EXPECT_EQ(hvi.entries[i].block * 4096u, hvi.blocks[k].position) << i;
  }
}

// Offsets taken from a copy that holds one more packet in front point one
// packet further on.
TEST(TsindexerOffsetSync, OffsetsPointIntoTheOffsetSyncFile) {
  const std::string sample = TestSupport::sample_stream(SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  TestSupport::TempDir dir;
  const std::string shifted =
      dir.write("shifted.ts", Testing::ts_packet(0x1FFF, std::string(184, '\xFF')) + read_file(sample));
  ASSERT_EQ(run_tsindexer({sample, dir / "plain.hvi2"}).code, 0);
  const Testing::ProgramRun run = run_tsindexer({"-O", shifted, sample, dir / "synced.hvi2"});
  ASSERT_EQ(run.code, 0) << run.err;
  Index2::Header header;
  const auto plain = Testing::access_points(Testing::read_index(dir / "plain.hvi2", header), read_file(sample));
  const auto synced = Testing::access_points(Testing::read_index(dir / "synced.hvi2", header), read_file(shifted));
  ASSERT_EQ(synced.size(), plain.size());
  ASSERT_FALSE(plain.empty());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(synced[k].offset, plain[k].offset + 188) << k;
    EXPECT_EQ(synced[k].bytes, plain[k].bytes) << k;
  }
}

class TsindexerEncrypt : public ::testing::TestWithParam<SampleVideo> {};

// The encrypted copy: the same packets in the same order with their video
// payloads encrypted (openssl decrypts them back with the key that each
// recipient unwraps from the key list), the PMT naming the CA PID, the key
// list every 100 packets, a programme structure ffprobe reads, and an index
// whose access points lie in the encrypted copy where ffprobe finds them.
TEST_P(TsindexerEncrypt, TheCopyDecryptsToTheInput) {
  const std::string sample = TestSupport::sample_stream(GetParam());
  ASSERT_FALSE(sample.empty());
  const TestPKI& pki = TestPKI::get();
  TestSupport::TempDir dir;
  const std::string copy = dir / "copy.ts", index = dir / "copy.hvi2";
  const Testing::ProgramRun run =
      run_tsindexer({"-e", copy, "-Ee", pki.path("server.pem"), "-Ee", pki.path("client.pem"), "-EK",
                     dir.write("key.txt", std::string(fixed_key_text) + "\n"), sample, index});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("Encrypting to file " + copy), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(fixed_key_text), std::string::npos);

  const std::vector<Decoded> input = packets_of(read_file(sample));
  const std::vector<Decoded> output = packets_of(read_file(copy));
  const std::uint16_t pmt_pid = pmt_pid_of(input);

  // The PMT: the input's, with the CA descriptor and the CA stream.
  const Torvex::MPEG::PMT before = pmt_of(input);
  Torvex::MPEG::PMT after = pmt_of(output);
  ASSERT_EQ(after.descriptors.size(), before.descriptors.size() + 1);
  ASSERT_EQ(after.streams.size(), before.streams.size() + 1);
  const Torvex::MPEG::Descriptor ca = after.descriptors.back();
  const Torvex::MPEG::PMT::Stream ca_stream = after.streams.back();
  EXPECT_EQ(ca.tag, 9);
  ASSERT_EQ(ca.data.size(), 4u);
  const std::uint16_t ca_pid = ca_pid_of(after);
  EXPECT_EQ(TestSupport::to_hex(std::string(ca.data.begin(), ca.data.end())),
            TestSupport::to_hex(std::string("\x4B\x4C", 2) + static_cast<char>(0xE0 | ca_pid >> 8) +
                                static_cast<char>(ca_pid & 0xFF)));
  EXPECT_EQ(ca_stream.stream_type, 5);
  EXPECT_EQ(ca_stream.pid, ca_pid);
  for (const Decoded& p : input) EXPECT_NE(p.header.pid, ca_pid);
  after.descriptors.pop_back();
  after.streams.pop_back();
  after.version = before.version;
  EXPECT_EQ(after, before);

  // Each recipient unwraps the content key.
  const std::string section = first_section(output, ca_pid);
  const Testing::KeyList list = Testing::key_list_of(section);
  ASSERT_EQ(list.recipients.size(), 2u);
  EXPECT_EQ(TestSupport::to_hex(Testing::unwrap_key(list.recipients[0].ekey, pki.path("server.key"))),
            TestSupport::to_hex(TestSupport::from_hex(fixed_key_text)));
  EXPECT_EQ(TestSupport::to_hex(Testing::unwrap_key(list.recipients[1].ekey, pki.path("client.key"))),
            TestSupport::to_hex(TestSupport::from_hex(fixed_key_text)));

  // The packets other than the key list's are the input's, in order.
  std::string cipher, plain;
  std::size_t encrypted = 0, clear_video = 0, since_key_list = 0, key_lists = 0;
  std::size_t i = 0;
  for (const Decoded& out : output) {
    if (out.header.pid == ca_pid) {
      if (out.header.payload_unit_start) {
        if (key_lists) {
          EXPECT_EQ(since_key_list, 100u) << "key list " << key_lists;
        }
        ++key_lists;
        since_key_list = 0;
      }
      continue;
    }
    ++since_key_list;
    ASSERT_LT(i, input.size());
    const Decoded& in = input[i++];
    SCOPED_TRACE(i);
    ASSERT_EQ(out.header.pid, in.header.pid);
    EXPECT_EQ(out.header.payload_unit_start, in.header.payload_unit_start);
    EXPECT_EQ(out.header.pcr, in.header.pcr);
    if (in.header.pid == pmt_pid) continue;
    if (out.header.scrambling == 2) {
      ++encrypted;
      cipher += whole_blocks(out.payload);
      plain += whole_blocks(in.payload);
      EXPECT_EQ(out.payload.substr(out.payload.size() / 16 * 16), in.payload.substr(in.payload.size() / 16 * 16));
    } else {
      EXPECT_EQ(out.header.scrambling, 0);
      EXPECT_EQ(out.payload, in.payload);
      if (in.header.pid == before.streams.front().pid) ++clear_video;
    }
  }
  EXPECT_EQ(i, input.size());  // nothing left behind in the queue
  EXPECT_GT(key_lists, i / 100);
  EXPECT_GT(encrypted, input.size() / 4);
  EXPECT_GT(clear_video, 0u);
  EXPECT_TRUE(openssl_decrypt(cipher, fixed_key_text) == plain);
  EXPECT_NE(cipher, plain);

  // ffprobe sees the programme with its video stream, and the CA stream.
  // (It also reports the encrypted slices it cannot decode.)
  const auto described = [](const std::string& path) {
    std::set<std::pair<std::string, std::string>> found;
    for (auto fields : TestSupport::ffprobe_entries(path, "program=program_id,pmt_pid:stream=id,codec_name")) {
      if (fields.count("program_id")) found.emplace("program " + fields["program_id"], fields["pmt_pid"]);
      if (fields.count("codec_name")) found.emplace("stream " + fields["id"], fields["codec_name"]);
    }
    return found;
  };
  std::set<std::pair<std::string, std::string>> expected = described(sample);
  ASSERT_EQ(expected.size(), 2u);  // the programme and its video stream
  char ca_id[16];
  std::snprintf(ca_id, sizeof ca_id, "stream 0x%x", ca_pid);
  expected.emplace(ca_id, "unknown");
  EXPECT_EQ(described(copy), expected);

  // The index's access points start at the key frames' packets in the copy.
  Index2::Header header;
  const auto points = Testing::access_points(Testing::read_index(index, header), read_file(copy));
  const std::vector<Testing::KeyFrame> keys = Testing::key_frames(sample);
  ASSERT_EQ(points.size(), keys.size()) << run.err;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(points[k].offset % 188, 0u);
    const Decoded at = decode(read_file(copy), points[k].offset);
    const Decoded original = decode(read_file(sample), keys[k].pos);
    EXPECT_EQ(at.header.pid, original.header.pid);
    EXPECT_TRUE(at.header.payload_unit_start);
    EXPECT_EQ(at.payload, original.payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, TsindexerEncrypt, ::testing::Values(SampleVideo::MPEG2, SampleVideo::H264),
                         [](const auto& test) { return test.param == SampleVideo::MPEG2 ? "Mpeg2" : "H264"; });

// The content key from a file, from standard input or made at random; one
// that is not 32 hexadecimal digits is refused and no copy is left.
TEST(TsindexerKey, WhereTheKeyComesFrom) {
  const std::string sample = TestSupport::sample_stream(SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  const TestPKI& pki = TestPKI::get();
  TestSupport::TempDir dir;
  const std::string good = dir.write("good.txt", "  " + std::string(fixed_key_text) + "\n");
  struct Case {
    const char* what;
    std::string options;  // before the input
    int code;
    std::string key;  // unwrapped; "random" for any 16 bytes
    std::string error;
  } cases[] = {
      {"a key file", "-EK '" + good + "'", 0, fixed_key_text, ""},
      {"standard input", "-EK - < '" + good + "'", 0, fixed_key_text, ""},
      {"no key", "", 0, "random", "No key given: a random content key"},
      {"31 digits", "-Ek 00112233445566778899aabbccddeef", 1, "", "The key must be 32 hexadecimal digits"},
      {"33 digits", "-Ek 00112233445566778899aabbccddeeff0", 1, "", "The key must be 32 hexadecimal digits"},
      {"not hexadecimal", "-EK '" + dir.write("bad.txt", "00112233445566778899aabbccddeefg") + "'", 1, "",
       "The key must be 32 hexadecimal digits"},
      {"both", "-Ek " + std::string(fixed_key_text) + " -EK '" + good + "'", 1, "", "either with -Ek or with -EK"},
      {"a missing key file", "-EK '" + dir / "none.txt" + "'", 2, "", "Could not open key file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir / "copy.ts";
    ::unlink(copy.c_str());
    std::string out;
    const int code =
        run_command("cd '" + dir.path() + "' && '" + Testing::tsindexer_program() + "' -e '" + copy + "' -Ee '" +
                        pki.path("server.pem") + "' " + c.options + " '" + sample + "' '" + dir / "copy.hvi2" + "'",
                    out);
    EXPECT_EQ(code, c.code) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find(fixed_key_text), std::string::npos) << out;
    if (c.code != 0) {
      EXPECT_EQ(::access(copy.c_str(), F_OK), -1);
      continue;
    }
    const std::vector<Decoded> packets = packets_of(read_file(copy));
    const Testing::KeyList list = Testing::key_list_of(first_section(packets, ca_pid_of(pmt_of(packets))));
    ASSERT_EQ(list.recipients.size(), 1u);
    const std::string key = Testing::unwrap_key(list.recipients[0].ekey, pki.path("server.key"));
    if (c.key == "random") {
      EXPECT_EQ(key.size(), 16u);
      EXPECT_NE(TestSupport::to_hex(key), TestSupport::to_hex(std::string(16, '\0')));
    } else {
      EXPECT_EQ(TestSupport::to_hex(key), TestSupport::to_hex(TestSupport::from_hex(c.key)));
    }
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
