/*
 * Fills simulated configuration space with the register values that make functions look like a
 * hub, bridges, switches and endpoints. The builders go through WriteHeader for identity and
 * class; bridges then pass through AddBridge, which adds bus numbers and a PCI Express capability
 * and records the result in Bridges_. HubRegisters_ mirrors the hub's private port registers, so
 * hub calls have an order: AddHub clears the fields, SetHubPortFunction changes them, and
 * AddHubRootPort reads them to choose a location. SetCapabilityChain works on a function already
 * written and relinks its list.
 */
#include "sim/PciHierarchy.h"

#include <cstdio>

#include "sim/Faults.h"
#include "uefi/Protocol/Pci.h"

namespace sim {

// Numbers are decimal, and the root bridge is printed only when it is not 0: {0, 0, 28, 0} gives
// "0:28.0", {1, 0, 3, 0} gives "1:0:3.0".
std::string ToString(const PciLocation &At) {
  char Text[32];
  if (At.RootBridge == 0) {
    std::snprintf(Text, sizeof(Text), "%u:%u.%u", At.Bus, At.Device, At.Function);
  } else {
    std::snprintf(Text, sizeof(Text), "%u:%u:%u.%u", At.RootBridge, At.Bus, At.Device, At.Function);
  }
  return Text;
}

// The vendor id makes the function visible, since an absent PCI function reads 0xFFFF there. Only
// these five fields are written, so building over an occupied location leaves its other registers
// as they were.
void PciHierarchy::WriteHeader(PciLocation At, UINT16 DeviceId, UINT8 BaseClass, UINT8 SubClass, UINT8 HeaderType) {
  ConfigSpace &C = Config();
  const unsigned R = At.RootBridge;
  C.Set16On(R, At.Bus, At.Device, At.Function, PCI_VENDOR_ID_OFFSET, kVendorId);
  C.Set16On(R, At.Bus, At.Device, At.Function, PCI_DEVICE_ID_OFFSET, DeviceId);
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_SUBCLASSCODE_OFFSET, SubClass);
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_BASECLASSCODE_OFFSET, BaseClass);
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_HEADER_TYPE_OFFSET, HeaderType);
}

void PciHierarchy::AddHub(UINT16 DeviceId) {
  // An ISA bridge (class 06/01), not a PCI-to-PCI bridge.
  WriteHeader({0, 0, 31, 0}, DeviceId, PCI_CLASS_BRIDGE, 0x01, HEADER_TYPE_DEVICE | HEADER_TYPE_MULTI_FUNCTION);
  // Clears the mirror and the hardware together, which discards any function numbers set before
  // this call.
  for (unsigned Row = 0; Row < kHubPortGroupCount; ++Row) {
    HubRegisters_[Row] = 0;
    Hardware_.SetHubRegister(kHubPortGroups[Row].PortId, 0, 0);
  }
}

void PciHierarchy::SetHubPortFunction(unsigned Index, UINT8 Function) {
  const unsigned Row = Index / kHubPortsPerGroup;
  if (Row >= kHubPortGroupCount) Fault("PciHierarchy: hub port index " + std::to_string(Index) + " has no port group");
  // Index 6 falls in row 1, whose FirstIndex is 4, so its field starts at bit 8; function 2 there
  // makes the register 0x200 if the other fields are 0.
  const unsigned Shift = 4 * (Index - kHubPortGroups[Row].FirstIndex);
  HubRegisters_[Row] = (HubRegisters_[Row] & ~(0xFu << Shift)) | (UINT32(Function & 0xF) << Shift);
  Hardware_.SetHubRegister(kHubPortGroups[Row].PortId, 0, HubRegisters_[Row]);
}

