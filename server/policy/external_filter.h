#pragma once

#include "core/admission_filter.h"

namespace Halvern::Streamer {

// "external": hands the decision to a verification service on the bus and
// admits a stream only when the service answers "tessel.ok":
//   request  "halvern.stream.verify.request"
//            <hv:stream-verify-request asset= output= controller=>
//              <hv:destination address= port=/>...
// No bus, no connection, a fault, any other reply or none within the bus
// client's reply time-out refuse it (FORBIDDEN). It records nothing, so it
// has no release and no status.
// Thread contract: no state of its own; check runs on several starting
// threads at once, each blocked until its own reply or the time-out.
class ExternalFilter : public AdmissionFilter {
public:
  explicit ExternalFilter(const FilterSetup& setup);

  AdmissionResult check(int index, const StreamRequest& request, int rate) override;
};

}  // namespace Halvern::Streamer
