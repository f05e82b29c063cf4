// platform-sim: boots the simulated platform described by a platform
// description file and prints, boot by boot, what a user would look at.
#include <CLI/CLI.hpp>

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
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

// The environment variable wins over the directory compiled in; with neither, the relative
// "scenarios" is looked up from the working directory.
fs::path ScenarioDirectory() {
  if (const char *Env = std::getenv("PLATFORM_SIM_SCENARIOS")) return Env;
#ifdef PLATFORM_SIM_SCENARIO_DIR
  return PLATFORM_SIM_SCENARIO_DIR;
#else
  return "scenarios";
#endif
}

// The name is tried as a path first, so a regular file called "default" in the working directory
// hides default.json of the scenario directory. A directory of that name is passed over.
fs::path ResolveScenario(const std::string &Name) {
  fs::path AsPath(Name);
  if (fs::exists(AsPath) && fs::is_regular_file(AsPath)) return AsPath;
  fs::path Named = ScenarioDirectory() / (Name + ".json");
  if (fs::exists(Named)) return Named;
  throw ScenarioError("no scenario \"" + Name + "\": neither a file nor " + Named.string() + " (platform-sim --list)");
}

// A file that cannot be opened throws ScenarioError, which List prints beside the scenario and
// main turns into status 1. The parser gets the file name without its directory.
Json ReadJson(const fs::path &Path) {
  std::ifstream In(Path);
  if (!In) throw ScenarioError("cannot read " + Path.string());
  std::stringstream Text;
  Text << In.rdbuf();
  return ParseDescription(Text.str(), Path.filename().string());
}

// The local stream keeps the hex and uppercase settings from sticking to the report's stream,
// where later sizes and counts must stay decimal. 255 gives 0xFF.
std::string Hex(UINT64 V) {
  std::ostringstream S;
  S << "0x" << std::uppercase << std::hex << V;
  return S.str();
}

// Variable bytes whole: on the line when short, else 32 to a line after it
// with their offsets.
void PrintWhole(std::ostream &Out, const std::vector<UINT8> &Bytes, const std::string &Indent) {
  // 32 bytes still fit on the caller's line; 33 give two rows, labelled 0000 and 0020.
  constexpr std::size_t kRow = 32;
  if (Bytes.size() <= kRow) {
    // The blank belongs to the bytes, so an empty value leaves none at the end of the line. The
    // caller leaves its line open and relies on this function to finish it.
    Out << (Bytes.empty() ? "" : " " + sim::HexBytes(Bytes)) << "\n";
    return;
  }
  Out << "\n";
  for (std::size_t At = 0; At < Bytes.size(); At += kRow) {
    // The last row may be short, and the minimum keeps its end within the vector.
    const auto End = Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(Bytes.size(), At + kRow));
    char Offset[24];
    // These offsets are hexadecimal, while PrintChanges prints its offsets in decimal.
    std::snprintf(Offset, sizeof(Offset), "%04zX", At);
    Out << Indent << Offset << ": " << sim::HexBytes({Bytes.begin() + static_cast<std::ptrdiff_t>(At), End}) << "\n";
  }
}

// The bytes that differ between Old and New, one run a line: "offset: old -> new".
void PrintChanges(std::ostream &Out, const std::vector<UINT8> &Old, const std::vector<UINT8> &New, const std::string &Indent) {
  if (Old.size() != New.size()) Out << Indent << "size " << Old.size() << " -> " << New.size() << "\n";
  // Only the part both versions have is compared byte by byte; what one has beyond it is printed
  // as a tail below.
  const std::size_t Common = std::min(Old.size(), New.size());
  for (std::size_t I = 0; I < Common;) {
    if (Old[I] == New[I]) {
      ++I;
      continue;
    }
    std::size_t End = I;
    while (End < Common && Old[End] != New[End]) ++End;
    auto Part = [&](const std::vector<UINT8> &B) {
      return sim::HexBytes({B.begin() + static_cast<std::ptrdiff_t>(I), B.begin() + static_cast<std::ptrdiff_t>(End)});
    };
    Out << Indent << I << ": " << Part(Old) << " -> " << Part(New) << "\n";
    I = End;
  }
  // The sizes can differ in one direction only, so at most one of the two tails is printed.
  // Growing from 2 bytes to 4 gives "2: (new)" and the two added bytes.
  if (New.size() > Common)
    Out << Indent << Common << ": (new) " << sim::HexBytes({New.begin() + static_cast<std::ptrdiff_t>(Common), New.end()}) << "\n";
  if (Old.size() > Common)
    Out << Indent << Common << ": " << sim::HexBytes({Old.begin() + static_cast<std::ptrdiff_t>(Common), Old.end()})
        << " -> (cut)\n";
}

