// The power lost right after every variable write of every recovery story in
// turn (the driver's, the boot manager's and the Secure Boot switch's): the
// boot ends there as a cold reset nobody asked for, and the machine boots on,
// with a controller that ends its request once it heard how the recovery
// ended, until a boot runs the operating system or switches the machine off.
// Within the bound of boots it must settle where the fault-free story
// settles: no recovery option, BootOrder as before, the machine's own CAs
// alone, the settings cleared, Secure Boot as the user had it. A story that
// loops (a recovery boot again and again) runs out of the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sweeps/ScenarioRun.h"

namespace {

using namespace sweep_test;

class PowerLossSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(PowerLossSweep, EveryVariableWriteCutInTurnConverges) {
  const std::string Name = GetParam();
  FaultPlan Base;
  Base.Settle = true;
  const RunOutcome Plain = RunScenario(Name, Base);
  ASSERT_EQ(Plain.Failure, "") << Name;
  ASSERT_TRUE(Plain.Settled()) << Name << "\n" << Plain.StoryText();
  EXPECT_EQ(Plain.Boots.back().SecureBootAtStart, Plain.Boots.front().SecureBootAtStart)
      << Name << ": Secure Boot not as the user had it\n" << Plain.StoryText();
  EXPECT_TRUE(Plain.RecoveryOptions.empty()) << Name << "\n" << Plain.StateText();
  ASSERT_GT(Plain.VariableWrites, 0u) << Name;
  unsigned Faulty = 0;
  std::size_t MostBoots = 0;
  for (unsigned N = 1; N <= Plain.VariableWrites; ++N) {
    FaultPlan Plan = Base;
    Plan.PowerLossAfter = N;
    const RunOutcome Run = RunScenario(Name, Plan);
    const std::string Why = Judge(Plain, Run, Plan);
    Faulty += !Why.empty();
    EXPECT_TRUE(Why.empty()) << Why << Name << ": power lost after variable write " << N;
    EXPECT_TRUE(Run.PowerLost) << Name << ": variable write " << N << " never made";
    MostBoots = std::max(MostBoots, Run.Boots.size());
  }
  RecordProperty("Points", static_cast<int>(Plain.VariableWrites));
  RecordProperty("MostBoots", static_cast<int>(MostBoots));
  std::printf("%s: %u variable writes cut in turn, at most %zu boots to settle (%zu without a loss), %u faulty\n",
              Name.c_str(), Plain.VariableWrites, MostBoots, Plain.Boots.size(), Faulty);
}

INSTANTIATE_TEST_SUITE_P(RecoveryStories, PowerLossSweep, ::testing::ValuesIn(RecoveryStories()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return TestNameOf(I.param); });

}  // namespace
