#pragma once

#include <string>
#include <vector>

namespace Torvex::XML {
class Element;
}

namespace Halvern::Streamer {

// The directories under which the files that a bus service names must lie:
// the "path" attributes of the "root" children of a provider's element. A
// service answers for itself, so a path it names is used only when it is
// absolute, made of plain segments (none empty, "." or "..", no control
// characters) and inside one of the roots. Links inside a root are the
// operator's and are followed.
// Thread contract: fixed by the constructor; contains() from any thread.
class MediaRoots {
public:
  explicit MediaRoots(const Torvex::XML::Element& config);

  bool contains(const std::string& path) const;
  bool empty() const { return roots.empty(); }
  const std::vector<std::string>& list() const { return roots; }

private:
  std::vector<std::string> roots;  // absolute, without a trailing "/" ("/" itself aside)
};

}  // namespace Halvern::Streamer
