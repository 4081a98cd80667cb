#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/admission_filter.h"
#include "core/running_streams.h"
#include "foundation/mt/rmutex.h"
#include "net/net/ip_address.h"

namespace Halvern::Streamer {

// "per-ip": limits how many streams may go to one client address at once.
//   <per-ip streams="n" sacrifice="yes"/>
// It counts, per address, the destinations of admitted streams that go
// there and refuses (NOT_ENOUGH_BANDWIDTH) a stream to an address that has
// reached the limit; with "sacrifice" it has the stream manager stop the
// oldest stream to that same address instead (through the running streams
// it was made with) and admits the new one. A limit of 0 (the default) is no
// limit.
// Each stream gives back exactly what its own check counted, so a release
// after a refusal, or a second release, changes nothing.
// Thread contract: any thread; `lock` guards counts and counted and is held
// for a whole check or release. Lock order: `lock` first, then the stream
// table's (taken by a sacrifice), so release must not be called by a thread
// holding the stream table's lock.
class PerIPFilter : public AdmissionFilter {
public:
  explicit PerIPFilter(const FilterSetup& setup);

  AdmissionResult check(int index, const StreamRequest& request, int rate) override;
  void release(int index, const StreamRequest& request, int rate) override;

private:
  // Takes back what the check of that stream counted; under lock.
  void give_back(int index);

  RunningStreams& streams;
  std::uint32_t max_streams = 0;  // 0: no limit
  bool sacrifice = false;
  Torvex::MT::RMutex lock;
  std::map<std::uint32_t, int> counts;                // address (host order) -> destinations counted
  std::map<int, std::vector<std::uint32_t>> counted;  // stream index -> the addresses its check counted
};

}  // namespace Halvern::Streamer