PciLocation PciHierarchy::AddHubRootPort(unsigned Index, unsigned SecondaryBus, bool HotPlugSlot, int PortNumber) {
  const unsigned Row = Index / kHubPortsPerGroup;
  if (Row >= kHubPortGroupCount) Fault("PciHierarchy: hub port index " + std::to_string(Index) + " has no port group");
  const unsigned Shift = 4 * (Index - kHubPortGroups[Row].FirstIndex);
  // Only the low three bits of the 4-bit field choose the function. The location is fixed here, so
  // a later SetHubPortFunction does not move a port already added. Ports of one device need
  // distinct functions first: with all fields 0, indexes 0 and 1 both land on 0:28.0 and the
  // second overwrites the first.
  const unsigned Function = (HubRegisters_[Row] >> Shift) & 7;
  BridgeLayout Layout;
  Layout.PortType = PCIE_DEVICE_PORT_TYPE_ROOT_PORT;
  Layout.SecondaryBus = SecondaryBus;
  Layout.HotPlugSlot = HotPlugSlot;
  Layout.PortNumber = static_cast<UINT8>(PortNumber < 0 ? Index + 1 : PortNumber);
  return AddBridge({0, 0, kHubPortGroups[Row].Device, Function}, Layout);
}

PciLocation PciHierarchy::AddBridge(PciLocation At, const BridgeLayout &Layout) {
  ConfigSpace &C = Config();
  const unsigned R = At.RootBridge;
  WriteHeader(At, Layout.DeviceId, PCI_CLASS_BRIDGE, PCI_CLASS_BRIDGE_P2P, HEADER_TYPE_PCI_TO_PCI_BRIDGE);
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, static_cast<UINT8>(At.Bus));
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, static_cast<UINT8>(Layout.SecondaryBus));
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, static_cast<UINT8>(Layout.SecondaryBus));
  if (Layout.PciExpress) {
    const UINT8 Cap = Layout.CapabilityOffset;
    // Slot Implemented follows the port type alone; HotPlugSlot affects just the Slot Capabilities
    // register below. A root port without hot-plug therefore still reports a slot.
    const bool Slot = Layout.PortType == PCIE_DEVICE_PORT_TYPE_ROOT_PORT || Layout.PortType == PCIE_DEVICE_PORT_TYPE_DOWNSTREAM_PORT;
    C.Set16On(R, At.Bus, At.Device, At.Function, PCI_PRIMARY_STATUS_OFFSET, EFI_PCI_STATUS_CAPABILITY);
    C.Set8On(R, At.Bus, At.Device, At.Function, PCI_CAPBILITY_POINTER_OFFSET, Cap);
    C.Set16On(R, At.Bus, At.Device, At.Function, Cap, EFI_PCI_CAPABILITY_ID_PCIEXP);  // id, next 0
    // A root port (type 4) gets 0x142, a downstream port (type 6) 0x162 and an upstream port (type
    // 5) 0x52, which has no slot bit.
    C.Set16On(R, At.Bus, At.Device, At.Function, Cap + PCI_EXP_CAPABILITY_OFFSET,
              static_cast<UINT16>(0x2 | (Layout.PortType << PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_SHIFT) |
                                  (Slot ? PCI_EXP_CAPABILITY_SLOT_IMPLEMENTED : 0)));
    // The port number fills the top byte, so port 5 gives 0x05000043.
    C.Set32On(R, At.Bus, At.Device, At.Function, Cap + PCI_EXP_LINK_CAPABILITY_OFFSET,
              (UINT32(Layout.PortNumber) << PCI_EXP_LINK_CAPABILITY_PORT_NUMBER_SHIFT) | 0x00000043);
    C.Set32On(R, At.Bus, At.Device, At.Function, Cap + PCI_EXP_SLOT_CAPABILITY_OFFSET,
              Layout.HotPlugSlot ? PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_CAPABLE | PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_SURPRISE : 0);
  }
  Bridges_.push_back({At, Layout});
  return At;
}

PciLocation PciHierarchy::AddRootPort(PciLocation At, unsigned SecondaryBus, bool HotPlugSlot, UINT8 PortNumber) {
  BridgeLayout Layout;
  Layout.PortType = PCIE_DEVICE_PORT_TYPE_ROOT_PORT;
  Layout.SecondaryBus = SecondaryBus;
  Layout.HotPlugSlot = HotPlugSlot;
  Layout.PortNumber = PortNumber;
  return AddBridge(At, Layout);
}

