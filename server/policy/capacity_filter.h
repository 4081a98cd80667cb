#pragma once

#include <map>
#include <string>

#include "core/admission_filter.h"
#include "foundation/mt/rwlock.h"
#include "net/net/subnet.h"

namespace Halvern::Streamer {

// Limits the number of streams and the sum of their bit rates for the assets
// matching a pattern sent to destinations inside a route ("capacity").
// Threads: any; lock guards claims and used_bandwidth, and the test and the
// claim are made in one hold of it, so concurrent starts never exceed the
// limits. No other lock is taken while it is held (the logger's aside).
class CapacityFilter : public AdmissionFilter {
public:
  explicit CapacityFilter(const FilterSetup& setup);

  AdmissionResult check(int index, const StreamRequest& request, int rate) override;
  void release(int index, const StreamRequest& request, int rate) override;
  void get_status(Torvex::XML::Element& parent) override;

private:
  bool governs(const StreamRequest& request) const;

  std::uint32_t max_streams = 0;  // 0: no limit
  double max_bandwidth = 0.0;     // bit/s; 0: no limit
  Torvex::Net::Subnet route;
  std::string asset_pattern;
  Torvex::MT::RWLock lock;
  std::map<int, double> claims;  // stream index -> claimed bit/s
  double used_bandwidth = 0.0;
};

}  // namespace Halvern::Streamer
