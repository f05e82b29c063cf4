// The parts of the simulated platform that BoardConfigDxe meets: a board's
// PCD database (every PCD the driver reads or writes, with its width), its
// silicon, the platform data HOB, the board-information variables, the PCI
// enumeration-complete marker, and readers for what the driver publishes
// through PCDs (override lists, the board entry table).
//
// Everything here is the platform's own statement of what it hands the
// driver and how the driver's consumers read it back: token numbers and
// widths, HOB offsets, variable layouts, item and record layouts. Nothing is
// taken from the driver, so a wrong number in the driver shows as a
// difference instead of being copied.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/SetupVariables.h"
#include "sim/Platform.h"

namespace sim {

// ----- Board PCDs --------------------------------------------------------

// What a board PCD holds for the modules that read it.
enum class BoardPcdUse : UINT8 {
  Input,          // set by the platform, read by the driver
  Value,          // a number the driver writes
  Name,           // eight ASCII characters, the first in the lowest byte
  OverrideList,   // address of a published override list (pool, 24-byte items)
  OverrideCount,  // item count of that list
  EntryTable,     // address of the board entry table (20-byte records)
  EntryCount,     // record count of the board entry table
  Function,       // address of QueryBoardId in BoardConfigDxe
  Pcd32Buffer,    // address of PCD 32's buffer
};

struct BoardPcdInfo {
  UINTN Token;
  PcdType Type;
  BoardPcdUse Use;
  const char *What;
};

// Every PCD the board driver reads or writes.
inline constexpr BoardPcdInfo kBoardPcdTable[] = {
    // Board selectors.
    {279, PcdType::Uint8, BoardPcdUse::Input, "board family"},
    {31, PcdType::Uint16, BoardPcdUse::Input, "board id"},
    {249, PcdType::Uint8, BoardPcdUse::Input, "platform byte of the family-4 and ready-to-boot hooks"},
    {54, PcdType::Uint8, BoardPcdUse::Input, "tested by the family-4 hook for board 63"},
    {32, PcdType::Pointer, BoardPcdUse::Input, "buffer whose address goes to PCD 534"},
    // Written by every family hook.
    {516, PcdType::Bool, BoardPcdUse::Value, "root-port probe"},
    {72, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {67, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {259, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {258, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {257, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {283, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {513, PcdType::Uint64, BoardPcdUse::Function, "address of QueryBoardId"},
    {534, PcdType::Uint64, BoardPcdUse::Pcd32Buffer, "address of PCD 32's buffer"},
    {495, PcdType::Uint64, BoardPcdUse::EntryTable, "address of the board entry table"},
    {494, PcdType::Uint32, BoardPcdUse::EntryCount, "records in the board entry table"},
    // Family 4.
    {355, PcdType::Uint64, BoardPcdUse::Name, "name"},
    {256, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {506, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {297, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {289, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {84, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {83, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {348, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {43, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {42, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {36, PcdType::Uint64, BoardPcdUse::Name, "name"},
    {17, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {260, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {261, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {93, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {79, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {130, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {132, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {131, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {356, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {282, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {45, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {61, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {62, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {63, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {64, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {65, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {66, PcdType::Uint8, BoardPcdUse::Value, "small number"},
    {337, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {336, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {334, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {335, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {280, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {338, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {14, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {252, PcdType::Uint32, BoardPcdUse::Value, "identifier"},
    {15, PcdType::Bool, BoardPcdUse::Value, "flag"},
    {16, PcdType::Bool, BoardPcdUse::Value, "flag"},
    // Ready-to-boot hook.
    {503, PcdType::Bool, BoardPcdUse::Value, "platform data condition"},
    // Override lists: address and item count of each variable's list.
    {583, PcdType::Uint64, BoardPcdUse::OverrideList, "override list of Setup"},
    {584, PcdType::Uint64, BoardPcdUse::OverrideCount, "items in the override list of Setup"},
    {581, PcdType::Uint64, BoardPcdUse::OverrideList, "override list of SaSetup"},
    {582, PcdType::Uint64, BoardPcdUse::OverrideCount, "items in the override list of SaSetup"},
    {571, PcdType::Uint64, BoardPcdUse::OverrideList, "override list of CpuSetup"},
    {572, PcdType::Uint64, BoardPcdUse::OverrideCount, "items in the override list of CpuSetup"},
    {577, PcdType::Uint64, BoardPcdUse::OverrideList, "override list of SovelSetup"},
    {578, PcdType::Uint64, BoardPcdUse::OverrideCount, "items in the override list of SovelSetup"},
    {575, PcdType::Uint64, BoardPcdUse::OverrideList, "override list of ZentorSetup"},
    {576, PcdType::Uint64, BoardPcdUse::OverrideCount, "items in the override list of ZentorSetup"},
    // Board information sources.
    {35, PcdType::Uint16, BoardPcdUse::Input, "BoardInfoSetup bytes 0-1"},
    {20, PcdType::Uint16, BoardPcdUse::Input, "BoardInfoSetup bytes 2-3"},
    {71, PcdType::Bool, BoardPcdUse::Input, "BoardInfoSetup byte 4; Setup byte 85 is written when TRUE"},
    {60, PcdType::Uint8, BoardPcdUse::Input, "BoardInfoSetup byte 5"},
    {68, PcdType::Uint8, BoardPcdUse::Input, "BoardInfoSetup byte 6"},
    {69, PcdType::Uint8, BoardPcdUse::Input, "BoardInfoSetup byte 7"},
    {284, PcdType::Bool, BoardPcdUse::Input, "BoardInfoSetup byte 10"},
    {250, PcdType::Uint8, BoardPcdUse::Input, "BoardInfoSetup byte 11"},
    {55, PcdType::Uint16, BoardPcdUse::Input, "BoardInfoSetup bytes 12-13"},
    {70, PcdType::Uint8, BoardPcdUse::Input, "BoardInfoSetup byte 14 and Setup byte 85"},
    {251, PcdType::Uint8, BoardPcdUse::Input, "SetupVolatileData byte 3"},
    {37, PcdType::Uint8, BoardPcdUse::Input, "SetupVolatileData byte 4"},
    {57, PcdType::Bool, BoardPcdUse::Input, "SetupVolatileData byte 78"},
    {288, PcdType::Uint8, BoardPcdUse::Input, "SetupVolatileData byte 104"},
    {303, PcdType::Uint8, BoardPcdUse::Input, "SetupVolatileData byte 105 when PCD 332 is TRUE"},
    {332, PcdType::Bool, BoardPcdUse::Input, "whether SetupVolatileData byte 105 takes PCD 303"},
    {333, PcdType::Bool, BoardPcdUse::Input, "SetupVolatileData byte 108"},
};

// The board PCD of that token, or NULL.
const BoardPcdInfo *FindBoardPcd(UINTN Token);

// ----- Published override lists -----------------------------------------

// A published override item as its readers take it from the list: 24 bytes,
// three little-endian UINT64 words.
struct OverrideItemLayout {
  static constexpr UINTN Size = 24;
  static constexpr UINTN Width = 0;
  static constexpr UINTN Offset = 8;
  static constexpr UINTN Value = 16;
};

struct OverrideItem {
  UINT64 Width;
  UINT64 Offset;
  UINT64 Value;
  bool operator==(const OverrideItem &) const = default;
};

// A setup variable whose override list is published through a PCD pair.
struct OverrideVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT64 Size;
  UINTN AddressPcd;
  UINTN CountPcd;
};

inline constexpr OverrideVariable kSetupOverrides{platform::kSetupVariableName, &platform::gSetupVariableGuid, 3224, 583, 584};
inline constexpr OverrideVariable kSaSetupOverrides{platform::kSaSetupVariableName, &platform::gSaSetupVariableGuid, 1400, 581, 582};
inline constexpr OverrideVariable kCpuSetupOverrides{platform::kCpuSetupVariableName, &platform::gCpuSetupVariableGuid, 961, 571, 572};
inline constexpr OverrideVariable kSovelSetupOverrides{platform::kSovelSetupVariableName, &platform::gSovelSetupVariableGuid, 2061, 577, 578};
inline constexpr OverrideVariable kZentorSetupOverrides{platform::kZentorSetupVariableName, &platform::gZentorSetupVariableGuid, 54, 575, 576};

// In the order the driver publishes them.
inline constexpr const OverrideVariable *kOverrideVariables[] = {
    &kSetupOverrides, &kSaSetupOverrides, &kCpuSetupOverrides, &kSovelSetupOverrides, &kZentorSetupOverrides,
};

// ----- The board entry table --------------------------------------------

// One record as the table's readers take it: 20 bytes, a little-endian
// UINT32 exclusion word, then 16 opaque bytes.
struct EntryRecordLayout {
  static constexpr UINTN Size = 20;
  static constexpr UINTN Exclude = 0;
  static constexpr UINTN Data = 4;
  static constexpr UINTN DataSize = 16;
  static constexpr UINTN SlotRecords = 8;  // records of one family's slot
};

struct EntryRecord {
  UINT32 Exclude;
  UINT8 Data[EntryRecordLayout::DataSize];
};

// ----- The platform data HOB --------------------------------------------

// The GUID HOB an earlier boot phase leaves for the board driver; the bytes
// the ready-to-boot hook reads, counted from the start of the HOB's data.
struct PlatformDataHobLayout {
  static constexpr EFI_GUID Guid = EfiGuid("9B2071D4-B054-4E0C-8D09-11CF8B9F0323");
  static constexpr UINTN FirstCondition = 458;   // nonzero: first condition raised
  static constexpr UINTN FirstAnswer = 522;      // zero: not yet answered
  static constexpr UINTN SecondCondition = 911;
  static constexpr UINTN SecondAnswer = 975;
  static constexpr UINTN DataSize = 976;         // reaches the last byte read
};

// ----- Board-information variables --------------------------------------

// A field of a variable the setup user interface reads; Pcd is the PCD whose
// value it holds, 0 for a field of another source.
struct VariableField {
  UINTN Offset;
  UINTN Width;
  UINTN Pcd;
  const char *What;
};

// "BoardInfoSetup": 15 bytes, every one rewritten by each hook run.
struct BoardInfoSetupLayout {
  static constexpr EFI_GUID Guid = EfiGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7");
  static constexpr const CHAR16 *Name = u"BoardInfoSetup";
  static constexpr UINTN Size = 15;
  static constexpr UINT32 CreatedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
};
inline constexpr VariableField kBoardInfoSetupFields[] = {
    {0, 2, 35, "PCD 35"},    {2, 2, 20, "PCD 20"},    {4, 1, 71, "PCD 71"},   {5, 1, 60, "PCD 60"},
    {6, 1, 68, "PCD 68"},    {7, 1, 69, "PCD 69"},    {8, 2, 31, "board id"}, {10, 1, 284, "PCD 284"},
    {11, 1, 250, "PCD 250"}, {12, 2, 55, "PCD 55"},   {14, 1, 70, "PCD 70"},
};

// "SetupVolatileData" (vendor of "Setup"): the platform creates it at every
// boot; the driver refreshes these fields and keeps every other byte.
struct SetupVolatileDataLayout {
  static constexpr UINTN Size = 109;
  static constexpr UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
};
inline constexpr VariableField kSetupVolatileDataFields[] = {
    {0, 2, 0, "PCD SKU id, low 16 bits"},
    {2, 1, 249, "PCD 249"},
    {3, 1, 251, "PCD 251"},
    {4, 1, 37, "PCD 37"},
    {5, 1, 0, "1 when host-bridge register 0xE4 bit 23 is clear, else 0"},
    {6, 1, 0, "9 when the hub device id masked with 0xFFE0 is 0x7A00, else 7"},
    {78, 1, 57, "PCD 57"},
    {104, 1, 288, "PCD 288"},
    {105, 1, 303, "PCD 303 when PCD 332 is TRUE, else kept"},
    {108, 1, 0, "1 when PCD 333 is TRUE, else 0"},
};

// "Setup": the byte that takes PCD 70 when PCD 71 is TRUE, and the size the
// driver reads it with.
struct SetupLayout {
  static constexpr UINTN Size = 3224;
  static constexpr UINTN BoardInfoByte = 85;
};

// The little-endian value of a field; PlatformFault when Data is too short.
UINT64 FieldValue(const std::vector<UINT8> &Data, const VariableField &Field);

// ----- The board as the machine describes it ----------------------------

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
    UINTN Size = PlatformDataHobLayout::DataSize;
    std::map<UINTN, UINT8> Bytes;
  };
  std::optional<PlatformData> PlatformDataHob;
  // "SetupVolatileData" as the platform creates it at every boot (volatile).
  std::optional<std::vector<UINT8>> SetupVolatileData = std::vector<UINT8>(SetupVolatileDataLayout::Size, 0);
  UINT32 SetupVolatileDataAttributes = SetupVolatileDataLayout::Attributes;
  // "Setup" (non-volatile), preset once when the machine is described.
  std::optional<std::vector<UINT8>> Setup = std::vector<UINT8>(SetupLayout::Size, 0);
  UINT32 SetupAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

// Describes the whole board on P: PCD declarations (family, board id, every
// token of kBoardPcdTable with its width), silicon, HOB, variables, and an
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

// ----- Readers of what the driver publishes -----------------------------

// The last successful set of a PCD in the current boot, if any.
std::optional<UINT64> LastPcdSet(Platform &P, UINTN Token);

// An override list as its readers find it through the variable's PCD pair;
// nullopt when the driver has not published one this boot. A published
// address that is not a live pool block of Count items is a PlatformFault.
struct PublishedOverrideList {
  UINT64 Address;
  std::vector<OverrideItem> Items;
};
std::optional<PublishedOverrideList> ReadPublishedOverrides(Platform &P, const OverrideVariable &Variable);

// The board entry table through PCDs 495 (address) and 494 (count); nullopt
// when not published this boot. A count above a slot is a PlatformFault.
struct PublishedEntryTable {
  UINT64 Address;
  std::vector<EntryRecord> Records;
};
std::optional<PublishedEntryTable> ReadPublishedEntries(Platform &P);

// The value of a PCD set as text. A board PCD that carries an address is
// shown as what it points at ("<override list of Setup, 45 items>",
// "<board entry table, 2 records>", "<board::QueryBoardId>" where the image
// exports its symbols, else "<function in BoardConfigDxe>",
// "<buffer of PCD 32>"), so two runs print the same bytes; an address the
// platform cannot account for is shown as such, never as a host pointer. A
// name shows its characters; other values are hexadecimal. Describes the
// platform's state now, so call it for the current boot's sets.
std::string DescribePcdValue(Platform &P, const PcdDatabase::SetAttempt &Set);

// The board's part of that: the text for a described board PCD that carries
// an address or a name, nullopt for every other set (a printer keeps its own
// format for those).
std::optional<std::string> DescribeBoardPcdValue(Platform &P, const PcdDatabase::SetAttempt &Set);

// One PCD set attempt as a line: "Set32(72) = 0x90E0007", a refusal marked
// with its status.
std::string DescribePcdSet(Platform &P, const PcdDatabase::SetAttempt &Set);

}  // namespace sim