SwitchPorts PciHierarchy::AddSwitch(PciLocation At, unsigned InternalBus, const std::vector<DownstreamPort> &Downstream) {
  SwitchPorts Ports;
  BridgeLayout Up;
  Up.PortType = PCIE_DEVICE_PORT_TYPE_UPSTREAM_PORT;
  Up.SecondaryBus = InternalBus;
  Ports.Upstream = AddBridge(At, Up);
  // Downstream ports share the upstream port's root bridge and sit on its secondary bus. The entry
  // {0, 3, true} on internal bus 2 becomes 0:2:0.0 with port number 1 and secondary bus 3.
  for (const DownstreamPort &D : Downstream) {
    BridgeLayout Down;
    Down.PortType = PCIE_DEVICE_PORT_TYPE_DOWNSTREAM_PORT;
    Down.SecondaryBus = D.SecondaryBus;
    Down.HotPlugSlot = D.HotPlugSlot;
    Down.PortNumber = static_cast<UINT8>(D.Device + 1);
    Ports.Downstream.push_back(AddBridge({At.RootBridge, InternalBus, D.Device, 0}, Down));
  }
  return Ports;
}

// Endpoints get a plain header with no capability list and are not recorded in Bridges_.
PciLocation PciHierarchy::AddEndpoint(PciLocation At, UINT8 BaseClass, UINT8 SubClass) {
  WriteHeader(At, 0x5678, BaseClass, SubClass, HEADER_TYPE_DEVICE);
  return At;
}

void PciHierarchy::SetCapabilityChain(PciLocation At, const std::vector<std::pair<UINT8, UINT8>> &Capabilities,
                                     CapabilityEnd End) {
  ConfigSpace &C = Config();
  const unsigned R = At.RootBridge;
  const UINT16 Status = C.Get16(R, At.Bus, At.Device, At.Function, PCI_PRIMARY_STATUS_OFFSET);
  // Returning here keeps front() and back() off an empty vector; End has no effect in this case.
  if (Capabilities.empty()) {
    C.Set16On(R, At.Bus, At.Device, At.Function, PCI_PRIMARY_STATUS_OFFSET, Status & ~EFI_PCI_STATUS_CAPABILITY);
    C.Set8On(R, At.Bus, At.Device, At.Function, PCI_CAPBILITY_POINTER_OFFSET, 0);
    return;
  }
  C.Set16On(R, At.Bus, At.Device, At.Function, PCI_PRIMARY_STATUS_OFFSET, Status | EFI_PCI_STATUS_CAPABILITY);
  C.Set8On(R, At.Bus, At.Device, At.Function, PCI_CAPBILITY_POINTER_OFFSET, Capabilities.front().first);
  // Only the id and next bytes of each entry change. A PCI Express capability written by AddBridge
  // keeps its registers when its own offset is listed again, here at any place in the chain.
  for (std::size_t I = 0; I < Capabilities.size(); ++I) {
    const auto [Offset, Id] = Capabilities[I];
    UINT8 Next = 0;
    if (I + 1 < Capabilities.size()) {
      Next = Capabilities[I + 1].first;
    } else if (End == CapabilityEnd::Loop) {
      Next = Capabilities.front().first;
    }
    C.Set8On(R, At.Bus, At.Device, At.Function, Offset, Id);
    C.Set8On(R, At.Bus, At.Device, At.Function, Offset + 1u, Next);
  }
  if (End == CapabilityEnd::IdFF) {
    // The last capability points at an entry whose id reads 0xFF and whose
    // next pointer, which must not be followed, is kAfterIdFF.
    const UINT8 Last = Capabilities.back().first;
    // With the last capability at 0x50, byte 0x51 becomes 0x60, byte 0x60 becomes 0xFF and byte
    // 0x61 becomes kAfterIdFF. The two terminator bytes are overwritten, so a test should keep its
    // other capabilities clear of them.
    const UINT8 Terminator = static_cast<UINT8>(Last + 0x10 < 0x100 ? Last + 0x10 : 0xF0);
    C.Set8On(R, At.Bus, At.Device, At.Function, Last + 1u, Terminator);
    C.Set8On(R, At.Bus, At.Device, At.Function, Terminator, 0xFF);
    C.Set8On(R, At.Bus, At.Device, At.Function, Terminator + 1u, kAfterIdFF);
  }
}

}  // namespace sim
