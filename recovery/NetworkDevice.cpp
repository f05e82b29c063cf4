// Network interface selection for the URI boot target.
#include "recovery/NetworkDevice.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/UefiLib.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/WifiProfileSync.h"
#include "uefi/Protocol/WirelessMacConnectionII.h"

namespace recovery {
namespace {

enum class IpNode { None, V4, V6, Malformed };

// The first messaging IP node of Path. The path's size is not known, so the
// walk is bounded by the library's limits: a node shorter than its header or
// one running past the bound ends the walk as a malformed path, never a read
// beyond it.
IpNode FindIpNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  auto *Node = reinterpret_cast<const UINT8 *>(Path);
  UINTN Remaining = fwlib::kMaxDevicePathSize;
  for (UINTN Count = 0; Count < fwlib::kMaxDevicePathNodeCount; ++Count) {
    if (Remaining < END_DEVICE_PATH_LENGTH) return IpNode::Malformed;
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < END_DEVICE_PATH_LENGTH || Length > Remaining) return IpNode::Malformed;
    if (IsDevicePathEnd(Node)) return IpNode::None;
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH) {
      if (DevicePathSubType(Node) == MSG_IPv4_DP) return IpNode::V4;
      if (DevicePathSubType(Node) == MSG_IPv6_DP) return IpNode::V6;
    }
    Node += Length;
    Remaining -= Length;
  }
  return IpNode::Malformed;
}

EFI_STATUS StatusOf(IpNode Found) {
  if (Found == IpNode::V4) return EFI_SUCCESS;
  if (Found == IpNode::V6) return EFI_UNSUPPORTED;
  return EFI_NOT_FOUND;
}

// TRUE when Path's nodes start with every node of Prefix (its end node aside).
// Both must be sound paths.
BOOLEAN PathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  UINTN PrefixSize = GetDevicePathSize(Prefix);
  UINTN PathSize = GetDevicePathSize(Path);
  if (PrefixSize == 0 || PathSize < PrefixSize) return FALSE;
  return CompareMem(Path, Prefix, PrefixSize - END_DEVICE_PATH_LENGTH) == 0;
}

// The HTTP boot child of the wireless NIC whose path is Nic: the first
// load-file handle below it with an IP node. Its path goes to *DevicePath.
// EFI_NOT_FOUND when there is none (or the search fails): *DevicePath keeps Nic.
EFI_STATUS SelectWirelessChild(const EFI_DEVICE_PATH_PROTOCOL *Nic, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Handles))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[I]);
    if (Path == nullptr || !PathBeginsWith(Path, Nic)) continue;
    IpNode Found = FindIpNode(Path);
    if (Found == IpNode::V4 || Found == IpNode::V6) {
      *DevicePath = Path;
      Status = StatusOf(Found);
      break;
    }
  }
  FreePool(Handles);
  return Status;
}

BOOLEAN IsWirelessController(const UINT8 (&Config)[64]) {
  return Config[0x0B] == kWirelessClassCode && Config[0x0A] == kWirelessSubClassCode;
}

// Steps 1 and 2 of the wireless search: every wireless PCI function is
// connected recursively. FALSE when the PCI handle search or a PCI I/O lookup
// failed: the loop ends there and the connection check is skipped.
BOOLEAN ConnectWirelessControllers() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) return FALSE;
  BOOLEAN Completed = TRUE;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR(fwlib::HandleProtocol(Handles[I], &PciIo))) {
      Completed = FALSE;
      break;
    }
    UINT8 Config[64] = {};
    PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, sizeof(Config), Config);
    if (IsWirelessController(Config)) {
      // The wireless drivers and the network stack above them start on it;
      // whether they did shows in the handles found afterwards.
      gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
    }
  }
  FreePool(Handles);
  return Completed;
}

// Step 3: with the connection up, the path of the first wireless MAC
// connection II handle that has one (none: no path). Returns TRUE when the
// handles were searched.
BOOLEAN ChooseWirelessPath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  EDKII_WIFI_PROFILE_SYNC_PROTOCOL *Sync = nullptr;
  if (EFI_ERROR(fwlib::LocateProtocol(&Sync)) || Sync == nullptr) return FALSE;
  if (Sync->GetConnectState() != EFI_SUCCESS) return FALSE;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiWiFi2ProtocolGuid, nullptr, &Count, &Handles))) return FALSE;
  *DevicePath = nullptr;
  for (UINTN I = 0; I < Count && *DevicePath == nullptr; ++I) *DevicePath = DevicePathFromHandle(Handles[I]);
  FreePool(Handles);
  return TRUE;
}

}  // namespace

EFI_STATUS SelectNetworkDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Handles);
  if (!EFI_ERROR(Status)) {
    Status = EFI_NOT_FOUND;
    for (UINTN I = 0; I < Count; ++I) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[I]);
      if (Path == nullptr) continue;
      IpNode Found = FindIpNode(Path);
      if (Found == IpNode::V4 || Found == IpNode::V6) {
        *DevicePath = Path;
        Status = StatusOf(Found);
        break;
      }
    }
    FreePool(Handles);
  }
  if (EFI_ERROR(Status) && fwlib::PcdGet(kPcdWirelessRecoveryAllowed)) return SelectWirelessDevicePath(DevicePath);
  return Status;
}

EFI_STATUS SelectWirelessDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  BOOLEAN Chosen = ConnectWirelessControllers() && ChooseWirelessPath(DevicePath);
  if (*DevicePath == nullptr) return EFI_NOT_FOUND;
  IpNode Found = FindIpNode(*DevicePath);
  if (Chosen && Found == IpNode::None) return SelectWirelessChild(*DevicePath, DevicePath);
  return StatusOf(Found);
}

}  // namespace recovery