// A 64-bit PCD value that is a host address, as what it points at, so that two
// runs print the same: a pool block of this boot, a VOID* PCD's buffer, or a
// place in the simulator's own image (code or data of a driver).
std::optional<std::string> HostAddressText(sim::Platform &P, UINT64 Value) {
  // Small values are taken as plain numbers and never looked up as addresses.
  if (Value < 0x10000) return std::nullopt;
  // The block is named by its serial and not by its address, which may change from run to run. The
  // range is half open: the address just past a block's end does not belong to it.
  for (const auto &Block : P.Pool().Live()) {
    const UINT64 Start = reinterpret_cast<UINTN>(Block.Address);
    if (Value >= Start && Value < Start + Block.Size)
      return "<pool block " + std::to_string(Block.Serial) + " of this boot, " + std::to_string(Block.Size) + " bytes" +
             (Value == Start ? std::string() : ", at offset " + std::to_string(Value - Start)) + ">";
  }
  // Token 0 starts the walk, and getting 0 back, or a failure, ends it.
  for (UINTN Token = 0; P.Pcd().GetNextToken(&Token) == EFI_SUCCESS && Token != 0;) {
    const sim::PcdDatabase::Token *T = P.Pcd().Find(Token);
    // Other PCDs have no buffer to point into, and an empty one covers no address.
    if (T == nullptr || T->Type != sim::PcdType::Pointer || T->Bytes.empty()) continue;
    const UINT64 Start = reinterpret_cast<UINTN>(T->Bytes.data());
    if (Value >= Start && Value < Start + T->Bytes.size())
      return "<buffer of PCD " + std::to_string(Token) + (Value == Start ? "" : " + " + std::to_string(Value - Start)) + ">";
  }
  Dl_info Info{};
  // dladdr returns 0 when no loaded object contains the address. It can also find the object but
  // no symbol, which leaves dli_sname null; the offset into the object file is then printed
  // instead.
  if (dladdr(reinterpret_cast<void *>(static_cast<UINTN>(Value)), &Info) != 0 && Info.dli_fbase != nullptr) {
    if (Info.dli_sname != nullptr) {
      int Status = -1;
      // A name that is not a mangled C++ one makes this fail, and the symbol then stands as it is.
      // The result is allocated with malloc, so it is copied into Name and released with free,
      // which accepts null.
      char *Demangled = abi::__cxa_demangle(Info.dli_sname, nullptr, nullptr, &Status);
      std::string Name = Status == 0 && Demangled ? Demangled : Info.dli_sname;
      std::free(Demangled);
      if (const auto Paren = Name.find('('); Paren != std::string::npos) Name.resize(Paren);
      const UINT64 Offset = Value - reinterpret_cast<UINTN>(Info.dli_saddr);
      return "<" + Name + (Offset == 0 ? "" : " + " + Hex(Offset)) + ">";
    }
    // Counting from the load base gives the same text wherever the loader placed the image.
    return "<" + fs::path(Info.dli_fname).filename().string() + " + " + Hex(Value - reinterpret_cast<UINTN>(Info.dli_fbase)) + ">";
  }
  return std::nullopt;
}

