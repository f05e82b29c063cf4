#include "tools/ScenarioRegistry.h"

#include <algorithm>

#include "sim/Text.h"

namespace platform_sim {

void Registry::AddSection(const std::string &Name, const std::string &Help, SectionHandler Handler) {
  for (auto &S : Sections_)
    if (S.Name == Name) throw ScenarioError("section \"" + Name + "\" is registered twice");
  Sections_.push_back(Section{Name, Help, std::move(Handler)});
}

void Registry::AddStep(const std::string &Name, const std::string &Help, StepFactory Factory, int Order) {
  Steps_[Name].push_back(StepPart{Help, std::move(Factory), Order, StepSequence_++});
  std::stable_sort(Steps_[Name].begin(), Steps_[Name].end(),
                   [](const StepPart &A, const StepPart &B) { return A.Order < B.Order; });
}

void Registry::AddProtocol(const std::string &Name, const std::string &Help, ProtocolHandler Handler) {
  if (Protocols_.count(Name)) throw ScenarioError("protocol \"" + Name + "\" is registered twice");
  Protocols_[Name] = Protocol{Help, std::move(Handler)};
}

void Registry::Load(const Json &Description, Scenario &S) const {
  if (!Description.is_object()) throw ScenarioError("a platform description is a JSON object");
  for (auto &[Key, Value] : Description.items()) {
    bool Known = std::any_of(Sections_.begin(), Sections_.end(), [&](const Section &Sec) { return Sec.Name == Key; });
    if (!Known) throw ScenarioError("unknown section \"" + Key + "\" (platform-sim --list shows the known ones)");
  }
  for (auto &Sec : Sections_) {
    auto It = Description.find(Sec.Name);
    if (It == Description.end()) continue;
    try {
      Sec.Handler(*It, S);
    } catch (const nlohmann::json::exception &E) {
      throw ScenarioError("section \"" + Sec.Name + "\": " + E.what());
    }
  }
}

sim::Step Registry::MakeStep(const Json &Entry, Scenario &S) const {
  std::string Name;
  Json Arguments = Json::object();
  if (Entry.is_string()) {
    Name = Entry.get<std::string>();
  } else if (Entry.is_object() && Entry.contains("step") && Entry["step"].is_string()) {
    Name = Entry["step"].get<std::string>();
    Arguments = Entry;
  } else {
    throw ScenarioError("a step is a name or an object with a \"step\" name: " + Entry.dump());
  }
  auto It = Steps_.find(Name);
  if (It == Steps_.end()) throw ScenarioError("unknown step \"" + Name + "\" (platform-sim --list shows the known ones)");
  std::vector<std::function<void(sim::Platform &)>> Parts;
  for (auto &Part : It->second) Parts.push_back(Part.Factory(Arguments, S));
  return sim::Step{Name, [Parts](sim::Platform &P) {
                     for (auto &Run : Parts) Run(P);
                   }};
}

void Registry::EnableProtocol(const std::string &Name, const Json &Config, Scenario &S) const {
  auto It = Protocols_.find(Name);
  if (It == Protocols_.end()) throw ScenarioError("unknown platform protocol \"" + Name + "\" (see platform-sim --list)");
  It->second.Handler(Config, S);
}

void Registry::Report(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) const {
  for (auto &R : Reporters_) R(Out, Boot, S);
}

void Registry::List(std::ostream &Out) const {
  Out << "Sections:\n";
  for (auto &S : Sections_) Out << "  " << S.Name << ": " << S.Help << "\n";
  Out << "Steps:\n";
  for (auto &[Name, Parts] : Steps_) {
    Out << "  " << Name << ":";
    for (auto &P : Parts) Out << " " << P.Help << (&P == &Parts.back() ? "" : ";");
    Out << "\n";
  }
  Out << "Platform protocols:\n";
  for (auto &[Name, P] : Protocols_) Out << "  " << Name << ": " << P.Help << "\n";
}

UINT64 JsonNumber(const Json &Value, const std::string &What) {
  if (Value.is_number_unsigned()) return Value.get<UINT64>();
  if (Value.is_number_integer()) {
    auto V = Value.get<long long>();
    if (V < 0) throw ScenarioError(What + ": negative number " + Value.dump());
    return static_cast<UINT64>(V);
  }
  if (Value.is_boolean()) return Value.get<bool>() ? 1 : 0;
  if (Value.is_string()) {
    std::string Text = Value.get<std::string>();
    try {
      std::size_t Used = 0;
      UINT64 V = std::stoull(Text, &Used, 0);
      if (Used == Text.size() && !Text.empty() && Text[0] != '-') return V;
    } catch (const std::exception &) {
    }
  }
  throw ScenarioError(What + ": expected a number, found " + Value.dump());
}

EFI_GUID JsonGuid(const Json &Value, const std::string &What) {
  EFI_GUID Guid{};
  if (!Value.is_string() || !sim::ParseGuid(Value.get<std::string>(), Guid))
    throw ScenarioError(What + ": expected a GUID in registry format, found " + Value.dump());
  return Guid;
}

std::vector<UINT8> JsonBytes(const Json &Value, const std::string &What) {
  std::vector<UINT8> Bytes;
  if (Value.is_string()) {
    if (!sim::ParseHexBytes(Value.get<std::string>(), Bytes)) throw ScenarioError(What + ": malformed hex bytes " + Value.dump());
    return Bytes;
  }
  if (Value.is_array()) {
    for (auto &B : Value) {
      UINT64 V = JsonNumber(B, What);
      if (V > 0xFF) throw ScenarioError(What + ": byte value " + B.dump() + " is above 0xFF");
      Bytes.push_back(static_cast<UINT8>(V));
    }
    return Bytes;
  }
  throw ScenarioError(What + ": expected hex bytes (a string) or an array of byte values, found " + Value.dump());
}

const Json &JsonField(const Json &Object, const char *Key, const std::string &What) {
  if (!Object.is_object() || !Object.contains(Key)) throw ScenarioError(What + ": missing \"" + Key + "\"");
  return Object[Key];
}

std::u16string JsonText16(const Json &Value, const std::string &What) {
  if (!Value.is_string()) throw ScenarioError(What + ": expected a string, found " + Value.dump());
  return sim::Utf16(Value.get<std::string>());
}

}  // namespace platform_sim
