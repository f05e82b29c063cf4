// platform-sim: boots the simulated platform described by a platform
// description file and prints, boot by boot, what a user would look at.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "sim/BoardPlatform.h"
#include "sim/Text.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRegistry.h"

namespace fs = std::filesystem;
using namespace platform_sim;

namespace {

fs::path ScenarioDirectory() {
  if (const char *Env = std::getenv("PLATFORM_SIM_SCENARIOS")) return Env;
#ifdef PLATFORM_SIM_SCENARIO_DIR
  return PLATFORM_SIM_SCENARIO_DIR;
#else
  return "scenarios";
#endif
}

fs::path ResolveScenario(const std::string &Name) {
  fs::path AsPath(Name);
  if (fs::exists(AsPath) && fs::is_regular_file(AsPath)) return AsPath;
  fs::path Named = ScenarioDirectory() / (Name + ".json");
  if (fs::exists(Named)) return Named;
  throw ScenarioError("no scenario \"" + Name + "\": neither a file nor " + Named.string() + " (platform-sim --list)");
}

Json ReadJson(const fs::path &Path) {
  std::ifstream In(Path);
  if (!In) throw ScenarioError("cannot read " + Path.string());
  try {
    return Json::parse(In, nullptr, true, true);
  } catch (const nlohmann::json::parse_error &E) {
    throw ScenarioError(Path.string() + ": " + E.what());
  }
}

std::string Hex(UINT64 V) {
  std::ostringstream S;
  S << "0x" << std::uppercase << std::hex << V;
  return S.str();
}

std::string BytesText(const std::vector<UINT8> &Bytes) {
  constexpr std::size_t kShown = 32;
  std::vector<UINT8> Head(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(Bytes.size(), kShown)));
  return std::to_string(Bytes.size()) + " bytes" + (Bytes.empty() ? "" : " " + sim::HexBytes(Head)) +
         (Bytes.size() > kShown ? "..." : "");
}

const char *EffectText(sim::VariableStore::Effect E) {
  switch (E) {
    case sim::VariableStore::Effect::Created: return "created";
    case sim::VariableStore::Effect::Replaced: return "replaced";
    case sim::VariableStore::Effect::Appended: return "appended";
    case sim::VariableStore::Effect::Deleted: return "deleted";
    case sim::VariableStore::Effect::Unchanged: return "unchanged";
    case sim::VariableStore::Effect::Refused: return "refused";
  }
  return "?";
}

const char *ResetText(EFI_RESET_TYPE T) {
  switch (T) {
    case EfiResetCold: return "cold";
    case EfiResetWarm: return "warm";
    case EfiResetShutdown: return "shutdown";
    case EfiResetPlatformSpecific: return "platform-specific";
  }
  return "?";
}