// Only a 64-bit set is examined for an address. The board's own description of the value is asked
// first, then HostAddressText, and a value neither knows is printed as a hex number.
std::string PcdValueText(sim::Platform &P, const sim::PcdDatabase::SetAttempt &Set) {
  if (Set.Used == sim::PcdDatabase::Width::SetPtr) return std::to_string(Set.Bytes.size()) + " bytes " + sim::HexBytes(Set.Bytes);
  if (Set.Used == sim::PcdDatabase::Width::Set64) {
    if (auto Text = sim::DescribeBoardPcdValue(P, Set)) return *Text;
    if (auto Text = HostAddressText(P, Set.Value)) return *Text;
  }
  return Hex(Set.Value);
}

using VariableKey = std::pair<std::u16string, std::string>;  // name, GUID text
using VariableBytes = std::map<VariableKey, std::vector<UINT8>>;

// Copies the data of each variable, so later writes to the store leave the snapshot alone.
// Attributes are not kept, so a comparison with it sees changes of data only.
VariableBytes Snapshot(const sim::VariableStore &Store) {
  VariableBytes All;
  for (const auto &V : Store.All()) All[{V.Name, sim::GuidText(V.Guid)}] = V.Data;
  return All;
}

// Without a default label the compiler can warn when an effect is added but not handled here. The
// "?" covers a value outside the enumeration.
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

// What the command line asks of the report.
struct ReportOptions {
  bool Full = false;  // variables whole instead of the bytes a boot changed
};

