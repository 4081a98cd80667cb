#pragma once

#include <functional>
#include <utility>

#include "foundation/mt/thread.h"

namespace TestSupport {

// A Torvex::MT::Thread running a function; destroying it cancels and joins.
class FunctionThread : public Torvex::MT::Thread {
public:
  explicit FunctionThread(std::function<void()> body_) : body(std::move(body_)) {}
  ~FunctionThread() override { cancel(); }
  void run() override { body(); }

private:
  std::function<void()> body;
};

}  // namespace TestSupport
