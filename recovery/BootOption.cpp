// The recovery boot option: creation, recognition and clean-up.
#include "recovery/BootOption.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/BootManagerLib.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "recovery/BootParameters.h"
#include "recovery/HttpProgress.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "recovery/RecoveryDescription.h"
#include "recovery/SetupImage.h"
#include "recovery/TrustAnchors.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/TlsAuthentication.h"

namespace recovery {

namespace {

// One kind of recovery boot, chosen by the special command and the block's boot type.
struct RecoveryKind {
  UINT8 SpecialCommand;
  UINT32 BootType;
  UINTN SetupOffset;            // the switch that must be 1
  UINT8 Capability;             // the CapabilityMask bit that must be set
  const CHAR16 *Suffix;
  bool WithBcdData;             // "/RecoveryBCD" in front of the optional data
  RecoveryEvent Created;
  bool NeedsSecureBoot;
};

constexpr RecoveryKind kKinds[] = {
    {kSpecialCommandHttps, kBootTypeHttps, kHttpsBootEnabledOffset, kCapabilityHttps, u" HTTPS", false,
     RecoveryEvent::OptionCreatedHttps, false},
    {kSpecialCommandLocal, kBootTypePba, kPbaBootEnabledOffset, kCapabilityPba, u" PBA", false,
     RecoveryEvent::OptionCreatedPba, true},
    {kSpecialCommandLocal, kBootTypeWinRe, kWinReBootEnabledOffset, kCapabilityWinRe, u" WinRe", true,
     RecoveryEvent::OptionCreatedWinRe, true},
};

// The CHAR16 text with its terminating zero: 26 bytes.
constexpr CHAR16 kRecoveryBcdData[] = u"/RecoveryBCD";
static_assert(sizeof(kRecoveryBcdData) == 26);

constexpr UINT32 kOwnerCount = sizeof(TrustAnchorOwnerGuids) / sizeof(TrustAnchorOwnerGuids[0]);

// Bytes of "TlsCaCertificate", 0 when it is missing or cannot be sized.
UINTN TrustAnchorVariableSize() {
  UINTN Size = 0;
  const EFI_STATUS Status =
      gRT->GetVariable(EFI_TLS_CA_CERTIFICATE_VARIABLE, &gEfiTlsCaCertificateGuid, nullptr, &Size, nullptr);
  return Status == EFI_BUFFER_TOO_SMALL ? Size : 0;
}

// The kind the request names, or NULL when none fits.
const RecoveryKind *FindKind(UINT8 SpecialCommand, UINT32 BootType) {
  for (const RecoveryKind &Kind : kKinds) {
    // The HTTPS command has one boot type only; a block naming another is refused.
    if (Kind.SpecialCommand == SpecialCommand && Kind.BootType == BootType) return &Kind;
  }
  return nullptr;
}

VOID FreeRecoveryBootTarget() {
  RecoveryBootTarget *Target = gModule.RecoveryBootTarget;
  if (Target == nullptr) return;
  FreePool(Target->OptionalData);
  FreePool(Target);
  gModule.RecoveryBootTarget = nullptr;
}

// CleanupFailedRecoveryBoot with the status handed on, so that a failure is one line.
EFI_STATUS FailRecoveryBoot(EFI_STATUS Status) {
  CleanupFailedRecoveryBoot();
  return Status;
}

// Writes the option of the target at the head of BootOrder.
EFI_STATUS AddRecoveryLoadOption(const RecoveryBootTarget &Target) {
  // An empty text names no device (EDK II's converter gives nothing for it), and
  // neither does a lone end node.
  EFI_DEVICE_PATH_PROTOCOL *FilePath =
      Target.DevicePathText[0] != 0 ? ConvertTextToDevicePath(Target.DevicePathText) : nullptr;
  if (FilePath != nullptr && GetDevicePathSize(FilePath) <= END_DEVICE_PATH_LENGTH) {
    FreePool(FilePath);
    FilePath = nullptr;
  }
  if (FilePath == nullptr) return EFI_NOT_FOUND;
  EFI_BOOT_MANAGER_LOAD_OPTION Option = {};
  EFI_STATUS Status = EfiBootManagerInitializeLoadOption(
      &Option, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, Target.Description, FilePath,
      Target.OptionalDataSize != 0 ? Target.OptionalData : nullptr, Target.OptionalDataSize);
  FreePool(FilePath);
  if (EFI_ERROR(Status)) return Status;
  Status = EfiBootManagerAddLoadOptionVariable(&Option, 0);
  EfiBootManagerFreeLoadOption(&Option);
  return Status;
}

}  // namespace

UINT16 ReadBootSettings() {
  UINT8 Bytes[2] = {};
  UINTN Size = sizeof(Bytes);
  const EFI_STATUS Status = gRT->GetVariable(kBootSettingsVariableName, &gKelvaneBootSettingsGuid, nullptr, &Size, Bytes);
  if (EFI_ERROR(Status) || Size != sizeof(Bytes)) return 0;
  return static_cast<UINT16>(Bytes[0] | Bytes[1] << 8);
}

EFI_STATUS WriteBootSettings(UINT16 Settings) {
  UINT8 Bytes[2] = {static_cast<UINT8>(Settings), static_cast<UINT8>(Settings >> 8)};
  return gRT->SetVariable(kBootSettingsVariableName, &gKelvaneBootSettingsGuid, kBootSettingsAttributes,
                          sizeof(Bytes), Bytes);
}

EFI_STATUS ReadSecureBootEnable(UINT8 *Value, UINT32 *Attributes) {
  UINTN Size = sizeof(*Value);
  return gRT->GetVariable(kSecureBootEnableName, &gSecureBootEnableGuid, Attributes, &Size, Value);
}

EFI_STATUS CreateRecoveryBootOption(const ZentorSetupImage &Setup) {
  const BootOptionsRecord *Record = gModule.BootOptionsRecord;
  const UINT8 SpecialCommand = Record != nullptr ? Record->SpecialCommand : 0;
  if (SpecialCommand != kSpecialCommandHttps && SpecialCommand != kSpecialCommandLocal) return EFI_NOT_FOUND;

  SendBootState(kBootStateRequested);

  auto *Target = static_cast<RecoveryBootTarget *>(AllocateZeroPool(sizeof(RecoveryBootTarget)));
  gModule.RecoveryBootTarget = Target;
  if (Target == nullptr) return FailRecoveryBoot(EFI_OUT_OF_RESOURCES);

  const RecoveryKind *Kind = FindKind(SpecialCommand, gModule.RemoteBootParameters.BootType);
  if (Kind == nullptr || !SetupSwitchOn(Setup, Kind->SetupOffset) || (gModule.CapabilityMask & Kind->Capability) == 0)
    return FailRecoveryBoot(EFI_ABORTED);
  if (Kind->WithBcdData) {
    Target->OptionalData = static_cast<UINT8 *>(AllocateCopyPool(sizeof(kRecoveryBcdData), kRecoveryBcdData));
    if (Target->OptionalData == nullptr) return FailRecoveryBoot(EFI_OUT_OF_RESOURCES);
    Target->OptionalDataSize = sizeof(kRecoveryBcdData);
  }

  // A local recovery target is only booted with Secure Boot on.
  if (Kind->NeedsSecureBoot) {
    UINT8 SecureBootEnable = 0;
    const EFI_STATUS Status = ReadSecureBootEnable(&SecureBootEnable, nullptr);
    if (EFI_ERROR(Status)) return FailRecoveryBoot(Status);
    if (SecureBootEnable == 0) return FailRecoveryBoot(EFI_SECURITY_VIOLATION);
  }

  EFI_STATUS Status = BuildRecoveryDescription(Kind->Suffix, Target->Description);
  if (EFI_ERROR(Status)) return FailRecoveryBoot(Status);
  Status = TakeBlockDevicePathText(&gModule.RemoteBootParameters, Target);
  if (EFI_ERROR(Status)) return FailRecoveryBoot(Status);
  Status = DecodeParameterTlvs();
  if (EFI_ERROR(Status)) return FailRecoveryBoot(Status);
  Status = AddRecoveryLoadOption(*Target);
  if (EFI_ERROR(Status)) return FailRecoveryBoot(Status);

  ReportProgressEvent(Kind->Created);
  WriteBootSettings(static_cast<UINT16>((ReadBootSettings() & 0xFF00) | kOptionCreated));

  EFI_EVENT ReadyToBootEvent = nullptr;
  const EFI_STATUS ReadyToBootStatus =
      EfiCreateEventReadyToBootEx(TPL_CALLBACK, RecoveryReadyToBootNotify, nullptr, &ReadyToBootEvent);
  EFI_EVENT ExitBootServicesEvent = nullptr;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecoveryExitBootServicesNotify, nullptr,
                              &gEfiEventExitBootServicesGuid, &ExitBootServicesEvent);
  if (EFI_ERROR(Status)) {
    // Without its end the boot is not followed at all: the start is not reported either.
    if (!EFI_ERROR(ReadyToBootStatus)) gBS->CloseEvent(ReadyToBootEvent);
    return FailRecoveryBoot(Status);
  }
  return EFI_SUCCESS;
}

