#pragma once

#include <cstdint>
#include <string>

#include "indexer/parser.h"

namespace Halvern::IndexGen {

// H.264 video. An access point starts at the start code of the first slice
// of an IDR picture, of the reference picture after a recovery-point SEI,
// or, in a stream that has had neither, of a reference picture right after
// an SPS. It ends before the first NAL unit after the last slice read
// before frame_num changes (after recovery_frame_cnt + 1 changes for a
// recovery point), or before a new IDR picture. The packet of each start
// also gets the AUD, SPS, PPS and SEI seen since the last slice as its
// stream headers. Captures start only once a readable SPS and a PPS have
// been seen, and end after MAX_CAPTURE_PACKETS packets at the latest, so a
// stream whose pictures cannot be told apart never holds the rest of the
// input in an access point.
// Thread contract: the indexer's one thread.
class H264Parser : public Parser {
public:
  static constexpr std::uint32_t MAX_CAPTURE_PACKETS = 65536;
  // Longer parameter sets and SEI are dropped; they hold no more than a
  // few hundred bytes.
  static constexpr std::size_t MAX_NAL_BYTES = 65536;

  // `detail` off skips the Detail lines about every NAL unit, which cost
  // time even when the log level drops them.
  explicit H264Parser(bool detail_ = true) : detail(detail_) {}

  void parse(IndexPacket& packet) override;

  // log2_max_frame_num of an SPS (from its start code on), 0 with an Error
  // line when it cannot be read.
  int read_frame_num_length(const std::string& sps);
  // recovery_frame_cnt of the first recovery-point message in an SEI NAL
  // unit, -1 when there is none or it cannot be read.
  int read_recovery_point(const std::string& sei);

private:
  enum class State {
    IDLE,
    IDR_CAPTURE,
    RECOVERY_CAPTURE,
    NON_IDR_CAPTURE,
    AUD,
    SPS,
    PPS,
    SEI,
  };

  bool capturing() const { return state >= State::IDR_CAPTURE && state <= State::NON_IDR_CAPTURE; }
  bool collecting() const { return state >= State::AUD; }
  void scan(IndexPacket& packet);
  // Reads the slice header in nal_bytes; true when it shows a new picture
  // that ends the capture.
  bool sniff_slice();
  void nal_header(IndexPacket& packet, std::size_t i, std::uint8_t c);
  void complete_nal(std::size_t start_code_length);
  void start_capture(std::uint8_t type, bool reference, const Position& start);
  void end_capture();
  void set_end(IndexPacket* packet, std::int32_t offset);
  void clear_end();
  // Lets a packet go unless the parser still points at it.
  void release(IndexPacket* packet);

  const bool detail;
  int zero_count = 0;  // zero bytes seen (at most 3); 3 or 4 after the 01: the start code's length
  std::uint8_t previous_byte = 0;
  State state = State::IDLE;
  int recovery_count = -1;  // pictures still to include after a recovery point; -1: none
  std::int64_t last_frame_number = -1;
  bool capture_seen = false;  // an IDR or recovery-point capture has started
  bool sps_run = false;       // only parameter sets and SEI since the last SPS
  std::uint32_t capture_packets = 0;
  std::string nal_bytes;           // the NAL unit being collected, or a slice header being sniffed
  std::string aud, sps, pps, sei;  // each with its start code
  int frame_number_length = 0;
  IndexPacket* end_packet = nullptr;  // not owned
  std::int32_t end_offset = 0;
  std::uint8_t last_nal_type = 0;
};

}  // namespace Halvern::IndexGen
