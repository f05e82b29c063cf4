// Setup-default override lists: the item and record layouts, the merge of
// constant source tables into a working table, its publication through PCD
// pairs and its release.
#pragma once

#include "uefi/Base.h"

namespace board {

// One field of a setup variable and the value it is to take. An item whose
// three words are 0 (an empty item) is carried like any other.
struct SetupOverrideItem {
  UINT64 Width;   // size in bytes of the field: 1, 2 or 4 in the tables
  UINT64 Offset;  // byte offset of the field inside the variable
  UINT64 Value;
};
static_assert(sizeof(SetupOverrideItem) == 24);
static_assert(__builtin_offsetof(SetupOverrideItem, Offset) == 8 && __builtin_offsetof(SetupOverrideItem, Value) == 16);

// The overrides of one setup variable. In a source table the pointers lead
// into the image's constant data; in an OverrideTable the record owns pool
// copies of its name, its GUID and its item list.
struct SetupOverrideRecord {
  const CHAR16 *Name;  // zero-terminated
  const EFI_GUID *Guid;
  UINT64 Size;  // carried along, not used here
  const SetupOverrideItem *Items;  // may be null: no item list
  UINT64 Count;
};
static_assert(sizeof(SetupOverrideRecord) == 40);
static_assert(__builtin_offsetof(SetupOverrideRecord, Guid) == 8 && __builtin_offsetof(SetupOverrideRecord, Size) == 16);
static_assert(__builtin_offsetof(SetupOverrideRecord, Items) == 24 && __builtin_offsetof(SetupOverrideRecord, Count) == 32);

// The working table of one family-hook run: a pool array of records and its
// record count, null and 0 when empty.
struct OverrideTable {
  SetupOverrideRecord *Records = nullptr;
  UINT64 Count = 0;
};

// The compact form of the constant source tables in the image: an item in
// four bytes, a record in four, naming its variable by its place in
// kOverrideVariables and its items by their place in the table's item run.
// Merging expands a table into the working form above, which is all that
// peers ever see.
struct PackedOverrideItem {
  UINT16 Offset;
  UINT8 Width;
  UINT8 Value;  // every value of the tables fits a byte; a wider one does not build
};
static_assert(sizeof(PackedOverrideItem) == 4);

inline constexpr UINT8 kPackedNoItemList = 0xFF;  // PackedOverrideRecord::Count of a record without an item list

struct PackedOverrideRecord {
  UINT8 Variable;  // index into kOverrideVariables
  UINT8 Count;     // items, or kPackedNoItemList
  UINT16 First;    // first item in the table's item run
};
static_assert(sizeof(PackedOverrideRecord) == 4);

// The most records and items one source table holds (what a merge expands on
// its stack); the tables are checked against them when they are built.
inline constexpr UINTN kMaxSourceRecords = 5;
inline constexpr UINTN kMaxSourceItems = 64;

// A constant source table: its records in order and their items.
struct OverrideSource {
  const PackedOverrideRecord *Records;
  const PackedOverrideItem *Items;
  UINTN Count;  // records
};

// Merges the source records into the table: an empty table becomes a copy of
// the source; otherwise matching records take the source's values and items,
// and source records with items whose variable is not in the table yet are
// appended. A failed allocation ends the merge at that point and leaves no
// half-made record; what was merged before stays. No result.
void MergeOverrideRecords(SetupOverrideRecord *&Table, UINT64 &Count, const SetupOverrideRecord *Source, UINTN SourceCount);

// The same for a whole source table, its records expanded first: each takes
// its variable's name, GUID and size, and a list of its items in the working
// form (or none).
void MergeOverrideRecords(OverrideTable &Table, const OverrideSource &Source);

// Hands a pool copy of every record's item list to the consumers of the
// variable's PCD pair (address, count). EFI_SUCCESS, or the status of a failed
// pool allocation, which ends the publication (later records stay unpublished).
EFI_STATUS PublishOverrideTable(const SetupOverrideRecord *Table, UINT64 Count);

// Frees everything the table owns and leaves it null with count 0.
void FreeOverrideTable(SetupOverrideRecord *&Table, UINT64 &Count);

inline void FreeOverrideTable(OverrideTable &Table) { FreeOverrideTable(Table.Records, Table.Count); }

}  // namespace board