VOID CleanupFailedRecoveryBoot() {
  FreeRecoveryBootTarget();
  // Trust granted for this request must not outlive it, created option or
  // not. What cannot be removed now (no buffer, a refused write) is noted as
  // a recovery boot to remove, so that the next boot's removal takes it.
  if (!RemoveOwnedTrustAnchors())
    WriteBootSettings(static_cast<UINT16>((ReadBootSettings() & 0xFF00) | kOptionCreated));
  SendBootState(kBootStateFailed);
  if (SecureBootSuspendedIn(ReadBootSettings())) gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}

BOOLEAN RemoveOwnedTrustAnchors() {
  BOOLEAN Finished = TRUE;
  for (UINT32 Owner = 0; Owner < kOwnerCount; ++Owner) {
    UINTN Size = TrustAnchorVariableSize();
    // Every removal shrinks the variable by a whole entry of at least 16 bytes.
    const UINTN Bound = Size / EFI_SIGNATURE_DATA_HEADER_SIZE;
    for (UINTN Attempt = 0; Attempt < Bound; ++Attempt) {
      const EFI_STATUS Status = RemoveOwnedTlsCaCertificate(&TrustAnchorOwnerGuids[Owner]);
      if (EFI_ERROR(Status)) {
        // A variable that is gone holds no entry, and one out of shape is
        // left to its owners; anything else leaves an entry behind.
        if (Status != EFI_NOT_FOUND && Status != EFI_VOLUME_CORRUPTED) Finished = FALSE;
        break;
      }
      // The removal answers EFI_SUCCESS with and without an entry: the size tells.
      const UINTN After = TrustAnchorVariableSize();
      if (After >= Size) break;
      Size = After;
    }
  }
  return Finished;
}

