/*
 * Collects PCD values and silicon readings into two packed structures and stores them as UEFI
 * variables. PublishBoardInfo reads both variables first, fills the structures, may update one
 * byte of "Setup", and then writes them back. The order matters: "SetupVolatileData" is read
 * before any write and decides whether the rest happens at all.
 */
#include "board/BoardInfo.h"

#include "board/BoardPcds.h"
#include "board/Silicon.h"
#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"

namespace board {
namespace {

static_assert(kSetupBoardInfoByte < 3224);

// Also the upper limit: a larger "Setup" variable fails the read with EFI_BUFFER_TOO_SMALL and is
// left alone.
inline constexpr UINTN kSetupReadSize = 3224;

VOID FillBoardInfoSetup(BoardInfoSetup &Info) {
  Info.Pcd35 = PcdGet(kPcd35);
  Info.Pcd20 = PcdGet(kPcd20);
  Info.Pcd71 = PcdGet(kPcd71);
  Info.Pcd60 = PcdGet(kPcd60);
  Info.Pcd68 = PcdGet(kPcd68);
  Info.Pcd69 = PcdGet(kPcd69);
  Info.BoardId = PcdGet(kPcdBoardId);
  Info.Pcd284 = PcdGet(kPcd284);
  Info.Pcd250 = PcdGet(kPcd250);
  Info.Pcd55 = PcdGet(kPcd55);
  Info.Pcd70 = PcdGet(kPcd70);
}

VOID FillSetupVolatileData(SetupVolatileData &Data) {
  // The library locates the get-PCD-info protocol on first use and keeps it;
  // without one the SKU reads 0.
  Data.SkuId = static_cast<UINT16>(LibPcdGetSku());
  Data.Pcd249 = PcdGet(kPcd249);
  Data.Pcd251 = PcdGet(kPcd251);
  Data.Pcd37 = PcdGet(kPcd37);
  // The value is inverted: a set bit gives 0, a clear bit 1.
  Data.HostBridgeBitClear = ReadHostBridgeBit() ? 0 : 1;
  Data.HubKind = ReadHubDeviceId() == kHubDeviceId7A00 ? 9 : 7;
  Data.Pcd57 = PcdGet(kPcd57);
  Data.Pcd288 = PcdGet(kPcd288);
  // When PCD 332 is FALSE, the byte read from the variable is kept.
  if (PcdGet(kPcd332)) Data.Pcd303 = PcdGet(kPcd303);
  Data.Pcd333 = PcdGet(kPcd333) ? 1 : 0;
}

// Copies PCD 70 into "Setup" byte 85, keeping the variable's attributes and
// size; a failed read or write changes nothing else.
VOID UpdateSetupByte() {
  auto *Setup = static_cast<UINT8 *>(AllocateZeroPool(kSetupReadSize));
  if (Setup == nullptr) return;
  UINT32 Attributes = 0;
  // In: the buffer's capacity. Out: the variable's real size, which the write below reuses.
  UINTN Size = kSetupReadSize;
  if (!EFI_ERROR(gRT->GetVariable(kSetupVariable.Name, kSetupVariable.Guid, &Attributes, &Size, Setup))) {
    Setup[kSetupBoardInfoByte] = PcdGet(kPcd70);
    gRT->SetVariable(kSetupVariable.Name, kSetupVariable.Guid, Attributes, Size, Setup);
  }
  FreePool(Setup);
}

}  // namespace

VOID PublishBoardInfo() {
  SetupVolatileData Volatile;
  // A shorter stored variable fills just the front, so the remaining bytes must already be 0.
  ZeroMem(&Volatile, sizeof(Volatile));
  UINTN Size = sizeof(Volatile);
  if (EFI_ERROR(gRT->GetVariable(kSetupVolatileDataName, &gSetupVariableGuid, nullptr, &Size, &Volatile))) return;

  BoardInfoSetup Info;
  ZeroMem(&Info, sizeof(Info));
  UINT32 InfoAttributes = 0;
  Size = sizeof(Info);
  if (EFI_ERROR(gRT->GetVariable(kBoardInfoSetupName, &gBoardInfoSetupVariableGuid, &InfoAttributes, &Size, &Info))) {
    // Any read failure lands here, not just a missing variable.
    InfoAttributes = kBoardInfoSetupDefaultAttributes;
  }

  // Every field of Info is overwritten, so the read above matters for its attributes alone.
  FillBoardInfoSetup(Info);
  FillSetupVolatileData(Volatile);
  if (PcdGet(kPcd71)) UpdateSetupByte();

  // Written back whole even when the stored variable was shorter.
  if (EFI_ERROR(gRT->SetVariable(kSetupVolatileDataName, &gSetupVariableGuid, kSetupVolatileDataAttributes,
                                 sizeof(Volatile), &Volatile))) {
    return;
  }
  gRT->SetVariable(kBoardInfoSetupName, &gBoardInfoSetupVariableGuid, InfoAttributes, sizeof(Info), &Info);
}

}  // namespace board