void PrintBoot(std::ostream &Out, sim::Platform &P, const sim::BootRecord &Boot, Scenario &S) {
  Out << "\nBoot " << Boot.Index << "\n";
  for (auto &I : Boot.Images) Out << "  image " << I.Name << ": " << sim::StatusText(I.Status) << "\n";

  std::map<EFI_HANDLE, unsigned> HandleNumbers;
  auto HandleText = [&](EFI_HANDLE H) {
    auto [It, New] = HandleNumbers.emplace(H, static_cast<unsigned>(HandleNumbers.size() + 1));
    return "handle " + std::to_string(It->second);
  };
  bool Header = false;
  for (auto &E : P.ProtocolLog()) {
    if (E.Boot != Boot.Index || E.Agent == "platform") continue;
    if (!Header) Out << "  protocols:\n";
    Header = true;
    const char *Kind = E.What == sim::ProtocolEvent::Kind::Installed     ? "installed"
                       : E.What == sim::ProtocolEvent::Kind::Reinstalled ? "reinstalled"
                                                                          : "uninstalled";
    Out << "    " << Kind << " " << sim::GuidName(E.Protocol) << " on " << HandleText(E.Handle) << " by " << E.Agent << "\n";
  }

  if (!Boot.ConsoleText.empty()) {
    Out << "  console:\n";
    std::stringstream Lines(sim::Utf8(Boot.ConsoleText));
    for (std::string Line; std::getline(Lines, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Out << "    | " << Line << "\n";
    }
  }

  Header = false;
  for (auto &W : P.Variables().Log()) {
    if (W.Boot != Boot.Index) continue;
    if (!Header) Out << "  variables written:\n";
    Header = true;
    Out << "    " << sim::Utf8(W.Name) << " " << sim::GuidName(W.Guid) << " " << sim::AttributesText(W.Attributes) << " "
        << BytesText(W.Data) << " -> " << sim::StatusText(W.Status) << " (" << EffectText(W.Result) << ")\n";
  }

  Header = false;
  for (auto &Set : P.Pcd().Log()) {
    if (Set.Boot != Boot.Index) continue;
    if (!Header) Out << "  PCDs set:\n";
    Header = true;
    Out << "    " << sim::PcdWidthName(Set.Used) << " " << Set.Token << " = "
        << (Set.Used == sim::PcdDatabase::Width::SetPtr ? BytesText(Set.Bytes)
                                                         : sim::DescribeBoardPcdValue(P, Set).value_or(Hex(Set.Value)))
        << " -> "
        << sim::StatusText(Set.Status) << "\n";
  }

  Parts().Report(Out, Boot, S);

  if (!Boot.StepsRun.empty()) {
    Out << "  steps:";
    for (auto &Name : Boot.StepsRun) Out << " " << Name;
    Out << "\n";
  }
  if (Boot.Reset)
    Out << "  ended: reset " << ResetText(Boot.Reset->Type) << " (" << sim::StatusText(Boot.Reset->Status) << ")\n";
  else if (Boot.BootServicesExited)
    Out << "  ended: boot services exited\n";
  else
    Out << "  ended: steps done, still in boot services\n";
}

// Command-line choices that replace fields of the description's board.
struct BoardChoice {
  std::optional<unsigned> Family;
  std::optional<unsigned> BoardId;
};

int Run(const fs::path &Path, const BoardChoice &Choice) {
  Json Description = ReadJson(Path);
  if (Choice.Family || Choice.BoardId) {
    if (!Description.is_object() || !Description.contains("board"))
      throw ScenarioError(Path.filename().string() + " describes no board: --family and --board need a \"board\" section");
    if (Choice.Family) Description["board"]["family"] = *Choice.Family;
    if (Choice.BoardId) Description["board"]["board-id"] = *Choice.BoardId;
  }
  sim::Platform Machine;
  Scenario S{Machine, std::cout, {}, {}, {}, 1, false, {}};
  Parts().Load(Description, S);

  std::vector<sim::DriverImage> Images;
  if (S.Drivers.empty()) {
    Images = DriverImages();
  } else {
    for (auto &Name : S.Drivers) Images.push_back(*FindDriverImage(Name));
  }

  std::cout << "platform-sim: " << Path.filename().string();
  if (!S.Description.empty()) std::cout << ": " << S.Description;
  std::cout << "\n";
  std::cout << "drivers:";
  if (Images.empty()) std::cout << " (none)";
  for (auto &I : Images) std::cout << " " << I.Name;
  std::cout << "\n";
  if (!S.Setup.empty()) {
    std::cout << "platform:\n";
    for (auto &Line : S.Setup) std::cout << "  " << Line << "\n";
  }

  for (unsigned I = 0; I < S.Boots; ++I) {
    const std::vector<sim::Step> &Steps = S.Steps.empty() ? std::vector<sim::Step>{} : S.Steps[std::min<std::size_t>(I, S.Steps.size() - 1)];
    sim::BootRecord Boot;
    try {
      Boot = Machine.Boot(Images, Steps);
    } catch (const sim::PlatformFault &) {
      // Show what the failing boot did up to the fault, then let it end the run.
      Boot.Index = Machine.BootIndex();
      Boot.ConsoleText = Machine.Console().Text();
      PrintBoot(std::cout, Machine, Boot, S);
      throw;
    }
    PrintBoot(std::cout, Machine, Boot, S);
    if (Boot.Reset && Boot.Reset->Type == EfiResetShutdown) {
      std::cout << "\nThe machine is off.\n";
      break;
    }
    if (S.UntilNoReset && !Boot.Reset) break;
  }

  std::cout << "\nNon-volatile variables after the last boot:\n";
  for (auto &V : Machine.Variables().All())
    if (V.Attributes & EFI_VARIABLE_NON_VOLATILE)
      std::cout << "  " << sim::Utf8(V.Name) << " " << sim::GuidName(V.Guid) << " " << sim::AttributesText(V.Attributes) << " "
                << BytesText(V.Data) << "\n";
  return 0;
}

void List(std::ostream &Out) {
  Out << "Scenarios (" << ScenarioDirectory().string() << "):\n";
  std::vector<fs::path> Files;
  if (fs::is_directory(ScenarioDirectory()))
    for (auto &E : fs::directory_iterator(ScenarioDirectory()))
      if (E.path().extension() == ".json") Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  for (auto &F : Files) {
    std::string About;
    try {
      Json J = ReadJson(F);
      if (J.is_object() && J.contains("description") && J["description"].is_string()) About = J["description"].get<std::string>();
    } catch (const ScenarioError &E) {
      About = std::string("(unreadable: ") + E.what() + ")";
    }
    Out << "  " << F.stem().string() << (About.empty() ? "" : ": " + About) << "\n";
  }
  Out << "Driver images:\n";
  if (DriverImages().empty()) Out << "  (none linked)\n";
  for (auto &I : DriverImages()) Out << "  " << I.Name << "\n";
  Parts().List(Out);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Boots the simulated UEFI platform described by a platform description file."};
  std::string Scenario;
  std::string File;
  bool ListOnly = false;
  BoardChoice Board;
  App.add_option("--scenario", Scenario, "a named scenario (see --list) or a description file");
  App.add_option("file", File, "a platform description file (JSON)");
  App.add_flag("--list", ListOnly, "list the named scenarios, driver images, sections, steps and protocols");
  App.add_option("--family", Board.Family, "board family of the scenario's board (PCD 279)")->check(CLI::Range(0, 255));
  App.add_option("--board", Board.BoardId, "board id of the scenario's board (PCD 31)")->check(CLI::Range(0, 65535));
  CLI11_PARSE(App, argc, argv);
  try {
    if (ListOnly) {
      List(std::cout);
      return 0;
    }
    if (!Scenario.empty() && !File.empty()) throw ScenarioError("give either --scenario or a file, not both");
    std::string Chosen = !File.empty() ? File : !Scenario.empty() ? Scenario : std::string("default");
    return Run(ResolveScenario(Chosen), Board);
  } catch (const ScenarioError &E) {
    std::cerr << "platform-sim: " << E.what() << "\n";
    return 1;
  } catch (const sim::PlatformFault &F) {
    std::cout.flush();
    std::cerr << "platform-sim: platform fault: " << F.what() << "\n";
    return 2;
  } catch (const sim::ResetException &) {
    std::cerr << "platform-sim: ResetSystem was called outside a boot\n";
    return 2;
  }
}