// The logs span the whole run and are filtered by Boot.Index, but the pool is read as it stands,
// so this must be called before the next boot starts. BootStart must have been taken before the
// boot's first write.
void PrintBoot(std::ostream &Out, sim::Platform &P, const sim::BootRecord &Boot, Scenario &S, const VariableBytes &BootStart,
               const ReportOptions &Options, bool Faulted = false) {
  Out << "\nBoot " << Boot.Index << "\n";
  for (auto &I : Boot.Images) Out << "  image " << I.Name << ": " << sim::StatusText(I.Status) << "\n";

  // Handles are numbered from 1 in the order this boot's log first shows them, so no address
  // reaches the output. The numbers start again at each boot, so handle 2 of two boots need not be
  // the same.
  std::map<EFI_HANDLE, unsigned> HandleNumbers;
  auto HandleText = [&](EFI_HANDLE H) {
    auto [It, New] = HandleNumbers.emplace(H, static_cast<unsigned>(HandleNumbers.size() + 1));
    return "handle " + std::to_string(It->second);
  };
  // Each section prints its title with its first entry, so a boot with nothing to show there has
  // no empty section.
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

  Parts().Report(Out, Boot, S, ReportPlace::BeforeConsole);

  if (!Boot.ConsoleText.empty()) {
    Out << "  console:\n";
    std::stringstream Lines(sim::Utf8(Boot.ConsoleText));
    for (std::string Line; std::getline(Lines, Line);) {
      // getline splits at the line feed and leaves the carriage return of a CR LF pair in the
      // line.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Out << "    | " << Line << "\n";
    }
  }

  Parts().Report(Out, Boot, S, ReportPlace::BeforeVariables);

  // Each write as the bytes it changed, from what the variable held before.
  Header = false;
  // Replays the log from the boot's start, so each write is compared with the one just before it.
  // A byte going from 01 to 02 to 03 prints "01 -> 02", then "02 -> 03".
  VariableBytes Held = BootStart;
  for (auto &W : P.Variables().Log()) {
    if (W.Boot != Boot.Index) continue;
    if (!Header) Out << "  variables written:\n";
    Header = true;
    const VariableKey Key{W.Name, sim::GuidText(W.Guid)};
    const auto Before = Held.find(Key);
    // No value means the variable did not exist, which differs from one that exists with no data.
    std::optional<std::vector<UINT8>> Old;
    if (Before != Held.end()) Old = Before->second;
    Out << "    " << sim::Utf8(W.Name) << " " << sim::GuidName(W.Guid) << " " << sim::AttributesText(W.Attributes) << " "
        << W.Data.size() << " bytes -> " << sim::StatusText(W.Status) << " (" << EffectText(W.Result) << ")";
    std::optional<std::vector<UINT8>> Now = Old;
    // The store's recorded effect decides what is held afterwards; the status is only printed. An
    // unchanged or refused write leaves the old bytes.
    switch (W.Result) {
      case sim::VariableStore::Effect::Created:
      case sim::VariableStore::Effect::Replaced: Now = W.Data; break;
      case sim::VariableStore::Effect::Appended:
        // The log holds just the bytes passed, so the full value is rebuilt here: 01 02 with 03
        // appended becomes 01 02 03, printed as "2: (new) 03".
        Now = Old.value_or(std::vector<UINT8>{});
        Now->insert(Now->end(), W.Data.begin(), W.Data.end());
        break;
      case sim::VariableStore::Effect::Deleted: Now.reset(); break;
      case sim::VariableStore::Effect::Unchanged:
      case sim::VariableStore::Effect::Refused: break;
    }
    if (Options.Full || !Old) {
      // The bytes passed (refusals too), whole.
      PrintWhole(Out, W.Data, "      ");
    } else {
      Out << "\n";
      // Reached by refused and unchanged writes, and by a replacement with equal data. A deletion
      // leaves Now empty and prints nothing more than its own line.
      if (Now && *Now == *Old) Out << "      no byte changed\n";
      else if (Now) PrintChanges(Out, *Old, *Now, "      ");
    }
    // The next write to this variable is compared with this value. After a deletion the entry must
    // go, so that a new creation is printed whole.
    if (Now) Held[Key] = *Now;
    else Held.erase(Key);
  }

  Header = false;
  for (auto &Set : P.Pcd().Log()) {
    if (Set.Boot != Boot.Index) continue;
    if (!Header) Out << "  PCDs set:\n";
    Header = true;
    Out << "    " << sim::PcdWidthName(Set.Used) << " " << Set.Token << " = " << PcdValueText(P, Set) << " -> "
        << sim::StatusText(Set.Status) << "\n";
  }

  Parts().Report(Out, Boot, S, ReportPlace::AfterVariables);

  // What the pool still holds at the end of the boot, by who allocated it.
  {
    // The map sorts by agent name, so the order does not depend on the order of allocation.
    std::map<std::string, std::pair<std::size_t, std::size_t>> ByAgent;  // blocks, bytes
    std::size_t Blocks = 0, Bytes = 0;
    for (const auto &Block : P.Pool().Live()) {
      auto &Entry = ByAgent[Block.Agent];
      ++Entry.first;
      Entry.second += Block.Size;
      ++Blocks;
      Bytes += Block.Size;
    }
    if (Blocks != 0) {
      Out << "  pool at the end: " << Blocks << (Blocks == 1 ? " block, " : " blocks, ") << Bytes << " bytes (";
      const char *Separator = "";
      for (const auto &[Agent, Use] : ByAgent) {
        Out << Separator << Agent << ": " << Use.first << (Use.first == 1 ? " block, " : " blocks, ") << Use.second
            << " bytes";
        Separator = "; ";
      }
      Out << ")\n";
    }
  }

  if (!Boot.StepsRun.empty()) {
    Out << "  steps:";
    for (auto &Name : Boot.StepsRun) Out << " " << Name;
    Out << "\n";
  }
  // The fault is tested first because Run fills in only the index and console text of such a boot.
  // Next, a reset with no record in the reset log for this boot counts as lost power; it must come
  // before the plain reset, which would match it too.
  if (Faulted)
    Out << "  ended: platform fault (the last line says what)\n";
  else if (Boot.Reset && std::none_of(P.Resets().begin(), P.Resets().end(),
                                      [&](const sim::ResetRecord &R) { return R.Boot == Boot.Index; }))
    Out << "  ended: power lost (the machine starts again cold)\n";
  else if (Boot.Reset)
    Out << "  ended: reset " << ResetText(Boot.Reset->Type) << " (" << sim::StatusText(Boot.Reset->Status) << ")\n";
  else if (Boot.BootServicesExited)
    Out << "  ended: boot services exited\n";
  else
    Out << "  ended: steps done, still in boot services\n";
}

