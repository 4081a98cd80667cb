/*
 * Tests by text alone, without asking the file system, whether a path lies under a configured
 * root. The constructor and contains() share one segment check: with no ".." in either, a matching
 * prefix means containment. If no root is kept, contains() refuses every path.
 */
#include "policy/media_roots.h"

#include "foundation/log/escape.h"
#include "foundation/log/stream.h"
#include "foundation/xml/element.h"

namespace Halvern::Streamer {
namespace {

// Whether an absolute path is "/" followed by plain segments.
bool plain(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Read as unsigned, since a byte of 0x80 or above would be negative in a signed char and pass
    // for a control character.
    for (const unsigned char c : segment)
      if (c < 0x20 || c == 0x7f) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

MediaRoots::MediaRoots(const Torvex::XML::Element& config) {
  for (const Torvex::XML::Element* child : config.children) {
    if (child->name != "root") continue;
    std::string root = child->get_attr("path");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // "/" needs its own test, as its only segment is empty and plain() refuses it.
    if (root != "/" && !plain(root)) {
      Torvex::Log::Error() << "Media root '" << Torvex::Log::escape(root)
                           << "' is not an absolute path of plain segments - ignored" << std::endl;
      continue;
    }
    roots.push_back(root);
  }
}

bool MediaRoots::contains(const std::string& path) const {
  if (!plain(path)) return false;
  // The "/" after the root keeps neighbours apart: root "/media" takes "/media/a.ts" but not
  // "/media2/a.ts", nor "/media" itself.
  for (const std::string& root : roots)
    if (root == "/" ||
        (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/'))
      return true;
  return false;
}

}  // namespace Halvern::Streamer
