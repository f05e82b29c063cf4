// The board parts of a platform description (scenarios/board.json is the
// sample):
//
//   "board": {"family": 2, "board-id": 27, "silicon-conditions": true}
//       the board's PCD database (every PCD BoardConfigDxe reads or writes,
//       with its width), its silicon, the platform data HOB, "Setup" and the
//       "SetupVolatileData" the platform creates at every boot. With
//       "silicon-conditions" false the processor signature, host-bridge byte
//       and hub revision meet none of the override conditions.
//   "steps": ["pci-enumeration"]
//       at the end of enumeration the PCI bus driver installs
//       EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL, which runs the family's hook.
//
// A description with a "pci-topology" keeps the topology's hub and root
// ports, and one that sets "Setup" elsewhere keeps that "Setup": the board
// then reads the same hub and setup as every other driver.
// After each boot the simulator prints the override lists and the board
// entry table the driver published.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/BoardScenario.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

// Boards described per simulated machine (the reporter runs only for those).
std::map<const sim::Platform *, bool> &Described() {
  static std::map<const sim::Platform *, bool> All;
  return All;
}

void BoardSection(const Json &Section, Scenario &S) {
  if (!Section.is_object()) throw ScenarioError("board: an object {\"family\", \"board-id\", \"silicon-conditions\"}");
  for (auto &[Key, Value] : Section.items())
    if (Key != "family" && Key != "board-id" && Key != "silicon-conditions")
      throw ScenarioError("board: unknown key \"" + Key + "\"");
  sim::BoardScenarioOptions Options;
  if (Section.contains("family")) {
    const UINT64 Family = JsonNumber(Section["family"], "board.family");
    if (Family > 0xFF) throw ScenarioError("board.family: at most 255");
    Options.Family = static_cast<UINT8>(Family);
  }
  if (Section.contains("board-id")) {
    const UINT64 Id = JsonNumber(Section["board-id"], "board.board-id");
    if (Id > 0xFFFF) throw ScenarioError("board.board-id: at most 65535");
    Options.BoardId = static_cast<UINT16>(Id);
  }
  if (Section.contains("silicon-conditions")) {
    if (!Section["silicon-conditions"].is_boolean()) throw ScenarioError("board.silicon-conditions: true or false");
    Options.SiliconConditions = Section["silicon-conditions"].get<bool>();
  }

  sim::BoardDescription Board = sim::BoardScenarioMachine(Options);
  sim::ConfigSpace &Config = S.Machine.Hardware().PciConfig();
  if (Config.Present(0, 0, 31, 0)) {
    // A topology is described: its hub, port registers and root ports stand.
    Board.Silicon.HubDeviceId = Config.Get16(0, 0, 31, 0, 2);
    Board.Silicon.HubPortRegisters.clear();
    std::erase_if(Board.Silicon.RootPorts, [&](const sim::BoardSilicon::RootPortFunction &Port) {
      return Config.Present(0, 0, Port.Device, Port.Function);
    });
  }
  // "Setup" described by another part (the hot-plug setup bytes) stands too.
  if (S.Machine.Variables().Get(u"Setup", platform::gSetupVariableGuid)) Board.Setup.reset();
  sim::DescribeBoard(S.Machine, Board);
  Described()[&S.Machine] = true;
  S.Setup.push_back("board: family " + std::to_string(Options.Family) + ", board id " + std::to_string(Options.BoardId) +
                    ", silicon conditions " + (Options.SiliconConditions ? "true" : "false"));
}

}  // namespace

void RegisterBoardScenarioParts(Registry &R) {
  R.AddSection("board", "the board: {\"family\", \"board-id\", \"silicon-conditions\"} (platform-sim --family/--board)",
               BoardSection);
  // After the bus driver model has enumerated (order 0), as PciBusDxe does last.
  R.AddStep("pci-enumeration", "installs EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL at the end of enumeration",
            [](const Json &, Scenario &) { return [](sim::Platform &P) { sim::InstallPciEnumerationComplete(P); }; },
            100);
  R.AddBootReporter([](std::ostream &Out, const sim::BootRecord &, Scenario &S) {
    if (!Described()[&S.Machine]) return;
    std::ostringstream Report;
    sim::PrintBoardPublications(S.Machine, Report);
    std::istringstream Lines(Report.str());
    for (std::string Line; std::getline(Lines, Line);) Out << (Line.empty() ? "" : "  ") << Line << "\n";
  });
}

}  // namespace platform_sim
