/*
 * Works out how many buses and how much memory and I/O space the PCI bus driver should reserve
 * behind a hot-plug port. GetResourcePadding tags the address with its root bridge and tries the
 * cache. On a miss, a port on bus 0 uses setup variables and overrides, and one on a deeper bus
 * gets a share of what the cache holds for the port above it. The result is cached and turned into
 * ACPI descriptors. A root port therefore has to be asked about before the ports below it.
 */
#include "hotplug/ResourcePadding.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/Hardware.h"
#include "fwlib/MemoryAllocation.h"
#include "hotplug/Bytes.h"
#include "hotplug/ModuleState.h"
#include "hotplug/PlatformAccess.h"
#include "uefi/Protocol/Acpi.h"

namespace hotplug {
namespace {

// Controller-hub root ports carry their PCI Express capability at 0x40; its
// Link Capabilities give the port number, counted from 1.
inline constexpr UINTN kHubRootPortPcieCapability = 0x40;
inline constexpr UINTN kHubRootPortLinkCapabilities = kHubRootPortPcieCapability + PCI_EXP_LINK_CAPABILITY_OFFSET;
static_assert(kHubRootPortLinkCapabilities == 0x4C);

inline constexpr CHAR16 kPciRoot0Text[] = u"PciRoot(0x0)";
inline constexpr CHAR16 kPciRoot1Text[] = u"PciRoot(0x1)";
// The closing parenthesis counts among the 12 characters, so a longer number such as PciRoot(0x10)
// matches neither text.
inline constexpr UINTN kPciRootTextLength = sizeof(kPciRoot0Text) / sizeof(CHAR16) - 1;
static_assert(kPciRootTextLength == 12);

// Unused slots hold address 0, so 0 is refused up front: it would otherwise match the first empty
// slot and pass its zero padding off as an answer.
const PaddingCacheEntry *FindCachedPadding(UINT64 Address) {
  if (Address == 0) return nullptr;
  for (const PaddingCacheEntry &Slot : gModule.PaddingCache) {
    if (Slot.Address == Address) return &Slot;
  }
  return nullptr;
}

// A full cache has no slot left: the answer is given without being
// remembered. Address 0 takes its slot but reads as empty, so it never hits.
void RememberPadding(UINT64 Address, const PortPadding &Padding) {
  if (gModule.PaddingCacheCount >= kPaddingCacheSlots) return;
  gModule.PaddingCache[gModule.PaddingCacheCount] = PaddingCacheEntry{Address, Padding};
  ++gModule.PaddingCacheCount;
}

// Replaces the setup values as a whole instead of adding to them. The record has no I/O field, so
// an override takes the port's I/O space down to zero.
void ApplyOverride(const UINT8 *Record, PortPadding &Padding) {
  Padding.IoKiB = 0;
  Padding.BusCount = Record[__builtin_offsetof(PaddingOverride, BusCount)];
  Padding.MemAlignBits = Record[__builtin_offsetof(PaddingOverride, MemAlignBits)];
  Padding.MemMiB = ReadU16(Record + __builtin_offsetof(PaddingOverride, MemMiB));
  Padding.PMemMiB = ReadU16(Record + __builtin_offsetof(PaddingOverride, PMemMiB));
  Padding.PMemAlignBits = Record[__builtin_offsetof(PaddingOverride, PMemAlignBits)];
}

EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor(UINT8 ResType, UINT8 SpecificFlag, UINT64 Granularity, UINT64 RangeMax,
                                             UINT64 Length) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
  D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  D.Len = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH;
  D.ResType = ResType;
  D.GenFlag = 0;
  D.SpecificFlag = SpecificFlag;
  D.AddrSpaceGranularity = Granularity;
  D.AddrRangeMin = 0;
  D.AddrRangeMax = RangeMax;
  D.AddrTranslationOffset = 0;
  D.AddrLen = Length;
  return D;
}

// Read afresh for each answer, so a cached port still follows the current setting. This overwrites
// the shared SaSetup buffer, so call it only after the padding values have been taken from there.
UINT64 PrefetchableGranularity() {
  UINT8 *SaSetup = SetupScratch().SaSetup;
  if (ReadSetupVariable(kSaSetupVariableName, gSaSetupVariableGuid, SaSetup, kSaSetupSize) &&
      SaSetup[sasetup::PrefetchableAbove4G] == 1) {
    return kGranularity64;
  }
  return kGranularity32;
}

}  // namespace

