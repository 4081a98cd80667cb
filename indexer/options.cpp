/*
 * Turns the command line into an Options value: a table pairs each option's two names with a small
 * function that stores its value, and parse walks the arguments through that table. Once the
 * options are read, it checks the numbers against the chosen format, sets the flag that external
 * frames need and derives the output and frame file names from the input's. An applier or a failed
 * check can end the program early by handing back an exit code; an empty result means that
 * indexing goes on.
 */
#include "indexer/options.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "foundation/text/transform.h"

namespace Halvern::IndexGen {

namespace {

// The leading decimal number of the text (a sign allowed), 0 without one;
// values beyond 64 bits saturate.
std::int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Whether the text is a decimal number and nothing else, one that 64 bits
// hold.
bool whole_number(const std::string& text) {
  char* end = nullptr;
  // strtoll leaves errno alone when it succeeds, so an old ERANGE would otherwise pass for an
  // overflow here.
  errno = 0;
  std::strtoll(text.c_str(), &end, 10);
  // The first test refuses text without digits, the second anything after the number, the third a
  // value that saturated.
  return end != text.c_str() && end == text.c_str() + text.size() && errno != ERANGE;
}

// What an applier may print to. These are references to parse's own variables, so they must not be
// kept after it returns.
struct Streams {
  const std::string& program;
  std::ostream& out;
  std::ostream& err;
};

using Apply = std::optional<ExitCode> (*)(Options&, const std::string& value, const Streams&);

// One row of the table. `apply` gets an empty value when takes_value is false; an exit code from
// it stops parsing at once, while an empty result goes on to the next argument.
struct Option {
  const char* short_name;
  const char* long_name;
  bool takes_value;
  Apply apply;
};

// Appliers for the options that only set one field.
template <bool Options::*field, bool value>
std::optional<ExitCode> set(Options& o, const std::string&, const Streams&) {
  // Field and value are template arguments, so each use is a plain function that fits the table's
  // function pointer.
  o.*field = value;
  return {};
}

template <std::string Options::*field>
std::optional<ExitCode> text(Options& o, const std::string& value, const Streams&) {
  o.*field = value;
  return {};
}

template <std::int64_t Options::*field>
std::optional<ExitCode> count(Options& o, const std::string& value, const Streams&) {
  // Text without a number becomes 0: "-Ip abc" stores 0, which the range check for HVI then
  // refuses.
  o.*field = number(value);
  return {};
}

// Searched from the top, the first match winning, so names must not repeat. The help text in usage
// is a separate list and has to be changed along with this one.
const Option options_table[] = {
    {"-?", "--help", false,
     [](Options&, const std::string&, const Streams& s) -> std::optional<ExitCode> {
       Options::usage(s.program, s.out);
       return ExitCode::OK;
     }},
    {"-q", "--quiet", false,
     [](Options& o, const std::string&, const Streams&) -> std::optional<ExitCode> {
       // From the default of 2, two -q bring the level to 0, where main's filter is silent.
       --o.log_level;
       return {};
     }},
    {"-v", "--verbose", false,
     [](Options& o, const std::string&, const Streams&) -> std::optional<ExitCode> {
       ++o.log_level;
       return {};
     }},
    {"-f", "--format", true,
     [](Options& o, const std::string& value, const Streams& s) -> std::optional<ExitCode> {
       const std::string name = Torvex::Text::tolower(value);
       if (name == "hvi") {
         o.format = IndexFormat::HVI;
       } else if (name == "hvi2") {
         o.format = IndexFormat::HVI2;
       } else {
         // Ends the run at once, unlike an unknown option, which is only reported and passed over.
         s.err << "Unknown format " << value << " specified\n";
         return ExitCode::FILE;
       }
       return {};
     }},
    {"-e", "--encrypt", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       o.encrypt = true;
       o.encrypted_file = value;
       return {};
     }},
    {"-c", "--ca-pid", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       o.ca_pid = static_cast<std::uint16_t>(number(value));
       return {};
     }},
    {"-d", "--dump", false, set<&Options::dump, true>},
    {"-s", "--seek-only", false, set<&Options::seek_only, true>},
    {"-S", "--seek-pcr-only", false,
     [](Options& o, const std::string&, const Streams&) -> std::optional<ExitCode> {
       // PCR-only seeking is a form of seek-only indexing, so both flags are set and -s need not
       // be given too.
       o.seek_only = true;
       o.seek_pcr_only = true;
       return {};
     }},
    {"-t", "--tables", false, set<&Options::tables, true>},
    {"-T", "--trim-pmt", false, set<&Options::trim_pmt, true>},
    {"-n", "--no-tables", false, set<&Options::tables, false>},
    {"-O", "--offset-file", true, text<&Options::offset_sync_file>},
    {"-In", "--index-links", true, count<&Options::index_links>},
    {"-Ip", "--index-precision", true, count<&Options::index_precision>},
    {"-If", "--index-flags", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       o.index_flags = static_cast<std::uint32_t>(number(value));
       return {};
     }},
    {"-Ib", "--index-blocksize", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       o.index_block_size = number(value);
       // The text is kept beside the number because the number alone cannot show that something
       // followed it.
       o.index_block_size_text = value;
       return {};
     }},
    {"-Ix", "--index-external-frames", false, set<&Options::external_frames, true>},
    {"-IX", "--index-external-file", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       o.external_frames = true;
       // Giving a name also turns external frames on; with -Ix alone the name stays empty and
       // parse derives it from the input.
       o.external_frame_file = value;
       return {};
     }},
    {"-Is", "--index-sync-file", true, text<&Options::offset_sync_file>},
    {"-Ek", "--key", true, text<&Options::key_text>},
    {"-EK", "--key-file", true, text<&Options::key_file>},
    {"-Ee", "--key-encrypt", true,
     [](Options& o, const std::string& value, const Streams&) -> std::optional<ExitCode> {
       // Repeats add up here, whereas a repeated text option such as -Ek keeps only its last
       // value.
       o.key_files.push_back(value);
       return {};
     }},
};

