/*
 * Refuses an oversized PID before starting the section, then lays out the programs as four-byte
 * entries.
 */
#include "media/mpeg/pat_writer.h"

#include "media/mpeg/ts_packet.h"

namespace Torvex::MPEG {

bool PATWriter::write(const PAT& pat) {
  for (const auto& [number, pid] : pat.programs)
    if (pid > TSPacket::MAX_PID) return false;
  if (!start(pat.transport_stream_id, 4 * pat.programs.size())) return false;
  size_t at = HEADER_LENGTH;
  for (const auto& [number, pid] : pat.programs) {
    set_16(at, number);
    // PID 0x0100 is stored as 0xE100.
    set_16(at + 2, 0xE000u | pid);  // three reserved bits
    at += 4;
  }
  return SectionWriter::write(pat);
}

}  // namespace Torvex::MPEG
