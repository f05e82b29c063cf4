// The hot-plug parts of a platform description (scenarios/hotplug.json is
// the sample):
//
//   "pci-topology": {
//     "hub": "0x7A88",                                  controller hub device id at 0:31.0
//     "hub-port-functions": [{"index": 4, "function": 4}],   function the hub reports for a port
//     "hub-root-ports": [{"index": 0, "secondary-bus": 1, "hot-plug": true, "port-number": 1}],
//     "root-ports": [{"at": "0:1.0", "secondary-bus": 10, "hot-plug": true, "port-number": 1}],
//     "switches": [{"at": "1:0.0", "internal-bus": 2,
//                   "downstream": [{"device": 0, "secondary-bus": 3, "hot-plug": true}]}],
//     "endpoints": ["3:0.0"]}                           locations "bus:dev.fn" or "root:bus:dev.fn"
//   "hotplug-platform": {
//     "hub-hot-plug-ports": [0, 4],                     "SovelSetup" byte 591 + i
//     "hub-port-padding": [{"port": 0, "bus-count": 42, "mem-mib": 100, "io-kib": 8}],
//     "processor-hot-plug-ports": [0, 3],               ProcessorPortConfig byte 32 + i
//     "processor-port-padding": [{"function": 0, "bus-count": 16, "mem-mib": 64, "io-kib": 0}],
//     "prefetchable-above-4g": 1,                       "SaSetup" byte 126
//     "integrated-port-map": {"valid": true, "ports": [{"function": 0, "enabled": true}]},
//     "integrated-ports-present": [0], "integrated-ports-enabled": [0],
//     "integrated-port-overrides": [{"index": 0, "bus-count": 8, "mem-align-bits": 20,
//                                    "mem-mib": 128, "pmem-mib": 512, "pmem-align-bits": 28}],
//     "discrete-hpcs": [{"index": 0, "kind": 1, "root-port-number": 5, "enabled": true}],
//     "discrete-hpc-overrides": [{"index": 0, ...same fields as the integrated overrides}],
//     "overrides": {"discrete": true, "integrated": true, "allowed": true}}
//   "steps": ["pci-enumeration"]                        the PCI bus driver model
//
// After each boot with a "pci-enumeration" step the simulator prints the root
// controller list and, per hot-plug bridge, the bus numbers, memory,
// prefetchable memory and I/O the PCI bus driver reserves.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "sim/PciBusDriver.h"
#include "sim/PciHotPlugPlatform.h"
#include "sim/PciHierarchy.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

// The parts a description builds live as long as the simulator runs.
struct HotPlugParts {
  std::unique_ptr<sim::PciHierarchy> Topology;
  std::unique_ptr<sim::HotPlugPlatform> Platform;
  std::unique_ptr<sim::PciBusDriver> BusDriver;
  std::optional<sim::PciEnumeration> Last;  // of the boot that is running
};
HotPlugParts &Parts(Scenario &S) {
  static std::map<const sim::Platform *, HotPlugParts> All;
  HotPlugParts &P = All[&S.Machine];
  if (!P.Topology) P.Topology = std::make_unique<sim::PciHierarchy>(S.Machine.Hardware());
  if (!P.Platform) P.Platform = std::make_unique<sim::HotPlugPlatform>();
  if (!P.BusDriver) P.BusDriver = std::make_unique<sim::PciBusDriver>(S.Machine);
  return P;
}

unsigned Small(const Json &Value, const std::string &What, UINT64 Max) {
  const UINT64 V = JsonNumber(Value, What);
  if (V > Max) throw ScenarioError(What + ": at most " + std::to_string(Max));
  return static_cast<unsigned>(V);
}
unsigned Field(const Json &Object, const char *Key, const std::string &What, UINT64 Max) {
  return Small(JsonField(Object, Key, What), What + "." + Key, Max);
}
unsigned Optional(const Json &Object, const char *Key, const std::string &What, UINT64 Max, unsigned Default) {
  return Object.contains(Key) ? Small(Object[Key], What + "." + Key, Max) : Default;
}
bool Flag(const Json &Object, const char *Key, bool Default) {
  if (!Object.contains(Key)) return Default;
  if (!Object[Key].is_boolean()) throw ScenarioError(std::string(Key) + ": true or false");
  return Object[Key].get<bool>();
}

