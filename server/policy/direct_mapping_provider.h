#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/directory_provider.h"

namespace Torvex::XML {
class Element;
}

namespace Halvern::Streamer {

// "direct": turns an asset id into a file path by putting a configured
// target in place of a configured prefix (joined as they stand, so the
// target may end in a file-name prefix), and answers with a one-file
// playlist rated from the file's index. Ids that could climb out of the
// mapped directory are refused: no "..", "~" or control characters, and no
// link on the way may dangle. Links that resolve are followed wherever they
// lead: the operator placed them.
//
// Thread contract: the mapping list is fixed by the constructor, so lookup()
// runs on any number of threads at once without a lock.
class DirectMappingProvider : public DirectoryProvider {
public:
  explicit DirectMappingProvider(const ProviderSetup& setup);
  ~DirectMappingProvider() override;

  bool lookup(const std::string& id, AssetInfo& info) override;

  // The file an id maps to, or "" when no mapping matches or the id is
  // refused (logged).
  std::string map(const std::string& id) const;

private:
  std::vector<std::pair<std::string, std::string>> mappings;  // prefix, target directory
};

}  // namespace Halvern::Streamer
