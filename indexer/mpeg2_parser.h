#pragma once

#include "indexer/parser.h"

namespace Halvern::IndexGen {

// MPEG-2 video: an access point runs from the first byte of a sequence
// header's start code to the last byte before the second picture start code
// after it, or before the next sequence header if that comes first. It
// carries no stream-header bytes of its own.
// Thread contract: the indexer's one thread.
class MPEG2Parser : public Parser {
public:
  void parse(IndexPacket& packet) override;

private:
  int zero_count = 0;        // start-code scanner: 0 to 2 zero bytes, 3 after 00 00 01
  int picture_count = 0;     // picture start codes since the last sequence header
  bool in_sequence = false;  // an access point is open
};

}  // namespace Halvern::IndexGen
