// The board parts of a platform description (scenarios/board.json is the
// sample):
//
//   "board": {"family": 2, "board-id": 27, "silicon-conditions": true}
//       the board's PCD database (every PCD BoardConfigDxe reads or writes,
//       with its width), its silicon, the platform data HOB, "Setup" and the
//       "SetupVolatileData" the platform creates at every boot. With
//       "silicon-conditions" false the processor signature, host-bridge byte
//       and hub revision meet none of the override conditions; an object
//       {"processor": true, "host-bridge": false, "hub-revision": true} states
//       each on its own (a condition left out is met).
//   "steps": ["pci-enumeration"]
//       at the end of enumeration the PCI bus driver installs
//       EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL, which runs the family's hook.
//
// Where the board and another section describe the same thing, the other
// section's explicit value stands: a "pci-topology" keeps its hub and root
// ports, a "Setup" or "SetupVolatileData" given in "variables" (or built by
// the hot-plug platform) stands, a board PCD declared in "pcds" keeps that
// declaration, and a CPUID leaf 1 or a configuration register of "hardware"
// stands over the board's silicon. The board section then leaves that thing
// to them, and its summary says where it comes from. When the board section
// states the same thing itself (family, board id, a silicon condition), the
// description is refused, naming both places.
// After each boot the simulator prints the override lists and the board
// entry table the driver published.
#include <sstream>
#include <string>
#include <vector>

#include "platform/SetupVariables.h"
#include "tools/BoardScenario.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

// Whether the scenario describes a board (the reporter runs only for those).
bool &Described(Scenario &S) { return MachineParts<bool>(S); }

// The board PCDs the section itself sets, by token.
constexpr UINTN kFamilyPcd = 279;
constexpr UINTN kBoardIdPcd = 31;

// One silicon condition: where the board programs it, and its name in the section.
struct Condition {
  const char *Member;
  const char *What;
  bool BoardScenarioOptions::*Option;
  std::string Thing;  // in Scenario::Stated
};

