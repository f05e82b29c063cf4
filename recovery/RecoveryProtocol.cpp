// Start-up and KelvaneBootProtocol.
#include "recovery/RecoveryProtocol.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/HobLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/UefiLib.h"
#include "recovery/BootOption.h"
#include "recovery/LocalTargets.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "recovery/SetupImage.h"

namespace recovery {

namespace {

constinit KELVANE_BOOT_PROTOCOL gKelvaneBootProtocol = {
    .Revision = kKelvaneBootProtocolRevision,
    .ProcessRecoveryRequest = ProcessRecoveryRequest,
    .GetCapabilityMask = GetCapabilityMask,
    .FetchRemoteBootParameters = FetchRemoteBootParameters,
};

// Where MgmtFirmwareHob's data says that remote recovery is supported.
constexpr UINTN kHobFlagsOffsetA = 12;
constexpr UINTN kHobFlagsOffsetB = 20;
constexpr UINT8 kHobFlagBit = 0x04;
constexpr UINTN kHobVersionOffset = 28;
constexpr UINT32 kHobVersionMask = 0xF00;
constexpr UINT32 kHobVersionValue = 0x400;

bool PlatformSupportsRecovery() {
  const auto *Data = static_cast<const UINT8 *>(fwlib::GetFirstGuidHobData(&gMgmtFirmwareHobGuid, kHobVersionOffset + 4));
  if (Data == nullptr) return false;
  UINT32 Version = 0;
  CopyMem(&Version, Data + kHobVersionOffset, sizeof(Version));
  return (Data[kHobFlagsOffsetA] & kHobFlagBit) != 0 && (Data[kHobFlagsOffsetB] & kHobFlagBit) != 0 &&
         (Version & kHobVersionMask) == kHobVersionValue;
}

UINT8 CapabilityMaskFromPlatform() {
  constexpr UINT8 kAlways = kCapabilityHttps | kCapabilityPba | kCapabilityWinRe | kCapabilitySecureBootSuspend;
  return fwlib::PcdGet(kPcdWirelessRecovery) ? static_cast<UINT8>(kAlways | kCapabilityWireless) : kAlways;
}

// Switches Secure Boot off for an HTTPS recovery boot and resets cold, when
// the request, the user and the platform allow it. The note goes first:
// Secure Boot is never left off without the note that switches it back on,
// and the machine resets only once both are stored, so a refused write can
// never make every boot reset again.
VOID SuspendSecureBootIfNeeded(const BootOptionsRecord &Record) {
  const UINT16 Settings = ReadBootSettings();
  ZentorSetupImage Setup;
  if (EFI_ERROR(ReadZentorSetup(&Setup))) return;
  UINT8 SecureBootEnable = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadSecureBootEnable(&SecureBootEnable, &Attributes))) return;
  if ((gModule.CapabilityMask & kCapabilitySecureBootSuspend) == 0 ||
      !SetupSwitchOn(Setup, kSecureBootSuspendAllowedOffset) || SecureBootEnable != 1 ||
      Record.SpecialCommand != kSpecialCommandHttps || (Record.SpecialCommandParameter[1] & kKeepSecureBootBit) != 0)
    return;
  if (EFI_ERROR(WriteBootSettings(static_cast<UINT16>((Settings & 0x00FF) | kSecureBootSuspended)))) return;
  const UINT8 Off = 0;
  if (EFI_ERROR(gRT->SetVariable(kSecureBootEnableName, &gSecureBootEnableGuid, Attributes, sizeof(Off), &Off))) {
    WriteBootSettings(Settings);
    return;
  }
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace

VOID EFIAPI CopyBootOptionsRecord(EFI_EVENT, VOID *) {
  BootOptionsRecord *Published = nullptr;
  if (EFI_ERROR(fwlib::LocateProtocol(&Published))) return;
  BootOptionsRecord *Previous = gModule.BootOptionsRecord;
  auto *Copy = static_cast<BootOptionsRecord *>(AllocateZeroPool(sizeof(BootOptionsRecord)));
  gModule.BootOptionsRecord = Copy;
  // An earlier copy has no reader left once the pointer moves on.
  FreePool(Previous);
  if (Copy == nullptr) return;
  CopyMem(Copy, Published, sizeof(*Copy));
}

EFI_STATUS KelvaneBootDriverEntry(EFI_HANDLE ImageHandle) {
  gModule.CapabilityMask = CapabilityMaskFromPlatform();
  if (!PlatformSupportsRecovery()) return EFI_UNSUPPORTED;
  ZeroMem(&gModule.RemoteBootParameters, sizeof(gModule.RemoteBootParameters));
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gKelvaneBootProtocolGuid, &gKelvaneBootProtocol, nullptr);
}

