/*
 * Fetches inputs from setup variables, HOBs and policy protocols, and reduces every failure to
 * false or NULL, so that callers only distinguish present from absent.
 */
#include "hotplug/PlatformAccess.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/HobLib.h"
#include "hotplug/ConfigBlock.h"

namespace hotplug {

bool ReadSetupVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINT8 *Buffer, UINTN Size) {
  ZeroMem(Buffer, Size);
  // DataSize goes in as the buffer's capacity: a longer variable fails with EFI_BUFFER_TOO_SMALL
  // and counts as unread.
  UINTN DataSize = Size;
  const EFI_STATUS Status = gRT->GetVariable(Name, &Guid, nullptr, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    // A refused read may still have written into the buffer.
    ZeroMem(Buffer, Size);
    return false;
  }
  return true;
}

const UINT8 *FindGuidHobData(const EFI_GUID &Guid, UINTN BytesRead) {
  return static_cast<const UINT8 *>(fwlib::GetFirstGuidHobData(&Guid, BytesRead));
}

const UINT8 *FindPolicyConfigBlock(const EFI_GUID &PolicyGuid, const EFI_GUID &BlockGuid, UINTN BytesRead) {
  VOID *Container = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&PolicyGuid, nullptr, &Container)) || Container == nullptr) return nullptr;
  const UINT8 *Block = nullptr;
  if (EFI_ERROR(FindConfigBlock(Container, BlockGuid, BytesRead, &Block))) return nullptr;
  return Block;
}

}  // namespace hotplug

namespace hotplug {
namespace {
constinit SetupBuffers gSetupBuffers = {};
}  // namespace

// Callers share this one set, so reading a variable again overwrites what an earlier reader still
// points at.
SetupBuffers &SetupScratch() { return gSetupBuffers; }

}  // namespace hotplug