void BuildPaddingAnswer(const PortPadding &Padding, UINT64 PMemGranularity, UINT8 (&Answer)[kPaddingAnswerSize]) {
  constexpr UINT64 MiB = 1ULL << 20;
  constexpr UINT64 KiB = 1ULL << 10;
  // Counts become byte lengths in 64-bit arithmetic, since 4096 MiB already exceeds 32 bits. The
  // bus length is one below the count: 5 gives 4, and 0 is kept at 0 because subtracting would
  // wrap to the largest 64-bit value.
  const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR List[kPaddingDescriptorCount] = {
      Descriptor(ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0, 0, Padding.BusCount == 0 ? 0 : Padding.BusCount - 1ULL),
      Descriptor(ACPI_ADDRESS_SPACE_TYPE_MEM, 0, kGranularity32, AlignmentMask(Padding.MemAlignBits), Padding.MemMiB * MiB),
      Descriptor(ACPI_ADDRESS_SPACE_TYPE_MEM, EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE, PMemGranularity,
                 AlignmentMask(Padding.PMemAlignBits), Padding.PMemMiB * MiB),
      Descriptor(ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0, 1, Padding.IoKiB * KiB),
  };
  ZeroMem(Answer, kPaddingAnswerSize);
  CopyMem(Answer, List, sizeof(List));
  EFI_ACPI_END_TAG_DESCRIPTOR End{};
  End.Desc = ACPI_END_TAG_DESCRIPTOR;
  End.Checksum = 0;
  CopyMem(Answer + sizeof(List), &End, sizeof(End));
}

// Turns a port index into the number of its override record, or 0xFF, which fails the bounds
// checks in GetRootPortPadding. For a hub port with Index 4, a valid, enabled hub record with root
// port number 5 gives Candidate 4 and matches; a disabled record leaves Candidate as it was.
UINT8 FindHpcIndex(const UINT8 *Setup, UINT8 Index, PortKind Kind) {
  // Candidate carries over from one record to the next, so index 0 matches
  // the first record of the right kind whether or not it is enabled.
  UINT8 Candidate = 0;
  if (Kind == PortKind::HubRootPort || Kind == PortKind::ProcessorRootPort) {
    const UINT8 *Hob = FindGuidHobData(gDiscreteHpcHobGuid, discretehob::BytesRead);
    if (Hob == nullptr) return 0xFF;
    for (UINTN K = 0; K < kDiscreteHpcCount; ++K) {
      const UINT8 *Record = Hob + discretehob::FirstRecord + K * discretehob::RecordSize;
      if (Record[discretehob::Valid] != 1 || Record[discretehob::Kind] != static_cast<UINT8>(Kind)) continue;
      if (Setup[setup::DiscreteEnabled + K] == 1) Candidate = static_cast<UINT8>(Record[discretehob::RootPortNumber] - 1);
      if (Candidate == Index) return static_cast<UINT8>(K);
    }
    return 0xFF;
  }
  if (Kind == PortKind::IntegratedPort) {
    for (UINTN B = 0; B < kIntegratedPortCount; ++B) {
      if (Setup[setup::IntegratedEnabled + B] == 1) Candidate = static_cast<UINT8>(B);
      if (Candidate == Index) return static_cast<UINT8>(B);
    }
  }
  return 0xFF;
}

