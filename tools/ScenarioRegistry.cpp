/*
 * Collects the handlers that platform parts register and dispatches a JSON description to them by
 * name. Load refuses unknown sections, runs the handler of each section present, and then runs and
 * empties the scenario's Finish list. MakeStep turns one description entry into a runnable step
 * built from the parts registered under its name, so registration has to come before any lookup.
 * The text helpers near the end build keys for Scenario::Stated; the place that states a thing and
 * the place that looks it up must use the same helper, or the strings won't match.
 */
#include "tools/ScenarioRegistry.h"

#include <algorithm>
#include <cstdio>

#include "sim/Text.h"

namespace platform_sim {

void Registry::AddSection(const std::string &Name, const std::string &Help, SectionHandler Handler) {
  for (auto &S : Sections_)
    if (S.Name == Name) throw ScenarioError("section \"" + Name + "\" is registered twice");
  Sections_.push_back(Section{Name, Help, std::move(Handler)});
}

void Registry::AddStep(const std::string &Name, const std::string &Help, StepFactory Factory, int Order) {
  // Parts with equal Order keep their registration order because the sort is stable: parts added
  // with orders 0, 5, 0 run as first, third, second.
  Steps_[Name].push_back(StepPart{Help, std::move(Factory), Order, StepSequence_++});
  std::stable_sort(Steps_[Name].begin(), Steps_[Name].end(),
                   [](const StepPart &A, const StepPart &B) { return A.Order < B.Order; });
}

void Registry::AddProtocol(const std::string &Name, const std::string &Help, ProtocolHandler Handler) {
  if (Protocols_.count(Name)) throw ScenarioError("protocol \"" + Name + "\" is registered twice");
  Protocols_[Name] = Protocol{Help, std::move(Handler)};
}

void Registry::Load(const Json &Description, Scenario &S) const {
  if (!Description.is_object()) throw ScenarioError("a platform description is a JSON object of sections");
  // Every key is checked before the first handler runs, so a misspelled section leaves S
  // untouched.
  for (auto &[Key, Value] : Description.items()) {
    bool Known = std::any_of(Sections_.begin(), Sections_.end(), [&Name = Key](const Section &Sec) { return Sec.Name == Name; });
    if (!Known) throw ScenarioError("unknown section \"" + Key + "\" (platform-sim --list shows the known ones)");
  }
  for (auto &Sec : Sections_) {
    auto It = Description.find(Sec.Name);
    if (It == Description.end()) continue;
    Sec.Handler(Node(*It, Sec.Name), S);
  }
  for (auto &Step : S.Finish) Step();
  // Cleared so that another Load into the same scenario doesn't run these again.
  S.Finish.clear();
}

sim::Step Registry::MakeStep(const Node &Entry, Scenario &S) const {
  static const Json kNoArguments = Json::object();
  std::string Name;
  // A bare name gets an empty object that still carries the entry's path, so factories see an
  // object either way.
  Node Arguments(kNoArguments, Entry.Path());
  if (Entry.IsText()) {
    Name = Entry.Text();
  } else if (Entry.IsObject()) {
    if (!Entry.Value().contains("step")) Entry.Fail("missing member \"step\"");
    Name = Node(Entry.Value()["step"], Entry.Path() + ".step").Text();
    Arguments = Entry;
  } else {
    Entry.Fail("expected a step name or an object with a \"step\" name, found " + Entry.Value().dump());
  }
  auto It = Steps_.find(Name);
  // The code below dereferences It, which relies on Fail not returning.
  if (It == Steps_.end()) Entry.Fail("unknown step \"" + Name + "\" (platform-sim --list shows the known ones)");
  std::vector<std::function<void(sim::Platform &)>> Parts;
  // Factories run here, once per MakeStep call, so whatever they refuse surfaces before the step
  // runs. The lambda below copies Parts, since the local vector is gone by then.
  for (auto &Part : It->second) Parts.push_back(Part.Factory(Arguments, S));
  return sim::Step{Name, [Parts](sim::Platform &P) {
                     for (auto &Run : Parts) Run(P);
                   }};
}

void Registry::EnableProtocol(const std::string &Name, const Node &Config, Scenario &S) const {
  auto It = Protocols_.find(Name);
  if (It == Protocols_.end()) Config.Fail("unknown platform protocol (platform-sim --list shows the known ones)");
  It->second.Handler(Config, S);
}

void Registry::Report(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S, ReportPlace Place) const {
  for (auto &[At, R] : Reporters_)
    if (At == Place) R(Out, Boot, S);
}

void Registry::ReportRun(std::ostream &Out, Scenario &S) const {
  for (auto &R : RunReporters_) R(Out, S);
}

void Registry::List(std::ostream &Out) const {
  Out << "Sections:\n";
  for (auto &S : Sections_) Out << "  " << S.Name << ": " << S.Help << "\n";
  Out << "Steps:\n";
  for (auto &[Name, Parts] : Steps_) {
    Out << "  " << Name << ":";
    // The address comparison finds the last part, so two help texts print as "a; b" with no
    // trailing separator.
    for (auto &P : Parts) Out << " " << P.Help << (&P == &Parts.back() ? "" : ";");
    Out << "\n";
  }
  Out << "Platform protocols:\n";
  for (auto &[Name, P] : Protocols_) Out << "  " << Name << ": " << P.Help << "\n";
}

std::string VariableThing(const std::u16string &Name, const EFI_GUID &Guid) {
  return "variable " + sim::Utf8(Name) + " " + sim::GuidText(Guid);
}
std::string PcdThing(UINTN Token) { return "PCD " + std::to_string(Token); }
std::string CpuidThing(UINT32 Leaf) { return "CPUID leaf " + std::to_string(Leaf); }
std::string PciRegisterThing(unsigned Root, unsigned Bus, unsigned Device, unsigned Function, unsigned Register) {
  // Only the register is in hexadecimal: device 31, function 3, register 0xFC gives "PCI 0/0:31.3
  // register 0xFC". The mask leaves at most three digits, which fit Hex, and makes 0x10FC and 0xFC
  // the same thing.
  return "PCI " + std::to_string(Root) + "/" + std::to_string(Bus) + ":" + std::to_string(Device) + "." +
         std::to_string(Function) + " register 0x" + [&] {
           char Hex[8];
           std::snprintf(Hex, sizeof(Hex), "%X", Register & 0xFFF);
           return std::string(Hex);
         }();
}

EFI_RESET_TYPE ResetNamed(const Node &Value, const std::string &Known) {
  const std::string Name = Value.Text();
  if (Name == "cold") return EfiResetCold;
  if (Name == "warm") return EfiResetWarm;
  if (Name == "shutdown") return EfiResetShutdown;
  // No return follows, so Fail must not return. Known opens the message, as in: cold, warm or
  // shutdown, not "x".
  Value.Fail(Known + ", not \"" + Name + "\"");
}

const char *ResetText(EFI_RESET_TYPE Type) {
  switch (Type) {
    case EfiResetCold: return "cold";
    case EfiResetWarm: return "warm";
    case EfiResetShutdown: return "shutdown";
    case EfiResetPlatformSpecific: return "platform-specific";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

}  // namespace platform_sim
