// The platform's inputs to the hot-plug driver: setup variables, policy
// protocols, the data-only padding protocol and HOBs. Their producers are
// outside this driver; every offset is defined here once and used by the
// driver and by the simulated platform alike.
#pragma once

#include "platform/SetupVariables.h"
#include "uefi/Base.h"

namespace hotplug {

// ---------------------------------------------------------------------------
// Setup variables (read with GetVariable into buffers of these sizes).
// ---------------------------------------------------------------------------
using platform::gSaSetupVariableGuid;
using platform::gSetupVariableGuid;
using platform::gSovelSetupVariableGuid;
using platform::kSaSetupVariableName;
using platform::kSetupVariableName;
using platform::kSovelSetupVariableName;

inline constexpr UINTN kSetupSize = 3224;
inline constexpr UINTN kSaSetupSize = 1400;
inline constexpr UINTN kSovelSetupSize = 2061;

namespace setup {
inline constexpr UINTN DiscreteOverride = 1946;        // 1 = discrete-controller override on
inline constexpr UINTN IntegratedOverride = 1947;      // 1 = integrated-port override on
inline constexpr UINTN DiscreteEnabled = 1959;         // + k, k = 0, 1
inline constexpr UINTN IntegratedEnabled = 1997;       // + i, i = 0..3
inline constexpr UINTN OverridesAllowed = 2472;        // both overrides need it
}  // namespace setup

namespace sasetup {
inline constexpr UINTN ProcessorPortCount = 4;
inline constexpr UINTN BusCount = 101;                 // + f
inline constexpr UINTN MemMiB = 105;                   // + 2f, u16
inline constexpr UINTN IoKiB = 113;                    // + f
inline constexpr UINTN PrefetchableAbove4G = 126;      // 1 = 64-bit prefetchable window
}  // namespace sasetup

namespace sovelsetup {
inline constexpr UINTN HubHotPlugPort = 591;           // + i, i = 0..23: port i is a hot-plug controller
inline constexpr UINTN HubPortCount = 28;              // entries of the padding arrays
inline constexpr UINTN BusCount = 1311;                // + p
inline constexpr UINTN MemMiB = 1339;                  // + 2p, u16
inline constexpr UINTN IoKiB = 1395;                   // + p
static_assert(IoKiB + HubPortCount <= kSovelSetupSize);
}  // namespace sovelsetup

static_assert(setup::OverridesAllowed < kSetupSize && sasetup::PrefetchableAbove4G < kSaSetupSize);

// ---------------------------------------------------------------------------
// Configuration-block containers (interfaces of the two policy protocols).
// ---------------------------------------------------------------------------
namespace configblock {
inline constexpr UINTN ContainerTotalSize = 2;         // u16
inline constexpr UINTN ContainerBlockCount = 30;       // u16
inline constexpr UINTN FirstBlock = 36;
inline constexpr UINTN BlockSize = 2;                  // u16, whole block including its header
inline constexpr UINTN BlockGuid = 8;                  // 16 bytes
inline constexpr UINTN BlockHeaderSize = BlockGuid + sizeof(EFI_GUID);
}  // namespace configblock

inline constexpr EFI_GUID gProcessorPortPolicyGuid = EfiGuid("C6AA1F27-5597-4802-9F63-D62836598635");
inline constexpr EFI_GUID gProcessorPortConfigGuid = EfiGuid("1ED2D6F1-A9D2-476E-8E74-ADD95B051082");
inline constexpr EFI_GUID gIntegratedPortPolicyGuid = EfiGuid("B0563C42-28EA-40E6-9984-D5BFF8B04056");
inline constexpr EFI_GUID gIntegratedPortConfigGuid = EfiGuid("196BF9E3-20D7-4B7B-89F9-31C27208C9B9");
inline constexpr EFI_GUID gDiscreteHpcPaddingProtocolGuid = EfiGuid("714AEDBD-FBF6-4CF9-B5C7-B93ABD21E0CD");

inline constexpr UINTN kProcessorPortCount = 4;
inline constexpr UINTN kIntegratedPortCount = 4;
inline constexpr UINTN kDiscreteHpcCount = 2;

// ProcessorPortConfig: byte 32 + i nonzero = processor root port i is a hot-plug controller.
inline constexpr UINTN kProcessorPortHotPlug = 32;
inline constexpr UINTN kProcessorPortConfigBytesRead = kProcessorPortHotPlug + kProcessorPortCount;

// The override record both override sources hold, one per controller.
#pragma pack(push, 1)
struct PaddingOverride {
  UINT8 BusCount;
  UINT8 MemAlignBits;
  UINT16 MemMiB;
  UINT16 PMemMiB;
  UINT8 PMemAlignBits;
  UINT8 Reserved;  // not read
};
#pragma pack(pop)
static_assert(sizeof(PaddingOverride) == 8);
static_assert(__builtin_offsetof(PaddingOverride, MemMiB) == 2 && __builtin_offsetof(PaddingOverride, PMemMiB) == 4 &&
              __builtin_offsetof(PaddingOverride, PMemAlignBits) == 6);
inline constexpr UINTN kPaddingOverrideBytesRead = __builtin_offsetof(PaddingOverride, Reserved);

// IntegratedPortConfig: record i at 36 + 8i.
inline constexpr UINTN kIntegratedPortOverrides = 36;
inline constexpr UINTN kIntegratedPortConfigBytesRead =
    kIntegratedPortOverrides + (kIntegratedPortCount - 1) * sizeof(PaddingOverride) + kPaddingOverrideBytesRead;

// DiscreteHpcPaddingProtocol: an interface that is data only; record k at 16 + 8k.
inline constexpr UINTN kDiscreteHpcOverrides = 16;
inline constexpr UINTN kDiscreteHpcPaddingProtocolSize = kDiscreteHpcOverrides + kDiscreteHpcCount * sizeof(PaddingOverride);

// ---------------------------------------------------------------------------
// HOBs (offsets from the start of the GUID HOB's data).
// ---------------------------------------------------------------------------
inline constexpr EFI_GUID gIntegratedPortMapHobGuid = EfiGuid("455702CE-4ADB-45D9-8B27-F7B0D9798AE0");
inline constexpr EFI_GUID gIntegratedPortPresenceHobGuid = EfiGuid("74A81EAA-033C-4783-BE2B-848574A697B7");
inline constexpr EFI_GUID gDiscreteHpcHobGuid = EfiGuid("C2D628A1-DD7A-4865-A8EC-8961F357F863");

namespace portmaphob {
inline constexpr UINTN Flags = 0;                      // bit 0 = map valid
inline constexpr UINT8 MapValid = 0x01;
inline constexpr UINTN FunctionMap = 20;               // u32, port i's function in bits 3i..3i+2
inline constexpr UINTN Enabled = 24;                   // + i
inline constexpr UINTN BytesRead = Enabled + kIntegratedPortCount;
inline constexpr UINTN FunctionMapBytesRead = FunctionMap + sizeof(UINT32);
constexpr UINT8 FunctionOf(UINT32 Map, UINTN Port) { return static_cast<UINT8>((Map >> (3 * Port)) & 7); }
}  // namespace portmaphob

namespace presencehob {
inline constexpr UINTN RecordSize = 4;                 // first byte of record i nonzero = port i present
inline constexpr UINTN BytesRead = (kIntegratedPortCount - 1) * RecordSize + 1;
}  // namespace presencehob

namespace discretehob {
inline constexpr UINTN FirstRecord = 8;
inline constexpr UINTN RecordSize = 32;
inline constexpr UINTN Valid = 0;                      // 1 = valid
inline constexpr UINTN Kind = 1;                       // PortKind of the root port it hangs on
inline constexpr UINTN RootPortNumber = 2;             // counted from 1
inline constexpr UINTN BytesRead = FirstRecord + (kDiscreteHpcCount - 1) * RecordSize + RootPortNumber + 1;
}  // namespace discretehob

// Kinds of port; 1 and 2 are also the kind codes of DiscreteHpcHob.
enum class PortKind : UINT8 { HubRootPort = 1, ProcessorRootPort = 2, IntegratedPort = 128 };

// Where processor root ports and integrated ports sit on bus 0.
struct PciDevFn {
  UINT8 Device;
  UINT8 Function;
};
inline constexpr PciDevFn kProcessorPortDevFn[kProcessorPortCount] = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};
inline constexpr UINT8 kIntegratedPortDevice = 7;

}  // namespace hotplug
