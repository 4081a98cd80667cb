#include <signal.h>

#include <iostream>

#include "foundation/log/distributor.h"
#include "foundation/log/level_filter.h"
#include "foundation/log/stream.h"
#include "foundation/log/stream_channel.h"
#include "indexer/driver.h"
#include "indexer/options.h"
#include "indexer/output_file.h"

namespace {

using Halvern::IndexGen::ExitCode;

ExitCode index_input(const Halvern::IndexGen::Options& options) {
  Torvex::Log::Summary summary;
  summary << "Halvern MPEG2 Transport Stream indexer version " << Halvern::IndexGen::Options::VERSION << std::endl;
  {
    Halvern::IndexGen::Driver driver(options, std::cout, std::cin);
    const ExitCode code = driver.run();
    if (code != ExitCode::OK) return code;
    driver.report(summary);
  }
  summary << "Done" << std::endl;
  return ExitCode::OK;
}

}  // namespace

int main(int argc, char* argv[]) {
  Halvern::IndexGen::Options options;
  if (const auto code = options.parse(argc, argv, std::cout, std::cerr)) return static_cast<int>(*code);

  // Log lines go to standard error without a time stamp; a level of 0 or
  // less silences them.
  Torvex::Log::StreamChannel channel(std::cerr);
  Torvex::Log::LevelFilter filter(channel, options.log_level);
  Torvex::Log::logger.connect(&filter);
  // A write past the file size limit then fails with its reason ("File too
  // large"), which the run reports, instead of ending the run without a
  // word.
  ::signal(SIGXFSZ, SIG_IGN);
  Halvern::IndexGen::OutputFile::remove_on_signals();
  const ExitCode code = index_input(options);
  Torvex::Log::logger.disconnect(&filter);
  return static_cast<int>(code);
}