namespace {

// TRUE when BootOrder names no recovery option and no number whose option
// is gone. Whatever cannot be read (no buffer) counts as left, so that the
// note stays and the next boot's removal looks again; that removal's listing
// also takes out numbers whose options are gone.
BOOLEAN RecoveryOptionsGone() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  const EFI_STATUS Status = GetEfiGlobalVariable2(EFI_BOOT_ORDER_VARIABLE_NAME, &Data, &Size);
  if (Status == EFI_NOT_FOUND) return TRUE;
  if (EFI_ERROR(Status)) return FALSE;
  const auto *Numbers = static_cast<const UINT8 *>(Data);
  const UINTN NameLength = StrLen(kFeatureName);
  BOOLEAN Gone = TRUE;
  for (UINTN Index = 0; Gone && Index + 1 < Size; Index += sizeof(UINT16)) {
    CHAR16 Name[sizeof("Boot####")];
    UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", static_cast<UINT16>(Numbers[Index] | Numbers[Index + 1] << 8));
    EFI_BOOT_MANAGER_LOAD_OPTION Option = {};
    const EFI_STATUS Read = EfiBootManagerVariableToLoadOption(Name, &Option);
    // A malformed option is no recovery option and stays the user's.
    if (Read == EFI_INVALID_PARAMETER) continue;
    if (EFI_ERROR(Read)) {
      Gone = FALSE;
      break;
    }
    if (Option.Description != nullptr && StrnCmp(Option.Description, kFeatureName, NameLength) == 0) Gone = FALSE;
    EfiBootManagerFreeLoadOption(&Option);
  }
  FreePool(Data);
  return Gone;
}

}  // namespace

