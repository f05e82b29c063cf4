/*
 * Walks variable-sized blocks packed in a container, each block's size leading to the next, and
 * returns a pointer into the container, not a copy, for the first GUID match.
 */
#include "hotplug/ConfigBlock.h"

#include "fwlib/BaseMemory.h"
#include "hotplug/Bytes.h"
#include "hotplug/PlatformInputs.h"

namespace hotplug {

// *Block is written only on success; on failure it keeps its earlier value.
EFI_STATUS FindConfigBlock(const VOID *Container, const EFI_GUID &BlockGuid, UINTN BytesRead, const UINT8 **Block) {
  if (Container == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Container);
  const UINTN TotalSize = ReadU16(Bytes + configblock::ContainerTotalSize);
  const UINTN BlockCount = ReadU16(Bytes + configblock::ContainerBlockCount);
  if (BlockCount == 0) return EFI_NOT_FOUND;

  UINTN Offset = configblock::FirstBlock;
  for (UINTN Walked = 0; Walked < BlockCount; ++Walked) {
    if (Offset + configblock::BlockHeaderSize > TotalSize) return EFI_NOT_FOUND;
    const UINT8 *Candidate = Bytes + Offset;
    const UINTN BlockSize = ReadU16(Candidate + configblock::BlockSize);
    if (CompareMem(Candidate + configblock::BlockGuid, &BlockGuid, sizeof(EFI_GUID)) == 0) {
      // A match too short for BytesRead ends the search, without trying later duplicates. With
      // TotalSize 64 and Offset 40, BytesRead may be at most 24.
      if (BytesRead > BlockSize || Offset + BytesRead > TotalSize) return EFI_NOT_FOUND;
      *Block = Candidate;
      return EFI_SUCCESS;
    }
    // The count and the total size bound the walk, whatever sizes the blocks claim.
    Offset += BlockSize;
  }
  return EFI_NOT_FOUND;
}

}  // namespace hotplug
