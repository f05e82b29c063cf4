#include "hotplug/PciTopology.h"

#include "fwlib/Hardware.h"
#include "hotplug/ModuleState.h"
#include "uefi/Protocol/Pci.h"

namespace hotplug {
namespace {

struct BridgeFunction {
  UINTN Bus;
  UINTN Device;
  UINTN Function;
};

UINT16 ConfigRead16(UINTN R, UINTN Bus, UINTN Device, UINTN Function, UINTN Offset) {
  UINT16 Value = 0;
  ReadConfigBuffer(PciConfigAddress(R, Bus, Device, Function, Offset), sizeof(Value), &Value);
  return Value;
}

UINT8 ConfigRead8(UINTN R, UINTN Bus, UINTN Device, UINTN Function, UINTN Offset) {
  return MmioRead8(PciConfigAddress(R, Bus, Device, Function, Offset));
}

// Visits every PCI-to-PCI bridge function on a bus in device/function order.
// Every present function is visited (the multi-function bit is not trusted);
// an absent function 0 skips the rest of its device. Visit returns false to
// stop the scan; the scan then returns true.
template <class VisitFn>
bool ForEachBridge(UINTN R, UINTN Bus, VisitFn &&Visit) {
  for (UINTN Device = 0; Device <= PCI_MAX_DEVICE; ++Device) {
    for (UINTN Function = 0; Function <= PCI_MAX_FUNC; ++Function) {
      if (ConfigRead16(R, Bus, Device, Function, PCI_DEVICE_ID_OFFSET) == PCI_INVALID_VENDOR_ID) {
        if (Function == 0) break;
        continue;
      }
      if (ConfigRead8(R, Bus, Device, Function, PCI_BASECLASSCODE_OFFSET) != PCI_CLASS_BRIDGE ||
          ConfigRead8(R, Bus, Device, Function, PCI_SUBCLASSCODE_OFFSET) != PCI_CLASS_BRIDGE_P2P) {
        continue;
      }
      if (!Visit(BridgeFunction{Bus, Device, Function})) return true;
    }
  }
  return false;
}

// Port type of a bridge; 0 when it has no PCI Express capability.
UINT8 PciePortType(UINTN R, const BridgeFunction &B) {
  const UINT8 Cap = FindPcieCapability(R, B.Bus, B.Device, B.Function);
  if (Cap == 0) return 0;
  const UINT16 Capabilities = ConfigRead16(R, B.Bus, B.Device, B.Function, Cap + PCI_EXP_CAPABILITY_OFFSET);
  return static_cast<UINT8>((Capabilities & PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_MASK) >> PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_SHIFT);
}

}  // namespace

UINTN ReadConfigBuffer(UINT64 ConfigAddress, UINTN Count, VOID *Buffer) {
  if (Buffer == nullptr) return 0;
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  UINT64 Address = ConfigAddress;
  UINTN Left = Count;
  // Byte-wise stores: the caller's buffer carries no alignment promise.
  auto Store = [&Out](UINT64 Value, UINTN Bytes) {
    for (UINTN I = 0; I < Bytes; ++I) *Out++ = static_cast<UINT8>(Value >> (8 * I));
  };
  if (Left >= 1 && (Address & 1) != 0) {
    Store(MmioRead8(Address), 1);
    Address += 1;
    Left -= 1;
  }
  if (Left >= 2 && (Address & 2) != 0) {
    Store(MmioRead16(Address), 2);
    Address += 2;
    Left -= 2;
  }
  while (Left >= 4) {
    Store(MmioRead32(Address), 4);
    Address += 4;
    Left -= 4;
  }
  if (Left >= 2) {
    Store(MmioRead16(Address), 2);
    Address += 2;
    Left -= 2;
  }
  if (Left >= 1) Store(MmioRead8(Address), 1);
  return Count;
}

UINT8 FindPcieCapability(UINTN R, UINTN Bus, UINTN Device, UINTN Function) {
  if ((ConfigRead16(R, Bus, Device, Function, PCI_PRIMARY_STATUS_OFFSET) & EFI_PCI_STATUS_CAPABILITY) == 0) return 0;
  const UINT8 HeaderType = ConfigRead8(R, Bus, Device, Function, PCI_HEADER_TYPE_OFFSET) & HEADER_LAYOUT_CODE;
  const UINTN FirstPointer = HeaderType == HEADER_TYPE_CARDBUS_BRIDGE ? EFI_PCI_CARDBUS_BRIDGE_CAPABILITY_PTR
                                                                        : PCI_CAPBILITY_POINTER_OFFSET;
  UINT8 Pointer = ConfigRead8(R, Bus, Device, Function, FirstPointer) & 0xFC;
  if (Pointer == 0) return 0;
  // A list that points back into itself never reaches its end; the space
  // above the header holds at most 48 capabilities.
  for (UINTN Walked = 0; Walked < kMaxCapabilities; ++Walked) {
    const UINT16 Entry = ConfigRead16(R, Bus, Device, Function, Pointer);
    const UINT8 Id = static_cast<UINT8>(Entry);
    const UINT8 Next = static_cast<UINT8>(Entry >> 8);
    if (Id == EFI_PCI_CAPABILITY_ID_PCIEXP) return Pointer > 0x3F ? Pointer : 0;
    if (Next == 0 || Id == 0xFF) return 0;
    Pointer = Next;
  }
  return 0;
}

UINT64 FindUpstreamRootPort(UINTN R, UINTN T) {
  UINTN Target = T;
  // Each climb through a switch upstream port moves to the lower bus it sits
  // on, so the climb ends even when bridges point in a circle.
  for (UINTN Climb = 0; Climb <= kPciMaxBus; ++Climb) {
    bool Found = false;
    BridgeFunction Above{};
    UINT8 AboveType = 0;
    for (UINTN Bus = 0; Bus <= kPciMaxBus && !Found; ++Bus) {
      Found = ForEachBridge(R, Bus, [&](const BridgeFunction &B) {
        const UINT8 Type = PciePortType(R, B);
        // A bridge without a port type is no PCI Express port to stop at.
        if (Type == 0) return true;
        if (ConfigRead8(R, B.Bus, B.Device, B.Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET) != Target) return true;
        Above = B;
        AboveType = Type;
        return false;
      });
    }
    if (!Found) return kNoUpstreamPort;
    if (AboveType != PCIE_DEVICE_PORT_TYPE_UPSTREAM_PORT) return PciBridgeAddress(R, Above.Bus, Above.Device, Above.Function);
    // A bridge always sits on a lower bus than the one it leads to; one that
    // does not belongs to no hierarchy a root port could head.
    if (Above.Bus >= Target) return kNoUpstreamPort;
    Target = Above.Bus;
  }
  return kNoUpstreamPort;
}

BusCensusEntry CountBusBridges(UINTN R, UINTN B) {
  BusCensusEntry *Free = nullptr;
  if (B != 0) {
    for (BusCensusEntry &Row : gModule.BusCensusTable) {
      if (Row.Bus == 0) {
        Free = &Row;
        break;
      }
      if (Row.Bus == B && Row.RootBridge == R) return Row;
    }
  }

  BusCensusEntry Census{static_cast<UINT8>(R), 0, 0, 0, 0};
  ForEachBridge(R, B, [&](const BridgeFunction &Bridge) {
    Census.Bus = static_cast<UINT8>(B);
    const UINT8 Cap = FindPcieCapability(R, Bridge.Bus, Bridge.Device, Bridge.Function);
    const UINT16 SlotCaps =
        Cap == 0 ? 0 : ConfigRead16(R, Bridge.Bus, Bridge.Device, Bridge.Function, Cap + PCI_EXP_SLOT_CAPABILITY_OFFSET);
    if ((SlotCaps & PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_CAPABLE) != 0) {
      ++Census.HotPlugCount;
      Census.LastHotPlugDevice = static_cast<UINT8>(Bridge.Device);
    } else {
      ++Census.OtherCount;
    }
    return true;
  });
  // A bus without bridges keeps its row free, as a full table keeps it unrecorded.
  if (Free != nullptr && Census.Bus != 0) *Free = Census;
  return Census;
}

}  // namespace hotplug