// "B:D.F" on root bridge 0, or "R:B:D.F".
sim::PciLocation Location(const Json &Value, const std::string &What) {
  if (!Value.is_string()) throw ScenarioError(What + ": a location \"bus:device.function\" or \"root:bus:device.function\"");
  unsigned R = 0, B = 0, D = 0, F = 0;
  int Used = 0;
  const std::string Text = Value.get<std::string>();
  if (std::sscanf(Text.c_str(), "%u:%u:%u.%u%n", &R, &B, &D, &F, &Used) == 4 && Used == static_cast<int>(Text.size())) {
  } else if (R = 0; std::sscanf(Text.c_str(), "%u:%u.%u%n", &B, &D, &F, &Used) == 3 && Used == static_cast<int>(Text.size())) {
  } else {
    throw ScenarioError(What + ": \"" + Text + "\" is not \"bus:device.function\" or \"root:bus:device.function\"");
  }
  if (R > 1 || B > 255 || D > 31 || F > 7) throw ScenarioError(What + ": \"" + Text + "\" is out of range");
  return {R, B, D, F};
}

sim::PaddingOverrideRecord Override(const Json &O, const std::string &What) {
  sim::PaddingOverrideRecord Record{};
  Record.BusCount = static_cast<UINT8>(Optional(O, "bus-count", What, 255, 0));
  Record.MemAlignBits = static_cast<UINT8>(Optional(O, "mem-align-bits", What, 255, 1));
  Record.MemMiB = static_cast<UINT16>(Optional(O, "mem-mib", What, 0xFFFF, 0));
  Record.PMemMiB = static_cast<UINT16>(Optional(O, "pmem-mib", What, 0xFFFF, 0));
  Record.PMemAlignBits = static_cast<UINT8>(Optional(O, "pmem-align-bits", What, 255, 1));
  return Record;
}

sim::SetupPadding Amounts(const Json &O, const std::string &What) {
  return {static_cast<UINT8>(Optional(O, "bus-count", What, 255, 0)), static_cast<UINT16>(Optional(O, "mem-mib", What, 0xFFFF, 0)),
          static_cast<UINT8>(Optional(O, "io-kib", What, 255, 0))};
}

void Topology(const Json &Section, Scenario &S) {
  if (!Section.is_object()) throw ScenarioError("pci-topology: an object");
  sim::PciHierarchy &T = *Parts(S).Topology;
  for (auto &[Key, Value] : Section.items()) {
    const std::string What = "pci-topology." + Key;
    if (Key == "hub") {
      T.AddHub(static_cast<UINT16>(Small(Value, What, 0xFFFF)));
      S.Setup.push_back("controller hub at 0:31.0, device id 0x" + [&] {
        char B[8];
        std::snprintf(B, sizeof(B), "%04X", Small(Value, What, 0xFFFF));
        return std::string(B);
      }());
    } else if (Key == "hub-port-functions") {
      for (auto &P : Value) T.SetHubPortFunction(Field(P, "index", What, 23), static_cast<UINT8>(Field(P, "function", What, 7)));
    } else if (Key == "hub-root-ports") {
      for (auto &P : Value) {
        const unsigned Index = Field(P, "index", What, 23);
        const int Number = P.contains("port-number") ? static_cast<int>(Field(P, "port-number", What, 255)) : -1;
        const sim::PciLocation At = T.AddHubRootPort(Index, Field(P, "secondary-bus", What, 255), Flag(P, "hot-plug", false), Number);
        S.Setup.push_back("hub root port " + std::to_string(Index) + " at " + sim::ToString(At) +
                          (Flag(P, "hot-plug", false) ? ", hot-plug slot" : ""));
      }
    } else if (Key == "root-ports") {
      for (auto &P : Value) {
        const sim::PciLocation At = Location(JsonField(P, "at", What), What + ".at");
        T.AddRootPort(At, Field(P, "secondary-bus", What, 255), Flag(P, "hot-plug", false),
                      static_cast<UINT8>(Optional(P, "port-number", What, 255, 1)));
        S.Setup.push_back("root port at " + sim::ToString(At) + (Flag(P, "hot-plug", false) ? ", hot-plug slot" : ""));
      }
    } else if (Key == "switches") {
      for (auto &Sw : Value) {
        const sim::PciLocation At = Location(JsonField(Sw, "at", What), What + ".at");
        std::vector<sim::DownstreamPort> Down;
        unsigned HotPlug = 0;
        for (auto &D : JsonField(Sw, "downstream", What)) {
          Down.push_back({Field(D, "device", What, 31), Field(D, "secondary-bus", What, 255), Flag(D, "hot-plug", false)});
          HotPlug += Down.back().HotPlugSlot ? 1 : 0;
        }
        T.AddSwitch(At, Field(Sw, "internal-bus", What, 255), Down);
        S.Setup.push_back("switch at " + sim::ToString(At) + ": " + std::to_string(Down.size()) + " downstream ports, " +
                          std::to_string(HotPlug) + " hot-plug");
      }
    } else if (Key == "endpoints") {
      for (auto &E : Value) T.AddEndpoint(Location(E, What));
    } else {
      throw ScenarioError("pci-topology: unknown part \"" + Key +
                          "\" (hub, hub-port-functions, hub-root-ports, root-ports, switches, endpoints)");
    }
  }
}

