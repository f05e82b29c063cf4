// Blocks of the platform's configuration-block containers (the interfaces of
// the processor-port and integrated-port policy protocols).
#pragma once

#include "uefi/Base.h"

namespace hotplug {

// Finds the block named BlockGuid in Container. EFI_SUCCESS with *Block at the
// block; EFI_NOT_FOUND when the container has no such block, when the walk
// would read a block header outside the container's total size, or when the
// block is too short (by its own size or the container's) for the BytesRead
// bytes the caller reads from it; EFI_INVALID_PARAMETER for NULL arguments.
EFI_STATUS FindConfigBlock(const VOID *Container, const EFI_GUID &BlockGuid, UINTN BytesRead, const UINT8 **Block);

}  // namespace hotplug
