/*
 * Turns ffprobe's compact listing into maps, one per line. run_command supplies the text; each
 * line is split at '|' and each part at its first '='.
 */
#include "support/ffprobe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/command.h"

namespace TestSupport {

std::vector<std::map<std::string, std::string>> ffprobe_entries(const std::string& path,
                                                                const std::string& show_entries,
                                                                const std::string& options) {
  std::vector<std::map<std::string, std::string>> entries;
  const std::string command =
      "ffprobe -v error " + options + " -show_entries " + show_entries + " -of compact=p=0 '" + path + "'";
  std::string output;
  // The output includes standard error, so the failure message shows ffprobe's own complaint.
  // ADD_FAILURE does not stop the test: the caller goes on with an empty list.
  if (run_command(command, output) != 0) {
    ADD_FAILURE() << "ffprobe failed: " << command << "\n" << output;
    return entries;
  }
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
      const auto equals = part.find('=');
      // "pos=564|size=188" gives pos 564 and size 188; a part without '=' is dropped, and a line
      // with no fields adds no entry.
      if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    if (!fields.empty()) entries.push_back(std::move(fields));
  }
  return entries;
}

}  // namespace TestSupport