// Once the table is loaded, a row has to match in full and be enabled. Before that the preset rows
// are all alike, so the function comes from the HOB's map, three bits per port: in 0x688, port 3
// has bits 9 to 11 and thus function 3. On failure *Index is left untouched.
EFI_STATUS FindIntegratedPortIndex(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 *Index) {
  if (Index == nullptr) return EFI_UNSUPPORTED;
  // Only the function map is read here, so a HOB that ends after it will do.
  const UINT8 *Map = gModulePreset.IntegratedPortTableLoaded == 1
                         ? nullptr
                         : FindGuidHobData(gIntegratedPortMapHobGuid, portmaphob::FunctionMapBytesRead);
  for (UINTN Port = 0; Port < kIntegratedPortCount; ++Port) {
    const IntegratedPortRow &Row = gModulePreset.IntegratedPortTable[Port];
    bool Match = false;
    if (gModulePreset.IntegratedPortTableLoaded == 1) {
      Match = Row.Segment == 0 && Row.Bus == Bus && Row.Device == Device && Row.Function == Function && Row.Enabled == 1;
    } else if (Map != nullptr) {
      Match = Row.Bus == Bus && Row.Device == Device &&
              portmaphob::FunctionOf(ReadU32(Map + portmaphob::FunctionMap), Port) == Function;
    }
    if (Match) {
      *Index = static_cast<UINT8>(Port);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Padding comes in holding defaults, and each step overwrites only what it has data for: first the
// port's setup entry, then a permitted override. Prefetchable memory and both alignments change
// only through an override.
void GetRootPortPadding(UINT64 Address, PortPadding &Padding) {
  const UINT8 Bus = AddressBus(Address);
  const UINT8 Device = AddressDevice(Address);
  const UINT8 Function = AddressFunction(Address);

  VOID *DiscreteInterface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDiscreteHpcPaddingProtocolGuid, nullptr, &DiscreteInterface))) {
    DiscreteInterface = nullptr;
  }
  const UINT8 *Discrete = static_cast<const UINT8 *>(DiscreteInterface);
  const UINT8 *Integrated =
      FindPolicyConfigBlock(gIntegratedPortPolicyGuid, gIntegratedPortConfigGuid, kIntegratedPortConfigBytesRead);

  SetupBuffers &Buffers = SetupScratch();
  const bool HaveSetup = ReadSetupVariable(kSetupVariableName, gSetupVariableGuid, Buffers.Setup, kSetupSize);
  const bool HaveSaSetup = ReadSetupVariable(kSaSetupVariableName, gSaSetupVariableGuid, Buffers.SaSetup, kSaSetupSize);
  const bool HaveSovelSetup =
      ReadSetupVariable(kSovelSetupVariableName, gSovelSetupVariableGuid, Buffers.SovelSetup, kSovelSetupSize);

  UINT8 Index = 0;
  PortKind Kind;
  if (Device == 1 || Device == 6) {
    Kind = PortKind::ProcessorRootPort;
    Index = Function;
    // "SaSetup" has entries for functions 0 to 3 only.
    if (HaveSaSetup && Function < sasetup::ProcessorPortCount) {
      const UINT8 *Sa = Buffers.SaSetup;
      Padding.BusCount = Sa[sasetup::BusCount + Function];
      Padding.MemMiB = ReadU16(Sa + sasetup::MemMiB + 2 * Function);
      Padding.IoKiB = Sa[sasetup::IoKiB + Function];
    }
  } else if (Device == 27 || Device == 28 || Device == 29) {
    Kind = PortKind::HubRootPort;
    const UINT32 LinkCapabilities = MmioRead32(PciConfigAddress(0, Bus, Device, Function, kHubRootPortLinkCapabilities));
    const UINTN PortNumber = (LinkCapabilities & PCI_EXP_LINK_CAPABILITY_PORT_NUMBER_MASK) >> PCI_EXP_LINK_CAPABILITY_PORT_NUMBER_SHIFT;
    // Port number 5 gives Index 4, hence offsets 1315, 1347 and 1399 below. Port number 0 would
    // wrap to 255, which the range check keeps away from the arrays.
    Index = static_cast<UINT8>(PortNumber - 1);
    // Port numbers outside 1..28 have no entry in the "SovelSetup" arrays.
    if (HaveSovelSetup && PortNumber >= 1 && PortNumber <= sovelsetup::HubPortCount) {
      const UINT8 *Sovel = Buffers.SovelSetup;
      Padding.BusCount = Sovel[sovelsetup::BusCount + Index];
      Padding.MemMiB = ReadU16(Sovel + sovelsetup::MemMiB + 2 * Index);
      Padding.IoKiB = Sovel[sovelsetup::IoKiB + Index];
    }
  } else if (Device == kIntegratedPortDevice && Integrated != nullptr) {
    // Reaching this branch proves that Integrated is not NULL, which the override step below
    // relies on when it adds an offset to it.
    Kind = PortKind::IntegratedPort;
    if (EFI_ERROR(FindIntegratedPortIndex(Bus, kIntegratedPortDevice, Function, &Index))) Index = 0;
  } else {
    // Other devices, and an integrated port without its policy block, keep the default buses and
    // memory and skip the overrides.
    Padding.IoKiB = 0;
    return;
  }

  if (!HaveSetup) return;
  const UINT8 *Setup = Buffers.Setup;
  const UINT8 Controller = FindHpcIndex(Setup, Index, Kind);
  const bool Allowed = Setup[setup::OverridesAllowed] == 1;
  if (Setup[setup::IntegratedOverride] == 1 && Kind == PortKind::IntegratedPort && Allowed &&
      Controller < kIntegratedPortCount) {
    ApplyOverride(Integrated + kIntegratedPortOverrides + Controller * sizeof(PaddingOverride), Padding);
  }
  if (Setup[setup::DiscreteOverride] == 1 &&
      (Kind == PortKind::HubRootPort || Kind == PortKind::ProcessorRootPort) && Allowed &&
      Controller < kDiscreteHpcCount) {
    if (Discrete == nullptr) return;
    ApplyOverride(Discrete + kDiscreteHpcOverrides + Controller * sizeof(PaddingOverride), Padding);
  }
}

