// The ReadyToBoot and ExitBootServices handlers that follow the recovery
// boot option once the boot manager starts an option.
#include "fwlib/Globals.h"
#include "fwlib/UefiLib.h"
#include "recovery/BootOption.h"
#include "recovery/HttpProgress.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"

namespace recovery {

namespace {

VOID UnregisterFailureHandler() {
  if (gModule.StatusCodeRouter == nullptr) return;
  gModule.StatusCodeRouter->Unregister(BootFailureStatusHandler);
  gModule.StatusCodeRouter = nullptr;
}

}  // namespace

VOID EFIAPI RecoveryReadyToBootNotify(EFI_EVENT Event, VOID *) {
  const bool Suspended = SecureBootSuspendedIn(ReadBootSettings());
  // While Secure Boot is off for the recovery boot, an option started after a
  // failed recovery option must still meet the warm reset that restores it.
  if (!Suspended) gBS->CloseEvent(Event);

  if (IsRecoveryOptionBooting()) {
    if (gModule.RecoveryStartReported) return;
    gModule.RecoveryStartReported = TRUE;
    const bool Progress = ProgressReportingRequested();
    if (Progress) {
      BindHttpCallbacks();
      EFI_RSC_HANDLER_PROTOCOL *Router = nullptr;
      if (!EFI_ERROR(fwlib::LocateProtocol(&Router))) {
        gModule.StatusCodeRouter = Router;
        Router->Register(BootFailureStatusHandler, TPL_HIGH_LEVEL);
      }
    }
    SendBootState(kBootStateStarting);
    if (Progress) SendRecoveryEvent(RecoveryEvent::RecoveryBootStarting);
    return;
  }

  if (ProgressReportingRequested()) UnbindHttpCallbacks();
  UnregisterFailureHandler();
  SendBootState(kBootStateFailed);
  if (Suspended) gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}

VOID EFIAPI RecoveryExitBootServicesNotify(EFI_EVENT Event, VOID *) {
  if (ProgressReportingRequested() && IsRecoveryOptionBooting()) {
    UnbindHttpCallbacks();
    UnregisterFailureHandler();
    SendRecoveryEvent(RecoveryEvent::HandingOver);
  }
  RemovePreviousRecoveryBoot();
  gBS->CloseEvent(Event);
}

}  // namespace recovery
