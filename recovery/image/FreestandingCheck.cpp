// An image made of every recovery source and the support library, whose
// entry reaches the controller routines: it builds only if each source is
// freestanding and links only if nothing outside the library is needed.
// Loaded in firmware without a management controller it finds none, says so
// and returns EFI_SUCCESS; EFI_ABORTED when a routine answers otherwise.
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"

namespace {

EFI_STATUS EFIAPI CheckEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  recovery::ResetModuleState();
  // Without the controller every routine gives the locate status; with one,
  // whatever it answers, the image has shown that it runs.
  recovery::MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  const bool Present = !EFI_ERROR(fwlib::LocateProtocol(&Protocol));
  const recovery::BootTargetEntry Entry = {};
  const recovery::ZentorSetupImage Setup = {};
  bool Ok = true;
  if (!Present) {
    Ok = Ok && recovery::SendBootState(recovery::kBootStateFailed) == EFI_NOT_FOUND;
    Ok = Ok && recovery::SyncCapabilities(Setup) == EFI_NOT_FOUND;
    Ok = Ok && recovery::SendBootTargetList(&Entry, 0) == EFI_NOT_FOUND;
    Ok = Ok && recovery::SendRecoveryEvent(recovery::RecoveryEvent::ParameterFetchFinished) == EFI_NOT_FOUND;
  }
  const UINT8 Certificate[] = {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00};
  Ok = Ok && recovery::IsX509OuterStructure(Certificate, sizeof(Certificate));
  Print(u"RecoveryFreestandingCheck: %a (management controller %a)\n", Ok ? "ok" : "FAIL",
        Present ? "found" : "absent");
  return Ok ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, CheckEntry);
}
