// What the boot-manager probe's three images share: the options the set-up
// image writes, the tags their optional data carry, and the log the observer
// driver keeps of what it and the options saw.
#pragma once

#include "fwlib/Globals.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Uefi.h"

namespace boot_probe {

// Option numbers: Driver0100 is the observer; Boot0100 is BootNext, Boot0101
// to Boot0103 are BootOrder.
inline constexpr UINT16 kObserverDriver = 0x0100;
inline constexpr UINT16 kNextOption = 0x0100;       // the application, returns an error
inline constexpr UINT16 kFailingOption = 0x0101;    // the application, returns an error
inline constexpr UINT16 kDriverImageOption = 0x0102;  // points at the observer, a boot-service driver
inline constexpr UINT16 kLastOption = 0x0103;       // the application, prints the log and powers off

// Optional data of the application's options: what the run is to do.
inline constexpr CHAR16 kTagFail[] = u"fail";
inline constexpr CHAR16 kTagLast[] = u"last";

// The file names on the FAT directory.
inline constexpr CHAR16 kObserverFile[] = u"\\BootObserver.efi";
inline constexpr CHAR16 kApplicationFile[] = u"\\BootOptionApp.efi";

// BootCurrent as read when it could not be read.
inline constexpr UINT16 kNoBootCurrent = 0xFFFF;

// BootCurrent now, or kNoBootCurrent.
inline UINT16 ReadBootCurrent() {
  UINT16 Current = kNoBootCurrent;
  UINTN Size = sizeof(Current);
  if (EFI_ERROR(gRT->GetVariable(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Current)))
    return kNoBootCurrent;
  return Current;
}

// One thing seen during the boot: a ReadyToBoot member ran ('n' the
// TPL_NOTIFY one, 'c' the TPL_CALLBACK one) or the application started ('a'),
// with BootCurrent at that moment.
struct BootEvent {
  CHAR8 Kind;
  UINT16 BootCurrent;
};

// The observer's log, installed as a private protocol so the application
// finds it.
struct BootObserverLog {
  EFI_STATUS BootNextAtEntry;     // GetVariable(BootNext) when the observer ran
  EFI_STATUS BootCurrentAtEntry;  // GetVariable(BootCurrent) then
  UINTN Entries;                  // the observer's entry point runs
  UINTN Count;
  BootEvent Events[32];
};

inline constexpr EFI_GUID kBootObserverLogGuid = EfiGuid("6F2B8D41-3A9C-4E57-B0D6-C81E25A7F340");

}  // namespace boot_probe

EFI_BIND_PROTOCOL_GUID(boot_probe::BootObserverLog, boot_probe::kBootObserverLogGuid);

namespace boot_probe {

// Vendor GUID of the set-up image's marker variable.
inline constexpr EFI_GUID kBootProbeGuid = EfiGuid("A9E3C5D7-1B4F-4A62-8D90-3F7C6E2B1A58");
inline constexpr CHAR16 kSetupDoneVariable[] = u"ProbeBootSetupDone";

}  // namespace boot_probe