// Command-line choices that replace fields of the description's board.
struct BoardChoice {
  // Unset means the option was not given, which differs from a given 0.
  std::optional<unsigned> Family;
  std::optional<unsigned> BoardId;
};

int Run(const fs::path &Path, const BoardChoice &Choice, const ReportOptions &Options) {
  Json Description = ReadJson(Path);
  // is_object comes first because the description may be any JSON value. An override without a
  // board would otherwise go unnoticed, so it is refused before anything is built.
  if ((Choice.Family || Choice.BoardId) && (!Description.is_object() || !Description.contains("board")))
    throw ScenarioError(std::string(Choice.Family ? "--family" : "--board") + ": " + Path.filename().string() +
                        " describes no board (no \"board\" section)");
  sim::Platform Machine;
  // The initializers are matched by position, so they must follow the order of Scenario's fields.
  Scenario S{Machine, std::cout, {}, {}, {}, 1, false, {}, {}, {}, {}, {}, Path.parent_path().string()};
  // The casts lose nothing: main accepts only 0 to 255 for the family and 0 to 65535 for the board
  // id. Both choices must be set before Load, since BoardSection reads them.
  if (Choice.Family) S.FamilyChoice = static_cast<UINT8>(*Choice.Family);
  if (Choice.BoardId) S.BoardIdChoice = static_cast<UINT16>(*Choice.BoardId);
  Parts().Load(Description, S);

  std::vector<sim::DriverImage> Images;
  // A description without "drivers" gets the default images, while an empty list loads none.
  if (!S.Drivers) {
    Images = DriverImages();
  } else {
    for (auto &Name : *S.Drivers) Images.push_back(*FindDriverImage(Name));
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

  // Taken after loading, so variables the description supplies count as present at power-on.
  const VariableBytes PowerOn = Snapshot(Machine.Variables());
  for (unsigned I = 0; I < S.Boots; ++I) {
    // The last list of steps serves all further boots: two lists and four boots use lists 0, 1, 1,
    // 1. The empty case is handled first because size() - 1 would wrap around there.
    const std::vector<sim::Step> &Steps = S.Steps.empty() ? std::vector<sim::Step>{} : S.Steps[std::min<std::size_t>(I, S.Steps.size() - 1)];
    // Prepared now (volatile variables created, hooks run), so that the
    // report starts from what the boot found.
    if (I > 0) Machine.StartBoot();
    const VariableBytes BootStart = Snapshot(Machine.Variables());
    sim::BootRecord Boot;
    try {
      Boot = Machine.Boot(Images, Steps);
    } catch (const sim::PlatformFault &) {
      // Show what the failing boot did up to the fault, then let it end the run.
      Boot.Index = Machine.BootIndex();
      // Boot threw before returning its record, so the index and the console text are fetched from
      // the machine.
      Boot.ConsoleText = Machine.Console().Text();
      PrintBoot(std::cout, Machine, Boot, S, BootStart, Options, /*Faulted=*/true);
      // main reports the fault with status 2. The remaining boots and the closing list of
      // variables are skipped.
      throw;
    }
    PrintBoot(std::cout, Machine, Boot, S, BootStart, Options);
    if (Boot.Reset && Boot.Reset->Type == EfiResetShutdown) {
      std::cout << "\nThe machine is off.\n";
      break;
    }
    // With this set, S.Boots is only an upper limit: the first boot that ends without a reset is
    // the last.
    if (S.UntilNoReset && !Boot.Reset) break;
  }

  std::cout << "\nNon-volatile variables after the last boot" << (Options.Full ? "" : " (bytes changed since power-on)")
            << ":\n";
  for (auto &V : Machine.Variables().All()) {
    if (!(V.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    std::cout << "  " << sim::Utf8(V.Name) << " " << sim::GuidName(V.Guid) << " " << sim::AttributesText(V.Attributes) << " "
              << V.Data.size() << " bytes";
    // This comparison spans the whole run, so a byte changed and later restored counts as
    // unchanged. Variables deleted since power-on do not appear, because the loop walks what the
    // store holds now.
    const auto Then = PowerOn.find({V.Name, sim::GuidText(V.Guid)});
    if (Options.Full || Then == PowerOn.end()) {
      if (!Options.Full) std::cout << " (new)";
      PrintWhole(std::cout, V.Data, "    ");
    } else if (Then->second == V.Data) {
      std::cout << " (as at power-on)\n";
    } else {
      std::cout << "\n";
      PrintChanges(std::cout, Then->second, V.Data, "    ");
    }
  }
  Parts().ReportRun(std::cout, S);
  return 0;
}

void List(std::ostream &Out) {
  Out << "Scenarios (" << ScenarioDirectory().string() << "):\n";
  std::vector<fs::path> Files;
  if (fs::is_directory(ScenarioDirectory()))
    for (auto &E : fs::directory_iterator(ScenarioDirectory()))
      if (E.path().extension() == ".json") Files.push_back(E.path());
  // A directory iterator gives entries in no fixed order.
  std::sort(Files.begin(), Files.end());
  for (auto &F : Files) {
    std::string About;
    // One bad description must not end the listing, so its error is shown in place of its text.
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
  for (auto &I : NamedOnlyDriverImages()) Out << "  " << I.Name << " (loaded when \"drivers\" names it)\n";
  Parts().List(Out);
}

}  // namespace

// Maps each outcome to an exit status, with the report on standard output and errors on standard
// error.
int main(int argc, char **argv) {
  CLI::App App{"Boots the simulated UEFI platform described by a platform description file.\n"
               "Exit status: 0 every boot ran; 1 a bad command line or description; 2 a platform fault."};
  std::string Scenario;
  std::string File;
  bool ListOnly = false;
  BoardChoice Board;
  ReportOptions Options;
  App.add_option("--scenario", Scenario, "a named scenario (see --list) or a description file");
  App.add_option("file", File, "a platform description file (JSON)");
  App.add_flag("--list", ListOnly, "list the named scenarios, driver images, sections, steps and protocols");
  App.add_flag("--full", Options.Full,
               "print variables whole (default: the bytes each write changed, and at the end the bytes changed since "
               "power-on, as \"offset: old -> new\")");
  App.add_option("--family", Board.Family, "board family of the scenario's board (PCD 279)")->check(CLI::Range(0, 255));
  App.add_option("--board", Board.BoardId, "board id of the scenario's board (PCD 31)")->check(CLI::Range(0, 65535));
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    // CallForHelp derives from ParseError, so its handler must stand first; otherwise --help would
    // end with status 1.
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    // Every mistake on the command line is status 1.
    std::cerr << "platform-sim: " << E.what() << " (platform-sim --help)\n";
    return 1;
  }
  try {
    if (ListOnly) {
      List(std::cout);
      return 0;
    }
    if (!Scenario.empty() && !File.empty()) throw ScenarioError("give either --scenario or a file, not both");
    // With neither a file nor --scenario, the scenario named "default" is run. ResolveScenario
    // treats both kinds of argument alike.
    std::string Chosen = !File.empty() ? File : !Scenario.empty() ? Scenario : std::string("default");
    return Run(ResolveScenario(Chosen), Board, Options);
  } catch (const ScenarioError &E) {
    std::cerr << "platform-sim: " << E.what() << "\n";
    return 1;
  } catch (const sim::PlatformFault &F) {
    // Pushes out the buffered report first, so that on a shared terminal the fault message follows
    // it, as the boot's "the last line says what" promises.
    std::cout.flush();
    std::cerr << "platform-sim: platform fault: " << F.what() << "\n";
    return 2;
  } catch (const sim::ResetException &) {
    std::cerr << "platform-sim: ResetSystem was called outside a boot\n";
    return 2;
  }
}
