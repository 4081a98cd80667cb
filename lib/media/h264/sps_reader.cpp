#include "media/h264/sps_reader.h"

#include "foundation/channel/bit_reader.h"
#include "foundation/channel/error.h"

namespace Torvex::H264 {

namespace {

using Torvex::Channel::BitReader;

constexpr std::uint32_t MAX_CHROMA_FORMAT = 3;  // 4:4:4
constexpr std::uint32_t MAX_LOG2_MINUS4 = 12;   // frame_num and pic_order_cnt_lsb: at most 16 bits
constexpr std::uint32_t MAX_ORDER_TYPE = 2;
constexpr std::uint32_t MAX_ORDER_CYCLE = 255;
constexpr std::uint32_t EXTENDED_SAR = 255;

// The profiles whose SPS carries chroma_format_idc, bit depths and
// scaling matrices before log2_max_frame_num; 144 is the High 4:4:4 of
// the standard's first editions.
bool has_chroma_info(std::uint32_t profile) {
  switch (profile) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 118:
    case 122:
    case 128:
    case 134:
    case 135:
    case 138:
    case 139:
    case 144:
    case 244: return true;
    default: return false;
  }
}

std::uint32_t ue(BitReader& bits) { return bits.read_exp_golomb(); }
void skip_se(BitReader& bits) { bits.read_exp_golomb(); }

// The scale values are kept modulo 256, as a decoder keeps them: in 32-bit
// unsigned arithmetic, whose wrap 256 divides, so that a delta_scale far
// outside its range of -128 to 127 cannot overflow.
void skip_scaling_list(BitReader& bits, int size) {
  std::uint32_t last = 8;
  std::uint32_t next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = static_cast<std::uint32_t>(BitReader::signed_exp_golomb(bits.read_exp_golomb()));
      next = (last + delta) & 0xFF;
    }
    if (next != 0) last = next;
  }
}

// From profile_idc to log2_max_frame_num_minus4; false for a value out of
// range.
bool read_frame_num(BitReader& bits, SPS& sps) {
  sps.profile = static_cast<std::uint8_t>(bits.read_bits(8));
  bits.read_bits(8);  // constraint flags and reserved bits
  bits.read_bits(8);  // level_idc
  ue(bits);           // seq_parameter_set_id
  if (has_chroma_info(sps.profile)) {
    const std::uint32_t chroma_format = ue(bits);
    if (chroma_format > MAX_CHROMA_FORMAT) return false;
    if (chroma_format == 3) bits.read_bit();  // separate_colour_plane_flag
    ue(bits);                                 // bit_depth_luma_minus8
    ue(bits);                                 // bit_depth_chroma_minus8
    bits.read_bit();                          // qpprime_y_zero_transform_bypass_flag
    if (bits.read_bit()) {                    // seq_scaling_matrix_present_flag
      const int lists = chroma_format == 3 ? 12 : 8;
      for (int list = 0; list < lists; ++list)
        if (bits.read_bit()) skip_scaling_list(bits, list < 6 ? 16 : 64);
    }
  }
  const std::uint32_t log2_max_frame_num_minus4 = ue(bits);
  if (log2_max_frame_num_minus4 > MAX_LOG2_MINUS4) return false;
  sps.log2_max_frame_num = static_cast<int>(log2_max_frame_num_minus4) + 4;
  return true;
}

// From pic_order_cnt_type to the VUI's timing; nothing for an SPS without
// it or with a value out of range before it.
void read_timing(BitReader& bits, SPS& sps) {
  const std::uint32_t order_type = ue(bits);
  if (order_type > MAX_ORDER_TYPE) return;
  if (order_type == 0) {
    if (ue(bits) > MAX_LOG2_MINUS4) return;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (order_type == 1) {
    bits.read_bit();  // delta_pic_order_always_zero_flag
    skip_se(bits);    // offset_for_non_ref_pic
    skip_se(bits);    // offset_for_top_to_bottom_field
    const std::uint32_t cycle = ue(bits);
    if (cycle > MAX_ORDER_CYCLE) return;
    for (std::uint32_t i = 0; i < cycle; ++i) skip_se(bits);  // offset_for_ref_frame
  }
  ue(bits);                                // max_num_ref_frames
  bits.read_bit();                         // gaps_in_frame_num_value_allowed_flag
  ue(bits);                                // pic_width_in_mbs_minus1
  ue(bits);                                // pic_height_in_map_units_minus1
  if (!bits.read_bit()) bits.read_bit();   // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  bits.read_bit();                         // direct_8x8_inference_flag
  if (bits.read_bit())                     // frame_cropping_flag
    for (int i = 0; i < 4; ++i) ue(bits);  // the four offsets
  if (!bits.read_bit()) return;            // vui_parameters_present_flag
  // aspect_ratio_idc, with the sample aspect ratio after the extended one
  if (bits.read_bit() && bits.read_bits(8) == EXTENDED_SAR) bits.read_bits(32);
  if (bits.read_bit()) bits.read_bit();       // overscan
  if (bits.read_bit()) {                      // video_signal_type_present_flag
    bits.read_bits(4);                        // video_format, video_full_range_flag
    if (bits.read_bit()) bits.read_bits(24);  // colour primaries, transfer, matrix
  }
  if (bits.read_bit()) {  // chroma_loc_info_present_flag
    ue(bits);
    ue(bits);
  }
  if (!bits.read_bit()) return;  // timing_info_present_flag
  const std::uint32_t units = bits.read_bits(32);
  const std::uint32_t scale = bits.read_bits(32);
  const bool fixed = bits.read_bit();
  sps.num_units_in_tick = units;
  sps.time_scale = scale;
  sps.fixed_frame_rate = fixed;
}

}  // namespace

bool SPSReader::read(SPS& sps) {
  SPS result;
  BitReader bits(in);
  try {
    if (!read_frame_num(bits, result)) return false;
  } catch (const Torvex::Channel::Error&) {
    return false;
  }
  try {
    read_timing(bits, result);
  } catch (const Torvex::Channel::Error&) {
    // An SPS cut short after the frame number still tells slices apart.
  }
  sps = result;
  return true;
}

}  // namespace Torvex::H264
