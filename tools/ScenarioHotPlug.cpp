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

#include "platform/SetupVariables.h"
#include "sim/PciBusDriver.h"
#include "sim/PciHotPlugPlatform.h"
#include "sim/PciHierarchy.h"
#include "sim/Text.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

// The parts a description builds live as long as the simulator runs.
struct HotPlugParts {
  // Parts builds these three on demand, since two of them need the machine to be constructed. The
  // two sections, the enumeration step and the boot reporter share them. The step keeps a pointer
  // to the whole struct, so the struct must not move once it has been handed out.
  std::unique_ptr<sim::PciHierarchy> Topology;
  std::unique_ptr<sim::HotPlugPlatform> Platform;
  std::unique_ptr<sim::PciBusDriver> BusDriver;
  // Filled by the pci-enumeration step and emptied by the boot reporter; no value means that there
  // is nothing to print.
  std::optional<sim::PciEnumeration> Last;  // of the boot that is running
};
// The null tests make repeated calls harmless: whoever asks first, be it a section, the step or
// the reporter, gets all three built, and later callers share those objects.
HotPlugParts &Parts(Scenario &S) {
  HotPlugParts &P = MachineParts<HotPlugParts>(S);
  if (!P.Topology) P.Topology = std::make_unique<sim::PciHierarchy>(S.Machine.Hardware());
  if (!P.Platform) P.Platform = std::make_unique<sim::HotPlugPlatform>();
  if (!P.BusDriver) P.BusDriver = std::make_unique<sim::PciBusDriver>(S.Machine);
  return P;
}

// "B:D.F" on root bridge 0, or "R:B:D.F".
sim::PciLocation Location(const Node &Value) {
  const std::string Text = Value.Text();
  unsigned R = 0, B = 0, D = 0, F = 0;
  int Used = 0;
  // Used receives the number of characters read and must equal the length, so "3:0.0x" is refused
  // with 5 against 6. The body is empty because a match has already filled the numbers. For
  // "3:0.0" this pattern stops at the dot, after putting 3 in R and 0 in B, so the second attempt
  // first sets R back to 0 and then reads 3 as the bus.
  if (std::sscanf(Text.c_str(), "%u:%u:%u.%u%n", &R, &B, &D, &F, &Used) == 4 && Used == static_cast<int>(Text.size())) {
  } else if (R = 0; std::sscanf(Text.c_str(), "%u:%u.%u%n", &B, &D, &F, &Used) == 3 && Used == static_cast<int>(Text.size())) {
  } else {
    Value.Fail("\"" + Text + "\" is not \"bus:device.function\" or \"root:bus:device.function\"");
  }
  // %u accepts numbers of any size, so the ranges are checked here, before a location reaches the
  // topology.
  if (R > 1 || B > 255 || D > 31 || F > 7)
    Value.Fail("\"" + Text + "\" is out of range (root bridge 0 or 1, bus 0-255, device 0-31, function 0-7)");
  return {R, B, D, F};
}

std::string Named(const sim::PciLocation &At) { return sim::ToString(At); }

