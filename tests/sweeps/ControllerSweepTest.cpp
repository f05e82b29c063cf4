// A silent or lying management controller in every recovery story: for every
// sub-command the story's messages use, in turn, every message of it (and,
// in a second sweep, each message alone) is
// answered by a timeout (the send fails), a wrong byte (command, sub-command
// or version), a wrong nonce or an answer cut short; and, once, the
// controller reports mode 1. The boots must go on without a platform fault,
// settle within the bound (a controller that never hears the end of the
// recovery must not make every boot a recovery boot for ever), and leave
// the machine as the fault-free story does: no recovery option, the
// machine's own CAs alone, the settings cleared, Secure Boot as the user had
// it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/sweeps/ScenarioRun.h"

namespace {

using namespace sweep_test;

const std::pair<sim::MgmtFault, const char *> kFaults[] = {
    {sim::MgmtFault::SendFails, "the send fails"},
    {sim::MgmtFault::WrongCommand, "a wrong command byte"},
    {sim::MgmtFault::WrongSubCommand, "a wrong sub-command byte"},
    {sim::MgmtFault::WrongVersion, "a wrong version byte"},
    {sim::MgmtFault::WrongNonce, "a wrong nonce"},
    {sim::MgmtFault::ShortAnswer, "an answer cut short"},
};

// The fault-free story every faulted run is judged against: it ends without
// a fault, settles, and leaves Secure Boot as the user had it.
class ControllerSweep : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Base.Settle = true;
    Plain = RunScenario(Name, Base);
    ASSERT_EQ(Plain.Failure, "") << Name;
    ASSERT_TRUE(Plain.Settled()) << Name << "\n" << Plain.StoryText();
    EXPECT_EQ(Plain.Boots.back().SecureBootAtStart, Plain.Boots.front().SecureBootAtStart)
        << Name << ": Secure Boot not as the user had it\n" << Plain.StoryText();
  }
  // One faulted run, judged against the fault-free one.
  RunOutcome Check(const FaultPlan &Plan, const std::string &What) {
    RunOutcome Run = RunScenario(Name, Plan);
    ++Runs;
    const std::string Why = Judge(Plain, Run, Plan);
    Faulty += !Why.empty();
    EXPECT_TRUE(Why.empty()) << Why << Name << ": " << What;
    return Run;
  }

  const std::string Name = GetParam();
  FaultPlan Base;
  RunOutcome Plain;
  unsigned Runs = 0, Faulty = 0;
};

TEST_P(ControllerSweep, EveryMessageAnsweredWronglyInTurn) {
  for (const UINT8 Sub : Plain.SubCommands) {
    for (const auto &[Fault, Text] : kFaults) {
      FaultPlan Plan = Base;
      Plan.ControllerFault = std::make_pair(Sub, Fault);
      char What[96];
      std::snprintf(What, sizeof(What), "every message 0x%02X answered by %s", Sub, Text);
      Check(Plan, What);
    }
  }
  FaultPlan ModeOne = Base;
  ModeOne.ModeOne = true;
  Check(ModeOne, "the controller in mode 1");
  RecordProperty("Runs", static_cast<int>(Runs));
  std::printf("%s: %zu sub-commands, %u runs, %u faulty\n", Name.c_str(), Plain.SubCommands.size(), Runs, Faulty);
}

// One message alone answered wrongly, for every message of the story in
// turn: a controller that stumbles once (a one-way message can only fail to
// be sent).
TEST_P(ControllerSweep, EachMessageAloneAnsweredWronglyInTurn) {
  ASSERT_FALSE(Plain.Messages.empty()) << Name;
  for (std::size_t N = 1; N <= Plain.Messages.size(); ++N) {
    const auto &M = Plain.Messages[N - 1];
    for (const auto &[Fault, Text] : kFaults) {
      if (M.OneWay && Fault != sim::MgmtFault::SendFails) continue;
      FaultPlan Plan = Base;
      Plan.ControllerFaultAt = std::make_pair(N, Fault);
      char What[112];
      std::snprintf(What, sizeof(What), "message %zu (0x%02X) alone answered by %s", N, M.SubCommand, Text);
      const RunOutcome Run = Check(Plan, What);
      EXPECT_GE(Run.Messages.size(), N) << Name << ": " << What << ": never sent";
    }
  }
  RecordProperty("Runs", static_cast<int>(Runs));
  std::printf("%s: %zu messages, %u runs, %u faulty\n", Name.c_str(), Plain.Messages.size(), Runs, Faulty);
}

INSTANTIATE_TEST_SUITE_P(RecoveryStories, ControllerSweep, ::testing::ValuesIn(RecoveryStories()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return TestNameOf(I.param); });

}  // namespace