VOID RemovePreviousRecoveryBoot() {
  const UINT16 Settings = ReadBootSettings();
  if (!OptionCreatedIn(Settings)) return;
  UINTN Count = 0;
  EFI_BOOT_MANAGER_LOAD_OPTION *Options = EfiBootManagerGetLoadOptions(&Count, LoadOptionTypeBoot);
  const UINTN NameLength = StrLen(kFeatureName);
  for (UINTN Index = 0; Index < Count; ++Index) {
    const CHAR16 *Description = Options[Index].Description;
    if (Description == nullptr || StrnCmp(Description, kFeatureName, NameLength) != 0) continue;
    // The variable goes before its number in BootOrder: power lost between
    // the two leaves a number without an option, which the next listing of
    // the options takes out of BootOrder, and never a recovery option that
    // no BootOrder lists and so no later removal finds.
    CHAR16 Name[sizeof("Boot####")];
    UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", static_cast<UINT16>(Options[Index].OptionNumber));
    gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
    EfiBootManagerDeleteLoadOptionVariable(Options[Index].OptionNumber, LoadOptionTypeBoot);
  }
  if (Options != nullptr) EfiBootManagerFreeLoadOptions(Options, Count);
  // The note goes only with the last of the recovery boot: a listing or a
  // removal that failed (no buffer, a refused write) leaves it for the next
  // boot's removal, which would otherwise never look again.
  const BOOLEAN AnchorsGone = RemoveOwnedTrustAnchors();
  if (AnchorsGone && RecoveryOptionsGone()) WriteBootSettings(static_cast<UINT16>(Settings & 0xFF00));
}

BOOLEAN IsRecoveryOptionBooting() {
  const RecoveryBootTarget *Target = gModule.RecoveryBootTarget;
  if (Target == nullptr) return FALSE;
  UINT16 BootCurrent = 0;
  UINTN Size = sizeof(BootCurrent);
  if (EFI_ERROR(gRT->GetVariable(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &BootCurrent)) ||
      Size != sizeof(BootCurrent))
    return FALSE;
  CHAR16 Name[sizeof("Boot####")];
  UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", BootCurrent);
  EFI_BOOT_MANAGER_LOAD_OPTION Option = {};
  if (EFI_ERROR(EfiBootManagerVariableToLoadOption(Name, &Option))) return FALSE;
  CHAR16 *PathText = ConvertDevicePathToText(Option.FilePath, TRUE, TRUE);
  BOOLEAN Same = FALSE;
  if (PathText != nullptr) {
    Same = Option.Description != nullptr &&
           StrnCmp(Target->Description, Option.Description, kDescriptionCharacters) == 0 &&
           // The terminator counts, so a longer path that begins with a
           // full-length target text is another path.
           StrnCmp(Target->DevicePathText, PathText, kTargetPathCharacters + 1) == 0 &&
           Option.OptionalDataSize == Target->OptionalDataSize &&
           (Option.OptionalDataSize == 0 ||
            CompareMem(Option.OptionalData, Target->OptionalData, Option.OptionalDataSize) == 0);
    FreePool(PathText);
  }
  EfiBootManagerFreeLoadOption(&Option);
  return Same;
}

EFI_STATUS ResumeSecureBoot() {
  const UINT16 Settings = ReadBootSettings();
  const BootOptionsRecord *Record = gModule.BootOptionsRecord;
  const UINT8 SpecialCommand = Record != nullptr ? Record->SpecialCommand : 0;
  const UINT8 Parameter = Record != nullptr ? Record->SpecialCommandParameter[1] : 0;
  UINT8 SecureBootEnable = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadSecureBootEnable(&SecureBootEnable, &Attributes))) return EFI_ABORTED;
  const bool HttpsPendingWithoutSecureBoot =
      SpecialCommand == kSpecialCommandHttps && (Parameter & kKeepSecureBootBit) == 0;
  if (!SecureBootSuspendedIn(Settings) || HttpsPendingWithoutSecureBoot) return EFI_SUCCESS;
  if (SecureBootEnable != 0) {
    // Secure Boot is on already (switched on in setup, or by a run of this
    // routine that lost power before it took the note back): nothing is left
    // to restore. A note kept for good would reset every later failed set-up
    // and every other option after a recovery option for nothing, and would
    // switch Secure Boot on again at a later boot after the user turned it off.
    WriteBootSettings(static_cast<UINT16>(Settings & 0x00FF));
    return EFI_SUCCESS;
  }
  const UINT8 On = 1;
  const EFI_STATUS Status = gRT->SetVariable(kSecureBootEnableName, &gSecureBootEnableGuid, Attributes, sizeof(On), &On);
  // Without the switch back on the note must stay, so that the next boot tries again.
  if (EFI_ERROR(Status)) return Status;
  WriteBootSettings(static_cast<UINT16>(Settings & 0x00FF));
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace recovery
