#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "foundation/channel/stream_writer.h"
#include "indexer/aes_packet_encryptor.h"
#include "indexer/encryptor.h"
#include "indexer/exit_code.h"
#include "indexer/index/index_writer.h"
#include "indexer/index2/index_writer.h"
#include "indexer/index_generator.h"
#include "indexer/index_writer.h"
#include "indexer/options.h"
#include "indexer/output_file.h"
#include "indexer/statistics.h"
#include "indexer/sync_pipe.h"
#include "indexer/ts_pipeline.h"
#include "net/crypto/aes_key.h"

namespace Halvern::IndexGen {

// The run of one input: opens the input and finds its first packet, opens
// the index writer the options choose, chains the packet pipes (the
// pipeline, then the offset sync pipe, the stream encryptor and the index
// generator, each when asked for), feeds the whole input through them in
// chunks of CHUNK bytes, read into one page-aligned buffer that stays in
// the processor's cache, and closes the writer. What it builds lives until the
// driver goes, so the report can be written in between.
//
// The index's offsets point into the input; with an offset sync file into
// that file; with encryption into the encrypted copy, whatever else is
// asked for, since that is the file the index goes with.
//
// The outputs (index, frame file, encrypted copy) are written under
// temporary names and take their own only once all of them are whole (see
// OutputFile): the index last, after any older index of its name was
// removed, so that it never stands beside files it does not describe.
// Any failure to read the input or to write an output ends the run with
// ExitCode::FILE, after an Error line, and the report is not written; the
// outputs are then removed. A content key that is not 32 hexadecimal
// digits ends it with ExitCode::USAGE; so does encryption without a
// certificate to wrap the key for (ExitCode::FILE): the copy could not be
// decrypted. An input that ends inside a packet is indexed up to it, and
// the bytes left out are named in a Summary line: a file still being
// written ends so.
// Thread contract: main thread only; single-threaded throughout.
class Driver {
public:
  static constexpr std::size_t CHUNK = 256 * 1024;
  // The start of the stream is where ten sync bytes lie 188 bytes apart,
  // looked for at the positions below ALIGN_SEARCH of the first
  // ALIGN_WINDOW bytes.
  static constexpr std::size_t ALIGN_WINDOW = 188000;
  static constexpr std::size_t ALIGN_PACKETS = 10;
  static constexpr std::size_t ALIGN_SEARCH = ALIGN_WINDOW - 11 * 188;
  static constexpr std::size_t KEY_DIGITS = 32;

  // `dump_out` receives the access points of -d; `key_in` is where a key
  // file named "-" is read from.
  Driver(const Options& options, std::ostream& dump_out, std::istream& key_in);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ExitCode::OK once the input is exhausted and the index is complete on
  // disk; otherwise the failure, already logged.
  ExitCode run();
  const Statistics& statistics() const { return measured; }
  // After a run that ended OK: the closing report (Statistics::report), and
  // a line when the index holds no blocks, or no access points where they
  // were asked for: it is valid, but gives a reader no picture to seek to
  // and nothing to play trick modes from.
  void report(std::ostream& out) const;

  // Where ten packets in a row start in the window (their sync bytes must
  // lie in it), or -1.
  static std::ptrdiff_t find_stream_start(const std::uint8_t* window, std::size_t size);
  // The key from its text: exactly 32 hexadecimal digits, white space
  // around them allowed. False otherwise; the text is never logged.
  static bool parse_key(const std::string& text, Torvex::Crypto::AESKey& key);

private:
  // Opens the input and, for a file, reads the window in which the stream
  // start is looked for; `start` is where it lies in the window.
  ExitCode open_input(std::vector<std::uint8_t>& window, std::size_t& start);
  // The content key (given, or made when none is) and the packet
  // encryptor with its key list.
  ExitCode prepare_encryption();
  ExitCode read_key(Torvex::Crypto::AESKey& key);
  // False once the writer has said why it could not open.
  bool open_writer();
  bool open_encrypted_output();
  // Puts the pipes behind the pipeline, in order.
  void chain();
  ExitCode read_all();
  // False when the offset sync was lost in these bytes.
  bool feed(const std::uint8_t* bytes, std::size_t count);
  // After the offset sync was lost: OK when the input had just ended.
  ExitCode sync_lost();
  ExitCode finish();
  // Gives the finished outputs their names; false, logged, when one cannot.
  bool commit();
  // Up to count bytes; 0 at the end of the input, -1 on a read error
  // (logged).
  std::ptrdiff_t read_input(std::uint8_t* into, std::size_t count);
  // A failed run leaves no output behind.
  ExitCode fail(ExitCode code);

  const Options& options;
  std::ostream& dump_out;
  std::istream& key_in;
  int input = -1;
  bool own_input = false;
  std::string input_name;  // "pipe" for standard input
  std::uint64_t aligned = 0;
  // The offset sync ended the run in the input's last chunk, before the
  // pipeline had all of it.
  bool cut_by_sync = false;
  std::unique_ptr<Index2::IndexWriter> index2;
  std::unique_ptr<Index::IndexWriter> index1;
  IndexWriter* writer = nullptr;  // the one of the chosen format
  std::unique_ptr<IndexGenerator> generator;
  std::unique_ptr<TSPipeline> pipeline;
  std::unique_ptr<SyncPipe> sync;
  std::unique_ptr<AESPacketEncryptor> packet_encryptor;
  OutputFile encrypted_output;
  std::unique_ptr<Torvex::Channel::StreamWriter> encrypted_writer;
  std::unique_ptr<Encryptor> encryptor;
  Statistics measured;
};

}  // namespace Halvern::IndexGen
