#pragma once

#include <vector>

#include "foundation/channel/block_reader.h"
#include "indexer/packet.h"
#include "media/mpeg/section_reader.h"

namespace Halvern::IndexGen {

// Adds the packet's payload to the bytes of the section being collected
// and reads the table from them. A packet that starts a section
// (payload_unit_start) starts the collection afresh; one that continues a
// section nobody saw start is ignored (INCOMPLETE, nothing kept). The bytes
// are dropped once the section is read, whole or bad; a section of another
// table id is bad.
template <class TableReader, class Table>
Torvex::MPEG::SectionReader::Status collect_section(std::vector<std::uint8_t>& section, const Packet& packet,
                                                    Table& table) {
  using Torvex::MPEG::SectionReader;
  if (packet.payload_unit_start) {
    section.assign(packet.data.begin(), packet.data.end());
  } else if (!section.empty()) {
    section.insert(section.end(), packet.data.begin(), packet.data.end());
  } else {
    return SectionReader::Status::INCOMPLETE;
  }
  Torvex::Channel::BlockReader in(section.data(), section.size());
  SectionReader::Status status = TableReader(in).read(table);
  if (status == SectionReader::Status::VALID && table.table_id != Table::TABLE_ID)
    status = SectionReader::Status::INVALID;
  if (status != SectionReader::Status::INCOMPLETE) section.clear();
  return status;
}

}  // namespace Halvern::IndexGen
