#include "media/ts_pat_pmt_output_filter.h"

#include <algorithm>

#include "core/output.h"
#include "foundation/channel/block_reader.h"
#include "foundation/channel/block_writer.h"
#include "foundation/init/auto_register.h"
#include "foundation/log/stream.h"
#include "media/mpeg/pat_reader.h"
#include "media/mpeg/pat_writer.h"
#include "media/mpeg/pmt_reader.h"
#include "media/mpeg/pmt_writer.h"
#include "media/mpeg/ts_reader.h"

namespace Halvern::Streamer {
namespace {

Torvex::Init::AutoRegister<OutputFilter, TSPATPMTOutputFilter, Torvex::XML::Element&> registration(
    &Output::filter_registry, "ts-pat-pmt-adjust");

// What one table's rewrite keeps: the filter's fields of that table.
struct TableState {
  std::vector<std::uint8_t>& last;
  std::vector<std::uint8_t>& rewrite;
  bool& seen;
  std::uint8_t& version;
  const char* failure;  // the Error line when the raised table does not fit
};

// The steps the PAT and the PMT share. `accept` sees each new valid current
// table first: false leaves it, and the filter's state, alone.
template <class Table, class Reader, class Writer, class Accept>
bool rewrite_table(std::uint8_t* packet, TableState state, Accept accept) {
  Torvex::Channel::BlockReader in(packet, TSOutputFilter::TS_PACKET_SIZE);
  Torvex::MPEG::TSPacket header;
  int payload_length = 0;
  // Only packets that start a section are looked at.
  if (!Torvex::MPEG::TSReader(in).read(header, payload_length) || !header.payload_unit_start) return false;
  std::uint8_t* payload = packet + TSOutputFilter::TS_PACKET_SIZE - payload_length;
  const auto size = static_cast<std::size_t>(payload_length);

  if (state.last.size() == size && std::equal(state.last.begin(), state.last.end(), payload)) {
    if (state.rewrite.empty()) return false;
    std::copy(state.rewrite.begin(), state.rewrite.end(), payload);
    return true;
  }
  // A section that goes on in the next packet does not read as valid here,
  // so tables of several packets pass unchanged.
  Table table;
  Torvex::Channel::BlockReader section(payload, size);
  if (Reader(section).read(table) != Torvex::MPEG::SectionReader::Status::VALID || !table.current || !accept(table))
    return false;
  state.last.assign(payload, payload + size);

  if (!state.seen) {
    state.seen = true;
    state.version = table.version;
    return false;
  }
  if (table.version != state.version) {  // the source raised it itself
    state.version = table.version;
    state.rewrite.clear();
    return false;
  }
  state.version = static_cast<std::uint8_t>((state.version + 1) % (Torvex::MPEG::Section::MAX_VERSION + 1));
  table.version = state.version;
  // Re-encoded in the codec's form; the bytes after the section keep what
  // the source had there.
  state.rewrite = state.last;
  Torvex::Channel::BlockWriter out(state.rewrite.data(), state.rewrite.size());
  if (!Writer(out).write(table)) {
    Torvex::Log::Error() << state.failure << std::endl;
    state.rewrite.clear();
    return false;
  }
  std::copy(state.rewrite.begin(), state.rewrite.end(), payload);
  return true;
}

}  // namespace

TSPATPMTOutputFilter::TSPATPMTOutputFilter(Torvex::XML::Element& element) : TSOutputFilter(element, TS_PACKET_SIZE) {
  Torvex::Log::Detail() << "Creating PAT PMT version incrementer filter" << std::endl;
}

void TSPATPMTOutputFilter::process_packet(std::uint8_t* packet, SendFlags, double, double) {
  const unsigned pid = pid_of(packet);
  if (pid == 0)
    rewrite_pat(packet);
  else if (pmt_pid != 0 && pid == pmt_pid)
    rewrite_pmt(packet);
}

bool TSPATPMTOutputFilter::rewrite_pat(std::uint8_t* packet) {
  return rewrite_table<Torvex::MPEG::PAT, Torvex::MPEG::PATReader, Torvex::MPEG::PATWriter>(
      packet, {last_pat, pat_rewrite, pat_seen, pat_version, "Could not rewrite PAT!"},
      [this](const Torvex::MPEG::PAT& pat) {
        if (pat.table_id != Torvex::MPEG::PAT::TABLE_ID) return false;
        // Program 0 names the network PID, not a PMT.
        const auto first = pat.programs.upper_bound(0);
        if (first != pat.programs.end()) {
          pmt_program = first->first;
          pmt_pid = first->second;
        }
        return true;
      });
}

bool TSPATPMTOutputFilter::rewrite_pmt(std::uint8_t* packet) {
  return rewrite_table<Torvex::MPEG::PMT, Torvex::MPEG::PMTReader, Torvex::MPEG::PMTWriter>(
      packet, {last_pmt, pmt_rewrite, pmt_seen, pmt_version, "Could not rewrite PMT!"},
      [this](const Torvex::MPEG::PMT& pmt) {
        return pmt.table_id == Torvex::MPEG::PMT::TABLE_ID && pmt.program_number == pmt_program;
      });
}

}  // namespace Halvern::Streamer
