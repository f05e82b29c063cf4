// The fourth file of the dispatch test's volume: its expression waits for a
// protocol that only the test driver installs, late. Its entry locates that
// protocol (which the test driver sees) and says so.
#include "fwlib/Globals.h"
#include "fwlib/Print.h"

namespace {
inline constexpr EFI_GUID gUnmetDependencyGuid = EfiGuid("ED43C5E2-C3AB-4F9A-BA4C-CEADD2D4B324");
}

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  fwlib::LibInitialize(ImageHandle, SystemTable);
  VOID *Interface = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&gUnmetDependencyGuid, nullptr, &Interface);
  Print(u"FvUnmet entry: its dependency %a\r\n", EFI_ERROR(Status) ? "is missing" : "is installed");
  return EFI_SUCCESS;
}
