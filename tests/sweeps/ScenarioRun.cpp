/*
 * Runs one scenario on a simulated machine in a child process, with the faults a plan asks for,
 * and judges the outcome against a fault-free run. RunScenario forks; in the child, RunInChild
 * loads the description, arms the faults, runs the boots and fills a RunOutcome, which Encode
 * writes to a pipe and the parent's Decode reads back. The separate process keeps a crash and
 * leftover global state away from the sweep. Judge compares leaked blocks and, for settling runs,
 * the final state. A new RunOutcome field needs a line in both Encode and Decode, or the parent
 * sees its default.
 */
#include "tests/sweeps/ScenarioRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/BootManager.h"
#include "sim/Text.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRegistry.h"

namespace fs = std::filesystem;

namespace sweep_test {

namespace {

constexpr EFI_GUID kGlobal = gEfiGlobalVariableGuid;

// ----- What the child hands back: one "key<TAB>value" a line ----------------------

std::string OneLine(std::string Text) {
  // A newline would end the record early and a tab would look like the end of a key. Decode does
  // not turn them back, so a failure text arrives with '|' for its line breaks.
  std::replace(Text.begin(), Text.end(), '\n', '|');
  std::replace(Text.begin(), Text.end(), '\t', ' ');
  return Text;
}

// Line order carries meaning: "live" and "image" lines belong to the "boot" line before them, and
// Decode attaches them to the last boot it has read.
std::string Encode(const RunOutcome &R) {
  std::ostringstream Out;
  if (!R.Failure.empty()) Out << "failure\t" << OneLine(R.Failure) << "\n";
  for (const BootOutcome &B : R.Boots) {
    // End goes last because it can contain spaces, as in "power lost"; Decode takes the rest of
    // the line for it.
    Out << "boot\t" << B.Allocations << " " << B.SecureBootAtStart << " " << B.End << "\n";
    for (const auto &L : B.Outstanding) Out << "live\t" << L << "\n";
    for (const auto &I : B.Images) Out << "image\t" << I << "\n";
  }
  Out << "failed\t" << R.FailedAllocations << "\n"
      << "lost\t" << R.PowerLost << "\n"
      << "writes\t" << R.VariableWrites << "\n";
  // Without the conversion a UINT8 is streamed as a character: sub-command 0x0A would be a line
  // break instead of "10".
  for (UINT8 Sub : R.SubCommands) Out << "sub\t" << unsigned(Sub) << "\n";
  for (const auto &M : R.Messages) Out << "message\t" << unsigned(M.SubCommand) << " " << M.OneWay << "\n";
  for (const auto &O : R.RecoveryOptions) Out << "option\t" << O << "\n";
  Out << "order\t" << R.BootOrder << "\n" << "ca\t" << R.TlsCa << "\n" << "settings\t" << R.Settings << "\n";
  return Out.str();
}

RunOutcome Decode(const std::string &Text) {
  RunOutcome R;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) {
    const auto Tab = Line.find('\t');
    // A line without a tab, such as an empty one, is skipped; an unknown key falls through the
    // chain below in the same way.
    if (Tab == std::string::npos) continue;
    const std::string Key = Line.substr(0, Tab), Value = Line.substr(Tab + 1);
    if (Key == "failure") R.Failure = Value;
    else if (Key == "boot") {
      BootOutcome B;
      std::istringstream V(Value);
      V >> B.Allocations >> B.SecureBootAtStart;
      // std::ws drops the space after the flag, so "12 1 power lost" gives 12, true and "power
      // lost".
      std::getline(V >> std::ws, B.End);
      R.Boots.push_back(B);
    } else if (Key == "live" && !R.Boots.empty()) R.Boots.back().Outstanding.push_back(Value);
    else if (Key == "image" && !R.Boots.empty()) R.Boots.back().Images.push_back(Value);
    else if (Key == "failed") R.FailedAllocations = static_cast<unsigned>(std::stoul(Value));
    else if (Key == "lost") R.PowerLost = Value == "1";
    else if (Key == "writes") R.VariableWrites = static_cast<unsigned>(std::stoul(Value));
    else if (Key == "sub") R.SubCommands.push_back(static_cast<UINT8>(std::stoul(Value)));
    else if (Key == "message") {
      // Read into wider integers, since extraction into a UINT8 would take one character: the "1"
      // of "16".
      unsigned Sub = 0, OneWay = 0;
      std::istringstream(Value) >> Sub >> OneWay;
      R.Messages.push_back({static_cast<UINT8>(Sub), OneWay != 0});
    }
    else if (Key == "option") R.RecoveryOptions.push_back(Value);
    else if (Key == "order") R.BootOrder = Value;
    else if (Key == "ca") R.TlsCa = Value;
    else if (Key == "settings") R.Settings = Value;
  }
  return R;
}

// ----- The child's run -------------------------------------------------------------

fs::path ScenarioDirectory() { return SWEEP_SCENARIO_DIR; }

// Reads and parses the description anew at each call, so a change made for one plan cannot show up
// in another run.
platform_sim::Json Description(const std::string &Name, const FaultPlan &Plan) {
  const fs::path Path = ScenarioDirectory() / (Name + ".json");
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  platform_sim::Json J = platform_sim::ParseDescription(Text.str(), Path.filename().string());
  // Only a recovery story gets the controller that ends its request once it has heard the outcome;
  // other descriptions run as written even in a settling plan.
  if (Plan.Settle && J.contains("recovery-platform") && J["recovery-platform"].contains("boot-options-record"))
    J["recovery-platform"]["request-ends"] = "when-heard";
  return J;
}

// Matches by name in whatever vendor namespace and takes the first hit. Absent is the text for a
// missing variable, so two runs that both lack it compare equal.
std::string VariableText(sim::Platform &P, const std::u16string &Name, const char *Absent) {
  for (const auto &V : P.Variables().All())
    if (V.Name == Name) return sim::HexBytes(V.Data);
  return Absent;
}

// "TlsCaCertificate" as its entries: each list's signature owners and sizes.
std::string CaListText(sim::Platform &P) {
  // Optional, so that a missing variable ("absent") stays distinct from one stored with no bytes
  // ("empty").
  std::optional<std::vector<UINT8>> Data;
  for (const auto &V : P.Variables().All())
    if (V.Name == u"TlsCaCertificate") Data = V.Data;
  if (!Data) return "absent";
  const std::vector<UINT8> &D = *Data;
  // Little-endian. The top byte is widened before the shift, because a byte of 0x80 or more
  // shifted by 24 does not fit a signed int.
  auto U32 = [&](std::size_t At) {
    return D[At] | D[At + 1] << 8 | D[At + 2] << 16 | static_cast<UINT32>(D[At + 3]) << 24;
  };
  std::string T;
  std::size_t At = 0;
  // 28 bytes are the list header: a 16-byte type GUID and three 4-byte sizes. The test also keeps
  // the three reads below inside the data.
  while (At + 28 <= D.size()) {
    const UINT32 ListSize = U32(At + 16), HeaderSize = U32(At + 20), SignatureSize = U32(At + 24);
    // Stops at a list that cannot be walked: a ListSize of 0 would not move At forward, and an
    // entry under 16 bytes has no room for its owner GUID, with a size of 0 repeating the inner
    // loop for ever.
    if (ListSize < 28 + HeaderSize || At + ListSize > D.size() || SignatureSize < 16) break;
    // With ListSize 128, HeaderSize 0 and SignatureSize 100, the one entry starts at At + 28 and
    // is reported as 100 - 16 = 84 bytes; the next would end past the list.
    for (std::size_t S = At + 28 + HeaderSize; S + SignatureSize <= At + ListSize; S += SignatureSize) {
      EFI_GUID Owner;
      std::memcpy(&Owner, D.data() + S, sizeof(Owner));
      T += (T.empty() ? "" : ", ") + sim::GuidText(Owner) + " (" + std::to_string(SignatureSize - 16) + " bytes)";
    }
    At += ListSize;
  }
  // After an early stop the rest is reported by its length, so a damaged list still makes the
  // state text differ from that of an intact one.
  if (At != D.size()) T += (T.empty() ? "" : ", ") + std::to_string(D.size() - At) + " bytes unreadable";
  return T.empty() ? "empty" : T;
}

// The live blocks nothing the platform holds leads to: a PCD's value or
// buffer, an installed protocol interface, and from there every pointer
// inside a block reached (what the drivers publish and hand over is reached;
// what they drop is not). Blocks the platform was told were handed over are
// left out too.
std::vector<sim::PoolStore::Block> Unreachable(sim::Platform &P) {
  // A conservative mark phase over a snapshot of the live blocks: any 8-byte value that falls
  // inside a block counts as a pointer to it. A number that merely looks like an address can
  // therefore hide a leak.
  std::vector<sim::PoolStore::Block> Live = P.Pool().Live();
  std::vector<bool> Reached(Live.size(), false);
  std::vector<std::size_t> Work;
  auto Reach = [&](UINT64 Value) {
    for (std::size_t I = 0; I < Live.size(); ++I) {
      const UINT64 Start = reinterpret_cast<UINTN>(Live[I].Address);
      // Pointers into the middle count: a block at 0x1000 of 0x20 bytes is reached by 0x1000 to
      // 0x101F. An empty block is given one byte so that its own address matches.
      if (!Reached[I] && Value >= Start && Value < Start + std::max<std::size_t>(Live[I].Size, 1)) {
        // Marked before it is queued, so each block is scanned once and blocks that point at each
        // other do not loop.
        Reached[I] = true;
        Work.push_back(I);
      }
    }
  };
  // Looks at offsets that are multiples of 8 from the start; a pointer stored at another offset is
  // not seen, and a tail under 8 bytes is ignored.
  auto ScanBytes = [&](const UINT8 *Bytes, std::size_t Size) {
    for (std::size_t At = 0; At + sizeof(UINT64) <= Size; At += sizeof(UINT64)) {
      UINT64 V;
      std::memcpy(&V, Bytes + At, sizeof(V));
      Reach(V);
    }
  };
  for (UINTN Token = 0; P.Pcd().GetNextToken(&Token) == EFI_SUCCESS && Token != 0;) {
    const sim::PcdDatabase::Token *T = P.Pcd().Find(Token);
    if (T == nullptr) continue;
    // A PCD can hold an address as its number or keep pointers inside its buffer, so both are
    // searched.
    Reach(T->Value);
    ScanBytes(T->Bytes.data(), T->Bytes.size());
  }
  // An interface outside the pool matches no live block, so pointers stored in it are not
  // followed.
  for (EFI_HANDLE H : P.AllHandles())
    for (const EFI_GUID &G : P.ProtocolsOn(H)) Reach(reinterpret_cast<UINTN>(P.InterfaceOn(H, G)));
  while (!Work.empty()) {
    const std::size_t I = Work.back();
    Work.pop_back();
    ScanBytes(static_cast<const UINT8 *>(Live[I].Address), Live[I].Size);
  }
  std::vector<sim::PoolStore::Block> Left;
  // A handed-over block is dropped from the result but was no starting point, so a block that only
  // it points to is still listed.
  for (std::size_t I = 0; I < Live.size(); ++I)
    if (!Reached[I] && !Live[I].HandedOver) Left.push_back(Live[I]);
  return Left;
}

// Fills R as it goes: if a fault is thrown, the boots recorded so far still reach the parent along
// with the failure.
void RunInChild(const std::string &Name, const FaultPlan &Plan, RunOutcome &R) {
  const platform_sim::Json J = Description(Name, Plan);
  sim::Platform Machine;
  std::ostringstream Quiet;
  // Initialised by position, so the list has to follow the order of Scenario's fields.
  platform_sim::Scenario S{Machine, Quiet, {}, {}, {}, 1, false, {}, {}, {}, {}, {}, ScenarioDirectory().string()};
  platform_sim::Parts().Load(J, S);
  std::vector<sim::DriverImage> Images;
  // No driver list means all images; an empty list means none. A listed name must be known, as the
  // lookup's result is dereferenced.
  if (!S.Drivers) Images = platform_sim::DriverImages();
  else
    for (const auto &D : *S.Drivers) Images.push_back(*platform_sim::FindDriverImage(D));

  // Applied after Load, on top of what the description set up, and the active controller is
  // touched only if the plan asks for a controller fault.
  if (Plan.ControllerFault || Plan.ModeOne || Plan.ControllerFaultAt) {
    sim::MgmtConfig &C = sim::MgmtController::Active().Config();
    if (Plan.ControllerFault) C.Faults[Plan.ControllerFault->first] = Plan.ControllerFault->second;
    if (Plan.ModeOne) C.Mode = 1;
    C.FaultAtMessage = Plan.ControllerFaultAt;
  }
  if (Plan.PowerLossAfter != 0) Machine.Calls().PowerLossAfter("SetVariable", Plan.PowerLossAfter);

  // Added after the description's hooks: the allocations counted are the
  // ones made after the platform prepared the boot.
  std::vector<UINT64> Base;
  std::vector<bool> SecureBoot;
  // Runs for each boot; the last entries of Base and SecureBoot are those of the newest one.
  Machine.OnBoot([&](sim::Platform &M) {
    Base.push_back(M.Pool().AllocationCount());
    const auto SB = M.Variables().Get(u"SecureBoot", kGlobal);
    // On means exactly one byte of 1; a missing variable or other contents count as off.
    SecureBoot.push_back(SB && SB->Data == std::vector<UINT8>{1});
    // Boots count from 1, and a FailAt of 0 means that the plan fails no allocation.
    if (M.BootIndex() != Plan.FailBoot || Plan.FailAt == 0) return;
    if (Plan.FromOn) M.Pool().FailAllocationsFrom(Plan.FailAt);
    else M.Pool().FailAllocation(Plan.FailAt);
  });

  // A settling run ignores the scenario's own number of boots and goes on up to the plan's bound.
  const unsigned Boots = Plan.Settle ? Plan.MaxBoots : S.Boots;
  for (unsigned I = 0; I < Boots; ++I) {
    // Later boots repeat the last list of steps: with two lists, the third boot (I = 2) uses index
    // 1.
    const std::vector<sim::Step> &Steps =
        S.Steps.empty() ? std::vector<sim::Step>{} : S.Steps[std::min<std::size_t>(I, S.Steps.size() - 1)];
    if (I > 0) Machine.StartBoot();
    // Taken before the boot, so that afterwards a reset asked for through ResetSystem can be told
    // from one caused by the power loss.
    const std::size_t Resets = Machine.Resets().size();
    // Added before Boot runs, so a boot cut off by an exception still has its entry.
    BootOutcome &Out = R.Boots.emplace_back();
    Out.SecureBootAtStart = !SecureBoot.empty() && SecureBoot.back();
    const sim::BootRecord Boot = Machine.Boot(Images, Steps);
    Out.Allocations = static_cast<unsigned>(Machine.Pool().AllocationCount() - (Base.empty() ? 0 : Base.back()));
    R.FailedAllocations += static_cast<unsigned>(Machine.Pool().FailedCount());
    // Described by size and type without the address, which can differ between runs; Judge matches
    // these texts.
    for (const auto &Block : Unreachable(Machine))
      Out.Outstanding.push_back(std::to_string(Block.Size) + " type " + std::to_string(Block.Type));
    for (const auto &Image : Boot.Images) Out.Images.push_back(Image.Name + " " + sim::StatusText(Image.Status));
    if (!Boot.Reset) Out.End = "running";
    else if (Machine.Resets().size() == Resets) Out.End = "power lost";
    else if (Boot.Reset->Type == EfiResetShutdown) Out.End = "shutdown";
    else Out.End = std::string("reset ") + platform_sim::ResetText(Boot.Reset->Type);
    // A settling run ends with a boot after the one that met the allocation
    // failures, once the machine runs (or is switched off): the state that
    // boot leaves is the one the next boots start from.
    if (Plan.Settle) {
      // With FailBoot 2, a running boot 2 does not end the loop (2 > 2 is false) and boot 3 is the
      // first that can. With FailBoot 0 the first running boot ends it.
      if ((Out.End == "running" || Out.End == "shutdown") && I + 1 > Plan.FailBoot) break;
      continue;
    }
    if (Out.End == "shutdown") break;
    if (S.UntilNoReset && Out.End == "running") break;
  }
  R.PowerLost = Machine.Calls().PowerLost();
  // Counts writes that returned with success and were not scripted; PowerLossSweep uses the total
  // as its range of points to cut.
  for (const auto &C : Machine.Calls().Of("SetVariable"))
    R.VariableWrites += C.Returned && !C.Scripted && C.Status == EFI_SUCCESS;
  if (sim::MgmtController *C = J.contains("mgmt-controller") ? &sim::MgmtController::Active() : nullptr)
    for (const auto &E : C->Log()) {
      // The sub-command is the third byte sent, so a shorter message has none to record.
      if (E.Sent.size() < 3) continue;
      R.Messages.push_back({E.Sent[2], E.OneWay});
      // Messages keeps each one in order, for faults by position; SubCommands keeps each value
      // once, for faults by kind.
      if (std::find(R.SubCommands.begin(), R.SubCommands.end(), E.Sent[2]) == R.SubCommands.end())
        R.SubCommands.push_back(E.Sent[2]);
    }
  for (const auto &V : Machine.Variables().All()) {
    // Eight characters fit Boot#### and leave out BootOrder. BootNext passes as well, but its two
    // bytes hold no description for the test below to match.
    if (!(V.Guid == kGlobal) || V.Name.size() != 8 || V.Name.compare(0, 4, u"Boot") != 0) continue;
    const auto Option = sim::ParseLoadOption(0, V.Data);
    if (Option && Option->Description.compare(0, 7, u"Kelvane") == 0) R.RecoveryOptions.push_back(sim::Utf8(V.Name));
  }
  R.BootOrder = VariableText(Machine, u"BootOrder", "absent");
  R.TlsCa = CaListText(Machine);
  R.Settings = VariableText(Machine, u"KelvaneBootSettings", "0000");
}

}  // namespace

