#pragma once

#include <string>

#include "core/directory_provider.h"
#include "policy/media_roots.h"

namespace Halvern::Streamer {

// "cache": asks the cache service on the bus where a cached copy of an
// asset lies, and answers with a one-file playlist:
//   request  "halvern.cache.info.request"
//            <hv:cache-info-request><hv:file name="<asset id>"/>
//   reply    "halvern.cache.info.response"
//            <hv:cache-info-response><hv:file rate= path= length=/>
// The rate is the one the file's index records, as the file input paces
// it; the reply's rate serves a file whose index gives none. The file must lie
// under one of the "root" directories of the provider's element (see
// MediaRoots); nothing else is checked before the file input opens it.
// Every lookup is one bus round trip, bounded by the bus client's reply
// time-out; nothing is kept between lookups.
// Thread contract: no mutable state; lookup runs on any number of threads at
// once and blocks its caller for the round trip.
class CacheProvider : public DirectoryProvider {
public:
  explicit CacheProvider(const ProviderSetup& setup);

  bool lookup(const std::string& asset_id, AssetInfo& info) override;

private:
  const MediaRoots roots;
};

}  // namespace Halvern::Streamer
