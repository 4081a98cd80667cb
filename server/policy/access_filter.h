#pragma once

#include "core/admission_filter.h"
#include "net/net/access_checker.h"

namespace Halvern::Streamer {

// "access": admits a stream only when its access list lets every one of the
// stream's destinations receive the asset through the controller that asked
// for it. The resource is the asset id, the address a destination's, and the
// user the requesting controller's id ("rtsp", "http", "soap", ...):
//   <access>
//     <groups><group id="g"><user name="glob"/></group></groups>
//     <resources><resource name="asset glob">
//       <deny address="subnet"/><allow group="g" user="glob" address="subnet"/>
//     </resource></resources>
//   </access>
// Refuses with FORBIDDEN and records nothing, so it has no release and no
// status.
// Thread contract: no lock; the list is only read after construction, so
// checks run on any number of threads at once.
class AccessFilter : public AdmissionFilter {
public:
  explicit AccessFilter(const FilterSetup& setup);

  AdmissionResult check(int index, const StreamRequest& request, int rate) override;

private:
  Torvex::Net::AccessChecker checker;
};

}  // namespace Halvern::Streamer
