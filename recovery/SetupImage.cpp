#include "recovery/SetupImage.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"

namespace recovery {

EFI_STATUS ReadZentorSetup(ZentorSetupImage *Image) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(Image, sizeof(*Image));
  UINTN Size = sizeof(Image->Bytes);
  const EFI_STATUS Status = gRT->GetVariable(platform::kZentorSetupVariableName, &platform::gZentorSetupVariableGuid,
                                             nullptr, &Size, Image->Bytes);
  // After a refused read the caller holds the zero image, whatever the store
  // left in the buffer.
  if (EFI_ERROR(Status)) ZeroMem(Image, sizeof(*Image));
  return Status;
}

}  // namespace recovery
