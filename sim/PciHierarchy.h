// A PCI hierarchy builder over the simulated configuration space: the
// controller hub, root ports with a PCI Express capability and a Link
// Capabilities port number, switches with upstream and downstream ports,
// slots with or without the hot-plug bit, endpoints, and capability chains
// that end in 0xFF, in 0 or loop. Each element takes one line of a test.
//
//   sim::PciHierarchy Pci(P.Hardware());
//   Pci.AddHub(0x7A80);
//   auto Rp = Pci.AddHubRootPort(4, /*SecondaryBus=*/1, /*HotPlug=*/true);   // port index 4
//   auto Sw = Pci.AddSwitch({0, 1, 0, 0}, /*InternalBus=*/2, {{0, 3, true}, {1, 4, true}});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/HardwareModel.h"

namespace sim {

// Where a function sits: root bridge, bus, device, function.
struct PciLocation {
  unsigned RootBridge = 0;
  unsigned Bus = 0;
  unsigned Device = 0;
  unsigned Function = 0;
  auto operator<=>(const PciLocation &) const = default;
};
std::string ToString(const PciLocation &At);  // "0:28.0" or "1:3:0.0" off root bridge 0

// How a capability chain ends after its last listed capability: a next
// pointer of 0; an entry whose id reads 0xFF (and whose next pointer is
// kAfterIdFF, where a test may place a capability that must stay unseen);
// or a pointer back to the first capability.
enum class CapabilityEnd { Zero, IdFF, Loop };
inline constexpr UINT8 kAfterIdFF = 0xE0;

// The controller hub's root ports come in groups of four; each group has a
// device number on bus 0 and a private register page (by port id) whose
// 4-bit field k holds the function number of port FirstIndex + k.
struct HubPortGroup {
  unsigned Device;
  UINT8 PortId;
  unsigned FirstIndex;
};
inline constexpr HubPortGroup kHubPortGroups[] = {
    {28, 0x80, 0}, {28, 0x81, 4}, {29, 0x82, 8}, {29, 0x83, 12}, {27, 0x84, 16}, {27, 0x85, 20},
};
inline constexpr unsigned kHubPortsPerGroup = 4;
inline constexpr unsigned kHubPortGroupCount = sizeof(kHubPortGroups) / sizeof(kHubPortGroups[0]);

// What the builder writes for a PCI-to-PCI bridge.
struct BridgeLayout {
  UINT8 PortType = 4;             // PCI Express device/port type (4 root, 5 upstream, 6 downstream)
  unsigned SecondaryBus = 0;
  bool HotPlugSlot = false;       // Slot Capabilities bit 6 (and Slot Implemented)
  UINT8 PortNumber = 1;           // Link Capabilities bits 31-24
  bool PciExpress = true;         // false: a bridge without any capability list
  UINT8 CapabilityOffset = 0x40;  // where the PCI Express capability sits
  UINT16 DeviceId = 0x1234;
};

// One downstream port of a switch, at function 0 of Device on the switch's internal bus.
struct DownstreamPort {
  unsigned Device;
  unsigned SecondaryBus;
  bool HotPlugSlot;
};

struct SwitchPorts {
  PciLocation Upstream;
  std::vector<PciLocation> Downstream;
};

class PciHierarchy {
 public:
  static constexpr UINT16 kVendorId = 0x8086;

  explicit PciHierarchy(HardwareModel &Hardware) : Hardware_(Hardware) {}

  // The controller hub at bus 0, device 31, function 0 with this device
  // identifier; its private registers start with every port at function 0.
  void AddHub(UINT16 DeviceId);
  // Sets the function number the hub reports for root port Index (0..23).
  void SetHubPortFunction(unsigned Index, UINT8 Function);
  // A controller-hub root port by index: device and function from the hub's
  // port groups and registers, port number Index + 1 unless given.
  PciLocation AddHubRootPort(unsigned Index, unsigned SecondaryBus, bool HotPlugSlot, int PortNumber = -1);

  // Any PCI-to-PCI bridge.
  PciLocation AddBridge(PciLocation At, const BridgeLayout &Layout);
  PciLocation AddRootPort(PciLocation At, unsigned SecondaryBus, bool HotPlugSlot, UINT8 PortNumber = 1);
  // A switch: its upstream port at At (secondary bus InternalBus) and one
  // downstream port per entry on InternalBus.
  SwitchPorts AddSwitch(PciLocation At, unsigned InternalBus, const std::vector<DownstreamPort> &Downstream);
  // A function that is not a bridge (class 02/00: a network controller).
  PciLocation AddEndpoint(PciLocation At, UINT8 BaseClass = 0x02, UINT8 SubClass = 0x00);

  // Replaces the capability list of a function: capabilities {offset, id} in
  // chain order, ended as End says (Loop: the last points back to the first).
  void SetCapabilityChain(PciLocation At, const std::vector<std::pair<UINT8, UINT8>> &Capabilities, CapabilityEnd End);

  // The bridges built so far, in the order they were added.
  struct Bridge {
    PciLocation At;
    BridgeLayout Layout;
  };
  const std::vector<Bridge> &Bridges() const { return Bridges_; }

  ConfigSpace &Config() { return Hardware_.PciConfig(); }

 private:
  void WriteHeader(PciLocation At, UINT16 DeviceId, UINT8 BaseClass, UINT8 SubClass, UINT8 HeaderType);
  HardwareModel &Hardware_;
  std::vector<Bridge> Bridges_;
  UINT32 HubRegisters_[kHubPortGroupCount] = {};
};

}  // namespace sim
