/*
 * Checks MPEG tables (PAT, PMT, CAT), private sections and single descriptors byte by byte.
 * Expected bytes are literal hex or sections built here with a separate CRC, so an error shared by
 * a writer and its reader still shows. In the writer tests a table goes through a writer into an
 * Output's buffer, where expect_sound_section can check length and CRC. In the reader tests
 * hand-made bytes go through a BlockReader, and the status must tell damaged sections (INVALID)
 * from data that ends early (INCOMPLETE). Failed reads also pin down which fields the table has
 * received by then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "media/mpeg/cat_reader.h"
#include "media/mpeg/cat_writer.h"
#include "media/mpeg/descriptor_reader.h"
#include "media/mpeg/descriptor_writer.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/section_reader.h"
#include "media/mpeg/section_writer.h"
#include "support/hex.h"

namespace Torvex::MPEG {
namespace {

using TestSupport::from_hex;
using TestSupport::to_hex;
using Torvex::Channel::BlockReader;
using Torvex::Channel::BlockWriter;

// CRC-32/MPEG-2 bit by bit, independent of the table-driven one in the code.
std::uint32_t bitwise_crc(const std::string& bytes) {
  // The register starts as all ones, takes bytes from the top bit down and is returned without a
  // final inversion. Changing one of these gives a different CRC-32 variant.
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    // The byte goes in as unsigned char, so a value of 0x80 or more is not sign-extended over the
    // rest of the register.
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// The CRC is stored with its most significant byte first, so 0x0376E6E7 becomes 03 76 E6 E7.
std::string big_endian_32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A section built by hand: header, body and a correct CRC, no pointer field.
std::string section_of(std::uint8_t table_id, const std::string& extension_hex, const std::string& body) {
  // The length counts what follows the length field: 2 extension bytes, 3 bytes for version and
  // section numbers, the body and 4 CRC bytes. An empty body gives 9.
  const size_t length = 5 + body.size() + 4;
  std::string bytes;
  bytes += static_cast<char>(table_id);
  // The shift binds tighter than the OR, so the low four bits receive the top of the 12-bit
  // length. A length of 4093 (0xFFD) gives BF here and FD in the next byte.
  bytes += static_cast<char>(0xB0 | length >> 8);
  bytes += static_cast<char>(length);
  // C1 is two reserved bits, version 0 and the current bit; the two zeros are section number and
  // last section number.
  bytes += from_hex(extension_hex) + from_hex("C1 00 00") + body;
  return bytes + big_endian_32(bitwise_crc(bytes));
}

// A pointer field of 0 says that the section starts in the very next byte. The count-and-character
// constructor is needed because a "\0" literal would convert to an empty string.
std::string with_pointer(const std::string& section) { return std::string(1, '\0') + section; }

// Checks the section that a writer put after its pointer field: the CRC is
// right by the bitwise reference, and the length covers exactly the rest.
void expect_sound_section(const std::string& written) {
  // The shortest result is 1 pointer byte, 8 header bytes and 4 CRC bytes. A failed ASSERT leaves
  // just this helper, and the calling test goes on.
  ASSERT_GE(written.size(), 13u);
  EXPECT_EQ(written[0], '\0') << "pointer field";
  const std::string section = written.substr(1);
  const size_t length = (static_cast<unsigned char>(section[1]) & 0x0F) << 8 | static_cast<unsigned char>(section[2]);
  // The length leaves out the table id and the two bytes that hold the length itself, hence the 3.
  EXPECT_EQ(length + 3, section.size());
  const size_t body = section.size() - 4;
  EXPECT_EQ(to_hex(section.substr(body)), to_hex(big_endian_32(bitwise_crc(section.substr(0, body)))));
}

// A writer over a buffer of `room` bytes whose written part can be taken.
struct Output {
  // The buffer must be declared before the channel, because members are initialised in that order
  // and the channel takes the buffer's address. The filler 0x77 keeps bytes that were not written
  // from passing as zeros.
  explicit Output(size_t room = 4200) : buffer(room, '\x77'), channel(buffer.data(), buffer.size()) {}
  std::string written() const { return buffer.substr(0, channel.offset); }
  std::string buffer;
  BlockWriter channel;
};

// Pointer 00, table id 00, length 0x0D = 13 (5 header bytes, one 4-byte entry, 4 CRC bytes),
// stream id 1, C1 for version 0 and current, section numbers 0 and 0, then program 1 at PID 0x100.
// E1 00 is that PID with its three reserved bits set. The last four bytes are the CRC.
const std::string PAT_EXAMPLE = "00 00 B0 0D 00 01 C1 00 00 00 01 E1 00 E8 F9 5E 7D";

// Must stay in step with PAT_EXAMPLE, since tests compare the two in both directions.
PAT example_pat() {
  PAT pat;
  pat.transport_stream_id = 1;
  pat.version = 0;
  pat.current = true;
  pat.programs[1] = 0x100;
  return pat;
}

// Anchors both implementations to the known check value for the digits 1 to 9. The reference is
// tested first, as the other tests rely on it.
TEST(SectionCodec, CRCIsTheMPEG2One) {
  EXPECT_EQ(bitwise_crc("123456789"), 0x0376E6E7u);
  const std::string digits = "123456789";
  EXPECT_EQ(Section::crc(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x0376E6E7u);
}

TEST(PATCodec, WritesAndReadsTheExample) {
  Output out;
  PATWriter writer(out.channel);
  ASSERT_TRUE(writer.write(example_pat()));
  EXPECT_EQ(to_hex(out.written()), PAT_EXAMPLE);

  const std::string bytes = from_hex(PAT_EXAMPLE);
  BlockReader in(bytes.data(), bytes.size());
  PATReader reader(in);
  PAT back;
  ASSERT_EQ(reader.read(back), SectionReader::Status::VALID);
  EXPECT_EQ(back, example_pat());
  // The reader has to stop right behind the CRC, so that whatever follows in the channel is still
  // there to be read.
  EXPECT_EQ(in.offset, bytes.size());
}

TEST(SectionReader, EveryFlippedBitMakesTheSectionInvalid) {
  const std::string good = from_hex(PAT_EXAMPLE);
  // Data after the section, so that a longer length reads rather than runs out.
  const std::string padding(4200, '\xFF');
  // Starts at 1 because the pointer field lies outside the CRC; changing it would move the start
  // of the section instead of damaging it.
  for (size_t at = 1; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
      std::string bytes = good + padding;
      // A flip in the length bytes can announce up to 4095 bytes. The 4200 bytes of padding cover
      // that, so the result is INVALID and not INCOMPLETE.
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
      BlockReader in(bytes.data(), bytes.size());
      SectionReader reader(in);
      Section header;
      EXPECT_EQ(reader.read(header), SectionReader::Status::INVALID);
    }
  }
}

TEST(SectionReader, PointerFieldSkipsBytes) {
  // Pointer 3 skips AA BB CC. The example's own pointer byte is cut off, so its table id comes
  // straight after them.
  const std::string bytes = from_hex("03 AA BB CC") + from_hex(PAT_EXAMPLE).substr(1);
  BlockReader in(bytes.data(), bytes.size());
  PATReader reader(in);
  PAT pat;
  ASSERT_EQ(reader.read(pat), SectionReader::Status::VALID);
  EXPECT_EQ(pat, example_pat());
}

TEST(SectionReader, SectionLengthLimits) {
  // The accepted range is 9 to 4093: 9 is a section with an empty body, and these values lie on
  // both sides of the range.
  for (int length : {0, 3, 4, 8, 4094, 4095}) {
    SCOPED_TRACE("section length " + std::to_string(length));
    std::string bytes = from_hex("00 42");
    bytes += static_cast<char>(0xB0 | length >> 8);
    bytes += static_cast<char>(length);
    bytes += std::string(4200, '\0');
    BlockReader in(bytes.data(), bytes.size());
    SectionReader reader(in);
    Section header;
    EXPECT_EQ(reader.read(header), SectionReader::Status::INVALID);
    EXPECT_EQ(header.table_id, 0x42);
    // Pointer, table id and two length bytes make 4. A bad length is refused before anything is
    // read on the strength of it, while the table id is already set in the header.
    EXPECT_EQ(in.offset, 4u) << "nothing read after the length";
  }
  // The two ends of the range: an empty body gives length 9, and a body of 4084 bytes gives 4093.
  for (size_t body : {size_t(0), size_t(4093 - 9)}) {
    SCOPED_TRACE("body " + std::to_string(body));
    const std::string bytes = with_pointer(section_of(0x80, "12 34", std::string(body, '\x11')));
    BlockReader in(bytes.data(), bytes.size());
    SectionReader reader(in);
    Section header;
    ASSERT_EQ(reader.read(header), SectionReader::Status::VALID);
    EXPECT_EQ(header.table_id, 0x80);
    EXPECT_EQ(header.version, 0);
    EXPECT_TRUE(header.current);
    // bytes() holds the section from the table id to the end of the CRC, without the pointer
    // field.
    EXPECT_EQ(reader.bytes().size(), bytes.size() - 1);
  }
}

TEST(SectionReader, DataThatEndsIsIncomplete) {
  const std::string good = from_hex(PAT_EXAMPLE);
  // The data ends before the pointer field, after it, in the middle of the length, and one byte
  // short of the full CRC.
  for (size_t size : {size_t(0), size_t(1), size_t(3), good.size() - 1}) {
    SCOPED_TRACE(size);
    BlockReader in(good.data(), size);
    PATReader reader(in);
    PAT pat;
    EXPECT_EQ(reader.read(pat), SectionReader::Status::INCOMPLETE);
    EXPECT_TRUE(pat.programs.empty());
  }
  // The pointer asks to skip 0xB7 = 183 bytes where two are left. Running out during the skip
  // counts as INCOMPLETE too.
  const std::string far_pointer = from_hex("B7 00 00");
  BlockReader in(far_pointer.data(), far_pointer.size());
  SectionReader reader(in);
  Section header;
  EXPECT_EQ(reader.read(header), SectionReader::Status::INCOMPLETE);
}

TEST(PATReader, TakesEntriesAsTheyCome) {
  // Program 1 twice (the later PID wins, reserved bits dropped), program 0
  // as an ordinary entry, then two bytes that make no entry.
  const std::string bytes =
      with_pointer(section_of(0x00, "00 07", from_hex("00 01 E1 00 00 01 FF FF 00 00 E0 10 AB CD")));
  BlockReader in(bytes.data(), bytes.size());
  PATReader reader(in);
  PAT pat;
  ASSERT_EQ(reader.read(pat), SectionReader::Status::VALID);
  EXPECT_EQ(pat.transport_stream_id, 7);
  // FF FF loses its top three bits and becomes 0x1FFF, which replaces the 0x100 that program 1 had
  // first.
  const std::map<std::uint16_t, std::uint16_t> expected = {{0, 0x10}, {1, 0x1FFF}};
  EXPECT_EQ(pat.programs, expected);
}

PMT example_pmt() {
  PMT pmt;
  pmt.program_number = 1;
  pmt.version = 0;
  pmt.current = true;
  pmt.pcr_pid = 0x100;
  // One stream of type 0x02 on PID 0x100, the PID that also carries the PCR.
  pmt.streams.push_back({0x02, 0x100, {}});
  return pmt;
}

TEST(PMTCodec, WritesTablesWithoutDescriptors) {
  Output out;
  PMTWriter writer(out.channel);
  ASSERT_TRUE(writer.write(example_pmt()));
  const std::string written = out.written();
  expect_sound_section(written);
  // Length 0x12 = 18 is 9 for header and CRC, 4 for the PCR PID and program info length, and 5 for
  // the stream entry. F0 00 is a length of 0 under four reserved bits. The CRC is cut off here
  // because the helper has already compared it.
  EXPECT_EQ(to_hex(written.substr(0, written.size() - 4)), "00 02 B0 12 00 01 C1 00 00 E1 00 F0 00 02 E1 00 F0 00");
}

TEST(PMTCodec, RoundTripWithDescriptors) {
  PMT pmt = example_pmt();
  pmt.version = 17;
  pmt.section_number = 0;
  pmt.descriptors.push_back({0x09, {0x0B, 0x00, 0xE1, 0x23}});
  pmt.streams[0].descriptors.push_back({0x52, {0x01, 0x02, 0x03}});
  // Two descriptors on one stream, the second without data, check that a length of 0 does not end
  // the loop or shift what follows.
  pmt.streams.push_back({0x1B, 0x1FFF, {{0x0A, {'e', 'n', 'g', 0}}, {0x05, {}}}});
  pmt.streams.push_back({0x0F, 0x101, {}});
  Output out;
  PMTWriter writer(out.channel);
  ASSERT_TRUE(writer.write(pmt));
  const std::string written = out.written();
  expect_sound_section(written);
  // The round trip alone would miss an error made alike on both sides, so one stream is checked as
  // bytes. F0 05 counts the whole descriptor: tag, length and 3 data bytes.
  EXPECT_NE(to_hex(written).find("02 E1 00 F0 05 52 03 01 02 03"), std::string::npos) << to_hex(written);

  BlockReader in(written.data(), written.size());
  PMTReader reader(in);
  PMT back;
  ASSERT_EQ(reader.read(back), SectionReader::Status::VALID);
  EXPECT_EQ(back, pmt);
}

// A program info or stream length that reaches past the body makes the PMT INVALID even though its
// CRC is right, because section_of computes the CRC over the bad lengths as they stand.
TEST(PMTReader, RefusesLengthsThatLeaveTheBody) {
  struct Case {
    const char* what;
    std::string body;  // from the PCR PID on
    size_t streams_kept;
  } cases[] = {
      {"too short for the PCR PID", from_hex("E1"), 0},
      {"program info longer than the section", from_hex("E1 00 F0 20 09 04 00 00 00 00"), 0},
      // The CRC is the last four bytes: a loop that reaches into them would
      // read the CRC as descriptors.
      {"program info into the CRC", from_hex("E1 00 F0 04"), 0},
      {"stream entry cut short", from_hex("E1 00 F0 00 02 E1 00 F0"), 0},
      {"last stream's descriptors past the section", from_hex("E1 00 F0 00 02 E1 00 F0 00 1B E1 01 F0 09 0A 01 00"), 1},
      {"last stream's descriptors into the CRC", from_hex("E1 00 F0 00 02 E1 00 F0 00 1B E1 01 F0 04"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = with_pointer(section_of(0x02, "00 05", c.body));
    BlockReader in(bytes.data(), bytes.size());
    PMTReader reader(in);
    PMT pmt;
    EXPECT_EQ(reader.read(pmt), SectionReader::Status::INVALID);
    // Streams that were complete before the bad entry stay in the table, so a caller has to look
    // at the status and not at whether the table is empty.
    EXPECT_EQ(pmt.streams.size(), c.streams_kept);
    // The one-byte body ends inside the PCR PID; the other bodies hold it whole, and it is kept
    // along with the program number.
    if (c.body.size() >= 2) {
      EXPECT_EQ(pmt.program_number, 5);
      EXPECT_EQ(pmt.pcr_pid, 0x100);
    }
  }
}

TEST(PMTReader, DropsADescriptorCutShortAtTheEndOfItsLoop) {
  // Program info of 5 bytes: one whole descriptor, then a tag and a length
  // of 9 with no room for its data.
  const std::string bytes =
      with_pointer(section_of(0x02, "00 05", from_hex("E1 00 F0 05 0A 01 33 09 09 02 E1 00 F0 00")));
  BlockReader in(bytes.data(), bytes.size());
  PMTReader reader(in);
  PMT pmt;
  // The reader moves on by the loop's stated 5 bytes and not by the sum of its descriptors, so the
  // stream entry behind the broken descriptor is still found and the section counts as VALID.
  ASSERT_EQ(reader.read(pmt), SectionReader::Status::VALID);
  ASSERT_EQ(pmt.descriptors.size(), 1u);
  EXPECT_EQ(pmt.descriptors[0], (Descriptor{0x0A, {0x33}}));
  ASSERT_EQ(pmt.streams.size(), 1u);
}

// A PMT whose program descriptors fill the section to `buffer` bytes before
// the CRC.
PMT pmt_of_size(size_t buffer) {
  PMT pmt;
  // The 12 bytes are the 8-byte header, the PCR PID and the program info length. A size of 1025
  // leaves 1013: three full descriptors of 257 bytes and one of 242.
  size_t left = buffer - 12;
  while (left > 0) {
    // Tag and length take 2 bytes, and data stops at the 255 that a one-byte length can state. A
    // size must not leave a remainder of 1, since left - 2 would wrap around.
    const size_t data = std::min<size_t>(left - 2, 255);
    pmt.descriptors.push_back({0x80, std::vector<std::uint8_t>(data, 0x44)});
    left -= 2 + data;
  }
  return pmt;
}

TEST(SectionWriter, SizeLimit) {
  {
    Output out;
    PMTWriter writer(out.channel);
    ASSERT_TRUE(writer.write(pmt_of_size(1025)));
    const std::string written = out.written();
    expect_sound_section(written);
    // 1025 bytes before the CRC give a length of 1025 - 3 + 4 = 1026, or 0x402, split into B4 and
    // 02.
    EXPECT_EQ(to_hex(written.substr(1, 3)), "02 B4 02");
  }
  {
    Output out;
    PMTWriter writer(out.channel);
    EXPECT_FALSE(writer.write(pmt_of_size(1026)));
    // One byte more is refused before the pointer field goes out, so the channel holds no half
    // section.
    EXPECT_EQ(out.channel.offset, 0u);
  }
}

TEST(SectionWriter, EncodesVersionAndCurrent) {
  struct Case {
    int version;
    bool current;
    // The expected byte is 0xC0 | version << 1 | current. Version 5 and current give C0 + 0A + 01
    // = CB.
    const char* byte5;
  } cases[] = {{31, true, "FF"}, {0, false, "C0"}, {5, true, "CB"}, {30, false, "FC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    PAT pat = example_pat();
    pat.version = static_cast<std::uint8_t>(c.version);
    pat.current = c.current;
    pat.section_number = 3;
    pat.last_section_number = 4;
    Output out;
    PATWriter writer(out.channel);
    ASSERT_TRUE(writer.write(pat));
    // Offset 6 in the output is byte 5 of the section, because the pointer field comes first. The
    // two section numbers follow it.
    EXPECT_EQ(to_hex(out.written().substr(6, 3)), std::string(c.byte5) + " 03 04");

    const std::string written = out.written();
    BlockReader in(written.data(), written.size());
    PATReader reader(in);
    PAT back;
    ASSERT_EQ(reader.read(back), SectionReader::Status::VALID);
    EXPECT_EQ(back, pat);
  }
}

// Values too wide for their fields must be refused, not cut down to fit. The room in each of those
// cases is ample, so that a refusal cannot come from a full channel.
TEST(SectionWriter, RefusesWhatItCannotEncode) {
  PAT high_version = example_pat();
  high_version.version = 32;
  PAT high_pid = example_pat();
  high_pid.programs[2] = 0x2000;
  PMT long_descriptor = example_pmt();
  long_descriptor.streams[0].descriptors.push_back({0x05, std::vector<std::uint8_t>(256, 0)});
  PMT high_pcr_pid = example_pmt();
  high_pcr_pid.pcr_pid = 0x2000;
  PMT high_stream_pid = example_pmt();
  high_stream_pid.streams[0].pid = 0x2000;
  CAT long_ca_descriptor;
  long_ca_descriptor.descriptors.push_back({0x09, std::vector<std::uint8_t>(300, 0)});

  struct Case {
    const char* what;
    // The lambdas capture the tables by reference, so the tables must be declared ahead of the
    // cases and outlive the loop.
    std::function<bool(BlockWriter&)> write;
    size_t room;
  } cases[] = {
      {"version above 31", [&](BlockWriter& out) { return PATWriter(out).write(high_version); }, 200},
      {"PAT PID above 13 bits", [&](BlockWriter& out) { return PATWriter(out).write(high_pid); }, 200},
      {"descriptor longer than 255 bytes", [&](BlockWriter& out) { return PMTWriter(out).write(long_descriptor); },
       600},
      {"PCR PID above 13 bits", [&](BlockWriter& out) { return PMTWriter(out).write(high_pcr_pid); }, 200},
      {"stream PID above 13 bits", [&](BlockWriter& out) { return PMTWriter(out).write(high_stream_pid); }, 200},
      {"CA descriptor longer than 255 bytes",
       [&](BlockWriter& out) { return CATWriter(out).write(long_ca_descriptor); }, 600},
      {"descriptor alone longer than 255 bytes",
       [&](BlockWriter& out) { return DescriptorWriter(out).write(long_descriptor.streams[0].descriptors[0]); }, 600},
      {"section on its own without a header", [&](BlockWriter& out) { return SectionWriter(out).write(Section()); },
       200},
      {"channel too short for the pointer field", [&](BlockWriter& out) { return PATWriter(out).write(example_pat()); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output out(c.room);
    EXPECT_FALSE(c.write(out.channel));
    EXPECT_EQ(out.channel.offset, 0u);
  }
  // A channel that fails part-way is reported too.
  Output out(10);
  EXPECT_FALSE(PATWriter(out.channel).write(example_pat()));
}

TEST(SectionWriter, WritesASectionFilledByTheCaller) {
  Output out;
  SectionWriter writer(out.channel);
  // The caller leaves 8 bytes for the header and puts the body behind them. Bytes 3 and 4 are the
  // caller's own and come out as AB CD; write fills in the other six and adds the CRC. The length
  // is 5 + 2 + 4 = 11, or 0B.
  writer.bytes() = {0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 'h', 'i'};
  Section header;
  header.table_id = 0x90;
  header.current = true;
  ASSERT_TRUE(writer.write(header));
  const std::string written = out.written();
  expect_sound_section(written);
  EXPECT_EQ(to_hex(written.substr(0, 11)), "00 90 B0 0B AB CD C1 00 00 68 69");
}

TEST(DescriptorCodec, TagLengthData) {
  Output out;
  DescriptorWriter writer(out.channel);
  ASSERT_TRUE(writer.write({0x48, {0x01, 0x02, 0x03}}));
  ASSERT_TRUE(writer.write({0x49, {}}));
  EXPECT_EQ(to_hex(out.written()), "48 03 01 02 03 49 00");

  const std::string written = out.written();
  BlockReader in(written.data(), written.size());
  DescriptorReader reader(in);
  Descriptor d;
  ASSERT_TRUE(reader.read(d));
  EXPECT_EQ(d, (Descriptor{0x48, {0x01, 0x02, 0x03}}));
  ASSERT_TRUE(reader.read(d));
  EXPECT_EQ(d, (Descriptor{0x49, {}}));
  // With all 7 bytes used up, a further read reports the end by returning false.
  EXPECT_FALSE(reader.read(d));

  // Four bytes hold tag 48, length 3 and just two of the three data bytes.
  BlockReader cut(written.data(), 4);
  DescriptorReader cut_reader(cut);
  EXPECT_FALSE(cut_reader.read(d));
  EXPECT_EQ(d, (Descriptor{0x49, {}})) << "unchanged by the failed read";
}

TEST(CATCodec, RoundTrip) {
  // The header bytes expected below have FF FF where a PAT has its stream id, and D3 for version 9
  // and current: C0 + 12 + 01.
  CAT cat;
  cat.version = 9;
  cat.current = true;
  cat.descriptors.push_back({0x09, {0x0B, 0x00, 0xE0, 0x60}});
  cat.descriptors.push_back({0x09, {0x01, 0x00, 0xE0, 0x61, 0xAA, 0xBB}});
  Output out;
  CATWriter writer(out.channel);
  ASSERT_TRUE(writer.write(cat));
  const std::string written = out.written();
  expect_sound_section(written);
  // 8 header bytes and a body of 14 make a length of 23 (0x17), with the CRC.
  EXPECT_EQ(to_hex(written.substr(0, 9)), "00 01 B0 17 FF FF D3 00 00");

  BlockReader in(written.data(), written.size());
  CATReader reader(in);
  CAT back;
  ASSERT_EQ(reader.read(back), SectionReader::Status::VALID);
  EXPECT_EQ(back, cat);
}

TEST(CATReader, ADescriptorThatRunsIntoTheCRCIsDropped) {
  const std::string bytes = with_pointer(section_of(0x01, "FF FF", from_hex("09 04 0B 00 E0 60 09 08 01 00")));
  BlockReader in(bytes.data(), bytes.size());
  CATReader reader(in);
  CAT cat;
  // The second descriptor claims 8 data bytes where 2 remain before the CRC. It is dropped, the
  // first is kept and the section stays VALID.
  ASSERT_EQ(reader.read(cat), SectionReader::Status::VALID);
  ASSERT_EQ(cat.descriptors.size(), 1u);
  EXPECT_EQ(cat.descriptors[0].data.size(), 4u);
}

TEST(PrivateSectionCodec, WrittenAroundItsData) {
  // Extension, version and current flag are left at their defaults, which must come out as FF FF
  // and C0.
  PrivateSection key_list;
  key_list.table_id = 0x4B;
  key_list.data = {'k', 'e', 'y', 's'};
  Output out;
  SectionWriter writer(out.channel);
  ASSERT_TRUE(writer.write_private(key_list));
  const std::string written = out.written();
  expect_sound_section(written);
  EXPECT_EQ(to_hex(written.substr(0, written.size() - 4)), "00 4B B0 0D FF FF C0 00 00 6B 65 79 73");

  BlockReader in(written.data(), written.size());
  SectionReader reader(in);
  Section header;
  ASSERT_EQ(reader.read(header), SectionReader::Status::VALID);
  const std::vector<std::uint8_t>& bytes = reader.bytes();
  // Cutting 8 header bytes and 4 CRC bytes off the section leaves the data as it was given.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end() - 4), key_list.data);
}

TEST(PrivateSectionCodec, TooLongIsNotWrittenAtAll) {
  PrivateSection section;
  // With the 8 header bytes this comes to 1025 before the CRC, the same limit that the PMT test
  // meets; one more byte is refused.
  section.data.assign(1025 - 8, 0x11);
  {
    Output out;
    ASSERT_TRUE(SectionWriter(out.channel).write_private(section));
    expect_sound_section(out.written());
  }
  section.data.push_back(0x11);
  Output out;
  EXPECT_FALSE(SectionWriter(out.channel).write_private(section));
  EXPECT_EQ(out.channel.offset, 0u);
}

}  // namespace
}  // namespace Torvex::MPEG
