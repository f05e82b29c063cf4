/*
 * Builds small constant record tables at compile time and copies the one a family hook picks into
 * that family's part of gModule.BoardEntryArea. PublishBoardEntries hands the slot to
 * CopyBoardEntries, which validates and filters. Readers then get the slot's address and count
 * through two PCDs, so the records have to stay in module storage.
 */
#include "board/BoardEntries.h"

#include "board/BoardPcds.h"
#include "board/ModuleState.h"
#include "fwlib/BaseMemory.h"

namespace board {
namespace {

// Record n of every entry table: published, Data = {1, n, n / 2, 0...}.
template <UINTN N>
struct EntryRecords {
  BoardEntryRecord Records[N];
};

template <UINTN N>
constexpr EntryRecords<N> MakeEntryRecords() {
  // Value initialization zeroes every byte, so Data[3] to Data[15] stay 0 without being written.
  EntryRecords<N> Table{};
  for (UINTN I = 0; I < N; ++I) {
    Table.Records[I].Exclude = 0;
    Table.Records[I].Data[0] = 1;
    Table.Records[I].Data[1] = static_cast<UINT8>(I);
    // Integer division: record 3 gets Data = {1, 3, 1, 0...}.
    Table.Records[I].Data[2] = static_cast<UINT8>(I / 2);
  }
  return Table;
}

constexpr auto kTwoRecords = MakeEntryRecords<2>();
constexpr auto kThreeRecords = MakeEntryRecords<3>();
constexpr auto kFourRecords = MakeEntryRecords<4>();

template <UINTN N>
constexpr BoardEntryTable Entries(const EntryRecords<N> &Table) {
  // The length is in bytes, as CopyBoardEntries expects: three records give 60.
  return {Table.Records, sizeof(Table.Records)};
}

}  // namespace

constexpr BoardEntryTable kFamily2Board27Entries = Entries(kTwoRecords);
constexpr BoardEntryTable kFamily2Entries = Entries(kFourRecords);
constexpr BoardEntryTable kFamily3Entries = Entries(kTwoRecords);
constexpr BoardEntryTable kFamily4Entries = Entries(kThreeRecords);
constexpr BoardEntryTable kFamily7Entries = Entries(kFourRecords);

EFI_STATUS CopyBoardEntries(BoardEntryRecord *Slot, UINT32 *Count, const BoardEntryRecord *Records, UINTN Length) {
  if (Slot == nullptr || Count == nullptr || Records == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  if (*Count >= kBoardEntriesPerSlot) return EFI_INVALID_PARAMETER;
  // Every record offered counts against the slot, so the whole call is
  // refused before anything is copied.
  const UINTN Offered = Length / sizeof(BoardEntryRecord);
  // The check above keeps this unsigned subtraction from wrapping. With *Count at 6, three offered
  // records exceed the 2 left.
  if (Offered > kBoardEntriesPerSlot - *Count) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Offered; ++I) {
    // The target index follows *Count, not I, so a skipped record leaves no gap.
    if (Records[I].Exclude != 0) continue;
    CopyMem(&Slot[*Count], &Records[I], sizeof(BoardEntryRecord));
    ++*Count;
  }
  return EFI_SUCCESS;
}

VOID PublishBoardEntries(UINTN SlotFirstRecord, const BoardEntryTable &Table) {
  BoardEntryRecord *Slot = &gModule.BoardEntryArea[SlotFirstRecord];
  // Starting from 0 lets a repeated hook run overwrite the slot instead of filling it up.
  UINT32 Count = 0;
  if (EFI_ERROR(CopyBoardEntries(Slot, &Count, Table.Records, Table.Length))) return;
  PcdSet(kPcdBoardEntryAddress, static_cast<UINT64>(reinterpret_cast<UINTN>(Slot)));
  PcdSet(kPcdBoardEntryCount, Count);
}

}  // namespace board