const Option* find_option(const std::string& arg) {
  // Names match whole and by case: -s and -S differ, and joined forms such as "-qv" are not found.
  for (const Option& option : options_table)
    if (arg == option.short_name || arg == option.long_name) return &option;
  return nullptr;
}

const char* suffix(IndexFormat format) { return format == IndexFormat::HVI ? ".hvi" : ".hvi2"; }

}  // namespace

std::optional<ExitCode> Options::parse(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  const std::string program = argc > 0 ? argv[0] : "tsindexer";
  if (argc < 2) {
    usage(program, out);
    return ExitCode::USAGE;
  }
  const Streams streams{program, out, err};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // The first argument that is not an option ends the options. A lone "-" counts as one, since
    // it names standard input.
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    const Option* option = find_option(arg);
    // An option whose value is missing is as unknown as a misspelt one.
    if (!option || (option->takes_value && i + 1 >= argc)) {
      err << "Unknown option " << arg << " ignored" << std::endl;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-EK -" gets its "-" as the value.
    const std::string value = option->takes_value ? argv[++i] : "";
    if (auto code = option->apply(*this, value, streams)) return code;
  }
  // Checked only after the loop, because -f may come after the numbers whose limits it decides.
  if (!valid(err)) return ExitCode::USAGE;
  // Set after the loop so that a later -If cannot clear it: "-Ix -If 4" ends with flags 5.
  if (external_frames) index_flags |= 1u;
  if (i >= argc) {
    usage(program, out);
    return ExitCode::USAGE;
  }
  input_name = argv[i];
  // The suffix is added, not swapped: "a.ts" gives "a.ts.hvi2" by default.
  output_name = i + 1 < argc ? argv[i + 1] : input_name + suffix(format);
  if (external_frames) frame_file_name = external_frame_file.empty() ? input_name + ".hvf" : external_frame_file;
  return {};
}

