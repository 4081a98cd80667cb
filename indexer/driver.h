#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "indexer/exit_code.h"
#include "indexer/index2/index_writer.h"
#include "indexer/index_generator.h"
#include "indexer/index_writer.h"
#include "indexer/options.h"
#include "indexer/statistics.h"
#include "indexer/ts_pipeline.h"

namespace Halvern::IndexGen {

// The run of one input: opens the input and finds its first packet, opens
// the index writer the options choose, chains the packet pipes, feeds the
// whole input through them in 64 KiB chunks and closes the writer. What it
// builds lives until the driver goes, so the report can be written in
// between.
//
// Any failure to read the input or to write an output ends the run with
// ExitCode::FILE, after an Error line, and the report is not written.
// Thread contract: main thread only; single-threaded throughout.
class Driver {
 public:
  static constexpr std::size_t CHUNK = 65536;
  // The start of the stream is looked for in this many bytes: where ten
  // sync bytes lie 188 bytes apart.
  static constexpr std::size_t ALIGN_WINDOW = 188000;
  static constexpr std::size_t ALIGN_PACKETS = 10;

  // `dump_out` receives the access points of -d.
  Driver(const Options& options, std::ostream& dump_out);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ExitCode::OK once the input is exhausted and the index is complete on
  // disk; otherwise the failure, already logged.
  ExitCode run();
  const Statistics& statistics() const { return measured; }

  // Where ten packets in a row start in the window (only whole packets
  // inside it count), or -1.
  static std::ptrdiff_t find_stream_start(const std::uint8_t* window, std::size_t size);

 private:
  // Options that ask for what this build cannot do.
  bool unavailable() const;
  // Opens the input and, for a file, reads the window in which the stream
  // start is looked for; `start` is where it lies in the window.
  ExitCode open_input(std::vector<std::uint8_t>& window, std::size_t& start);
  bool open_writer();
  ExitCode read_all();
  // Up to count bytes; 0 at the end of the input, -1 on a read error
  // (logged).
  std::ptrdiff_t read_input(std::uint8_t* into, std::size_t count);
  // A failed run leaves no index or frame file that looks usable.
  ExitCode fail(ExitCode code);
  std::vector<std::string> output_files() const;

  const Options& options;
  std::ostream& dump_out;
  int input = -1;
  bool own_input = false;
  std::string input_name;  // "pipe" for standard input
  std::uint64_t aligned = 0;
  std::unique_ptr<Index2::IndexWriter> index2;
  IndexWriter* writer = nullptr;  // the one of the chosen format
  std::unique_ptr<IndexGenerator> generator;
  std::unique_ptr<TSPipeline> pipeline;
  Statistics measured;
};

}  // namespace Halvern::IndexGen