// Judge compares this text between runs, so whatever is added here becomes part of the verdict.
// Boot and allocation counts stay out because a faulted run may take more boots.
std::string RunOutcome::StateText() const {
  std::string T = "recovery options:";
  for (const auto &O : RecoveryOptions) T += " " + O;
  T += "\nBootOrder " + BootOrder + "\nTlsCaCertificate " + TlsCa + "\nKelvaneBootSettings " + Settings;
  T += std::string("\nSecure Boot at the start of the last boot: ") +
       (Boots.empty() ? "?" : Boots.back().SecureBootAtStart ? "on" : "off");
  return T;
}

// For failure messages only and not compared; boots are numbered from 1, as in FaultPlan.
std::string RunOutcome::StoryText() const {
  std::string T;
  for (std::size_t I = 0; I < Boots.size(); ++I) {
    T += "  boot " + std::to_string(I + 1) + " (Secure Boot " + (Boots[I].SecureBootAtStart ? "on" : "off") + ", " +
         std::to_string(Boots[I].Allocations) + " allocations):";
    for (const auto &Image : Boots[I].Images) T += " " + Image + ";";
    T += " " + Boots[I].End + "\n";
  }
  return T;
}

RunOutcome RunScenario(const std::string &Name, const FaultPlan &Plan) {
  int Pipe[2];
  // The braces fill RunOutcome's first member, so the text arrives as Failure.
  if (::pipe(Pipe) != 0) return {"pipe failed"};
  const pid_t Child = ::fork();
  if (Child < 0) return {"fork failed"};
  if (Child == 0) {
    ::close(Pipe[0]);
    RunOutcome R;
    // These exceptions become a Failure text, so the parent can tell a detected fault from a
    // crash.
    try {
      RunInChild(Name, Plan, R);
    } catch (const sim::PlatformFault &F) {
      R.Failure = std::string("platform fault: ") + F.what();
    } catch (const platform_sim::ScenarioError &E) {
      R.Failure = std::string("description refused: ") + E.what();
    } catch (const sim::ResetException &) {
      R.Failure = "ResetSystem outside a boot";
    }
    const std::string Text = Encode(R);
    // A pipe may take fewer bytes than offered, so the rest is sent in further rounds; an error
    // ends the loop.
    for (std::size_t Done = 0; Done < Text.size();) {
      const ssize_t N = ::write(Pipe[1], Text.data() + Done, Text.size() - Done);
      if (N <= 0) break;
      Done += static_cast<std::size_t>(N);
    }
    ::close(Pipe[1]);
    // Leaves without exit handlers, static destructors or a flush of stdio buffers copied from the
    // parent, which would otherwise print its pending output twice.
    std::_Exit(0);
  }
  ::close(Pipe[1]);
  std::string Text;
  char Chunk[4096];
  // Read to the end before waiting: a child blocked on a full pipe would not exit. The end comes
  // only when all write ends are closed, hence the parent's close above.
  for (ssize_t N; (N = ::read(Pipe[0], Chunk, sizeof(Chunk))) > 0;) Text.append(Chunk, static_cast<std::size_t>(N));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  // Whatever was received is dropped here, since the outcome of a child that died may be
  // incomplete.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    return {"the run crashed (" + (WIFSIGNALED(Status) ? "signal " + std::to_string(WTERMSIG(Status))
                                                        : "exit status " + std::to_string(WEXITSTATUS(Status))) +
            ")"};
  return Decode(Text);
}

