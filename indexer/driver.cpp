/*
 * Takes one input from raw bytes to a finished index and, if asked, an encrypted copy. run aligns
 * to the first packet, prepares the key, opens the index writer, builds and links the pipes, feeds
 * the input and leaves the closing steps to finish. Order matters there: the generator needs the
 * writer, chain needs the pipes built, and nothing is committed until the outputs have been
 * finished and checked. Once the writer is open, failures returned as exit codes go through fail,
 * which discards the outputs. No member is reset between runs, so one Driver serves one run.
 */
#include "indexer/driver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "foundation/file/path.h"
#include "foundation/log/stream.h"
#include "net/crypto/certificate.h"

namespace Halvern::IndexGen {

namespace {

constexpr std::size_t TS_SIZE = 188;
constexpr std::size_t PAGE = 4096;
constexpr std::uint8_t SYNC_BYTE = 0x47;

// Copies the message at once, because strerror may reuse its buffer. It describes errno as it
// stands at the call, so it belongs right after the failed operation.
std::string error_text() { return std::strerror(errno); }

std::string read_all_text(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares device and inode, not names, so a hard or symbolic link to the same file counts as the
// same. A path that cannot be examined, such as an output not yet created, gives false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

// The options and both streams are kept as references, so they must outlive the driver.
Driver::Driver(const Options& options_, std::ostream& dump_out_, std::istream& key_in_)
    : options(options_), dump_out(dump_out_), key_in(key_in_) {}

Driver::~Driver() {
  // Standard input was not opened here and stays open; a failed open leaves own_input false, so -1
  // is never closed.
  if (own_input) ::close(input);
}

std::ptrdiff_t Driver::find_stream_start(const std::uint8_t* window, std::size_t size) {
  // From the first sync byte to the tenth is 9 * 188 = 1692 bytes, so the loop bound keeps
  // window[i + 1692] inside the window. With fewer than 1693 bytes no position is tried and the
  // result is -1.
  const std::size_t span = (ALIGN_PACKETS - 1) * TS_SIZE;
  for (std::size_t i = 0; i < ALIGN_SEARCH && i + span < size; ++i) {
    std::size_t k = 0;
    while (k < ALIGN_PACKETS && window[i + k * TS_SIZE] == SYNC_BYTE) ++k;
    if (k == ALIGN_PACKETS) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool Driver::parse_key(const std::string& text, Torvex::Crypto::AESKey& key) {
  // isspace and isxdigit are undefined for negative values other than EOF, hence the casts to
  // unsigned char.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), space);
  // The backward search stops at first, so a text of white space alone gives length 0. A
  // 34-character text of one space, 32 digits and a newline is cut to its 32 digits.
  const auto last = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(first), space).base();
  if (last - first != static_cast<std::ptrdiff_t>(KEY_DIGITS) ||
      !std::all_of(first, last, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  return key.set_hex(std::string(first, last)) == KEY_DIGITS;
}

ExitCode Driver::run() {
  std::vector<std::uint8_t> window;
  std::size_t start = 0;
  if (const ExitCode code = open_input(window, start); code != ExitCode::OK) return code;
  if (options.encrypt) {
    if (const ExitCode code = prepare_encryption(); code != ExitCode::OK) return code;
  }

  Torvex::Log::Summary summary;
  summary << "Indexing " << input_name << " into " << options.output_name;
  if (options.external_frames) summary << " with external frame file " << options.frame_file_name;
  summary << std::endl;
  if (aligned) summary << "Aligned with start of TS stream at byte " << aligned << std::endl;
  if (!options.offset_sync_file.empty())
    summary << "Syncing to " << options.offset_sync_file << " for offsets" << std::endl;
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

  if (!options.offset_sync_file.empty()) {
    sync = std::make_unique<SyncPipe>();
    if (!sync->open(options.offset_sync_file)) {
      Torvex::Log::Error() << "Could not open offset sync file: " << options.offset_sync_file << ": " << error_text()
                           << std::endl;
      return fail(ExitCode::OFFSET_FILE);
    }
  }
  if (options.encrypt) {
    if (!open_encrypted_output()) return fail(ExitCode::FILE);
    summary << "Encrypting to file " << options.encrypted_file << std::endl;
  }
  chain();

  ExitCode code = ExitCode::OK;
  // For standard input the window is empty, so everything comes from read_all. For a file aligned
  // at byte 4 of a full window, 188000 - 4 = 187996 bytes are fed here before reading goes on
  // behind the window.
  if (start < window.size() && !feed(window.data() + start, window.size() - start)) {
    code = sync_lost();
  } else {
    std::vector<std::uint8_t>().swap(window);
    code = read_all();
  }
  if (code != ExitCode::OK) return fail(code);
  return finish();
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
    Torvex::Log::Error() << "Can't open input file: " << input_name << ": " << error_text() << std::endl;
    return ExitCode::FILE;
  }
  own_input = true;
  // The window's bytes are fed to the pipeline from the stream's start on,
  // so the input is read once and need not be seekable.
  window.resize(ALIGN_WINDOW);
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the window is full or the input ends; a
  // short file gives a smaller window.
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

ExitCode Driver::prepare_encryption() {
  std::vector<std::unique_ptr<Torvex::Crypto::Certificate>> certificates;
  for (const std::string& name : options.key_files) {
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (!in) {
      Torvex::Log::Error() << "Could not open PEM file: " << name << " : " << error_text() << std::endl;
      // A certificate that cannot be used is skipped and the run goes on with the others; the
      // recipients() check below catches the case of none.
      continue;
    }
    auto certificate = std::make_unique<Torvex::Crypto::Certificate>();
    certificate->read(in);
    if (!certificate->is_valid()) {
      Torvex::Log::Error() << "Could not read public key: " << name << std::endl;
      continue;
    }
    certificates.push_back(std::move(certificate));
  }
  Torvex::Crypto::AESKey key;
  if (const ExitCode code = read_key(key); code != ExitCode::OK) return code;
  std::vector<const Torvex::Crypto::Certificate*> recipients;
  for (const auto& certificate : certificates) recipients.push_back(certificate.get());
  packet_encryptor = std::make_unique<AESPacketEncryptor>(key, recipients);
  if (packet_encryptor->recipients() == 0) {
    Torvex::Log::Error() << "No certificate to encrypt the key for (-Ee): nobody could decrypt the encrypted copy"
                         << std::endl;
    return ExitCode::FILE;
  }
  // The encryptor has said why.
  if (!packet_encryptor->has_key_list()) return ExitCode::FILE;
  return ExitCode::OK;
}

ExitCode Driver::read_key(Torvex::Crypto::AESKey& key) {
  if (!options.key_text.empty() && !options.key_file.empty()) {
    Torvex::Log::Error() << "Give the key either with -Ek or with -EK, not both" << std::endl;
    return ExitCode::USAGE;
  }
  if (options.key_text.empty() && options.key_file.empty()) {
    if (!key.create()) {
      Torvex::Log::Error() << "Could not make a content key: no random bytes" << std::endl;
      return ExitCode::FILE;
    }
    Torvex::Log::Summary() << "No key given: a random content key goes to the key list's recipients only" << std::endl;
    return ExitCode::OK;
  }
  std::string text = options.key_text;
  if (options.key_file == "-") {
    if (options.input_name == "-") {
      Torvex::Log::Error() << "The key file and the input cannot both be standard input" << std::endl;
      return ExitCode::USAGE;
    }
    text = read_all_text(key_in);
  } else if (!options.key_file.empty()) {
    std::ifstream in(options.key_file, std::ios::in | std::ios::binary);
    if (!in) {
      Torvex::Log::Error() << "Could not open key file: " << options.key_file << " : " << error_text() << std::endl;
      return ExitCode::FILE;
    }
    text = read_all_text(in);
  }
  const bool parsed = parse_key(text, key);
  // Wiped before the result is looked at, so that valid and invalid texts both go. Unlike a plain
  // fill of a string about to die, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  if (!parsed) {
    Torvex::Log::Error() << "The key must be " << KEY_DIGITS << " hexadecimal digits (128 bits)" << std::endl;
    return ExitCode::USAGE;
  }
  return ExitCode::OK;
}

// Makes exactly one of index1 and index2 and points writer to it; finish and commit choose by
// which of them is set.
bool Driver::open_writer() {
  if (options.format == IndexFormat::HVI) {
    Torvex::Log::Summary() << "Output index format: HVI" << std::endl;
    // The offset index covers the file the offsets point into. The
    // encrypted copy is a little longer than the input (the key list every
    // 100 packets), and its size is known only at the end.
    std::uint64_t size = 0;
    if (!options.offset_sync_file.empty()) {
      size = Torvex::File::Path(options.offset_sync_file).length();
    } else if (options.input_name != "-") {
      size = Torvex::File::Path(options.input_name).length();
    }
    // An estimate on top of the length found above: 1,600,000 bytes become 1,700,000. finish hands
    // over the exact length of the copy later. For standard input without a sync file the size
    // stays 0.
    if (options.encrypt) size += size / 16;
    index1 = std::make_unique<Index::IndexWriter>(static_cast<std::uint32_t>(options.index_links),
                                                  static_cast<std::uint32_t>(options.index_precision), size);
    writer = index1.get();
    // The writer has said why it could not.
    return index1->open(options.output_name);
  }
  Torvex::Log::Summary() << "Output index format: HVI2" << std::endl;
  index2 =
      std::make_unique<Index2::IndexWriter>(options.index_flags, static_cast<std::uint32_t>(options.index_block_size));
  writer = index2.get();
  return index2->open(options.output_name, false, options.frame_file_name);
}

bool Driver::open_encrypted_output() {
  if (own_input && same_file(options.input_name, options.encrypted_file)) {
    Torvex::Log::Error() << "Can't open encrypted output file: " << options.encrypted_file << " is the input"
                         << std::endl;
    return false;
  }
  if (!encrypted_output.create(options.encrypted_file)) {
    Torvex::Log::Error() << "Can't open encrypted output file: " << options.encrypted_file << ": " << error_text()
                         << std::endl;
    return false;
  }
  encrypted_writer = std::make_unique<Torvex::Channel::StreamWriter>(encrypted_output.stream);
  encryptor = std::make_unique<Encryptor>(*packet_encryptor, *encrypted_writer);
  return true;
}

// Each pipe hands its packets to its pipes list, so the order here is the data path. The generator
// comes behind the encryptor because Encryptor::write sets a packet's offset to its place in the
// copy, and the index must record that one. The lists hold plain pointers; the driver owns the
// pipes.
void Driver::chain() {
  TSPipe* last = pipeline.get();
  if (sync) {
    last->pipes.push_back(sync.get());
    last = sync.get();
  }
  if (encryptor) {
    last->pipes.push_back(encryptor.get());
    last = encryptor.get();
  }
  last->pipes.push_back(generator.get());
}

ExitCode Driver::read_all() {
  // aligned_alloc wants a size that is a multiple of the alignment: CHUNK is 262144 = 64 * 4096.
  // Its memory must go back through free, hence the deleter.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(PAGE, CHUNK)), &std::free);
  if (!buffer) throw std::bad_alloc();
  for (;;) {
    const std::ptrdiff_t n = read_input(buffer.get(), CHUNK);
    if (n < 0) return ExitCode::FILE;
    if (n == 0) return ExitCode::OK;
    if (!feed(buffer.get(), static_cast<std::size_t>(n))) return sync_lost();
  }
}

// Only the loss of sync becomes a return value; other exceptions pass through to run's caller.
bool Driver::feed(const std::uint8_t* bytes, std::size_t count) {
  try {
    pipeline->feed(bytes, count);
    return true;
  } catch (const SyncFailureException&) {
    return false;
  }
}

// The offset sync file may end a little before the input: a loss in the
// input's last chunk ends the run as the input's end does.
ExitCode Driver::sync_lost() {
  // Reading one byte is the test for the input's end. The byte is lost, which does not matter, as
  // nothing more is fed after either outcome.
  std::uint8_t next = 0;
  const std::ptrdiff_t n = read_input(&next, 1);
  if (n == 0) {
    cut_by_sync = true;
    return ExitCode::OK;
  }
  if (n < 0) return ExitCode::FILE;
  Torvex::Log::Error() << "Could not synchronise with offset file. Aborting." << std::endl;
  return ExitCode::SYNC_LOST;
}

ExitCode Driver::finish() {
  // The flush runs down the chain: the pipeline first, then the encryptor, whose held packets
  // still reach the generator, and the generator last. Finishing the generator earlier would leave
  // those packets out of the index.
  pipeline->finish();
  // After a sync loss the pipeline did not take in the whole chunk, so its torn bytes say nothing
  // about how the input ends.
  if (const std::size_t torn = pipeline->torn_tail(); torn && !cut_by_sync) {
    Torvex::Log::Summary() << "Input file " << input_name << " ends in a torn packet: " << torn
                           << (torn == 1 ? " byte" : " bytes") << " from offset " << pipeline->offset()
                           << " not indexed" << std::endl;
  }
  if (encryptor) encryptor->finish();
  generator->finish();
  Torvex::Log::Summary() << "Creating index of " << generator->statistics().blocks << " blocks" << std::endl;
  // The writers have said what failed.
  if (index1) {
    // Must come after encryptor->finish, which still writes packets, and before index1->finish.
    if (encrypted_writer) index1->set_input_size(encrypted_writer->offset);
    if (!index1->finish()) return fail(ExitCode::FILE);
  } else if (!index2->finish()) {
    return fail(ExitCode::FILE);
  }
  if (encryptor) {
    // Closed before failed() is asked, so that a write error is reported here with its reason,
    // which the encryptor leaves unsaid.
    if (!encrypted_output.close()) {
      Torvex::Log::Error() << "Can't write encrypted output file: " << options.encrypted_file << ": "
                           << encrypted_output.failure() << std::endl;
      return fail(ExitCode::FILE);
    }
    if (encryptor->failed()) return fail(ExitCode::FILE);
  }
  if (const std::uint64_t failed = pipeline->failed_packets()) {
    Torvex::Log::Error() << failed << " packets could not be processed" << std::endl;
    return fail(ExitCode::FILE);
  }
  if (!commit()) return fail(ExitCode::FILE);
  // Set only here, so after a failed run statistics() still gives the initial values.
  measured = generator->statistics();
  return ExitCode::OK;
}

void Driver::report(std::ostream& out) const {
  measured.report(out);
  if (!generator) return;
  // What left the video out, where the input shows it.
  std::string why;
  const TableCapture& tables = generator->tables();
  if (!options.seek_pcr_only && tables.video_type() == VideoType::NONE) {
    why = " (no MPEG-2 or H.264 video stream found)";
  } else if (!options.seek_pcr_only && tables.ca_pid() == tables.video_pid()) {
    why = " (the video's PID " + std::to_string(tables.video_pid()) + " was taken as the CA PID)";
  }
  if (index2 && index2->blocks_written() == 0) {
    out << "Index " << options.output_name << " holds no blocks" << why
        << ": it gives no rate, no seeking and no trick play" << std::endl;
    return;
  }
  // Timing points alone are what -S asks for.
  if (options.seek_pcr_only) return;
  // HVI2 counts access points apart from blocks. For HVI the block count is used instead, which is
  // also how an HVI index without blocks gets its warning.
  if ((index2 ? index2->access_points_written() : measured.blocks) == 0) {
    out << "Index " << options.output_name << " holds no access points" << why
        << ": no seek in it starts at a picture and it gives no trick play" << std::endl;
  }
}

bool Driver::commit() {
  // Between the renames below a crash leaves no index, rather than an
  // older one over the new frame file or encrypted copy.
  if (encryptor || options.external_frames) {
    if (index1) index1->remove_previous();
    if (index2) index2->remove_previous();
  }
  // The copy takes its name before the index does; if that fails, the index is not committed and
  // finish discards it.
  if (encryptor && !encrypted_output.commit()) {
    Torvex::Log::Error() << "Can't write encrypted output file: " << options.encrypted_file << ": " << error_text()
                         << std::endl;
    return false;
  }
  // The writers have said what failed.
  return index1 ? index1->commit() : index2->commit();
}

// A short count is normal and left to the callers. EINTR means a signal came before any byte was
// read, so the read is repeated.
std::ptrdiff_t Driver::read_input(std::uint8_t* into, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(input, into, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    Torvex::Log::Error() << "Can't read input file: " << input_name << ": " << error_text() << std::endl;
    return -1;
  }
}

// Hands the code back so that callers can return it in one step. Only one writer exists, hence the
// tests; the copy is discarded even if none was begun.
ExitCode Driver::fail(ExitCode code) {
  if (index2) index2->discard();
  if (index1) index1->discard();
  encrypted_output.discard();
  return code;
}

}  // namespace Halvern::IndexGen