void BoardSection(const Node &Section, Scenario &S) {
  const Object Board = Section.Members({"family", "board-id", "silicon-conditions"});
  BoardScenarioOptions Options;
  std::vector<std::string> Summary;

  // Family and board id: the command line, else the section, else the default.
  struct Choice {
    const char *Member;
    const char *Option;
    UINTN Pcd;
    UINT64 Max;
  };
  for (const Choice &C : {Choice{"family", "--family", kFamilyPcd, 0xFF}, Choice{"board-id", "--board", kBoardIdPcd, 0xFFFF}}) {
    const bool IsFamily = C.Pcd == kFamilyPcd;
    const bool FromCommandLine = IsFamily ? S.FamilyChoice.has_value() : S.BoardIdChoice.has_value();
    const auto Member = Board.Optional(C.Member);
    UINT64 Value = IsFamily ? Options.Family : Options.BoardId;
    if (Member) Value = Member->Number(C.Max);
    if (FromCommandLine) Value = IsFamily ? *S.FamilyChoice : *S.BoardIdChoice;
    const std::string Place = FromCommandLine ? std::string(C.Option) : Member ? Member->Path() : std::string();
    const std::string Name = IsFamily ? "family" : "board id";
    if (const auto Declared = S.StatedAt(PcdThing(C.Pcd))) {
      if (!Place.empty())
        throw ScenarioError(Place + ": the board " + Name + " is PCD " + std::to_string(C.Pcd) + ", which " + *Declared +
                            " declares too; state it in one place");
      Summary.push_back(Name + " from " + *Declared);
    } else {
      Summary.push_back(Name + " " + std::to_string(Value));
    }
    if (IsFamily) Options.Family = static_cast<UINT8>(Value);
    else Options.BoardId = static_cast<UINT16>(Value);
  }

  // Silicon conditions: true or false for all, or one by one.
  Condition Conditions[] = {
      {"processor", "processor signature", &BoardScenarioOptions::ProcessorCondition, CpuidThing(1)},
      {"host-bridge", "host-bridge byte", &BoardScenarioOptions::HostBridgeCondition, PciRegisterThing(0, 0, 0, 0, 0xFC)},
      {"hub-revision", "hub revision", &BoardScenarioOptions::HubRevisionCondition, PciRegisterThing(0, 0, 31, 0, 8)},
  };
  std::optional<Node> All;
  std::optional<Object> Each;
  if (const auto Given = Board.Optional("silicon-conditions")) {
    if (Given->IsObject()) {
      Each = Given->Members({"processor", "host-bridge", "hub-revision"});
    } else {
      Given->Flag();  // refuses anything but true or false
      All = Given;
    }
  }
  for (Condition &C : Conditions) {
    std::optional<Node> Stated = All;
    if (Each) Stated = Each->Optional(C.Member);
    if (Stated) Options.*C.Option = Stated->Flag();
    if (const auto Elsewhere = S.StatedAt(C.Thing)) {
      if (Stated)
        throw ScenarioError(Stated->Path() + ": the " + C.What + " condition is decided by " + *Elsewhere +
                            ", which gives the " + C.Thing + "; state it in one place");
      Summary.push_back(std::string(C.What) + " from " + *Elsewhere);
    } else {
      Summary.push_back(std::string(C.What) + (Options.*C.Option ? " meets" : " misses") + " its condition");
    }
  }

  sim::BoardDescription Machine = BoardScenarioMachine(Options);
  sim::ConfigSpace &Config = S.Machine.Hardware().PciConfig();
  if (Config.Present(0, 0, 31, 0)) {
    // A topology is described: its hub, port registers and root ports stand.
    Machine.Silicon.HubDeviceId = Config.Get16(0, 0, 31, 0, 2);
    Machine.Silicon.HubPortRegisters.clear();
    std::erase_if(Machine.Silicon.RootPorts, [&](const sim::BoardSilicon::RootPortFunction &Port) {
      return Config.Present(0, 0, Port.Device, Port.Function);
    });
    Summary.push_back("hub and root ports from pci-topology");
  }
  // "Setup" and "SetupVolatileData" given elsewhere stand.
  if (S.StatedAt(VariableThing(platform::kSetupVariableName, platform::gSetupVariableGuid)) ||
      S.Machine.Variables().Get(platform::kSetupVariableName, platform::gSetupVariableGuid)) {
    Machine.Setup.reset();
    Summary.push_back("Setup from another section");
  }
  if (const auto Volatile = S.StatedAt(VariableThing(platform::kSetupVolatileDataName, platform::gSetupVariableGuid))) {
    Machine.SetupVolatileData.reset();
    Summary.push_back("SetupVolatileData from " + *Volatile);
  }
  sim::DescribeBoard(S.Machine, Machine);
  // Board PCDs the pcds section declares keep that declaration (it is put in
  // after every section is read).
  std::string Kept;
  for (const auto &[Thing, Place] : S.Stated)
    if (Thing.rfind("PCD ", 0) == 0 && S.Machine.Pcd().IsDeclared(std::stoul(Thing.substr(4))))
      Kept += (Kept.empty() ? "" : ", ") + Thing.substr(4) + " (" + Place + ")";
  if (!Kept.empty()) Summary.push_back("PCDs declared in pcds: " + Kept);
  Described(S) = true;

  std::string Line = "board:";
  for (std::size_t I = 0; I < Summary.size(); ++I) Line += (I == 0 ? " " : ", ") + Summary[I];
  S.Setup.push_back(Line);
}

}  // namespace

void RegisterBoardScenarioParts(Registry &R) {
  R.AddSection("board",
               "the board: {\"family\", \"board-id\", \"silicon-conditions\": true | false | {\"processor\", "
               "\"host-bridge\", \"hub-revision\"}} (platform-sim --family/--board)",
               BoardSection);
  // After the bus driver model has enumerated (order 0), as PciBusDxe does last.
  R.AddStep("pci-enumeration", "installs EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL at the end of enumeration",
            [](const Node &A, Scenario &) {
              A.Members({"step"});
              return std::function<void(sim::Platform &)>([](sim::Platform &P) { sim::InstallPciEnumerationComplete(P); });
            },
            100);
  R.AddBootReporter([](std::ostream &Out, const sim::BootRecord &, Scenario &S) {
    if (!Described(S)) return;
    std::ostringstream Report;
    PrintBoardPublications(S.Machine, Report);
    std::istringstream Lines(Report.str());
    for (std::string Line; std::getline(Lines, Line);) Out << (Line.empty() ? "" : "  ") << Line << "\n";
  });
}

}  // namespace platform_sim