// What the topology has placed, to refuse one that cannot exist: two
// functions at one location, a bridge whose secondary bus is not above its
// own bus or is another bridge's, a function on a bus no bridge leads to.
class TopologyCheck {
 public:
  void Function(const sim::PciLocation &At, const Node &Place) {
    // The path is kept for the message about a later clash. The node goes into Placed_ as well, so
    // that Reached can still point at it once all functions are known.
    auto [It, New] = Functions_.emplace(At, Place.Path());
    if (!New) Place.Fail("a second function at " + Named(At) + " (" + It->second + " is there)");
    Placed_.push_back({At, Place});
  }
  void Bridge(const sim::PciLocation &At, unsigned Secondary, const Node &SecondaryPlace) {
    // Bus numbers must grow on the way down: a bridge on bus 3 may lead to bus 4 but not to bus 3
    // or 0. This also rules out loops, as each step towards the root reaches a smaller bus.
    if (Secondary <= At.Bus)
      SecondaryPlace.Fail("secondary bus " + std::to_string(Secondary) + " is not above the bus of the bridge at " + Named(At));
    // The key pairs root bridge and bus, so both root bridges may have a bus 1, but within one of
    // them a bus has a single bridge leading to it.
    auto [It, New] = Secondaries_.emplace(std::make_pair(At.RootBridge, Secondary), SecondaryPlace.Path());
    if (!New) SecondaryPlace.Fail("secondary bus " + std::to_string(Secondary) + " is already behind " + It->second);
  }
  // Every function off a root bus sits on a bus some bridge leads to.
  void Reached() const {
    // One lookup per function is enough. Bridges are placed as functions too, so their own buses
    // are tested in the same loop, and as bus numbers shrink towards the root, the chain ends at
    // bus 0. In the sample, 3:0.0 is behind the bridge at 2:0.0, which is behind the one at 1:0.0,
    // which is behind a hub root port.
    for (const auto &[At, Place] : Placed_) {
      if (At.Bus == 0 || Secondaries_.count({At.RootBridge, At.Bus})) continue;
      Place.Fail("no bridge leads to bus " + std::to_string(At.Bus) + " of " + Named(At) +
                 " (no bridge has it as its secondary bus)");
    }
  }

 private:
  std::map<sim::PciLocation, std::string> Functions_;
  std::map<std::pair<unsigned, unsigned>, std::string> Secondaries_;
  std::vector<std::pair<sim::PciLocation, Node>> Placed_;
};

// Refuses the second of two entries that describe the same port, record...
class Once {
 public:
  explicit Once(std::string What) : What_(std::move(What)) {}
  // Only numbers taken by the same object are compared, so each list gets its own Once and a port
  // may still appear in several lists.
  void Take(UINT64 Key, const Node &Place) {
    auto [It, New] = Seen_.emplace(Key, Place.Path());
    if (!New) Place.Fail(What_ + " " + std::to_string(Key) + " is already described by " + It->second);
  }

 private:
  std::string What_;
  std::map<UINT64, std::string> Seen_;
};

// Reads the fields that integrated and discrete overrides have in common. Missing amounts become 0
// and missing alignment bits 1. The limits match the width of the fields, so the casts cut nothing
// off. The index is left to the callers, which need it for the duplicate check and the setter.
sim::PaddingOverrideRecord Override(const Object &O) {
  sim::PaddingOverrideRecord Record{};
  Record.BusCount = static_cast<UINT8>(O.Number("bus-count", 255, 0));
  Record.MemAlignBits = static_cast<UINT8>(O.Number("mem-align-bits", 255, 1));
  Record.MemMiB = static_cast<UINT16>(O.Number("mem-mib", 0xFFFF, 0));
  Record.PMemMiB = static_cast<UINT16>(O.Number("pmem-mib", 0xFFFF, 0));
  Record.PMemAlignBits = static_cast<UINT8>(O.Number("pmem-align-bits", 255, 1));
  return Record;
}
// Both override lists pass this to Members, so it has to contain "index" as well as each name
// Override reads. A new field must be added here and in Override.
constexpr std::initializer_list<const char *> kOverrideMembers = {"index", "bus-count", "mem-align-bits", "mem-mib",
                                                                  "pmem-mib", "pmem-align-bits"};

sim::SetupPadding Amounts(const Object &O) {
  // Filled by position: bus count, MiB of memory, KiB of I/O. An amount left out is 0.
  return {static_cast<UINT8>(O.Number("bus-count", 255, 0)), static_cast<UINT16>(O.Number("mem-mib", 0xFFFF, 0)),
          static_cast<UINT8>(O.Number("io-kib", 255, 0))};
}

// Pads to four digits, so 0x88 prints as 0088. The buffer has room for seven digits and the
// terminator, which is enough for the 16-bit device id it is used for.
std::string Hex4(unsigned V) {
  char B[8];
  std::snprintf(B, sizeof(B), "%04X", V);
  return B;
}

