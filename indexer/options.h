#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "indexer/exit_code.h"

namespace Halvern::IndexGen {

enum class IndexFormat { HVI2, HVI };

// Everything tsindexer is told on its command line, with the names of the
// files it reads and writes.
// Thread contract: filled once on the main thread, then only read.
struct Options {
  static constexpr const char* VERSION = "3.1.6";
  // A block must hold its 36-byte header and at least one byte of data; the
  // server ignores indexes with blocks above 16 MiB.
  static constexpr std::uint32_t MIN_BLOCK_SIZE = 37;
  static constexpr std::uint32_t MAX_BLOCK_SIZE = 16 * 1024 * 1024;
  // The HVI format counts links in one byte.
  static constexpr std::int64_t MAX_LINKS = 255;

  int log_level = 2;
  IndexFormat format = IndexFormat::HVI2;
  bool encrypt = false;
  std::string encrypted_file;
  std::uint16_t ca_pid = 0;
  bool dump = false;
  bool seek_only = false;
  bool seek_pcr_only = false;
  bool tables = true;
  bool trim_pmt = false;
  std::string offset_sync_file;
  // Kept as typed, so that no value wraps into range before it is checked.
  std::int64_t index_links = 16;
  std::int64_t index_precision = 65536;
  std::uint32_t index_flags = 0;  // bit 0 is forced on with external frames
  std::int64_t index_block_size = 256;
  std::string index_block_size_text = "256";  // as typed, to name it when refused
  bool external_frames = false;
  std::string external_frame_file;
  std::string key_text;
  std::string key_file;                // holds the key text, kept out of the process list; "-" is standard input
  std::vector<std::string> key_files;  // in the order given

  std::string input_name;  // "-" is standard input
  std::string output_name;
  std::string frame_file_name;  // empty without external frames

  // Reads the command line (argv[0] is the program name) and works out the
  // file names. Messages about the arguments go straight to `err`, the
  // usage text to `out`. Returns the exit code when the program must end
  // here, nothing when it goes on to index.
  std::optional<ExitCode> parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

  static void usage(const std::string& program, std::ostream& out);

private:
  // False, with a message, for values that the chosen format cannot use.
  bool valid(std::ostream& err) const;
};

}  // namespace Halvern::IndexGen
