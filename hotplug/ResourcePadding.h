// Per-port resource padding: GetResourcePadding, the third function of the
// hot-plug initialisation protocol, and the computations behind it.
#pragma once

#include "hotplug/PlatformInputs.h"
#include "hotplug/PciTopology.h"
#include "uefi/Protocol/PciHotPlugInit.h"

namespace hotplug {

// The six values computed for one port.
struct PortPadding {
  UINT8 BusCount;
  UINT16 MemMiB;
  UINT8 MemAlignBits;
  UINT16 PMemMiB;
  UINT8 PMemAlignBits;
  UINT8 IoKiB;
  constexpr bool operator==(const PortPadding &) const = default;
};

// What a port gets when nothing gives it more: no amounts, alignments of 1.
inline constexpr PortPadding kDefaultPortPadding = {0, 0, 1, 0, 1, 0};

// One remembered answer; Address 0 marks an empty slot.
struct PaddingCacheEntry {
  UINT64 Address;
  PortPadding Padding;
};
inline constexpr UINTN kPaddingCacheSlots = 384;

// The answer: four QWORD address-space descriptors and the end tag.
inline constexpr UINTN kPaddingDescriptorCount = 4;
inline constexpr UINTN kPaddingAnswerSize =
    kPaddingDescriptorCount * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR);
static_assert(kPaddingAnswerSize == 186);

// Prefetchable granularity: 64 when "SaSetup" allows a 64-bit window, else 32.
inline constexpr UINT64 kGranularity32 = 32;
inline constexpr UINT64 kGranularity64 = 64;

// Hands the PCI bus driver the padding of the bridge at HpcPciAddress (with its
// device path deciding the root bridge), computed at the first request for the
// address and remembered. EFI_SUCCESS with *Padding a fresh 186-byte pool
// buffer the caller frees, *HpcState INITIALIZED|ENABLED and *Attributes
// EfiPaddingPciBus; EFI_OUT_OF_RESOURCES when the buffer or the path text
// cannot be had (nothing is handed out then); EFI_INVALID_PARAMETER for a NULL
// output.
EFI_STATUS EFIAPI GetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                     UINT64 HpcPciAddress, EFI_HPC_STATE *HpcState, VOID **Padding,
                                     EFI_HPC_PADDING_ATTRIBUTES *Attributes);

// Fills the padding of a port on bus 0 from setup, policies and HOBs,
// starting from the values the caller set.
void GetRootPortPadding(UINT64 Address, PortPadding &Padding);

// Fills BusCount, MemMiB, PMemMiB and IoKiB of a hot-plug port on a bus other
// than 0: an equal share of what its root port got, by the bus's census.
void GetDownstreamPortPadding(UINT64 Address, PortPadding &Padding);

// The share of Root's amounts that the port at Device gets on a bus with the
// given census; alignments are left as Padding holds them. A bus without
// hot-plug bridges gives no share at all.
void ShareRootPadding(const PortPadding &Root, const BusCensusEntry &Census, UINT8 Device, PortPadding &Padding);

// The override controller index for port Index of the given kind, from the
// "Setup" contents (kSetupSize bytes) and DiscreteHpcHob; 0xFF for none.
UINT8 FindHpcIndex(const UINT8 *Setup, UINT8 Index, PortKind Kind);

// The integrated port (0..3) at (Bus, Device, Function): EFI_SUCCESS with
// *Index, or EFI_UNSUPPORTED when none matches (or Index is NULL).
EFI_STATUS FindIntegratedPortIndex(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 *Index);

// 2^Bits - 1 in 64 bits; all ones from 64 bits on.
constexpr UINT64 AlignmentMask(UINTN Bits) { return Bits >= 64 ? ~0ULL : (1ULL << Bits) - 1; }

// Writes the 186-byte answer for Padding into Answer.
void BuildPaddingAnswer(const PortPadding &Padding, UINT64 PMemGranularity, UINT8 (&Answer)[kPaddingAnswerSize]);

}  // namespace hotplug
