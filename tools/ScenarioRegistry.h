// The platform description loader of platform-sim: top-level JSON sections,
// step names and platform protocol names dispatch to registered handlers, so
// each platform part adds its own in its own file (see ScenarioParts.cpp).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/Platform.h"

namespace platform_sim {

using Json = nlohmann::ordered_json;

// A description the loader cannot use; the message names the place.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string &What) : std::runtime_error(What) {}
};

// What a description sets up, filled by the section handlers.
struct Scenario {
  sim::Platform &Machine;
  std::ostream &Out;
  std::string Description;
  std::vector<std::string> Drivers;            // empty: every driver image
  std::vector<std::vector<sim::Step>> Steps;   // boot i runs Steps[min(i, last)]
  unsigned Boots = 1;
  bool UntilNoReset = false;                   // stop early after a boot without reset
  std::vector<std::string> Setup;              // one line per thing the description set up, printed first
};

using SectionHandler = std::function<void(const Json &Section, Scenario &S)>;
using StepFactory = std::function<std::function<void(sim::Platform &)>(const Json &Arguments, Scenario &S)>;
using ProtocolHandler = std::function<void(const Json &Config, Scenario &S)>;
// Extra report lines after each boot (e.g. messages a platform peer received).
using BootReporter = std::function<void(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S)>;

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
  void AddBootReporter(BootReporter Reporter) { Reporters_.push_back(std::move(Reporter)); }

  // Reads a whole description into S; ScenarioError on anything unknown or malformed.
  void Load(const Json &Description, Scenario &S) const;
  sim::Step MakeStep(const Json &Entry, Scenario &S) const;
  void EnableProtocol(const std::string &Name, const Json &Config, Scenario &S) const;
  void Report(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) const;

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
  std::vector<BootReporter> Reporters_;
  std::size_t StepSequence_ = 0;
};

// The registry with every part of ScenarioParts.cpp registered.
const Registry &Parts();

// Readers for handlers. Each throws ScenarioError naming What.
UINT64 JsonNumber(const Json &Value, const std::string &What);   // integer or "0x..." / decimal string
EFI_GUID JsonGuid(const Json &Value, const std::string &What);   // registry format text
std::vector<UINT8> JsonBytes(const Json &Value, const std::string &What);  // hex string or array of numbers
const Json &JsonField(const Json &Object, const char *Key, const std::string &What);  // required member
std::u16string JsonText16(const Json &Value, const std::string &What);

}  // namespace platform_sim
