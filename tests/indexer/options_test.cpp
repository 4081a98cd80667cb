/*
 * Runs the command-line parser on argument lists and checks the settings, the text on each stream
 * and the result, which is empty when the program may go on and an exit code when it must stop.
 * Arguments are read from left to right: the first that is neither an option nor an option's value
 * names the input, the next names the output, and later ones are ignored. Names left out are made
 * from the input name. Most tests are tables of cases, with each case parsed into a new options
 * object.
 */
#include "indexer/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Halvern::IndexGen {
namespace {

struct Parsed {
  Options options;
  std::optional<ExitCode> code;
  std::string out;
  std::string err;
};

// The list is taken by value, so adding the program name does not change the caller's case. Unlike
// a real argv, the array has no null pointer after its last entry, so the parser has to go by the
// count.
Parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tsindexer");
  Parsed p;
  std::ostringstream out, err;
  p.code = p.options.parse(static_cast<int>(args.size()), args.data(), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(Options, UsageWhenThereIsNoInput) {
  // No arguments, options alone, and an option whose value is missing all end in the usage text.
  for (const auto& args : {std::vector<const char*>{}, {"-v", "-n"}, {"-f"}}) {
    const Parsed p = parse(args);
    ASSERT_EQ(p.code, ExitCode::USAGE);
    EXPECT_NE(p.out.find("Usage:\n  tsindexer [options] <input TS file> [<output HVI file>]\n"), std::string::npos);
  }
}

// The unknown -x before --help is reported and the -y after it is not, so reading stops at --help.
// The input name that follows does not matter either, and the result is OK rather than USAGE.
TEST(Options, HelpEndsAtOnceAfterTheOptionsBeforeIt) {
  const Parsed p = parse({"-x", "--help", "-y", "in.ts"});
  EXPECT_EQ(p.code, ExitCode::OK);
  EXPECT_EQ(p.err, "Unknown option -x ignored\n");
  EXPECT_EQ(p.out.substr(0, 52), "Halvern MPEG2 Transport Stream indexer version 3.1.6");
  const std::string last =
      "If output not specified, appends .hvi2 or .hvi to the input filename according to the format\n";
  EXPECT_EQ(p.out.substr(p.out.size() - last.size()), last);
}

// Format names match in any mix of case, as Hvi2 shows, and the format picks the extension of the
// default output. An unknown name stops the parse with the default format in place and the output
// name still empty.
TEST(Options, Formats) {
  struct Case {
    const char* value;
    std::optional<ExitCode> code;
    IndexFormat format;
    const char* output;
  } cases[] = {
      {"HVI", std::nullopt, IndexFormat::HVI, "in.ts.hvi"},
      {"Hvi2", std::nullopt, IndexFormat::HVI2, "in.ts.hvi2"},
      {"xyz", ExitCode::FILE, IndexFormat::HVI2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Parsed p = parse({"-f", c.value, "in.ts"});
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.options.format, c.format);
    EXPECT_EQ(p.options.output_name, c.output);
    EXPECT_EQ(p.err, c.code ? "Unknown format xyz specified\n" : "");
  }
}

// Every case here must be accepted; its check then looks at the settings that matter to it.
// Numbers for the CA PID are not range-checked: 70000 is cut to 16 bits and becomes 70000 - 65536
// = 4464, and text that is no number gives 0.
TEST(Options, Settings) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
    void (*check)(const Parsed&);
  } cases[] = {
      {"defaults",
       {"in.ts"},
       [](const Parsed& p) {
         const Options& o = p.options;
         // The cases below measure against this default; the two quiet options together bring it
         // down to 0.
         EXPECT_EQ(o.log_level, 2);
         EXPECT_TRUE(o.tables);
         EXPECT_EQ(o.index_block_size, 256);
         EXPECT_EQ(o.index_flags, 0u);
         EXPECT_EQ(o.output_name, "in.ts.hvi2");
         EXPECT_EQ(o.frame_file_name, "");
       }},
      {"a value is the next argument whatever it looks like",
       {"-O", "-v", "in.ts"},
       [](const Parsed& p) {
         // The -v is used up as the file name, so it does not change the log level, and in.ts is
         // still the first free argument.
         EXPECT_EQ(p.options.offset_sync_file, "-v");
         EXPECT_EQ(p.options.log_level, 2);
         EXPECT_EQ(p.options.input_name, "in.ts");
       }},
      {"short options do not combine",
       {"-qv", "in.ts"},
       [](const Parsed& p) {
         // The argument is looked up whole, so neither -q nor -v takes effect.
         EXPECT_EQ(p.err, "Unknown option -qv ignored\n");
         EXPECT_EQ(p.options.log_level, 2);
       }},
      {"quiet twice", {"-q", "--quiet", "in.ts"}, [](const Parsed& p) { EXPECT_EQ(p.options.log_level, 0); }},
      {"standard input",
       {"-", "-v", "extra"},
       [](const Parsed& p) {
         // A lone dash counts as an input name, not as an unknown option.
         EXPECT_EQ(p.options.input_name, "-");
         EXPECT_EQ(p.options.output_name, "-v");  // whatever follows the input names the output
         EXPECT_EQ(p.options.log_level, 2);
       }},
      {"standard input, default output",
       {
           "-",
       },
       [](const Parsed& p) { EXPECT_EQ(p.options.output_name, "-.hvi2"); }},
      {"external frames",
       {"-If", "6", "-Ix", "in.ts"},
       [](const Parsed& p) {
         // The external-frames option adds bit 1 to the 6 already set, giving 7.
         EXPECT_EQ(p.options.index_flags, 7u);
         // The option comes before the input name and takes no value, so the default frame file
         // name can only be made once the input is known.
         EXPECT_EQ(p.options.frame_file_name, "in.ts.hvf");
       }},
      {"named frame file",
       {"--index-external-file", "f.hvf", "in.ts", "out.hvi2"},
       [](const Parsed& p) {
         // This form sets the same bit but takes a name, which replaces the one made from the
         // input.
         EXPECT_EQ(p.options.index_flags, 1u);
         EXPECT_EQ(p.options.frame_file_name, "f.hvf");
         EXPECT_EQ(p.options.output_name, "out.hvi2");
       }},
      {"key files accumulate, the last encrypted file wins",
       {"-Ee", "a.pem", "-e", "x.ts", "--key-encrypt", "b.pem", "--encrypt", "y.ts", "-Ek", "00ff", "in.ts"},
       [](const Parsed& p) {
         // Each key file is added in the order given, under either spelling, while a second
         // encrypted file replaces the first. The key stays as the text typed.
         EXPECT_EQ(p.options.key_files, (std::vector<std::string>{"a.pem", "b.pem"}));
         EXPECT_TRUE(p.options.encrypt);
         EXPECT_EQ(p.options.encrypted_file, "y.ts");
         EXPECT_EQ(p.options.key_text, "00ff");
       }},
      {"flags",
       {"-d", "-S", "-n", "-T", "--tables", "in.ts"},
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.dump && p.options.seek_only && p.options.seek_pcr_only && p.options.trim_pmt);
         EXPECT_TRUE(p.options.tables);
       }},
      {"sync file by either name",
       {"-Is", "s.ts", "in.ts"},
       [](const Parsed& p) { EXPECT_EQ(p.options.offset_sync_file, "s.ts"); }},
      {"CA PID keeps 16 bits", {"-c", "70000", "in.ts"}, [](const Parsed& p) { EXPECT_EQ(p.options.ca_pid, 4464); }},
      {"a number that is not one", {"-c", "x7", "in.ts"}, [](const Parsed& p) { EXPECT_EQ(p.options.ca_pid, 0); }},
      {"extra arguments are ignored",
       {"in.ts", "out", "more", "-v"},
       [](const Parsed& p) {
         // Once input and output are named, the rest is dropped without a message, even something
         // that looks like an option.
         EXPECT_EQ(p.options.output_name, "out");
         EXPECT_EQ(p.err, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.code, std::nullopt);
    c.check(p);
  }
}