bool IsRecoveryStory(const std::string &Name) {
  const platform_sim::Json J = Description(Name, FaultPlan{});
  return J.contains("recovery-platform") && J["recovery-platform"].contains("boot-options-record");
}

std::vector<std::string> ScenarioNames() {
  std::vector<std::string> Names;
  for (const auto &E : fs::directory_iterator(ScenarioDirectory()))
    if (E.path().extension() == ".json") Names.push_back(E.path().stem().string());
  // Directory order is unspecified; sorting gives the tests a stable order.
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::vector<std::string> RecoveryStories() {
  std::vector<std::string> Names;
  for (const std::string &Name : ScenarioNames())
    if (IsRecoveryStory(Name)) Names.push_back(Name);
  return Names;
}

// gtest allows only letters, digits and underscores here: "a-b" becomes "a_b", so names that
// differ in that character alone would collide.
std::string TestNameOf(const std::string &Scenario) {
  std::string Name = Scenario;
  for (char &C : Name)
    if (C == '-') C = '_';
  return Name;
}

// An empty result means that the run passed. A failure of the run itself comes first, as its
// remaining data may be partial.
std::string Judge(const RunOutcome &Plain, const RunOutcome &Faulted, const FaultPlan &Plan) {
  if (!Faulted.Failure.empty()) return Faulted.Failure;
  std::string Why;
  // Boot 0 means no allocation was to fail, and either run may have ended before the boot in
  // question.
  if (Plan.FailBoot != 0 && Plan.FailBoot <= Faulted.Boots.size() && Plan.FailBoot <= Plain.Boots.size()) {
    // Every block the faulted boot leaves live must be one the fault-free
    // boot leaves too (what the drivers hand over), by size and type.
    std::map<std::string, int> Allowed;
    // Counted, not just looked up: if the fault-free boot leaves two blocks of one size and type
    // and the faulted boot three, the third takes the count to -1 and is reported.
    for (const auto &L : Plain.Boots[Plan.FailBoot - 1].Outstanding) ++Allowed[L];
    for (const auto &L : Faulted.Boots[Plan.FailBoot - 1].Outstanding)
      if (--Allowed[L] < 0) Why += "leaked in boot " + std::to_string(Plan.FailBoot) + ": a block of " + L + "\n";
  }
  if (Plan.Settle) {
    // The final states are compared only once the run has settled; a machine still rebooting has
    // none to compare.
    if (!Faulted.Settled())
      Why += "not settled within " + std::to_string(Plan.MaxBoots) + " boots\n";
    else if (Faulted.StateText() != Plain.StateText())
      Why += "settled elsewhere:\n" + Faulted.StateText() + "\nthe fault-free run:\n" + Plain.StateText() + "\n";
  }
  return Why.empty() ? Why : Why + Faulted.StoryText();
}

}  // namespace sweep_test
