#pragma once

namespace TestSupport {

// While it lives, this thread, and the processes it starts (a sorvend under
// test, say), run at the lowest real-time priority, when the system allows
// it: what a test then measures of a sender's pace and a receiver's
// arrivals is theirs, not how busy the machine is. A case that uses it, or
// a SocketDrain, belongs in tests/CMakeLists.txt's `real_time` list, which
// runs such cases one at a time.
class RealTimeChildren {
public:
  RealTimeChildren();
  ~RealTimeChildren();
  RealTimeChildren(const RealTimeChildren&) = delete;
  RealTimeChildren& operator=(const RealTimeChildren&) = delete;

  bool taken() const { return raised; }
  // The calling thread, which inherited the priority, back at the normal
  // one; or, where real-time priority was refused, below it: checks that
  // decode many captures at once would otherwise hold back the receiver of
  // the streams still captured.
  void leave() const;

private:
  bool raised = false;
};

}  // namespace TestSupport