// Values the chosen format cannot use stop the program before any file is
// touched: a block too small for a block header and data, more links than
// a byte counts, no offset-index precision. Numbers are taken as typed, so
// none wraps round into range, and a refused block size is named as typed,
// whatever number it would read as.
TEST(Options, ValuesOutOfRange) {
  // Cases without -f run in the default HVI2 format, which uses the block size; links and
  // precision are checked only for hvi. 4294967552 is 2^32 + 256 and would pass as 256 if cut to
  // 32 bits. Digits followed by other characters, such as 64k, are refused as a whole.
  struct Case {
    std::vector<const char*> args;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{"-Ib", "36"}, "Invalid index block size 36: must be from 37 to 16777216\n"},
      {{"-Ib", "0"}, "Invalid index block size 0: must be from 37 to 16777216\n"},
      {{"-Ib", "abc"}, "Invalid index block size abc: must be from 37 to 16777216\n"},
      {{"-Ib", ""}, "Invalid index block size : must be from 37 to 16777216\n"},
      {{"-Ib", "64k"}, "Invalid index block size 64k: must be from 37 to 16777216\n"},
      {{"-Ib", "1e3"}, "Invalid index block size 1e3: must be from 37 to 16777216\n"},
      {{"-Ib", "99999999999999999999"}, "Invalid index block size 99999999999999999999: must be from 37 to 16777216\n"},
      {{"-Ib", "-256"}, "Invalid index block size -256: must be from 37 to 16777216\n"},
      {{"-Ib", "4294967552"}, "Invalid index block size 4294967552: must be from 37 to 16777216\n"},
      {{"-Ib", "16777217"}, "Invalid index block size 16777217: must be from 37 to 16777216\n"},
      {{"-Ib", "37"}, nullptr},
      {{"-Ib", "16777216"}, nullptr},
      {{"-f", "hvi", "-In", "256"}, "Invalid index links 256: must be from 0 to 255\n"},
      {{"-f", "hvi", "-In", "-1"}, "Invalid index links -1: must be from 0 to 255\n"},
      {{"-f", "hvi", "-In", "0", "-In", "255"}, nullptr},
      {{"-f", "hvi", "-Ip", "0"}, "Invalid index precision 0: must be from 1 to 4294967295\n"},
      {{"-f", "hvi", "-Ip", "4294967296"}, "Invalid index precision 4294967296: must be from 1 to 4294967295\n"},
      {{"-f", "hvi", "-Ip", "1"}, nullptr},
      // Settings of the other format are not used, so not refused.
      {{"-Ip", "0", "-In", "999"}, nullptr},
      {{"-f", "hvi", "-Ib", "0"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const char*> args = c.args;
    // Without an input name the parse would end in USAGE anyway, and the exit code would say
    // nothing about the value under test.
    args.push_back("in.ts");
    const Parsed p = parse(args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.message) {
      EXPECT_EQ(p.code, ExitCode::USAGE);
      EXPECT_EQ(p.err, c.message);
    } else {
      EXPECT_EQ(p.code, std::nullopt);
      // An accepted value must not leave a warning behind either.
      EXPECT_EQ(p.err, "");
    }
  }
}

}  // namespace
}  // namespace Halvern::IndexGen
