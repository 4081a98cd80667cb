#include "indexer/encryptor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/channel/stream_writer.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "ts_stream.h"

namespace Halvern::IndexGen {
namespace {

using Testing::decode;
using Testing::packet_of;
using Testing::section;
using Testing::ts_packet;

constexpr std::uint16_t PMT_PID = 0x1000;
constexpr std::uint16_t VIDEO = 0x100;

// Marks the packets it is asked to encrypt and hands out a key list that
// takes two packets.
class FakePacketEncryptor : public PacketEncryptor {
public:
  bool encrypt(EncryptionPacket& packet) override {
    packet.scrambling = 2;
    return true;
  }
  void get_ca_data(std::vector<std::uint8_t>& data) override { data = key_list; }
  std::vector<std::uint8_t> key_list = std::vector<std::uint8_t>(200, 0xA5);
};

struct Seen {
  std::uint16_t pid;
  bool scrambled;
  std::uint64_t offset;
};

class Downstream : public TSPipe {
public:
  void process(Packet& p) override { seen.push_back({p.pid, p.scrambling == 2, p.offset}); }
  std::vector<Seen> seen;
};

std::string pat_section(std::map<std::uint16_t, std::uint16_t> programs, bool current = true) {
  Torvex::MPEG::PAT pat;
  pat.current = current;
  pat.programs = std::move(programs);
  return section<Torvex::MPEG::PATWriter>(pat);
}

Torvex::MPEG::PMT pmt_of(std::vector<Torvex::MPEG::PMT::Stream> streams, std::uint16_t program = 1) {
  Torvex::MPEG::PMT pmt;
  pmt.current = true;
  pmt.program_number = program;
  pmt.pcr_pid = streams.empty() ? 0x1FFF : streams.front().pid;
  pmt.streams = std::move(streams);
  return pmt;
}

// An encryptor writing its copy to memory, with a pipe behind it.
struct Harness {
  Harness() { encryptor.pipes.push_back(&downstream); }

  void feed(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 188) {
      Packet p = packet_of(bytes.substr(at, 188), input_offset);
      input_offset += 188;
      encryptor.process(p);
    }
  }
  void start(const Torvex::MPEG::PMT& pmt) {
    feed(ts_packet(0, pat_section({{pmt.program_number, PMT_PID}}), 0, true));
    const std::string s = section<Torvex::MPEG::PMTWriter>(pmt);
    for (std::size_t at = 0; at < s.size(); at += 184)
      feed(ts_packet(PMT_PID, s.substr(at, 184), static_cast<int>(pmt_continuity + at / 184) % 16, at == 0));
  }
  // A video packet; a PES header in front when it starts a unit.
  void video(const std::string& payload, bool unit_start = false) {
    const std::string pes = unit_start ? std::string("\x00\x00\x01\xE0\x00\x00\x80\x00\x00", 9) : "";
    feed(ts_packet(VIDEO, pes + payload + std::string(184 - pes.size() - payload.size(), '\x55'), 0, unit_start));
  }
  std::vector<Seen> seen_on(std::uint16_t pid) const {
    std::vector<Seen> on;
    for (const Seen& s : downstream.seen)
      if (s.pid == pid) on.push_back(s);
    return on;
  }
  // The packets written to the encrypted copy.
  std::vector<Testing::Decoded> written() const {
    const std::string bytes = copy.str();
    EXPECT_EQ(bytes.size() % 188, 0u);
    std::vector<Testing::Decoded> packets;
    for (std::size_t at = 0; at < bytes.size(); at += 188) packets.push_back(decode(bytes, at));
    return packets;
  }
  // The PMT packets' payloads and continuity counters in the copy.
  std::string pmt_payload(std::vector<int>* counters = nullptr) const {
    std::string payload;
    for (const auto& p : written()) {
      if (p.header.pid != PMT_PID) continue;
      payload += p.payload;
      if (counters) counters->push_back(p.header.continuity_counter);
    }
    return payload;
  }
  Torvex::MPEG::PMT written_pmt() const {
    const std::string payload = pmt_payload();
    Torvex::MPEG::PMT pmt;
    Torvex::Channel::BlockReader in(payload.data(), payload.size());
    EXPECT_EQ(Torvex::MPEG::PMTReader(in).read(pmt), Torvex::MPEG::SectionReader::Status::VALID);
    return pmt;
  }

