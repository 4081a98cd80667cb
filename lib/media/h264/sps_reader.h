#pragma once

#include "foundation/channel/reader.h"
#include "media/h264/sps.h"

namespace Torvex::H264 {

// Reads a sequence parameter set from a channel of its payload after the
// NAL header byte, emulation prevention removed (an RBSPReader on the NAL
// unit), as far as the VUI's timing. Never throws and never logs; allocates
// nothing but the channel error that an SPS cut short or an over-long code
// raises inside it.
// Thread contract: no lock; one thread at a time, with its channel.
class SPSReader {
public:
  // The channel stays the caller's and must outlive the reader.
  explicit SPSReader(Torvex::Channel::Reader& in_) : in(in_) {}

  // True once the profile and log2_max_frame_num are read; the timing is
  // then filled when the SPS carries it and the data holds it whole, every
  // field before it in range. False when the data ends, or a field is out
  // of range, before log2_max_frame_num; the record changes only on success.
  bool read(SPS& sps);

private:
  Torvex::Channel::Reader& in;
};

}  // namespace Torvex::H264
