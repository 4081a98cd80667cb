#pragma once

#include <cstdint>
#include <vector>

#include "media/ts_output_filter.h"

namespace Halvern::Streamer {

// "ts-pat-pmt-adjust": makes a receiver notice that the PAT or the PMT
// changed. A stream that moves to another file may carry other tables under
// the version it sent before, and a receiver that sees an unchanged version
// keeps the old tables; this filter sends such a table, and its repeats, with
// the version raised by one and a new CRC. It follows the PMT of the
// lowest-numbered program of the PAT, and only tables that fit in one packet.
//   <ts-pat-pmt-adjust><normal play="yes"/><trick mode="yes"/></ts-pat-pmt-adjust>
// Thread contract: as every output filter; the remembered tables are this
// filter's own.
class TSPATPMTOutputFilter : public TSOutputFilter {
public:
  explicit TSPATPMTOutputFilter(Torvex::XML::Element& element);

  // One packet of the PAT's (PMT's) PID, changed in place; true when it may
  // have changed.
  bool rewrite_pat(std::uint8_t* packet);
  bool rewrite_pmt(std::uint8_t* packet);

  std::uint16_t get_pmt_pid() const { return pmt_pid; }

protected:
  void process_packet(std::uint8_t* packet, SendFlags flags, double now, double npt) override;

private:
  std::uint16_t pmt_pid = 0;      // 0: none learnt yet
  std::uint16_t pmt_program = 0;  // whose PMT is followed: other programs may share its PID
  // Payloads (from the pointer field) of the last valid current tables, and
  // what is sent in their place; an empty rewrite sends the table unchanged.
  std::vector<std::uint8_t> last_pat;
  std::vector<std::uint8_t> last_pmt;
  std::vector<std::uint8_t> pat_rewrite;
  std::vector<std::uint8_t> pmt_rewrite;
  bool pat_seen = false;
  bool pmt_seen = false;
  std::uint8_t pat_version = 0;  // the version sent last
  std::uint8_t pmt_version = 0;
};

}  // namespace Halvern::Streamer