void Topology(const Node &Section, Scenario &S) {
  const Object Members =
      Section.Members({"hub", "hub-port-functions", "hub-root-ports", "root-ports", "switches", "endpoints"});
  sim::PciHierarchy &T = *Parts(S).Topology;
  TopologyCheck Check;

  // In this order whatever the order in the file: the hub's port functions
  // decide where its root ports sit.
  const auto Hub = Members.Optional("hub");
  if (Hub) {
    const unsigned Id = static_cast<unsigned>(Hub->Number(0xFFFF));
    T.AddHub(static_cast<UINT16>(Id));
    // The hub claims 0:31.0 like any other function, so a root port, switch or endpoint written
    // there is refused.
    Check.Function({0, 0, 31, 0}, *Hub);
    S.Setup.push_back("controller hub at 0:31.0, device id 0x" + Hex4(Id));
  }
  // Tested before either list is read, so the missing hub is reported and not some detail inside
  // the list.
  for (const char *NeedsHub : {"hub-port-functions", "hub-root-ports"})
    if (!Hub && Members.Has(NeedsHub)) Members.Required(NeedsHub).Fail("the hub's root ports need a \"hub\"");

  if (const auto List = Members.Optional("hub-port-functions")) {
    Once Ports("hub port");
    for (const Node &P : List->List()) {
      const Object Port = P.Members({"index", "function"});
      const unsigned Index = static_cast<unsigned>(Port.Number("index", 23));
      Ports.Take(Index, P);
      T.SetHubPortFunction(Index, static_cast<UINT8>(Port.Number("function", 7)));
    }
  }
  if (const auto List = Members.Optional("hub-root-ports")) {
    Once Ports("hub root port");
    for (const Node &P : List->List()) {
      const Object Port = P.Members({"index", "secondary-bus", "hot-plug", "port-number"});
      const unsigned Index = static_cast<unsigned>(Port.Number("index", 23));
      Ports.Take(Index, P);
      const unsigned Secondary = static_cast<unsigned>(Port.Number("secondary-bus", 255));
      const bool HotPlug = Port.Flag("hot-plug", false);
      // -1 stands for "not given". Given numbers run from 0 to 255, so it cannot be mistaken for
      // one of them.
      const int Number = Port.Has("port-number") ? static_cast<int>(Port.Number("port-number", 255)) : -1;
      // The description does not state this location; it results from the hub's port functions set
      // above. So the port is added first and the returned location checked afterwards, whereas
      // the other lists state their locations and are checked before anything is added.
      const sim::PciLocation At = T.AddHubRootPort(Index, Secondary, HotPlug, Number);
      Check.Function(At, P);
      Check.Bridge(At, Secondary, Port.Required("secondary-bus"));
      S.Setup.push_back("hub root port " + std::to_string(Index) + " at " + Named(At) + (HotPlug ? ", hot-plug slot" : ""));
    }
  }
  if (const auto List = Members.Optional("root-ports")) {
    for (const Node &P : List->List()) {
      const Object Port = P.Members({"at", "secondary-bus", "hot-plug", "port-number"});
      const sim::PciLocation At = Location(Port.Required("at"));
      const unsigned Secondary = static_cast<unsigned>(Port.Number("secondary-bus", 255));
      const bool HotPlug = Port.Flag("hot-plug", false);
      // A clash of locations is blamed on "at" and a bad bus on "secondary-bus", so the message
      // points at the member to change.
      Check.Function(At, Port.Required("at"));
      Check.Bridge(At, Secondary, Port.Required("secondary-bus"));
      // A root port without a number gets 1, unlike a hub root port, where the missing number is
      // passed on as -1.
      T.AddRootPort(At, Secondary, HotPlug, static_cast<UINT8>(Port.Number("port-number", 255, 1)));
      S.Setup.push_back("root port at " + Named(At) + (HotPlug ? ", hot-plug slot" : ""));
    }
  }
  if (const auto List = Members.Optional("switches")) {
    for (const Node &Sw : List->List()) {
      const Object Switch = Sw.Members({"at", "internal-bus", "downstream"});
      const sim::PciLocation At = Location(Switch.Required("at"));
      const unsigned Internal = static_cast<unsigned>(Switch.Number("internal-bus", 255));
      Check.Function(At, Switch.Required("at"));
      // The switch itself counts as a bridge from the bus of "at" to the internal bus. Its
      // downstream ports are further bridges, placed on that internal bus.
      Check.Bridge(At, Internal, Switch.Required("internal-bus"));
      std::vector<sim::DownstreamPort> Down;
      unsigned HotPlug = 0;
      for (const Node &D : Switch.Required("downstream").List()) {
        const Object Port = D.Members({"device", "secondary-bus", "hot-plug"});
        const unsigned Device = static_cast<unsigned>(Port.Number("device", 31));
        const unsigned Secondary = static_cast<unsigned>(Port.Number("secondary-bus", 255));
        // Downstream ports are function 0 on the internal bus, under the switch's root bridge. For
        // the sample switch at 1:0.0 with internal bus 2, device 0 becomes 2:0.0 and leads to bus
        // 3. Two ports with the same device number would share a location and are refused by the
        // check.
        const sim::PciLocation PortAt{At.RootBridge, Internal, Device, 0};
        Check.Function(PortAt, D);
        Check.Bridge(PortAt, Secondary, Port.Required("secondary-bus"));
        Down.push_back({Device, Secondary, Port.Flag("hot-plug", false)});
        HotPlug += Down.back().HotPlugSlot ? 1 : 0;
      }
      // The switch is added together with its ports, so this waits until all of them have been
      // read and checked.
      T.AddSwitch(At, Internal, Down);
      S.Setup.push_back("switch at " + Named(At) + ": " + std::to_string(Down.size()) + " downstream ports, " +
                        std::to_string(HotPlug) + " hot-plug");
    }
  }
  if (const auto List = Members.Optional("endpoints")) {
    for (const Node &E : List->List()) {
      // An endpoint leads to no further bus, so only its location is checked here. Whether a
      // bridge leads to its bus is left to Reached.
      const sim::PciLocation At = Location(E);
      Check.Function(At, E);
      T.AddEndpoint(At);
    }
  }
  // Has to stay behind the last list. A switch may be listed before the one it hangs from, so a
  // test made earlier would refuse a valid topology, and functions placed after it would go
  // untested.
  Check.Reached();
}