EFI_STATUS EFIAPI KelvaneBootImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION)
    return EFI_INCOMPATIBLE_VERSION;
  fwlib::LibInitialize(ImageHandle, SystemTable);

  BootOptionsRecord *Published = nullptr;
  if (!EFI_ERROR(fwlib::LocateProtocol(&Published))) {
    CopyBootOptionsRecord(nullptr, nullptr);
  } else {
    EFI_EVENT Event = nullptr;
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CopyBootOptionsRecord, nullptr, &Event))) {
      gModule.StartupNotifyEvent = Event;
      VOID *Registration = nullptr;
      gBS->RegisterProtocolNotify(&gAsfBootOptionsProtocolGuid, Event, &Registration);
    }
  }

  const EFI_STATUS Status = KelvaneBootDriverEntry(ImageHandle);
  if (EFI_ERROR(Status) && gModule.StartupNotifyEvent != nullptr) {
    gBS->CloseEvent(gModule.StartupNotifyEvent);
    gModule.StartupNotifyEvent = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI ProcessRecoveryRequest() {
  ZentorSetupImage Setup;
  EFI_STATUS Status = ReadZentorSetup(&Setup);
  if (EFI_ERROR(Status)) return Status;
  ResumeSecureBoot();
  RemovePreviousRecoveryBoot();
  if (!EFI_ERROR(CreateRecoveryBootOption(Setup))) return EFI_SUCCESS;

  SyncCapabilities(Setup);
  auto *Entries = static_cast<BootTargetEntry *>(AllocateZeroPool(sizeof(BootTargetEntry) * kMaxBootTargets));
  if (Entries == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 Count = 0;
  if (SetupSwitchOn(Setup, kPbaBootEnabledOffset) && (gModule.CapabilityMask & kCapabilityPba) != 0)
    DiscoverOemPbaTargets(Entries, &Count);
  if (SetupSwitchOn(Setup, kWinReBootEnabledOffset) && (gModule.CapabilityMask & kCapabilityWinRe) != 0)
    DiscoverWinReTargets(Entries, &Count);
  SendBootTargetList(Entries, Count);
  FreePool(Entries);
  return EFI_SUCCESS;
}

UINT8 EFIAPI GetCapabilityMask() { return CapabilityMaskFromPlatform(); }

EFI_STATUS EFIAPI FetchRemoteBootParameters(const BootOptionsRecord *Record) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  BootOptionsRecord Given;
  CopyMem(&Given, Record, sizeof(Given));
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  // Secure Boot goes off only for a controller that can be talked to: one
  // that cannot (missing, or in a mode other than 0) gives no parameters and
  // hears no failure, so its request would stay and every later boot would
  // fail again with Secure Boot off and reset warm.
  if (!EFI_ERROR(Status)) {
    SuspendSecureBootIfNeeded(Given);
    // Only a fully checked answer replaces the block.
    Status = ExchangeRemoteBootParameters(Protocol, &gModule.RemoteBootParameters);
  }
  ReportParameterFetchFinished(Given);
  return Status;
}

}  // namespace recovery
