#include "foundation/mt/owner_thread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Torvex::MT::OwnerThread;

// Checks `operation` on a thread of its own.
void check_elsewhere(OwnerThread& owner, const char* operation) {
  std::thread([&owner, operation] { owner.check(operation); }).join();
}

// The first thread to check owns it and may check again; a released owner
// passes to the next thread that checks; bind takes it back.
TEST(OwnerThread, TheOwnerAndAHandedOnOwnerPass) {
  OwnerThread owner;
  owner.check("first");
  owner.check("again");
  owner.release();
  std::thread([&owner] {
    owner.check("elsewhere");
    owner.check("elsewhere again");
  }).join();
  owner.bind();
  owner.check("back");
}

TEST(OwnerThreadDeathTest, ACallOffTheOwnerThreadAbortsInADebugBuild) {
  if (!OwnerThread::CHECKED) {
    OwnerThread owner;
    owner.check("here");
    check_elsewhere(owner, "there");
    SUCCEED() << "a release build checks nothing";
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OwnerThread owner;
        owner.check("Here::first");
        check_elsewhere(owner, "There::second");
      },
      "Thread contract broken: There::second called off its owner thread");
  // A bound owner is the owner before any check.
  EXPECT_DEATH(
      {
        OwnerThread owner;
        owner.bind();
        check_elsewhere(owner, "There::first");
      },
      "There::first called off its owner thread");
}

}  // namespace
