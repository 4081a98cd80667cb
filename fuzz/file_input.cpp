// The file input over a fixed transport-stream file with an index of the
// input's bytes: open, an end, a seek, normal reads, trick reads in either
// direction. The input's first three bytes choose the options, the NPT to
// seek to and the trick multiple; the rest is the index file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/playlist_item.h"
#include "core/read_buffer.h"
#include "core/ring_queue.h"
#include "core/stream_manager.h"
#include "foundation/time/duration.h"
#include "foundation/time/stamp.h"
#include "foundation/xml/configuration.h"
#include "media/file_input.h"
#include "support/scratch.h"
#include "support/test_directory.h"

namespace {

using namespace Halvern::Streamer;

constexpr std::size_t PACKET = 188;
constexpr int PACKETS = 256;
constexpr int VIDEO_PID = 0x100;

// Video packets, every 16th starting a PES packet with a PCR and a PTS, so
// that the timing rewrite and the video filter have something to work on.
std::string transport_stream() {
  std::string ts;
  for (int n = 0; n < PACKETS; ++n) {
    std::string packet(PACKET, '\xff');
    const bool start = n % 16 == 0;
    packet[0] = 0x47;
    packet[1] = static_cast<char>((start ? 0x40 : 0) | VIDEO_PID >> 8);
    packet[2] = static_cast<char>(VIDEO_PID & 0xff);
    packet[3] = static_cast<char>((start ? 0x30 : 0x10) | (n & 0x0f));
    if (start) {
      // Adaptation field of 7 bytes: flags with PCR, then the PCR.
      const std::string adaptation = std::string("\x07\x10", 2) + std::string("\x00\x00\x10\x00\x7e\x00", 6);
      // PES header with a PTS.
      const std::string pes = std::string("\x00\x00\x01\xe0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
      packet.replace(4, adaptation.size(), adaptation);
      packet.replace(4 + adaptation.size(), pes.size(), pes);
    }
    ts += packet;
  }
  return ts;
}

struct Setup {
  Setup() : directory("<directory><index suffix=\".hvi2\"/></directory>") {
    path = Fuzz::write_scratch("asset.ts", transport_stream());
    // Indexes that reference a frame file find one.
    Fuzz::write_scratch("asset.ts.hvf", transport_stream());
  }
  TestSupport::TestDirectory directory;
  std::string path;
};

std::unique_ptr<FileInput> make_input(std::uint8_t options) {
  std::string xml = "<file><direct read=\"";
  xml += (options & 1) ? "true" : "false";
  xml += "\"/><iframe align=\"";
  xml += (options & 2) ? "true" : "false";
  xml += "\"/><index><filter video=\"";
  xml += (options & 4) ? "true" : "false";
  xml += "\"/><adjust timing=\"";
  xml += (options & 8) ? "true" : "false";
  xml += "\"/><buffer size=\"4096\"/></index></file>";
  Torvex::XML::Configuration config;
  config.read_text(xml);
  std::unique_ptr<Input> input = StreamManager::input_registry.create("file", config.get_root());
  return std::unique_ptr<FileInput>(dynamic_cast<FileInput*>(input.release()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setup setup;
  if (size < 3) return 0;
  const std::uint8_t options = data[0];
  const double seek_npts[] = {0.0, 0.5, 2.0, 10.0, 1e6, -1.0, 1e300, 0.04};
  const double seek_npt = seek_npts[data[1] % 8];
  const int multiple = static_cast<std::int8_t>(data[2]);
  Fuzz::write_scratch("asset.ts.hvi2", Fuzz::bytes_of(data + 3, size - 3));

  std::unique_ptr<FileInput> input = make_input(options);
  if (!input) return 0;
  // Rated as the providers rate it: by the index when it gives a rate.
  PlaylistItem item = setup.directory.directory.file_item("asset", setup.path, 1000000);
  item.end = (options & 16) ? 1.0 : 0.0;
  item.early_end = (options & 32) ? 0.5 : -1.0;
  if (!input->open(item)) return 0;
  input->get_rate();
  input->get_length();
  double end = (options & 64) ? 0.7 : 0.0;
  input->set_end(end);
  double npt = seek_npt;
  std::uint64_t offset = 0;
  input->seek(npt, offset);

  ReadBuffer buffer(64 * 1024);
  RingQueue<RateEntry> rates(1000);
  RingQueue<AccessPoint> access_points(1000);
  std::uint64_t position = 0;
  const Torvex::Time::Stamp trick_start{static_cast<std::time_t>(1700000000)};
  Torvex::Time::Stamp now = trick_start;
  auto read_some = [&](int times) {
    for (int i = 0; i < times; ++i) {
      buffer.reset();
      while (rates.front()) rates.pop();
      while (access_points.front()) access_points.pop();
      now += Torvex::Time::Duration(0.25);
      const std::uint64_t n = input->read(buffer, now, trick_start, position, rates, access_points);
      if (n == 0) break;
      position += n;
    }
  };
  read_some(4);
  if (input->start_trick_mode(multiple)) {
    read_some(8);
    input->start_trick_mode(-multiple);
    read_some(8);
    input->stop_trick_mode();
    read_some(2);
  }
  return 0;
}
