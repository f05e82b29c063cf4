// Every allocation of every named scenario failed in turn: each scenario is
// run once to count the allocations of each boot, then once for every
// allocation N of every boot with the Nth failing, and once with the Nth and
// every later one of that boot failing. No run may end in a platform fault
// or a crash, and the boot that met the failure may leave live only blocks
// the fault-free boot leaves too (what the drivers hand over: padding
// answers, override lists, the root controller list, the boot-options record,
// the recovery boot target). The recovery stories run until the machine
// settles, with a controller that ends its request once it heard how the
// recovery ended: the machine must then be as the fault-free story leaves it
// (no recovery option, the machine's CAs alone, the settings cleared, Secure
// Boot as the user had it).
#include <gtest/gtest.h>

#include <string>

#include "tests/sweeps/ScenarioRun.h"

namespace {

using namespace sweep_test;

class AllocationSweep : public ::testing::TestWithParam<std::string> {};

// The sweep of one scenario: FromOn makes the Nth and every later allocation
// of the boot fail, else the Nth alone.
void Sweep(const std::string &Name, bool FromOn) {
  FaultPlan Base;
  Base.Settle = IsRecoveryStory(Name);
  const RunOutcome Plain = RunScenario(Name, Base);
  ASSERT_EQ(Plain.Failure, "") << Name;
  ASSERT_FALSE(Plain.Boots.empty());
  if (Base.Settle) {
    ASSERT_TRUE(Plain.Settled()) << Name << "\n" << Plain.StoryText();
    EXPECT_EQ(Plain.Boots.back().SecureBootAtStart, Plain.Boots.front().SecureBootAtStart)
        << Name << ": Secure Boot not as the user had it\n" << Plain.StoryText();
    EXPECT_TRUE(Plain.RecoveryOptions.empty()) << Name << "\n" << Plain.StateText();
  }
  unsigned Runs = 0, Allocations = 0, Failed = 0;
  for (unsigned Boot = 1; Boot <= Plain.Boots.size(); ++Boot) {
    const unsigned Count = Plain.Boots[Boot - 1].Allocations;
    Allocations += Count;
    for (unsigned N = 1; N <= Count; ++N) {
      FaultPlan Plan = Base;
      Plan.FailBoot = Boot;
      Plan.FailAt = N;
      Plan.FromOn = FromOn;
      const RunOutcome Run = RunScenario(Name, Plan);
      ++Runs;
      const std::string Why = Judge(Plain, Run, Plan);
      Failed += !Why.empty();
      EXPECT_TRUE(Why.empty()) << Why << Name << ": boot " << Boot << ", allocation " << N
                               << (FromOn ? " and every later one" : "") << " failed";
      EXPECT_GE(Run.FailedAllocations, 1u) << Name << ": boot " << Boot << ", allocation " << N << " never made";
    }
  }
  ::testing::Test::RecordProperty("Allocations", static_cast<int>(Allocations));
  ::testing::Test::RecordProperty("Runs", static_cast<int>(Runs));
  ::testing::Test::RecordProperty("Faults", static_cast<int>(Failed));
  std::printf("%s: %u allocations over %zu boots, %u runs%s, %u faulty\n", Name.c_str(), Allocations,
              Plain.Boots.size(), Runs, FromOn ? " (from the Nth on)" : " (the Nth alone)", Failed);
}

TEST_P(AllocationSweep, EveryAllocationFailedInTurn) { Sweep(GetParam(), false); }

TEST_P(AllocationSweep, EveryAllocationFromTheNthOnFailed) { Sweep(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep, ::testing::ValuesIn(ScenarioNames()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return TestNameOf(I.param); });

}  // namespace