// The setup variables the hot-plug platform builds, and the member that
// first wrote into each.
struct BuiltVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  // Selects one buffer inside HotPlugPlatform. The optional having a value is the sign that the
  // variable is being built.
  std::optional<std::vector<UINT8>> sim::HotPlugPlatform::*Bytes;
  // Path of the member after which the buffer was first seen to have a value; empty as long as the
  // variable is not built.
  std::string Member;
};

void HotPlugPlatformSection(const Node &Section, Scenario &S) {
  const Object Members = Section.Members({"hub-hot-plug-ports", "hub-port-padding", "processor-hot-plug-ports",
                                          "processor-port-padding", "prefetchable-above-4g", "integrated-port-map",
                                          "integrated-ports-present", "integrated-ports-enabled",
                                          "integrated-port-overrides", "discrete-hpcs", "discrete-hpc-overrides",
                                          "overrides"});
  sim::HotPlugPlatform &H = *Parts(S).Platform;
  // The conflict check at the end covers exactly these rows. If a member of this section comes to
  // build another variable, it needs a row here, or a clash with "variables" goes unnoticed.
  BuiltVariable Built[] = {
      {platform::kSetupVariableName, &platform::gSetupVariableGuid, &sim::HotPlugPlatform::Setup, {}},
      {platform::kSaSetupVariableName, &platform::gSaSetupVariableGuid, &sim::HotPlugPlatform::SaSetup, {}},
      {platform::kSovelSetupVariableName, &platform::gSovelSetupVariableGuid, &sim::HotPlugPlatform::SovelSetup, {}},
  };
  // Reads a list of plain port numbers: each is limited to Max, refused if it was there before,
  // and then handed to Use. What is the word for the message.
  auto Numbers = [](const Node &List, UINT64 Max, const std::string &What, auto &&Use) {
    Once Seen(What);
    for (const Node &I : List.List()) {
      const unsigned V = static_cast<unsigned>(I.Number(Max));
      Seen.Take(V, I);
      Use(V);
    }
  };
  // A list of setup paddings, each named by its index member (given once).
  auto Paddings = [&](const Node &List, const char *IndexKey, UINT64 Max, const std::string &What, auto &&Set) {
    Once Seen(What);
    for (const Node &P : List.List()) {
      // The index is called "port" in one list and "function" in the other, so the caller supplies
      // the name, used both as an accepted member and for the lookup.
      const Object Pad = P.Members({IndexKey, "bus-count", "mem-mib", "io-kib"});
      const unsigned Index = static_cast<unsigned>(Pad.Number(IndexKey, Max));
      Seen.Take(Index, P);
      Set(Index, Amounts(Pad));
    }
  };
  // Visits only the members that are present. The chain needs no final else because the call to
  // Members above lists the accepted keys; a new key has to be added in both places.
  for (auto &[Key, Value] : Members.All()) {
    if (Key == "hub-hot-plug-ports") {
      Numbers(Value, 23, "hub port", [&](unsigned I) { H.EnableHubHotPlugPort(I); });
    } else if (Key == "hub-port-padding") {
      Paddings(Value, "port", 27, "hub port", [&](unsigned I, const sim::SetupPadding &A) { H.SetHubPortPadding(I, A); });
    } else if (Key == "processor-hot-plug-ports") {
      Numbers(Value, 3, "processor port", [&](unsigned I) { H.EnableProcessorHotPlugPort(I); });
    } else if (Key == "processor-port-padding") {
      Paddings(Value, "function", 3, "processor port function",
               [&](unsigned I, const sim::SetupPadding &A) { H.SetProcessorPortPadding(I, A); });
    } else if (Key == "prefetchable-above-4g") {
      H.SetPrefetchableAbove4G(static_cast<UINT8>(Value.Number(255)));
    } else if (Key == "integrated-port-map") {
      const Object Map = Value.Members({"valid", "ports"});
      std::vector<std::pair<UINT8, bool>> Ports;
      const Node PortList = Map.Required("ports");
      // Fewer than four ports are accepted, even none. They are handed over in list order.
      if (PortList.List().size() > 4) PortList.Fail("the map has four integrated ports, not " + std::to_string(PortList.List().size()));
      for (const Node &P : PortList.List()) {
        const Object Port = P.Members({"function", "enabled"});
        // A port without "enabled" counts as disabled, while the map as a whole is valid unless it
        // says otherwise.
        Ports.emplace_back(static_cast<UINT8>(Port.Number("function", 7)), Port.Flag("enabled", false));
      }
      H.SetIntegratedPortMap(Map.Flag("valid", true), Ports);
    } else if (Key == "integrated-ports-present") {
      Numbers(Value, 3, "integrated port", [&](unsigned I) { H.SetIntegratedPortPresent(I); });
    } else if (Key == "integrated-ports-enabled") {
      // Makes a call for the listed ports only; for the others nothing is set here, not even
      // false.
      Numbers(Value, 3, "integrated port", [&](unsigned I) { H.SetIntegratedPortEnabled(I, true); });
    } else if (Key == "integrated-port-overrides") {
      Once Records("integrated port");
      for (const Node &O : Value.List()) {
        const Object Record = O.Members(kOverrideMembers);
        const unsigned Index = static_cast<unsigned>(Record.Number("index", 3));
        Records.Take(Index, O);
        H.SetIntegratedPortOverride(Index, Override(Record));
      }
    } else if (Key == "discrete-hpcs") {
      Once Records("discrete controller");
      for (const Node &D : Value.List()) {
        const Object Hpc = D.Members({"index", "valid", "kind", "root-port-number", "enabled"});
        const unsigned Index = static_cast<unsigned>(Hpc.Number("index", 1));
        Records.Take(Index, D);
        // Filled by position: valid, kind, root port number. "valid" is 1 unless given, while the
        // other two have no default. The enabled flag is not part of this record and goes into a
        // call of its own, on unless the entry turns it off.
        H.SetDiscreteHpc(Index, {static_cast<UINT8>(Hpc.Number("valid", 255, 1)), static_cast<UINT8>(Hpc.Number("kind", 255)),
                                 static_cast<UINT8>(Hpc.Number("root-port-number", 255))});
        H.SetDiscreteHpcEnabled(Index, Hpc.Flag("enabled", true));
      }
    } else if (Key == "discrete-hpc-overrides") {
      Once Records("discrete controller");
      for (const Node &O : Value.List()) {
        const Object Record = O.Members(kOverrideMembers);
        const unsigned Index = static_cast<unsigned>(Record.Number("index", 1));
        Records.Take(Index, O);
        H.SetDiscreteHpcOverride(Index, Override(Record));
      }
    } else if (Key == "overrides") {
      const Object O = Value.Members({"discrete", "integrated", "allowed"});
      // All three are set in one call, so a flag left out is passed as false.
      H.SetOverrides(O.Flag("discrete", false), O.Flag("integrated", false), O.Flag("allowed", false));
    }
    // Runs after each member, so a buffer that has just appeared can be put down to that member.
    // The empty test keeps the first one: if two members write into the same variable, the message
    // names the earlier.
    for (BuiltVariable &V : Built)
      if (V.Member.empty() && (H.*V.Bytes).has_value()) V.Member = Value.Path();
  }
  // A variable the description gives whole cannot also get the bytes of
  // these members: say so rather than lose one of them.
  for (const BuiltVariable &V : Built) {
    if (V.Member.empty()) continue;
    // Relies on the core sections being registered first, so that "variables" has already been
    // read and its entries stated. The key includes the GUID, so the same name under another GUID
    // is no clash. Giving "prefetchable-above-4g" together with a whole "SaSetup" under its own
    // GUID ends here.
    if (const auto Whole = S.StatedAt(VariableThing(V.Name, *V.Guid)))
      throw ScenarioError(V.Member + ": writes bytes of \"" + sim::Utf8(V.Name) + "\", which " + *Whole +
                          " gives whole; describe the variable in one place");
  }
  // Comes last, when H has received all members and no clash was found; an error above leaves the
  // machine without any of these settings.
  H.Install(S.Machine);
  S.Setup.push_back("hot-plug platform: setup variables, policies and HOBs of the hot-plug ports");
}

}  // namespace

