// One run of a named platform-sim scenario with a fault plan, in a child
// process of its own: the simulator's platform parts keep their state per
// machine for the life of the process, so every run starts from a fresh
// copy of a process that never ran one. The child loads the description,
// arms the plan, boots as platform-sim does and hands back what the sweeps
// judge: a platform fault or a crash, the allocations of each boot, the
// blocks still live at each boot's end, the controller's sub-commands, and
// what the recovery leaves on the machine.
//
//   sweep_test::FaultPlan Plan;
//   Plan.FailBoot = 2;
//   Plan.FailAt = 7;                      // the 7th allocation of boot 2 fails
//   const auto Run = sweep_test::RunScenario("recovery-https", Plan);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/MgmtController.h"

namespace sweep_test {

struct FaultPlan {
  // The boots of the recovery stories go on until the machine settles (a boot
  // that ends without a reset, or a shutdown, and comes after the boot that
  // met the allocation failures), at most MaxBoots, with a
  // controller that ends its request once it heard how the recovery ended
  // (platform-sim's "request-ends": "when-heard"). Off: the boots the
  // description names, with its records boot by boot.
  bool Settle = false;
  unsigned MaxBoots = 8;

  // Allocation failures in boot FailBoot (1 is the first; 0: none): the
  // FailAt-th allocation of that boot, or, with FromOn, it and every later one
  // of that boot. The boots after it allocate again.
  unsigned FailBoot = 0;
  unsigned FailAt = 0;
  bool FromOn = false;

  // The power is lost right after the PowerLossAfter-th successful SetVariable
  // of the run (0: never).
  unsigned PowerLossAfter = 0;

  // The controller answers every message of one sub-command wrongly, or
  // reports mode 1.
  std::optional<std::pair<UINT8, sim::MgmtFault>> ControllerFault;
  bool ModeOne = false;
  // The controller answers one message wrongly: the Nth it receives in the run.
  std::optional<std::pair<std::size_t, sim::MgmtFault>> ControllerFaultAt;
};

struct BootOutcome {
  unsigned Allocations = 0;                 // attempts counted from the start of the boot
  std::vector<std::string> Outstanding;     // live blocks at the boot's end not handed over: "size type"
  std::string End;                          // "reset cold", "power lost", "shutdown", "running"
  bool SecureBootAtStart = false;
  std::vector<std::string> Images;          // "name status"
};

struct RunOutcome {
  std::string Failure;                      // a platform fault, a crash, an unreadable answer; empty when none
  std::vector<BootOutcome> Boots;
  unsigned FailedAllocations = 0;
  bool PowerLost = false;
  unsigned VariableWrites = 0;              // successful SetVariable calls of the run
  std::vector<UINT8> SubCommands;           // the controller's sub-commands heard, in first-heard order
  struct Message {
    UINT8 SubCommand;
    bool OneWay;
  };
  std::vector<Message> Messages;            // every message the controller received, in order
  // What the recovery leaves: "Kelvane" boot options, BootOrder, the CA
  // list, the driver's settings (absent reads as 0000).
  std::vector<std::string> RecoveryOptions;
  std::string BootOrder, TlsCa, Settings;

  bool Settled() const { return !Boots.empty() && (Boots.back().End == "running" || Boots.back().End == "shutdown"); }
  // The machine's state after the run as the sweeps compare it with the
  // fault-free run's: what the recovery leaves and the last boot's Secure Boot.
  std::string StateText() const;
  std::string StoryText() const;
};

RunOutcome RunScenario(const std::string &Name, const FaultPlan &Plan);

// The scenario is a recovery story: the platform leaves boot-options records.
bool IsRecoveryStory(const std::string &Name);

// The named scenarios, sorted.
std::vector<std::string> ScenarioNames();
// The named scenarios that are recovery stories, sorted.
std::vector<std::string> RecoveryStories();
// A scenario name as a test name ('-' cannot stand in one).
std::string TestNameOf(const std::string &Scenario);

// What is wrong with Faulted next to the fault-free Plain run of the same
// plan (empty when nothing): a platform fault, a block of the faulted boot
// left live that the fault-free boot does not hand over, and, with Settle, a
// machine that did not settle or settled elsewhere than the fault-free run.
std::string Judge(const RunOutcome &Plain, const RunOutcome &Faulted, const FaultPlan &Plan);

}  // namespace sweep_test
