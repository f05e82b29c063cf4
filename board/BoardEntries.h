// The board entry table: 20-byte records copied into the family's slot of
// BoardEntryArea and published through PCDs 495 (slot address) and 494
// (record count).
#pragma once

#include "uefi/Base.h"

namespace board {

struct __attribute__((packed)) BoardEntryRecord {
  UINT32 Exclude;  // 0: published; anything else: left out
  UINT8 Data[16];  // opaque, copied unchanged
};
static_assert(sizeof(BoardEntryRecord) == 20);
static_assert(__builtin_offsetof(BoardEntryRecord, Data) == 4);

inline constexpr UINTN kBoardEntriesPerSlot = 8;
inline constexpr UINTN kBoardEntrySlotCount = 4;
inline constexpr UINTN kBoardEntryAreaRecords = kBoardEntriesPerSlot * kBoardEntrySlotCount;
static_assert(kBoardEntryAreaRecords * sizeof(BoardEntryRecord) == 640);

// First record of each family's slot (slot offsets 0, 160, 320 and 480).
inline constexpr UINTN kFamily2EntrySlot = 0 * kBoardEntriesPerSlot;
inline constexpr UINTN kFamily3EntrySlot = 1 * kBoardEntriesPerSlot;
inline constexpr UINTN kFamily4EntrySlot = 2 * kBoardEntriesPerSlot;
inline constexpr UINTN kFamily7EntrySlot = 3 * kBoardEntriesPerSlot;

// A constant entry table: its records and their length in bytes.
struct BoardEntryTable {
  const BoardEntryRecord *Records;
  UINTN Length;
};

extern const BoardEntryTable kFamily2Board27Entries;  // 2 records
extern const BoardEntryTable kFamily2Entries;         // 4 records
extern const BoardEntryTable kFamily3Entries;         // 2 records
extern const BoardEntryTable kFamily4Entries;         // 3 records
extern const BoardEntryTable kFamily7Entries;         // 4 records

// Copies the records of Length bytes whose Exclude word is 0 into Slot from
// record *Count on, adding each to *Count. EFI_INVALID_PARAMETER, with
// nothing copied, for a null pointer, a length of 0, a count already at 8, or
// more records offered (excluded ones included) than the slot has left.
EFI_STATUS CopyBoardEntries(BoardEntryRecord *Slot, UINT32 *Count, const BoardEntryRecord *Records, UINTN Length);

// Copies a table into the family's slot of BoardEntryArea from count 0 and,
// on success, writes Set64(495) = the slot's address and Set32(494) = the
// count; on failure writes neither.
VOID PublishBoardEntries(UINTN SlotFirstRecord, const BoardEntryTable &Table);

}  // namespace board
