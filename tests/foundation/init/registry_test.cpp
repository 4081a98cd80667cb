/*
 * Tests a registry that builds objects by name, together with the startup sequence that runs
 * ranked actions. The namespace-scope registrations are constructed before main, and the first
 * test runs the sequence before it asks the registry for anything. The second test adds its own
 * recording actions to the same global sequence, so they live in an inner scope and are gone
 * before the sequence runs again.
 */
#include "foundation/init/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/init/auto_action.h"
#include "foundation/init/auto_register.h"
#include "foundation/init/sequence.h"
#include "support/init_probe.h"

using TestSupport::Probe;
using TestSupport::probe_registry;

namespace {

struct First : Probe {
  explicit First(const std::string&) {}
  std::string kind() const override { return "first"; }
};
struct Second : Probe {
  explicit Second(const std::string&) {}
  std::string kind() const override { return "second"; }
};
// A factory that declines to build, as a plug-in with an unusable element may.
struct Declining : Torvex::Init::Factory<Probe, const std::string&> {
  std::unique_ptr<Probe> create(const std::string&) override { return nullptr; }
};

// Two registrations under one name, in construction order.
Torvex::Init::AutoRegister<Probe, First, const std::string&> first_of_two(&probe_registry(), "twice");
// Objects in one source file are constructed in the order of their definitions, so this is the
// later duplicate and "twice" must yield Second.
Torvex::Init::AutoRegister<Probe, Second, const std::string&> second_of_two(&probe_registry(), "twice");

class Recorder : public Torvex::Init::AutoAction {
public:
  Recorder(int rank_, std::string name_, std::vector<std::string>& log_)
      : AutoAction(rank_), name(std::move(name_)), log(log_) {}
  void initialise() override { log.push_back(name); }

private:
  std::string name;
  // A reference, so the vector has to outlive the recorder.
  std::vector<std::string>& log;
};

std::string probe_kind_of(const std::string& name) {
  std::unique_ptr<Probe> probe = probe_registry().create(name, "x");
  return probe ? probe->kind() : "none";
}

}  // namespace

TEST(Registry, StartupSequenceFillsRegistriesAndLaterDuplicateWins) {
  Torvex::Init::Sequence::run();
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"twice", "second"},
      {"support", "support:x"},  // registered in the support library's unit
      {"Twice", "none"},
      {"unknown", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_kind_of(c.name), c.kind) << c.name;

  // Declared before the registry that is given its address, so it is destroyed after it.
  Declining declining;
  Torvex::Init::Registry<Probe, const std::string&> registry;
  registry.add("declines", &declining);
  EXPECT_EQ(registry.create("declines", "x"), nullptr);
}

TEST(Sequence, RunsByRankAndKeepsConstructionOrderWithinARank) {
  std::vector<std::string> log;
  {
    // Constructed with ranks 5, 0, -1, 0. Ascending rank gives early, a, b, late, where a precedes
    // b only because it was constructed first.
    Recorder late(5, "late", log), a(0, "a", log), early(-1, "early", log), b(0, "b", log);
    Torvex::Init::Sequence::run();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"early", "a", "b", "late"}));
  // Destroyed actions have left the list.
  log.clear();
  Torvex::Init::Sequence::run();
  EXPECT_TRUE(log.empty());
}
