#pragma once

// ffprobe as the reference reader of media files.

#include <map>
#include <string>
#include <vector>

namespace TestSupport {

// The entries ffprobe lists for `show_entries` (for example
// "packet=pos,size,flags") of the file, each as its key=value fields, in
// ffprobe's order; `options` go before the file (for example
// "-select_streams v:0"). Fails the running test when ffprobe fails.
std::vector<std::map<std::string, std::string>> ffprobe_entries(const std::string& path,
                                                                const std::string& show_entries,
                                                                const std::string& options = "");

}  // namespace TestSupport
