// The parts of the simulated platform that BoardConfigDxe meets: a board's
// PCD database (every PCD the driver reads or writes, with its width), its
// silicon, the platform data HOB, the board-information variables, the PCI
// enumeration-complete marker, and readers for what the driver publishes
// through PCDs (override lists, the board entry table).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/BoardEntries.h"
#include "board/BoardHooks.h"
#include "board/SetupOverride.h"
#include "board/SetupVariables.h"
#include "sim/Platform.h"

namespace sim {

// The silicon facts the board driver reads. The defaults make every override
// condition true: processor signature 0x000B06A0, host-bridge byte 4, hub
// revision 1; a 28-port hub (device id 0x7A80) whose root ports 2 and 4 sit at
// device 28 function 0 with bit 6 of register 0x1A set.
struct BoardSilicon {
  UINT16 HubDeviceId = 0x7A80;
  UINT8 HubRevision = 1;
  UINT32 CpuidLeaf1Eax = 0x000B06A3;  // stepping 3
  UINT8 HostBridgeByte = 4;
  UINT32 HostBridgeRegister = 0;  // bit 23 clear
  // Private register of each root-port group (port id 0x80 to 0x85).
  std::map<UINT8, UINT32> HubPortRegisters = {{0x80, 0}, {0x81, 0}};
  struct RootPortFunction {
    UINT8 Device;
    UINT8 Function;
    UINT16 VendorId;
    UINT16 Register1A;
  };
  std::vector<RootPortFunction> RootPorts = {{28, 0, 0x8086, 0x0040}};
};

// A board as the machine describes it.
struct BoardDescription {
  UINT8 Family = 2;
  UINT16 BoardId = 27;
  // Initial values of the other board PCDs (all others start at 0).
  std::map<UINTN, UINT64> PcdValues;
  std::vector<UINT8> Pcd32Buffer = std::vector<UINT8>(16, 0x5A);
  UINTN Sku = 0;  // current SKU behind EFI_GET_PCD_INFO_PROTOCOL
  BoardSilicon Silicon;
  // The platform data HOB (absent when not set); its data size and the
  // bytes that are not zero.
  struct PlatformData {
    UINTN Size = 976;
    std::map<UINTN, UINT8> Bytes;
  };
  std::optional<PlatformData> PlatformDataHob;
  // "SetupVolatileData" as the platform creates it at every boot (volatile).
  std::optional<std::vector<UINT8>> SetupVolatileData = std::vector<UINT8>(109, 0);
  UINT32 SetupVolatileDataAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // "Setup" (non-volatile), preset once when the machine is described.
  std::optional<std::vector<UINT8>> Setup = std::vector<UINT8>(3224, 0);
  UINT32 SetupAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

// Describes the whole board on P: PCD declarations (family, board id, every
// token of board::kBoardPcds with its width), silicon, HOB, variables, and an
// OnBoot hook that sets the SKU and creates "SetupVolatileData" every boot.
void DescribeBoard(Platform &P, const BoardDescription &Board);

// Declares the board PCDs only.
void DeclareBoardPcds(PcdDatabase &Pcd, const BoardDescription &Board);

// Programs the silicon only.
void ApplyBoardSilicon(HardwareModel &Hardware, const BoardSilicon &Silicon);

// The data of a platform data HOB: Size bytes, zero except the given ones.
std::vector<UINT8> PlatformDataBytes(const BoardDescription::PlatformData &Data);

// The PCI bus driver's last act of enumeration: it installs the
// EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL marker (no interface) on a new handle.
Step PciEnumerationCompleteStep();
void InstallPciEnumerationComplete(Platform &P);

// The last successful set of a PCD in the current boot, if any.
std::optional<UINT64> LastPcdSet(Platform &P, UINTN Token);

// An override list as its readers find it through the variable's PCD pair;
// nullopt when the driver has not published one this boot. A published
// address that is not a live pool block of Count items is a PlatformFault.
struct PublishedOverrideList {
  UINT64 Address;
  std::vector<board::SetupOverrideItem> Items;
};
std::optional<PublishedOverrideList> ReadPublishedOverrides(Platform &P, const board::SetupVariable &Variable);

// The board entry table through PCDs 495 (address) and 494 (count); nullopt
// when not published this boot. A count above 8 is a PlatformFault.
struct PublishedEntryTable {
  UINT64 Address;
  std::vector<board::BoardEntryRecord> Records;
};
std::optional<PublishedEntryTable> ReadPublishedEntries(Platform &P);

// One PCD set attempt as a line: "Set32(72) = 0x090E0007", a refusal marked
// with its status.
std::string DescribePcdSet(const PcdDatabase::SetAttempt &Set);

}  // namespace sim
