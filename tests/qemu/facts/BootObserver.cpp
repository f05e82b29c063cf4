// BootObserver: the boot-service driver the boot manager runs as Driver0100
// in the probe's second boot. It notes what BootNext and BootCurrent are when
// it runs, joins ReadyToBoot at TPL_NOTIFY and at TPL_CALLBACK to note
// BootCurrent each time the boot manager is about to start an option, and
// installs its log for the options' application to read. The console is not
// connected yet when driver options run, so it prints nothing itself.
#include "fwlib/Globals.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/facts/BootProbe.h"
#include "uefi/Protocol/LoadOption.h"

namespace boot_probe {
namespace {

constinit BootObserverLog gLog{};

VOID Append(CHAR8 Kind) {
  if (gLog.Count < sizeof(gLog.Events) / sizeof(gLog.Events[0])) gLog.Events[gLog.Count++] = {Kind, ReadBootCurrent()};
}

// ReadyToBoot member; its context is the kind it logs.
VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *Context) { Append(static_cast<CHAR8>(reinterpret_cast<UINTN>(Context))); }

EFI_STATUS EFIAPI ObserverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ++gLog.Entries;
  BootObserverLog *Installed = nullptr;
  if (!EFI_ERROR(fwlib::LocateProtocol(&Installed))) {
    // Started a second time (as the Boot#### that points at this image):
    // the log that is already installed counts it.
    ++Installed->Entries;
    return EFI_SUCCESS;
  }
  UINT16 Next = 0;
  UINTN Size = sizeof(Next);
  gLog.BootNextAtEntry = gRT->GetVariable(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Next);
  UINT16 Current = 0;
  Size = sizeof(Current);
  gLog.BootCurrentAtEntry =
      gRT->GetVariable(EFI_BOOT_CURRENT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Current);

  // The TPL_NOTIFY member is created first: members of one TPL run newest
  // first, so only the TPL can put it ahead of the TPL_CALLBACK one.
  EFI_EVENT Notify = nullptr, Callback = nullptr;
  EFI_STATUS Status =
      EfiCreateEventReadyToBootEx(TPL_NOTIFY, OnReadyToBoot, reinterpret_cast<VOID *>(UINTN{'n'}), &Notify);
  if (EFI_ERROR(Status)) return Status;
  Status = EfiCreateEventReadyToBootEx(TPL_CALLBACK, OnReadyToBoot, reinterpret_cast<VOID *>(UINTN{'c'}), &Callback);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Notify);
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallProtocolInterface(&Handle, &kBootObserverLogGuid, EFI_NATIVE_INTERFACE, &gLog);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Notify);
    gBS->CloseEvent(Callback);
  }
  return Status;
}

}  // namespace
}  // namespace boot_probe

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, boot_probe::ObserverEntry);
}
