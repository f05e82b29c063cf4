// The driver entry: board-family selection, the hook table and the three
// notifications that call it.
#include "board/BoardHooks.h"
#include "board/BoardPcds.h"
#include "board/ModuleState.h"
#include "fwlib/Globals.h"
#include "fwlib/UefiLib.h"
#include "uefi/Protocol/PciEnumerationComplete.h"

namespace board {

constinit ModulePreset gModulePreset{};
constinit ModuleState gModule{};

void ResetModuleState() {
  gModulePreset = ModulePreset{};
  gModule = ModuleState{};
}

namespace {

// The hooks installed for the board family in PCD 279; none for a family
// without a table, or when the platform has no PCD database to tell it.
VOID SelectBoardFamily() {
  if (!fwlib::PcdProtocolAvailable()) return;
  // Each comparison reads the PCD again, as the family may be set by whoever
  // answers the read.
  if (PcdGet(kPcdBoardFamily) == 2) {
    InstallBoardHooks(&kFamily2Hooks);
  } else if (PcdGet(kPcdBoardFamily) == 3) {
    InstallBoardHooks(&kFamily3Hooks);
  } else if (PcdGet(kPcdBoardFamily) == 4) {
    InstallBoardHooks(&kFamily4Hooks);
  } else if (PcdGet(kPcdBoardFamily) == 7) {
    InstallBoardHooks(&kFamily7Hooks);
  }
}

// The installed hook table, or null when there is none.
const BoardHooksProtocol *InstalledHooks() {
  BoardHooksProtocol *Hooks = nullptr;
  if (EFI_ERROR(fwlib::LocateProtocol(&Hooks))) return nullptr;
  return Hooks;
}

// Runs the family's post-enumeration hook once the PCI bus driver has
// installed its enumeration-complete marker; the event stays open, so every
// further installation runs the hook again.
VOID EFIAPI OnPciEnumerationComplete(EFI_EVENT, VOID *) {
  EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL *Marker = nullptr;
  // The marker has no interface; only its presence counts.
  if (EFI_ERROR(fwlib::LocateProtocol(&Marker))) return;
  const BoardHooksProtocol *Hooks = InstalledHooks();
  if (Hooks != nullptr && Hooks->OnPciEnumerationComplete != nullptr) Hooks->OnPciEnumerationComplete();
}

// Runs the family's ready-to-boot hook, once.
VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  const BoardHooksProtocol *Hooks = InstalledHooks();
  if (Hooks != nullptr && Hooks->OnReadyToBoot != nullptr) Hooks->OnReadyToBoot();
}

// Runs the family's exit-boot-services hook, once.
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  const BoardHooksProtocol *Hooks = InstalledHooks();
  if (Hooks != nullptr && Hooks->OnExitBootServices != nullptr) Hooks->OnExitBootServices();
}

VOID RegisterNotifications() {
  VOID *Registration = nullptr;
  // Signalled at once, so a marker installed before this driver loaded runs
  // the hook inside the entry.
  EfiCreateProtocolNotifyEvent(&gEfiPciEnumerationCompleteProtocolGuid, TPL_CALLBACK, OnPciEnumerationComplete, nullptr,
                               &Registration);
  EFI_EVENT Event = nullptr;
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) {
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &Event);
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, nullptr, &gEfiEventExitBootServicesGuid,
                       &Event);
  } else {
    // A boot-services table older than UEFI 2.0 has no CreateEventEx slot;
    // this event type is its way into the ExitBootServices group.
    gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr, &Event);
  }
}

}  // namespace

EFI_STATUS EFIAPI BoardConfigDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  SelectBoardFamily();
  RegisterNotifications();
  return EFI_SUCCESS;
}

}  // namespace board
