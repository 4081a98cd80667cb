#include "indexer/h264_parser.h"

#include <algorithm>
#include <limits>

#include "foundation/channel/bit_reader.h"
#include "foundation/channel/error.h"
#include "foundation/log/stream.h"
#include "indexer/zero_pair_scan.h"
#include "media/h264/rbsp_reader.h"
#include "media/h264/sps_reader.h"

namespace Halvern::IndexGen {

namespace {

using Torvex::Channel::BitReader;
using Torvex::H264::RBSPReader;

constexpr std::size_t SNIFF_BYTES = 8;

constexpr std::uint8_t NAL_SLICE = 1;
constexpr std::uint8_t NAL_IDR = 5;
constexpr std::uint8_t NAL_SEI = 6;
constexpr std::uint8_t NAL_SPS = 7;
constexpr std::uint8_t NAL_PPS = 8;
constexpr std::uint8_t NAL_AUD = 9;

constexpr std::uint32_t SEI_RECOVERY_POINT = 6;

bool is_slice(std::uint8_t type) { return type == NAL_SLICE || type == NAL_IDR; }

// SEI, parameter sets and delimiters never follow the first slice of a
// picture within its access unit: a slice after one starts a new picture.
bool precedes_pictures(std::uint8_t type) { return type >= NAL_SEI && type <= NAL_AUD; }

// Where the payload of the first NAL unit of `type` in `bytes` (from its
// start code on) begins: after the first byte that has the type; npos when
// there is none.
std::size_t payload_of(const std::string& bytes, std::uint8_t type) {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if ((static_cast<std::uint8_t>(bytes[i]) & 0x1F) == type) return i + 1;
  return std::string::npos;
}

// An SEI payload type or size: 255 for each FF byte plus the first other.
std::uint32_t read_sei_number(Torvex::Channel::Reader& reader) {
  std::uint32_t value = 0;
  for (std::uint8_t b = reader.read_byte();; b = reader.read_byte()) {
    value += b;
    if (b != 0xFF) return value;
  }
}

}  // namespace

void H264Parser::parse(IndexPacket& packet) {
  if (capturing() && ++capture_packets > MAX_CAPTURE_PACKETS) {
    Torvex::Log::Error() << "Access point runs past " << MAX_CAPTURE_PACKETS << " packets - ended before offset "
                         << packet.packet.offset << std::endl;
    if (!end_packet && previous) set_end(previous, -1);
    end_capture();
  }
  if (packet.packet.scrambling != 0) {
    // A running capture takes the scrambled bytes in; a parameter set being
    // collected cannot be completed.
    zero_count = 0;
    if (capturing()) {
      set_end(&packet, -1);
    } else if (collecting()) {
      nal_bytes.clear();
      state = State::IDLE;
    }
  } else {
    scan(packet);
  }
  if (packet.packet.data.empty()) return;
  IndexPacket* old = previous;
  previous = &packet;
  packet.state = PacketState::HELD;
  release(old);
}

void H264Parser::scan(IndexPacket& packet) {
  const std::uint8_t* data = packet.packet.data.data();
  const std::size_t size = packet.packet.data.size();
  for (std::size_t i = stream_start(packet); i < size; ++i) {
    // Inside a slice's data, past its sniffed header, the bytes before two
    // zero bytes in a row change nothing but the previous byte.
    if (zero_count == 0 && !collecting() && nal_bytes.size() >= SNIFF_BYTES) {
      const std::size_t zero = next_zero_pair(data, size, i);
      if (zero > i) {
        previous_byte = data[zero - 1];
        i = zero;
        if (i == size) break;
      }
    }
    const std::uint8_t c = data[i];
    bool changed = false;
    if (!collecting()) {
      if (nal_bytes.size() < SNIFF_BYTES) {
        nal_bytes.push_back(static_cast<char>(c));
        if (nal_bytes.size() == SNIFF_BYTES) changed = sniff_slice();
      }
    } else if (nal_bytes.size() < MAX_NAL_BYTES) {
      nal_bytes.push_back(static_cast<char>(c));
    } else {
      Torvex::Log::Error() << "H.264 NAL unit longer than " << MAX_NAL_BYTES
                           << " bytes dropped (offset: " << packet.packet.offset << ")" << std::endl;
      state = State::IDLE;
      nal_bytes.assign(SNIFF_BYTES, '\0');  // nothing to sniff until the next NAL unit
    }
    if (changed && capturing()) end_capture();

    if (previous_byte == 0x01 && zero_count >= 3) {
      nal_header(packet, i, c);
      continue;
    }
    if (c == 0x00) {
      if (zero_count < 3) ++zero_count;
    } else if (c == 0x01 && (zero_count == 2 || zero_count == 3)) {
      ++zero_count;
    } else {
      zero_count = 0;
    }
    previous_byte = c;
  }
}

bool H264Parser::sniff_slice() {
  std::uint32_t frame_number = 0;
  try {
    RBSPReader reader(nal_bytes.data(), nal_bytes.size());
    BitReader bits(reader);
    bits.read_exp_golomb();  // first_mb_in_slice
    bits.read_exp_golomb();  // slice_type
    bits.read_exp_golomb();  // pic_parameter_set_id
    frame_number = bits.read_bits(frame_number_length);
  } catch (const Torvex::Channel::Error&) {
    return false;  // too short to tell: this slice's frame number is not used
  }
  bool changed = false;
  if (last_frame_number >= 0 && frame_number != last_frame_number) {
    if (state == State::IDR_CAPTURE || state == State::NON_IDR_CAPTURE) {
      changed = true;
    } else {
      if (recovery_count >= 0) --recovery_count;
      changed = recovery_count < 0;
    }
  }
  last_frame_number = frame_number;
  return changed;
}

void H264Parser::nal_header(IndexPacket& packet, std::size_t i, std::uint8_t c) {
  const auto length = static_cast<std::size_t>(zero_count);
  const Position start = locate(packet, i, length);
  const auto type = static_cast<std::uint8_t>(c & 0x1F);
  const bool reference = (c & 0x60) != 0;
  if (detail) {
    Torvex::Log::Detail() << "H.264 unit type: " << std::hex << unsigned{type} << std::dec
                          << (reference ? " REF IDC" : "") << " (offset: " << packet.packet.offset << ")" << std::endl;
  }

  if (capturing()) {
    if (is_slice(type)) nal_bytes.clear();
    if (is_slice(last_nal_type)) {
      // The first NAL unit after a slice: the access point may end before it.
      const Position end = locate(packet, i, length + 1);
      if (end.packet) set_end(end.packet, end.offset);
    }
    // IDR pictures all have frame_num 0, so only their order tells one from
    // the next: the new one ends this capture and starts its own.
    if (state == State::IDR_CAPTURE && type == NAL_IDR && precedes_pictures(last_nal_type)) end_capture();
  } else if (collecting()) {
    complete_nal(length);
  }

  if (state == State::IDLE) {
    if (is_slice(type)) {
      nal_bytes.clear();
      start_capture(type, reference, start);
      aud.clear();
      sei.clear();
    } else if (precedes_pictures(type)) {
      state = type == NAL_AUD ? State::AUD : type == NAL_SPS ? State::SPS : type == NAL_PPS ? State::PPS : State::SEI;
      nal_bytes.assign(length - 1, '\0');
      nal_bytes.push_back('\x01');
      nal_bytes.push_back(static_cast<char>(c));
    }
  }

  if (sps_run && last_nal_type != NAL_SPS && last_nal_type != NAL_PPS && last_nal_type != NAL_SEI) sps_run = false;
  if (type == NAL_SPS) sps_run = true;
  zero_count = 0;
  last_nal_type = type;
}

void H264Parser::complete_nal(std::size_t start_code_length) {
  // The bytes collected end with this start code and NAL header.
  const std::size_t tail = start_code_length + 1;
  nal_bytes.resize(nal_bytes.size() > tail ? nal_bytes.size() - tail : 0);
  switch (state) {
    case State::AUD: aud = nal_bytes; break;
    case State::SPS:
      frame_number_length = read_frame_num_length(nal_bytes);
      // An SPS that cannot be read would leave every picture with the same
      // frame number, and a capture begun on it would never end.
      if (frame_number_length > 0) {
        sps = nal_bytes;
      } else {
        sps.clear();
      }
      break;
    case State::PPS: pps = nal_bytes; break;
    case State::SEI: {
      const int frames = read_recovery_point(nal_bytes);
      if (frames > 10) {
        Torvex::Log::Summary() << "Ignoring recovery point with " << frames << " frames" << std::endl;
      } else if (frames >= 0) {
        recovery_count = frames;
      }
      sei += nal_bytes;
      break;
    }
    default: break;
  }
  state = State::IDLE;
}

void H264Parser::start_capture(std::uint8_t type, bool reference, const Position& start) {
  if (sps.empty() || pps.empty()) return;
  const char* kind = nullptr;
  if (type == NAL_IDR) {
    kind = "[start IDR capture";
    state = State::IDR_CAPTURE;
    recovery_count = -1;
    capture_seen = true;
  } else if (reference && recovery_count >= 0) {
    kind = "[start RP capture";
    state = State::RECOVERY_CAPTURE;
    capture_seen = true;
  } else if (reference && !capture_seen && sps_run) {
    kind = "[start non-IDR capture";
    state = State::NON_IDR_CAPTURE;
    recovery_count = -1;
  }
  if (!kind) return;
  nal_bytes.clear();
  last_frame_number = -1;
  capture_packets = 0;
  Torvex::Log::Detail line;
  line << kind;
  if (start.packet) {
    line << " (offset: " << start.packet->packet.offset << ")";
    start.packet->stream_header = true;
    mark(*start.packet, start.offset, MarkType::START);
    start.packet->stream_headers = aud + sps + pps + sei;
  }
  line << "]" << std::endl;
}

void H264Parser::end_capture() {
  Torvex::Log::Detail line;
  line << "[end capture";
  if (end_packet) {
    line << " (offset: " << end_packet->packet.offset << ")";
    mark(*end_packet, end_offset, MarkType::END);
  }
  line << "]" << std::endl;
  clear_end();
  state = State::IDLE;
  capture_packets = 0;
}

void H264Parser::set_end(IndexPacket* packet, std::int32_t offset) {
  IndexPacket* old = end_packet;
  end_packet = packet;
  end_offset = offset;
  packet->state = PacketState::HELD;
  release(old);
}

void H264Parser::clear_end() {
  IndexPacket* old = end_packet;
  end_packet = nullptr;
  release(old);
}

void H264Parser::release(IndexPacket* packet) {
  if (packet && packet != previous && packet != end_packet) packet->state = PacketState::NEW;
}

int H264Parser::read_frame_num_length(const std::string& bytes) {
  const std::size_t payload = payload_of(bytes, NAL_SPS);
  if (payload != std::string::npos) {
    RBSPReader reader(bytes.data() + payload, bytes.size() - payload);
    Torvex::H264::SPS read;
    if (Torvex::H264::SPSReader(reader).read(read)) return read.log2_max_frame_num;
  }
  Torvex::Log::Error() << "Could not read frame num length from SPS" << std::endl;
  return 0;
}

int H264Parser::read_recovery_point(const std::string& bytes) {
  const std::size_t payload = payload_of(bytes, NAL_SEI);
  if (payload == std::string::npos) return -1;
  RBSPReader reader(bytes.data() + payload, bytes.size() - payload);
  try {
    for (;;) {
      const std::uint32_t type = read_sei_number(reader);
      const std::uint32_t size = read_sei_number(reader);
      if (type == SEI_RECOVERY_POINT) break;
      reader.skip(size);
    }
  } catch (const Torvex::Channel::Error&) {
    return -1;
  }
  if (detail) Torvex::Log::Detail() << "Recovery Point found in SEI" << std::endl;
  try {
    BitReader bits(reader);
    const std::uint32_t frames = bits.read_exp_golomb();
    const int n = static_cast<int>(std::min<std::uint32_t>(frames, std::numeric_limits<int>::max()));
    if (detail) Torvex::Log::Detail() << "Recovery Point in " << n << " frames" << std::endl;
    return n;
  } catch (const Torvex::Channel::Error&) {
    Torvex::Log::Error() << "Failed to read recovery point information" << std::endl;
    return -1;
  }
}

}  // namespace Halvern::IndexGen