// Splits the padding of the port above among the H hot-plug bridges of a bus, after a deduction
// for the O other bridges. With 20 buses, H = 3 and O = 1, Spare is 17: each gets 5, and the
// device recorded last also gets the remainder, 7 in all. With 100 MiB, each gets (100 - 1) / 3 =
// 33. The alignment bits are not touched.
void ShareRootPadding(const PortPadding &Root, const BusCensusEntry &Census, UINT8 Device, PortPadding &Padding) {
  const UINTN H = Census.HotPlugCount;
  const UINTN O = Census.OtherCount;
  Padding.BusCount = 0;
  Padding.MemMiB = 0;
  Padding.PMemMiB = 0;
  Padding.IoKiB = 0;
  // Without a hot-plug bridge on the bus there is nobody to share with.
  if (H == 0) return;
  if (Root.BusCount >= H + O + 2) {
    const UINTN Spare = Root.BusCount - O - 2;
    Padding.BusCount = static_cast<UINT8>(Spare / H + (Device == Census.LastHotPlugDevice ? Spare % H : 0));
  }
  Padding.MemMiB = Root.MemMiB < O ? 0 : static_cast<UINT16>((Root.MemMiB - O) / H);
  Padding.PMemMiB = static_cast<UINT16>(Root.PMemMiB / H);
  Padding.IoKiB = static_cast<UINT8>(Root.IoKiB / H);
}

// The cache is only searched for the port above, so one without a slot leaves Root as initialised.
// That port may be a downstream port of an upper switch, whose own share is then divided again.
void GetDownstreamPortPadding(UINT64 Address, PortPadding &Padding) {
  const UINTN R = AddressRootBridge(Address);
  const UINTN Bus = AddressBus(Address);
  Padding.IoKiB = 0;
  PortPadding Root{};
  const UINT64 RootAddress = FindUpstreamRootPort(R, Bus);
  if (RootAddress != kNoUpstreamPort) {
    if (const PaddingCacheEntry *Slot = FindCachedPadding(RootAddress)) Root = Slot->Padding;
  }
  ShareRootPadding(Root, CountBusBridges(R, Bus), AddressDevice(Address), Padding);
}

EFI_STATUS EFIAPI GetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                     UINT64 HpcPciAddress, EFI_HPC_STATE *HpcState, VOID **Padding,
                                     EFI_HPC_PADDING_ATTRIBUTES *Attributes) {
  (void)This;
  if (HpcState == nullptr || Padding == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  auto *Answer = static_cast<UINT8(*)[kPaddingAnswerSize]>(AllocatePool(kPaddingAnswerSize));
  if (Answer == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Text = ConvertDevicePathToText(HpcDevicePath, TRUE, TRUE);
  if (Text == nullptr) {
    FreePool(Answer);
    return EFI_OUT_OF_RESOURCES;
  }
  // The path text tells which root bridge the address belongs to; the bus
  // driver's address does not carry it.
  UINT64 Address = HpcPciAddress;
  if (StrnCmp(Text, kPciRoot0Text, kPciRootTextLength) == 0) {
    Address &= ~kRootBridgeFlag;
  } else if (StrnCmp(Text, kPciRoot1Text, kPciRootTextLength) == 0) {
    Address |= kRootBridgeFlag;
  }
  FreePool(Text);

  PortPadding Values = kDefaultPortPadding;
  // The lookup must follow the root-bridge step, since bit 32 is part of the key: the same bus,
  // device and function under the two root bridges have separate slots.
  if (const PaddingCacheEntry *Slot = FindCachedPadding(Address)) {
    Values = Slot->Padding;
  } else {
    if (AddressBus(Address) == 0) {
      GetRootPortPadding(Address, Values);
    } else {
      GetDownstreamPortPadding(Address, Values);
    }
    RememberPadding(Address, Values);
  }

  BuildPaddingAnswer(Values, PrefetchableGranularity(), *Answer);
  *Padding = Answer;
  *Attributes = EfiPaddingPciBus;
  *HpcState = EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED;
  return EFI_SUCCESS;
}

}  // namespace hotplug