void HotPlugPlatformSection(const Json &Section, Scenario &S) {
  if (!Section.is_object()) throw ScenarioError("hotplug-platform: an object");
  sim::HotPlugPlatform &H = *Parts(S).Platform;
  for (auto &[Key, Value] : Section.items()) {
    const std::string What = "hotplug-platform." + Key;
    if (Key == "hub-hot-plug-ports") {
      for (auto &I : Value) H.EnableHubHotPlugPort(Small(I, What, 23));
    } else if (Key == "hub-port-padding") {
      for (auto &P : Value) H.SetHubPortPadding(Field(P, "port", What, 27), Amounts(P, What));
    } else if (Key == "processor-hot-plug-ports") {
      for (auto &I : Value) H.EnableProcessorHotPlugPort(Small(I, What, 3));
    } else if (Key == "processor-port-padding") {
      for (auto &P : Value) H.SetProcessorPortPadding(Field(P, "function", What, 3), Amounts(P, What));
    } else if (Key == "prefetchable-above-4g") {
      H.SetPrefetchableAbove4G(static_cast<UINT8>(Small(Value, What, 255)));
    } else if (Key == "integrated-port-map") {
      std::vector<std::pair<UINT8, bool>> Ports;
      for (auto &P : JsonField(Value, "ports", What)) {
        Ports.emplace_back(static_cast<UINT8>(Field(P, "function", What, 7)), Flag(P, "enabled", false));
      }
      H.SetIntegratedPortMap(Flag(Value, "valid", true), Ports);
    } else if (Key == "integrated-ports-present") {
      for (auto &I : Value) H.SetIntegratedPortPresent(Small(I, What, 3));
    } else if (Key == "integrated-ports-enabled") {
      for (auto &I : Value) H.SetIntegratedPortEnabled(Small(I, What, 3), true);
    } else if (Key == "integrated-port-overrides") {
      for (auto &O : Value) H.SetIntegratedPortOverride(Field(O, "index", What, 3), Override(O, What));
    } else if (Key == "discrete-hpcs") {
      for (auto &D : Value) {
        const unsigned Index = Field(D, "index", What, 1);
        H.SetDiscreteHpc(Index, {static_cast<UINT8>(Optional(D, "valid", What, 255, 1)), static_cast<UINT8>(Field(D, "kind", What, 255)),
                                 static_cast<UINT8>(Field(D, "root-port-number", What, 255))});
        H.SetDiscreteHpcEnabled(Index, Flag(D, "enabled", true));
      }
    } else if (Key == "discrete-hpc-overrides") {
      for (auto &O : Value) H.SetDiscreteHpcOverride(Field(O, "index", What, 1), Override(O, What));
    } else if (Key == "overrides") {
      H.SetOverrides(Flag(Value, "discrete", false), Flag(Value, "integrated", false), Flag(Value, "allowed", false));
    } else {
      throw ScenarioError("hotplug-platform: unknown part \"" + Key + "\"");
    }
  }
  H.Install(S.Machine);
  S.Setup.push_back("hot-plug platform: setup variables, policies and HOBs of the hot-plug ports");
}

}  // namespace

void RegisterHotPlugScenarioParts(Registry &R) {
  R.AddSection("pci-topology", "the PCI hierarchy: hub, hub-root-ports, root-ports, switches, endpoints", Topology);
  R.AddSection("hotplug-platform", "setup bytes, policies, discrete padding and HOBs of the hot-plug ports",
               HotPlugPlatformSection);
  R.AddStep("pci-enumeration", "the PCI bus driver enumerates, using the hot-plug initialisation protocol",
            [](const Json &, Scenario &S) {
              HotPlugParts *P = &Parts(S);
              return [P](sim::Platform &) { P->Last = P->BusDriver->Enumerate(); };
            });
  R.AddBootReporter([](std::ostream &Out, const sim::BootRecord &, Scenario &S) {
    HotPlugParts &P = Parts(S);
    if (!P.Last) return;
    std::istringstream Lines(sim::FormatPciEnumeration(*P.Last));
    for (std::string Line; std::getline(Lines, Line);) Out << (Line.empty() ? "" : "  ") << Line << "\n";
    P.Last.reset();
  });
}

}  // namespace platform_sim