  FakePacketEncryptor packet_encryptor;
  std::ostringstream copy;
  Torvex::Channel::StreamWriter out{copy};
  Encryptor encryptor{packet_encryptor, out};
  Downstream downstream;
  std::uint64_t input_offset = 0;
  int pmt_continuity = 0;  // of the first PMT packet start() sends
};

// Which video packets stay clear: those with a PES header or the code of
// a start code that is not a slice's (and the one before, when the prefix
// began there); in H.264 also the packet after a slice header, and those
// after parameter sets until another NAL unit begins.
TEST(Encryptor, VideoMarkers) {
  struct Case {
    const char* what;
    std::uint8_t stream_type;
    std::vector<std::pair<std::string, bool>> packets;  // payload, unit start
    std::vector<bool> scrambled;
  } cases[] = {
      {"MPEG-2: PES header, slices",
       0x02,
       {{"", true}, {std::string("\x00\x00\x01\x05", 4), false}, {"", false}},
       {false, true, true}},
      {"MPEG-2: a sequence header whose prefix begins in the packet before",
       0x02,
       {{"", true}, {std::string(182, '\x33') + std::string("\x00\x00", 2), false}, {"\x01\xB3", false}, {"", false}},
       {false, false, false, true}},
      {"MPEG-2: a picture start mid-packet",
       0x02,
       {{"", false}, {std::string("\x11\x00\x00\x01\x00", 5), false}, {"", false}},
       {true, false, true}},
      {"H.264: an IDR slice header, the packet after it, then the slice",
       0x1B,
       {{std::string("\x00\x00\x00\x01\x65", 5), true}, {"", false}, {"", false}, {"", false}},
       {false, false, true, true}},
      {"H.264: parameter sets keep what follows clear until a slice",
       0x1B,
       {{std::string("\x00\x00\x00\x01\x67", 5), false},
        {"", false},
        {std::string("\x00\x00\x01\x41", 4), false},
        {"", false},
        {"", false}},
       {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.feed(ts_packet(0, pat_section({{1, PMT_PID}}), 0, true));
    h.feed(ts_packet(PMT_PID, section<Torvex::MPEG::PMTWriter>(pmt_of({{c.stream_type, VIDEO, {}}})), 0, true));
    for (const auto& [payload, unit_start] : c.packets) h.video(payload, unit_start);
    h.encryptor.finish();
    std::vector<bool> scrambled;
    for (const Seen& s : h.seen_on(VIDEO)) scrambled.push_back(s.scrambled);
    EXPECT_EQ(scrambled, c.scrambled);
  }
}

// Packets of other PIDs wait behind an undecided video packet, so the copy
// keeps the input's order; finish() lets out what is still queued.
TEST(Encryptor, OrderIsKeptAndTheQueueFlushed) {
  Harness h;
  h.start(pmt_of({{0x02, VIDEO, {}}, {0x06, 0x200, {}}}));
  h.video("", true);
  h.feed(ts_packet(0x200, "data"));
  EXPECT_EQ(h.encryptor.queued(), 2u);
  h.video("");
  EXPECT_EQ(h.encryptor.queued(), 1u);
  h.encryptor.finish();
  EXPECT_EQ(h.encryptor.queued(), 0u);
  std::vector<std::uint16_t> order;
  for (const auto& p : h.written())
    if (p.header.pid != h.encryptor.ca_pid()) order.push_back(p.header.pid);
  EXPECT_EQ(order, (std::vector<std::uint16_t>{0, PMT_PID, VIDEO, 0x200, VIDEO}));
  EXPECT_FALSE(h.encryptor.failed());
}

// The rewritten PMT: the CA descriptor and the type-5 stream on a CA PID
// that no stream or table of the input uses.
TEST(Encryptor, CaPidAvoidsEveryPidInUse) {
  struct Case {
    const char* what;
    std::vector<Torvex::MPEG::PMT::Stream> streams;
    std::vector<std::uint16_t> other_pids;  // packets before the PMT
    std::uint16_t ca_pid;
  } cases[] = {
      {"no encryptable stream", {{0x06, 0x200, {}}}, {}, 0x1FFE},
      {"marked streams at the top", {{0x02, 0x1FFE, {}}, {0x03, 0x1FFD, {}}}, {}, 0x1FFC},
      {"an unmarked stream and a packet of another programme",
       {{0x02, VIDEO, {}}, {0x06, 0x1FFE, {}}},
       {0x1FFD},
       0x1FFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (const std::uint16_t pid : c.other_pids) h.feed(ts_packet(pid, "x"));
    const Torvex::MPEG::PMT input = pmt_of(c.streams);
    h.start(input);
    h.encryptor.finish();
    EXPECT_EQ(h.encryptor.ca_pid(), c.ca_pid);
    EXPECT_FALSE(h.encryptor.failed());
    Torvex::MPEG::PMT expected = input;
    expected.descriptors.push_back(
        {9, {0x4B, 0x4C, static_cast<std::uint8_t>(0xE0 | c.ca_pid >> 8), static_cast<std::uint8_t>(c.ca_pid)}});
    expected.streams.push_back({5, c.ca_pid, {}});
    EXPECT_EQ(h.written_pmt(), expected);
  }
}

// An input packet on the CA PID chosen would be mistaken for the key list:
// the run fails.
TEST(Encryptor, InputOnTheCaPidFails) {
  Harness h;
  h.start(pmt_of({{0x02, VIDEO, {}}}));
  ASSERT_EQ(h.encryptor.ca_pid(), 0x1FFE);
  h.feed(ts_packet(0x1FFE, "late"));
  EXPECT_TRUE(h.encryptor.failed());
}

// A PMT that spans packets, and one that the CA entries make longer than
// the packets it came in: the copy carries the whole rewritten section,
// its PMT packets counting on without a gap.
TEST(Encryptor, LongPmts) {
  // 31 streams fill two packets and the CA entries need a third; 36 fill
  // three with room to spare.
  for (const std::size_t streams : {31u, 36u}) {
    SCOPED_TRACE(streams);
    std::vector<Torvex::MPEG::PMT::Stream> list;
    for (std::size_t k = 0; k < streams; ++k)
      list.push_back({0x06, static_cast<std::uint16_t>(0x200 + k), {{0x0A, {'e', 'n', 'g', 0}}}});
    list.front().stream_type = 0x02;
    Harness h;
    h.pmt_continuity = 7;
    h.start(pmt_of(list));
    h.encryptor.finish();
    std::vector<int> counters;
    h.pmt_payload(&counters);
    const Torvex::MPEG::PMT written = h.written_pmt();
    EXPECT_EQ(written.streams.size(), streams + 1);
    EXPECT_EQ(written.descriptors.size(), 1u);
    EXPECT_EQ(counters.size(), 3u);
    for (std::size_t k = 0; k < counters.size(); ++k) EXPECT_EQ(counters[k], static_cast<int>((7 + k) % 16)) << k;
  }
}

// The key list goes out after the first packet released once the CA PID
// is set and after every 100th from then on, on packets that count on
// across insertions; the pipes downstream see the copy's positions.
TEST(Encryptor, KeyListEveryHundredPackets) {
  Harness h;
  h.start(pmt_of({{0x03, VIDEO, {}}}));
  for (int k = 0; k < 250; ++k) h.feed(ts_packet(VIDEO, "audio"));
  h.encryptor.finish();
  std::size_t released = 0;
  std::vector<std::size_t> after;
  std::vector<int> counters;
  for (const auto& p : h.written()) {
    if (p.header.pid == h.encryptor.ca_pid()) {
      if (p.header.payload_unit_start) after.push_back(released);
      counters.push_back(p.header.continuity_counter);
      EXPECT_EQ(p.payload.substr(0, 2), "\xA5\xA5");
    } else if (p.header.pid != 0) {
      ++released;
    }
  }
  EXPECT_EQ(after, (std::vector<std::size_t>{1, 101, 201}));
  EXPECT_EQ(counters, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (std::size_t k = 0; k < h.downstream.seen.size(); ++k) EXPECT_EQ(h.downstream.seen[k].offset, 188 * k) << k;
  EXPECT_EQ(h.downstream.seen.size() * 188, h.copy.str().size());
  for (const Seen& s : h.seen_on(VIDEO)) EXPECT_TRUE(s.scrambled);
}

// Only a current PAT counts, and of its programmes the lowest other than
// the network's.
TEST(Encryptor, ProgrammeFromThePat) {
  Harness h;
  h.feed(ts_packet(0, pat_section({{0, 0x10}, {2, 0x1100}, {1, PMT_PID}}), 0, true));
  h.feed(ts_packet(0, pat_section({{5, 0x1200}}, false), 1, true));
  h.feed(ts_packet(0x1100, section<Torvex::MPEG::PMTWriter>(pmt_of({{0x02, 0x300, {}}}, 2)), 0, true));
  EXPECT_EQ(h.encryptor.ca_pid(), 0);
  h.feed(ts_packet(PMT_PID, section<Torvex::MPEG::PMTWriter>(pmt_of({{0x02, VIDEO, {}}})), 0, true));
  EXPECT_EQ(h.encryptor.ca_pid(), 0x1FFE);
  EXPECT_EQ(h.written_pmt().streams.back().pid, 0x1FFE);
}

}  // namespace
}  // namespace Halvern::IndexGen