// Checks just the numbers that the chosen format uses, so a bad -In does not stop an HVI2 run.
bool Options::valid(std::ostream& err) const {
  if (format == IndexFormat::HVI) {
    if (index_links < 0 || index_links > MAX_LINKS) {
      err << "Invalid index links " << index_links << ": must be from 0 to " << MAX_LINKS << std::endl;
      return false;
    }
    // Compared in 64 bits: 4294967297 is refused here, where a 32-bit field would have wrapped it
    // to 1.
    if (index_precision < 1 || index_precision > UINT32_MAX) {
      err << "Invalid index precision " << index_precision << ": must be from 1 to " << UINT32_MAX << std::endl;
      return false;
    }
    return true;
  }
  // A size with more after its number ("64k") is no more what was meant
  // than one without any.
  if (!whole_number(index_block_size_text) || index_block_size < MIN_BLOCK_SIZE || index_block_size > MAX_BLOCK_SIZE) {
    // Prints the text as typed: for "64k" the parsed number would be 64, which looks valid.
    err << "Invalid index block size " << index_block_size_text << ": must be from " << MIN_BLOCK_SIZE << " to "
        << MAX_BLOCK_SIZE << std::endl;
    return false;
  }
  return true;
}

void Options::usage(const std::string& program, std::ostream& out) {
  // Printed in order; the null entry marks the line that is built at run time from the program's
  // name.
  const char* lines[] = {
      "",
      "Usage:",
      nullptr,  // the program's own line
      "",
      "General options:",
      "  -?  --help           Print this help",
      "  -q  --quiet          More quiet",
      "  -v  --verbose        More verbose",
      "  -f  --format <fmt>   Format to use (HVI|hvi|HVI2|hvi2). Default is HVI2.",
      "  -e  --encrypt <file> Encrypt stream and write to file",
      "  -c  --ca-pid <n>     Capture CA data from PID",
      "  -d  --dump           Dump selected TS stream to stdout",
      "  -s  --seek-only      Generate offset index for seek only (no frames)",
      "  -S  --seek-pcr-only  As -s but using only PCR values (not video frames)",
      "  -t  --tables         Include captured PAT/PMT/CAT before each block (default)",
      "  -T  --trim-pmt       Trim non-video,non-CA pids from PMT",
      "  -n  --no-tables      Don't include captured PAT/PMT/CAT",
      "  -O  --offset-file <file>  Sync offsets to the given file by PCR",
      "",
      "Index format options (HVI):",
      "  -In --index-links <n>  Set number of backward/forward links in blocks (16)",
      "  -Ip --index-precision <n> Set the precision of the offset index (65536)",
      "",
      "Index format options (HVI2):",
      "  -If --index-flags <n>  Set flags (0)",
      "  -Ib --index-blocksize <n> Set the block size for the index (256)",
      "  -Ix --index-external-frames  Create an external frame file (.hvf)",
      "  -IX --index-external-file <file>  Create an external frame file",
      "",
      "Encryption options:",
      "  -Ek --key <key text> Set the key from hex string",
      "  -EK --key-file <file> Read the key's hex string from a file (- for stdin)",
      "  -Ee --key-encrypt <file> Encrypt the key using given a PEM file",
      "                           Can be issued multiple times",
      "",
      "Creates an indexed I-frame HVI file from an MPEG-2 transport stream",
  };
  out << "Halvern MPEG2 Transport Stream indexer version " << VERSION << std::endl;
  for (const char* line : lines) {
    if (line) {
      out << line << std::endl;
    } else {
      out << "  " << program << " [options] <input TS file> [<output HVI file>]" << std::endl;
    }
  }
  out << "If output not specified, appends .hvi2 or .hvi to the input filename according to the format\n";
}

}  // namespace Halvern::IndexGen
