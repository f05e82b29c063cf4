// The platform description loader of platform-sim: top-level JSON sections,
// step names and platform protocol names dispatch to registered handlers, so
// each platform part adds its own in its own file (see ScenarioParts.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <optional>

#include "sim/Platform.h"
#include "tools/DescriptionNode.h"

namespace platform_sim {

// What a description sets up, filled by the section handlers.
struct Scenario {
  sim::Platform &Machine;
  std::ostream &Out;
  std::string Description;
  std::optional<std::vector<std::string>> Drivers;  // none given: every driver image
  std::vector<std::vector<sim::Step>> Steps;   // boot i runs Steps[min(i, last)]
  unsigned Boots = 1;
  bool UntilNoReset = false;                   // stop early after a boot without reset
  std::vector<std::string> Setup;              // one line per thing the description set up, printed first

  // Board choices of the command line (--family, --board), over the board section's.
  std::optional<UINT8> FamilyChoice;
  std::optional<UINT16> BoardIdChoice;

  // What the explicit sections (variables, pcds, hardware) state, by the
  // thing they state ("PCD 279", "variable Setup EC87D643-...", "CPUID leaf 1",
  // "PCI 0/0:0.0 register 0xFC"), with the place that states it. A platform
  // part that would build one of these leaves it to that place, or refuses
  // when it states the same thing explicitly itself.
  std::map<std::string, std::string> Stated;
  std::optional<std::string> StatedAt(const std::string &Thing) const {
    auto It = Stated.find(Thing);
    return It == Stated.end() ? std::nullopt : std::optional<std::string>(It->second);
  }
  // Run after every section is read, in order: the explicit sections put
  // their values in last, so they stand over what the parts built.
  std::vector<std::function<void()>> Finish;
  // The folder of the description file: files it names are relative to it.
  std::string Folder;
  // Platform parts built for this description; they go before the machine does.
  std::vector<std::shared_ptr<void>> Owned;
};

// The parts of type T a platform part builds for S's machine, made at the
// first call. The entry goes with the scenario, so that a later machine at
// the same address (several descriptions in one process) starts without it.
template <typename T>
T &MachineParts(Scenario &S) {
  static std::map<const sim::Platform *, T> All;
  auto [It, Made] = All.try_emplace(&S.Machine);
  if (Made) S.Owned.push_back(std::shared_ptr<void>(nullptr, [Machine = &S.Machine](void *) { All.erase(Machine); }));
  return It->second;
}

// Names of the things in Scenario::Stated.
std::string VariableThing(const std::u16string &Name, const EFI_GUID &Guid);
std::string PcdThing(UINTN Token);
std::string CpuidThing(UINT32 Leaf);
std::string PciRegisterThing(unsigned Root, unsigned Bus, unsigned Device, unsigned Function, unsigned Register);

// The reset a description names (cold, warm, shutdown); refused with Known,
// the names the place takes.
EFI_RESET_TYPE ResetNamed(const Node &Value, const std::string &Known = "cold, warm or shutdown");
// A reset's name in a report.
const char *ResetText(EFI_RESET_TYPE Type);

// A step's arguments: the step object, or an empty object for a bare name.
using SectionHandler = std::function<void(const Node &Section, Scenario &S)>;
using StepFactory = std::function<std::function<void(sim::Platform &)>(const Node &Arguments, Scenario &S)>;
using ProtocolHandler = std::function<void(const Node &Config, Scenario &S)>;
// Extra report lines of each boot (e.g. messages a platform peer received),
// at one of three places of the boot's report.
using BootReporter = std::function<void(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S)>;
enum class ReportPlace {
  BeforeConsole,    // what the boot manager and its peers did, read before what they printed
  BeforeVariables,  // conversations with the platform's peers, the state the boot started from
  AfterVariables,   // the steps' answers and what the platform holds at the boot's end
};
// Lines after the last boot's report.
using RunReporter = std::function<void(std::ostream &Out, Scenario &S)>;

class Registry {
 public:
  // A top-level section; handlers run in registration order for the sections
  // present in a description.
  void AddSection(const std::string &Name, const std::string &Help, SectionHandler Handler);
  // A step name. Several parts may register the same name: the step runs all
  // of them, in ascending Order (then registration order).
  void AddStep(const std::string &Name, const std::string &Help, StepFactory Factory, int Order = 0);
  // A platform protocol that "protocols" can switch on (true or a config object).
  void AddProtocol(const std::string &Name, const std::string &Help, ProtocolHandler Handler);
  void AddBootReporter(BootReporter Reporter, ReportPlace Place = ReportPlace::AfterVariables) {
    Reporters_.push_back({Place, std::move(Reporter)});
  }
  void AddRunReporter(RunReporter Reporter) { RunReporters_.push_back(std::move(Reporter)); }

  // Reads a whole description into S; ScenarioError on anything unknown or malformed.
  void Load(const Json &Description, Scenario &S) const;
  sim::Step MakeStep(const Node &Entry, Scenario &S) const;
  void EnableProtocol(const std::string &Name, const Node &Config, Scenario &S) const;
  void Report(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S, ReportPlace Place) const;
  void ReportRun(std::ostream &Out, Scenario &S) const;

  // For --list.
  void List(std::ostream &Out) const;

 private:
  struct Section {
    std::string Name, Help;
    SectionHandler Handler;
  };
  struct StepPart {
    std::string Help;
    StepFactory Factory;
    int Order;
    std::size_t Sequence;
  };
  struct Protocol {
    std::string Help;
    ProtocolHandler Handler;
  };
  std::vector<Section> Sections_;
  std::map<std::string, std::vector<StepPart>> Steps_;
  std::map<std::string, Protocol> Protocols_;
  std::vector<std::pair<ReportPlace, BootReporter>> Reporters_;
  std::vector<RunReporter> RunReporters_;
  std::size_t StepSequence_ = 0;
};

// The registry with every part of ScenarioParts.cpp registered.
const Registry &Parts();

}  // namespace platform_sim
