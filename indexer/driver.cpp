#include "indexer/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/stream.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TS_SIZE = 188;
constexpr std::uint8_t SYNC_BYTE = 0x47;

std::string error_text() { return std::strerror(errno); }

}  // namespace

Driver::Driver(const Options& options_, std::ostream& dump_out_) : options(options_), dump_out(dump_out_) {}

Driver::~Driver() {
  if (own_input) ::close(input);
}

std::ptrdiff_t Driver::find_stream_start(const std::uint8_t* window, std::size_t size) {
  const std::size_t span = (ALIGN_PACKETS - 1) * TS_SIZE;
  if (size < span + TS_SIZE) return -1;
  for (std::size_t i = 0; i + span + TS_SIZE <= size; ++i) {
    std::size_t k = 0;
    while (k < ALIGN_PACKETS && window[i + k * TS_SIZE] == SYNC_BYTE) ++k;
    if (k == ALIGN_PACKETS) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool Driver::unavailable() const {
  const char* what = nullptr;
  if (options.format == IndexFormat::HVI) {
    what = "The HVI index format";
  } else if (!options.offset_sync_file.empty()) {
    what = "Offset sync";
  } else if (options.encrypt) {
    what = "Stream encryption";
  }
  if (!what) return false;
  Torvex::Log::Error() << what << " is not available in this build of tsindexer" << std::endl;
  return true;
}

ExitCode Driver::run() {
  if (unavailable()) return ExitCode::FILE;
  std::vector<std::uint8_t> window;
  std::size_t start = 0;
  if (const ExitCode code = open_input(window, start); code != ExitCode::OK) return code;

  Torvex::Log::Summary summary;
  summary << "Indexing " << input_name << " into " << options.output_name;
  if (options.external_frames) summary << " with external frame file " << options.frame_file_name;
  summary << std::endl;
  if (aligned) summary << "Aligned with start of TS stream at byte " << aligned << std::endl;
  if (options.seek_only) summary << "Offset index for seek only" << std::endl;
  if (options.seek_pcr_only) summary << "Capturing only PCR timing, not video frames" << std::endl;
  if (!open_writer()) return ExitCode::FILE;

  IndexGenerator::Settings settings;
  settings.tables = options.tables;
  settings.dump = options.dump;
  settings.seek_only = options.seek_only;
  settings.pcr_only = options.seek_pcr_only;
  settings.trim_pmt = options.trim_pmt;
  settings.ca_pid = options.ca_pid;
  settings.detail = options.log_level >= 3;
  generator = std::make_unique<IndexGenerator>(*writer, settings, dump_out);
  pipeline = std::make_unique<TSPipeline>(aligned);
  pipeline->pipes.push_back(generator.get());

  if (start < window.size()) pipeline->feed(window.data() + start, window.size() - start);
  std::vector<std::uint8_t>().swap(window);
  if (const ExitCode code = read_all(); code != ExitCode::OK) return fail(code);
  generator->finish();

  summary << "Creating index of " << generator->statistics().blocks << " blocks" << std::endl;
  // The writer has said what failed.
  if (!index2->close()) return fail(ExitCode::FILE);
  if (const std::uint64_t failed = pipeline->failed_packets()) {
    Torvex::Log::Error() << failed << " packets could not be processed" << std::endl;
    return fail(ExitCode::FILE);
  }
  measured = generator->statistics();
  return ExitCode::OK;
}

ExitCode Driver::open_input(std::vector<std::uint8_t>& window, std::size_t& start) {
  if (options.input_name == "-") {
    input = STDIN_FILENO;
    input_name = "pipe";
    return ExitCode::OK;
  }
  input_name = options.input_name;
  input = ::open(input_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    Torvex::Log::Error() << "Can't open input file: " << error_text() << std::endl;
    return ExitCode::FILE;
  }
  own_input = true;
  // The window's bytes are fed to the pipeline from the stream's start on,
  // so the input is read once and need not be seekable.
  window.resize(ALIGN_WINDOW);
  std::size_t got = 0;
  while (got < window.size()) {
    const std::ptrdiff_t n = read_input(window.data() + got, window.size() - got);
    if (n < 0) return ExitCode::FILE;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  window.resize(got);
  const std::ptrdiff_t found = find_stream_start(window.data(), window.size());
  if (found < 0) {
    Torvex::Log::Error() << "Could not align to start of TS stream - aborting" << std::endl;
    return ExitCode::NO_STREAM_START;
  }
  start = static_cast<std::size_t>(found);
  aligned = start;
  return ExitCode::OK;
}

bool Driver::open_writer() {
  Torvex::Log::Summary() << "Output index format: HVI2" << std::endl;
  index2 = std::make_unique<Index2::IndexWriter>(options.index_flags,
                                                 static_cast<std::uint32_t>(options.index_block_size));
  writer = index2.get();
  errno = 0;
  if (index2->open(options.output_name, false, options.frame_file_name)) return true;
  Torvex::Log::Error() << "Can't open output file: "
                       << (errno ? error_text() : "index flag 1 needs a frame file (-Ix or -IX)") << std::endl;
  return false;
}

ExitCode Driver::read_all() {
  std::vector<std::uint8_t> buffer(CHUNK);
  for (;;) {
    const std::ptrdiff_t n = read_input(buffer.data(), buffer.size());
    if (n < 0) return ExitCode::FILE;
    if (n == 0) return ExitCode::OK;
    pipeline->feed(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::ptrdiff_t Driver::read_input(std::uint8_t* into, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(input, into, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    Torvex::Log::Error() << "Can't read input file: " << error_text() << std::endl;
    return -1;
  }
}

ExitCode Driver::fail(ExitCode code) {
  index2->close();
  for (const std::string& path : output_files()) ::unlink(path.c_str());
  return code;
}

// Only regular files: an output named /dev/null, say, is never removed.
std::vector<std::string> Driver::output_files() const {
  std::vector<std::string> files;
  for (const std::string& path : {options.output_name, options.frame_file_name}) {
    struct stat info {};
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
  }
  return files;
}

}  // namespace Halvern::IndexGen