void RegisterHotPlugScenarioParts(Registry &R) {
  R.AddSection("pci-topology", "the PCI hierarchy: hub, hub-root-ports, root-ports, switches, endpoints", Topology);
  R.AddSection("hotplug-platform", "setup bytes, policies, discrete padding and HOBs of the hot-plug ports",
               HotPlugPlatformSection);
  R.AddStep("pci-enumeration", "the PCI bus driver enumerates, using the hot-plug initialisation protocol",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              // Taken while the description is read and used when the step runs. It points at the
              // shared set, so the boot reporter finds the result in the same place.
              HotPlugParts *P = &Parts(S);
              // A second enumeration in the same boot replaces the first result, so the report
              // shows the last one.
              return [P](sim::Platform &) { P->Last = P->BusDriver->Enumerate(); };
            });
  R.AddBootReporter([](std::ostream &Out, const sim::BootRecord &, Scenario &S) {
    HotPlugParts &P = Parts(S);
    if (!P.Last) return;
    std::istringstream Lines(sim::FormatPciEnumeration(*P.Last));
    // Lines with text are indented by two blanks. Empty ones are left empty, so they carry no
    // trailing blanks.
    for (std::string Line; std::getline(Lines, Line);) Out << (Line.empty() ? "" : "  ") << Line << "\n";
    // Without this, a later boot that does not enumerate would print this boot's result again.
    P.Last.reset();
  });
}

}  // namespace platform_sim
