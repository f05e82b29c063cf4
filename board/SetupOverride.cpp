#include "board/SetupOverride.h"

#include "board/BoardPcds.h"
#include "board/OverrideVariables.h"
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"

namespace board {
namespace {

inline constexpr UINT64 kMaxItemCount = ~static_cast<UINTN>(0) / sizeof(SetupOverrideItem);
inline constexpr UINT64 kMaxRecordCount = ~static_cast<UINTN>(0) / sizeof(SetupOverrideRecord);

// A table record's pointers lead to its own pool copies, which the table may
// change and free; the record type is const-qualified for the source tables.
SetupOverrideItem *OwnedItems(const SetupOverrideRecord &Record) { return const_cast<SetupOverrideItem *>(Record.Items); }

VOID FreeOwned(const VOID *Buffer) { FreePool(const_cast<VOID *>(Buffer)); }

// Frees the pool copies one table record owns.
VOID ReleaseRecord(const SetupOverrideRecord &Record) {
  FreeOwned(Record.Name);
  FreeOwned(Record.Guid);
  FreeOwned(Record.Items);
}

// A table record stands for the source record's variable when its whole name
// begins the source name and the vendor GUIDs are equal.
bool RecordsMatch(const SetupOverrideRecord &TableRecord, const SetupOverrideRecord &SourceRecord) {
  if (TableRecord.Name == nullptr || SourceRecord.Name == nullptr) return false;
  if (TableRecord.Guid == nullptr || SourceRecord.Guid == nullptr) return false;
  if (StrnCmp(TableRecord.Name, SourceRecord.Name, StrLen(TableRecord.Name)) != 0) return false;
  return CompareGuid(TableRecord.Guid, SourceRecord.Guid);
}

bool ItemsMatch(const SetupOverrideItem &A, const SetupOverrideItem &B) { return A.Width == B.Width && A.Offset == B.Offset; }

// Makes a record owning pool copies of the source's name, GUID and item list.
// false, with nothing left allocated, when the pool refuses one of them or
// the source lacks a name or GUID; a record is never kept half-made.
bool CopyRecord(const SetupOverrideRecord &Source, SetupOverrideRecord &Copy) {
  if (Source.Name == nullptr || Source.Guid == nullptr) return false;
  if (Source.Items != nullptr && Source.Count > kMaxItemCount) return false;
  const CHAR16 *Name = static_cast<const CHAR16 *>(AllocateCopyPool(StrSize(Source.Name), Source.Name));
  const EFI_GUID *Guid = static_cast<const EFI_GUID *>(AllocateCopyPool(sizeof(EFI_GUID), Source.Guid));
  const SetupOverrideItem *Items = nullptr;
  if (Source.Items != nullptr) {
    Items = static_cast<const SetupOverrideItem *>(AllocateCopyPool(Source.Count * sizeof(SetupOverrideItem), Source.Items));
  }
  if (Name == nullptr || Guid == nullptr || (Source.Items != nullptr && Items == nullptr)) {
    FreeOwned(Name);
    FreeOwned(Guid);
    FreeOwned(Items);
    return false;
  }
  Copy = Source;
  Copy.Name = Name;
  Copy.Guid = Guid;
  Copy.Items = Items;
  return true;
}

// Folds one matching source record into a table record; false when the pool
// refused an allocation, which ends the merge.
bool MergeItems(SetupOverrideRecord &Target, const SetupOverrideRecord &Source) {
  if (Source.Items == nullptr) return true;
  if (Source.Count > kMaxItemCount) return false;
  if (Target.Items == nullptr) {
    VOID *Copy = AllocateCopyPool(Source.Count * sizeof(SetupOverrideItem), Source.Items);
    if (Copy == nullptr) return false;
    Target.Items = static_cast<SetupOverrideItem *>(Copy);
    Target.Count = Source.Count;
    return true;
  }
  const UINT64 Earlier = Target.Count;
  if (Earlier > kMaxItemCount - Source.Count) return false;
  const UINT64 Capacity = Earlier + Source.Count;
  auto *Grown = static_cast<SetupOverrideItem *>(
      ReallocatePool(Earlier * sizeof(SetupOverrideItem), Capacity * sizeof(SetupOverrideItem), OwnedItems(Target)));
  if (Grown == nullptr) return false;
  Target.Items = Grown;
  UINT64 Total = Earlier;
  for (UINT64 S = 0; S < Source.Count; ++S) {
    const SetupOverrideItem &Item = Source.Items[S];
    bool Matched = false;
    // Only the items the record had before this step take new values; the
    // ones appended here are not matched again.
    for (UINT64 K = 0; K < Earlier; ++K) {
      if (ItemsMatch(Grown[K], Item)) {
        Grown[K].Value = Item.Value;
        Matched = true;
      }
    }
    if (!Matched) Grown[Total++] = Item;
  }
  Target.Count = Total;
  if (Total != Capacity) {
    VOID *Shrunk = ReallocatePool(Capacity * sizeof(SetupOverrideItem), Total * sizeof(SetupOverrideItem), Grown);
    // The merged list stays whole in the larger block if the pool refuses.
    if (Shrunk == nullptr) return false;
    Target.Items = static_cast<SetupOverrideItem *>(Shrunk);
  }
  return true;
}

// The empty-table case: the table becomes a copy of the source records, each
// owning its name, GUID and items. A record the pool cannot copy ends the
// copy there; the records before it stay.
VOID CopySourceRecords(SetupOverrideRecord *&Table, UINT64 &Count, const SetupOverrideRecord *Source, UINTN SourceCount) {
  // An empty table owns no record; a leftover array would otherwise leak.
  FreePool(Table);
  Table = nullptr;
  Count = 0;
  if (SourceCount == 0 || SourceCount > kMaxRecordCount) return;
  auto *Records = static_cast<SetupOverrideRecord *>(AllocateZeroPool(SourceCount * sizeof(SetupOverrideRecord)));
  if (Records == nullptr) return;
  UINT64 Built = 0;
  while (Built < SourceCount && CopyRecord(Source[Built], Records[Built])) ++Built;
  if (Built == 0) {
    FreePool(Records);
    return;
  }
  Table = Records;
  Count = Built;
}

// Adds a copy of the source record at the end of the table; false when the
// pool refuses, with the table as it was.
bool AppendRecord(SetupOverrideRecord *&Table, UINT64 &Count, const SetupOverrideRecord &Source) {
  if (Count >= kMaxRecordCount - 1) return false;
  SetupOverrideRecord Copy;
  if (!CopyRecord(Source, Copy)) return false;
  auto *Grown = static_cast<SetupOverrideRecord *>(
      ReallocatePool(Count * sizeof(SetupOverrideRecord), (Count + 1) * sizeof(SetupOverrideRecord), Table));
  if (Grown == nullptr) {
    ReleaseRecord(Copy);
    return false;
  }
  Table = Grown;
  Table[Count] = Copy;
  ++Count;
  return true;
}

}  // namespace

void MergeOverrideRecords(SetupOverrideRecord *&Table, UINT64 &Count, const SetupOverrideRecord *Source, UINTN SourceCount) {
  if (Source == nullptr) return;
  if (Table == nullptr || Count == 0) {
    CopySourceRecords(Table, Count, Source, SourceCount);
    return;
  }
  // Every existing record is merged before anything is appended, so a source
  // record whose variable is not in the table yet is appended, not merged.
  for (UINT64 T = 0; T < Count; ++T) {
    for (UINTN S = 0; S < SourceCount; ++S) {
      if (!RecordsMatch(Table[T], Source[S])) continue;
      if (!MergeItems(Table[T], Source[S])) return;
    }
  }
  for (UINTN S = 0; S < SourceCount; ++S) {
    if (Source[S].Items == nullptr || Source[S].Count == 0) continue;
    bool Present = false;
    for (UINT64 T = 0; T < Count && !Present; ++T) Present = RecordsMatch(Table[T], Source[S]);
    if (Present) continue;
    if (!AppendRecord(Table, Count, Source[S])) return;
  }
}

void MergeOverrideRecords(OverrideTable &Table, const OverrideSource &Source) {
  if (Source.Count > kMaxSourceRecords) return;
  SetupOverrideRecord Records[kMaxSourceRecords];
  SetupOverrideItem Items[kMaxSourceItems];
  UINTN Expanded = 0;
  for (UINTN R = 0; R < Source.Count; ++R) {
    const PackedOverrideRecord &Packed = Source.Records[R];
    const SetupVariable &Variable = *kOverrideVariables[Packed.Variable];
    SetupOverrideRecord &Record = Records[R];
    Record = {Variable.Name, Variable.Guid, Variable.Size, nullptr, 0};
    if (Packed.Count == kPackedNoItemList) continue;
    Record.Items = &Items[Expanded];
    Record.Count = Packed.Count;
    for (UINTN I = 0; I < Packed.Count; ++I, ++Expanded) {
      const PackedOverrideItem &Item = Source.Items[Packed.First + I];
      Items[Expanded] = {Item.Width, Item.Offset, Item.Value};
    }
  }
  MergeOverrideRecords(Table.Records, Table.Count, Records, Source.Count);
}

EFI_STATUS PublishOverrideTable(const SetupOverrideRecord *Table, UINT64 Count) {
  if (Table == nullptr) return EFI_SUCCESS;
  for (UINT64 R = 0; R < Count; ++R) {
    const SetupOverrideRecord &Record = Table[R];
    if (Record.Items == nullptr || Record.Name == nullptr) continue;
    if (Record.Count > kMaxItemCount) continue;
    const UINTN NameLength = StrLen(Record.Name);
    for (const SetupVariable *Variable : kOverrideVariables) {
      // Only the record's own length is compared: a variable whose name
      // begins with the record's name takes the list.
      if (StrnCmp(Record.Name, Variable->Name, NameLength) != 0) continue;
      const UINTN Bytes = Record.Count * sizeof(SetupOverrideItem);
      VOID *Block = nullptr;
      const EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Bytes, &Block);
      if (EFI_ERROR(Status)) return Status;
      CopyMem(Block, Record.Items, Bytes);
      // The block belongs to the PCD's readers from here on.
      PcdSet(Variable->AddressPcd, static_cast<UINT64>(reinterpret_cast<UINTN>(Block)));
      PcdSet(Variable->CountPcd, Record.Count);
    }
  }
  return EFI_SUCCESS;
}

void FreeOverrideTable(SetupOverrideRecord *&Table, UINT64 &Count) {
  if (Table != nullptr) {
    for (UINT64 R = 0; R < Count; ++R) ReleaseRecord(Table[R]);
    FreePool(Table);
  }
  Table = nullptr;
  Count = 0;
}

}  // namespace board
