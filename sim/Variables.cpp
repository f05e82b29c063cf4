#include "sim/Variables.h"

#include <algorithm>
#include <cstring>

#include "sim/Faults.h"
#include "sim/Text.h"

namespace sim {

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
// Every bit the EDK II variable driver knows; 0x80 and above are reserved.
constexpr UINT32 kKnownAttributes = 0x7F;
// Bytes the EDK II store spends on a variable's header (authenticated format),
// counted against the per-variable maximum.
constexpr UINTN kVariableHeaderSize = 60;

// Length of a CHAR16 string in characters, at most Limit.
UINTN BoundedLength(const CHAR16 *Text, UINTN Limit) {
  UINTN N = 0;
  while (N < Limit && Text[N] != 0) ++N;
  return N;
}

// Names come from drivers; a missing terminator is theirs to answer for, but
// the walk stays bounded.
constexpr UINTN kNameLimit = 0x8000;

std::u16string NameOf(const CHAR16 *Text) {
  UINTN N = BoundedLength(Text, kNameLimit);
  if (N == kNameLimit) Fault("a variable name is not terminated within 32768 characters");
  return std::u16string(Text, N);
}

}  // namespace

const VariableStore::Entry *VariableStore::Lookup(const CHAR16 *Name, const EFI_GUID &Guid) const {
  std::u16string N = NameOf(Name);
  for (auto &E : Entries_)
    if (E.Var.Name == N && E.Var.Guid == Guid) return &E;
  return nullptr;
}

VariableStore::Entry *VariableStore::Lookup(const CHAR16 *Name, const EFI_GUID &Guid) {
  return const_cast<Entry *>(static_cast<const VariableStore *>(this)->Lookup(Name, Guid));
}

std::vector<const VariableStore::Entry *> VariableStore::Ordered() const {
  std::vector<const Entry *> List;
  for (auto &E : Entries_) List.push_back(&E);
  std::sort(List.begin(), List.end(), [](const Entry *A, const Entry *B) {
    bool ANv = A->Var.Attributes & kNv, BNv = B->Var.Attributes & kNv;
    if (ANv != BNv) return !ANv;  // the volatile store is walked first
    return A->Sequence < B->Sequence;
  });
  return List;
}

UINTN VariableStore::StoreBytes(bool NonVolatile) const {
  UINTN Bytes = 0;
  for (auto &E : Entries_)
    if (((E.Var.Attributes & kNv) != 0) == NonVolatile)
      Bytes += kVariableHeaderSize + (E.Var.Name.size() + 1) * 2 + E.Var.Data.size();
  return Bytes;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                      VOID *Data) const {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Name[0] == 0) return EFI_NOT_FOUND;
  const Entry *E = Lookup(Name, *Guid);
  if (E == nullptr) return EFI_NOT_FOUND;
  if (AtRuntime_ && (E->Var.Attributes & kRt) == 0) return EFI_NOT_FOUND;
  UINTN Size = E->Var.Data.size();
  if (*DataSize < Size) {
    *DataSize = Size;
    if (Attributes) *Attributes = E->Var.Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Size) std::memcpy(Data, E->Var.Data.data(), Size);
  *DataSize = Size;
  if (Attributes) *Attributes = E->Var.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      const VOID *Data) {
  Effect Result = Effect::Refused;
  EFI_STATUS Status = Apply(Name, Guid, Attributes, DataSize, Data, Result);
  Write W{Boot_, {}, {}, Attributes, {}, Status, Result};
  if (Name) W.Name = NameOf(Name);
  if (Guid) W.Guid = *Guid;
  // A call with a NULL buffer logs no bytes rather than reading through it.
  if (Data && DataSize) W.Data.assign(static_cast<const UINT8 *>(Data), static_cast<const UINT8 *>(Data) + DataSize);
  Log_.push_back(std::move(W));
  return Status;
}

EFI_STATUS VariableStore::Apply(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                const VOID *Data, Effect &Result) {
  Result = Effect::Refused;
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & (kBs | kRt)) == kRt) return EFI_INVALID_PARAMETER;
  if ((Attributes & (kNv | kBs | kRt)) == kNv) return EFI_INVALID_PARAMETER;
  // This platform keeps no hardware error records.
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return EFI_INVALID_PARAMETER;
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    Fault("RuntimeServices.SetVariable: authenticated variable writes are not simulated (" + Utf8(NameOf(Name)) + ")");
  std::u16string N = NameOf(Name);
  UINTN NameSize = (N.size() + 1) * 2;
  if (NameSize + DataSize + kVariableHeaderSize > MaxVariableSize_) return EFI_INVALID_PARAMETER;

  Entry *E = Lookup(Name, *Guid);
  if (AtRuntime_) {
    if (Attributes != 0 && (Attributes & kRt) == 0) return EFI_WRITE_PROTECTED;
    if (E && ((E->Var.Attributes & kRt) == 0 || (E->Var.Attributes & kNv) == 0)) return EFI_WRITE_PROTECTED;
    if (!E && Attributes != 0 && (Attributes & kNv) == 0) return EFI_WRITE_PROTECTED;
  }
  bool Append = (Attributes & kAppend) != 0;
  bool Delete = (DataSize == 0 && !Append) || (Attributes & (kBs | kRt)) == 0;
  auto Bytes = static_cast<const UINT8 *>(Data);

  if (E) {
    if (Attributes != 0 && (Attributes & ~kAppend) != E->Var.Attributes) return EFI_INVALID_PARAMETER;
    if (Delete) {
      Entries_.erase(Entries_.begin() + (E - Entries_.data()));
      Result = Effect::Deleted;
      return EFI_SUCCESS;
    }
    if (Append) {
      if (DataSize == 0) {
        Result = Effect::Unchanged;
        return EFI_SUCCESS;
      }
      if (NameSize + E->Var.Data.size() + DataSize + kVariableHeaderSize > MaxVariableSize_) return EFI_INVALID_PARAMETER;
      UINTN Capacity = (E->Var.Attributes & kNv) ? NvCapacity_ : VolatileCapacity_;
      if (Capacity && StoreBytes(E->Var.Attributes & kNv) + DataSize > Capacity) return EFI_OUT_OF_RESOURCES;
      E->Var.Data.insert(E->Var.Data.end(), Bytes, Bytes + DataSize);
      E->Sequence = ++Sequence_;
      Result = Effect::Appended;
      return EFI_SUCCESS;
    }
    if (E->Var.Data.size() == DataSize && std::memcmp(E->Var.Data.data(), Bytes, DataSize) == 0) {
      Result = Effect::Unchanged;
      return EFI_SUCCESS;
    }
    UINTN Capacity = (E->Var.Attributes & kNv) ? NvCapacity_ : VolatileCapacity_;
    if (Capacity && StoreBytes(E->Var.Attributes & kNv) - E->Var.Data.size() + DataSize > Capacity)
      return EFI_OUT_OF_RESOURCES;
    E->Var.Data.assign(Bytes, Bytes + DataSize);
    E->Sequence = ++Sequence_;
    Result = Effect::Replaced;
    return EFI_SUCCESS;
  }

  if (Delete) return EFI_NOT_FOUND;
  if (Append && DataSize == 0) {
    Result = Effect::Unchanged;
    return EFI_SUCCESS;
  }
  UINT32 Stored = Attributes & ~kAppend;
  UINTN Capacity = (Stored & kNv) ? NvCapacity_ : VolatileCapacity_;
  if (Capacity && StoreBytes(Stored & kNv) + kVariableHeaderSize + NameSize + DataSize > Capacity)
    return EFI_OUT_OF_RESOURCES;
  Entries_.push_back(Entry{Variable{N, *Guid, Stored, std::vector<UINT8>(Bytes, Bytes + DataSize)}, ++Sequence_});
  Result = Effect::Created;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) const {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN MaxLength = *VariableNameSize / sizeof(CHAR16);
  if (MaxLength == 0 || BoundedLength(VariableName, MaxLength) == MaxLength) return EFI_INVALID_PARAMETER;
  std::vector<const Entry *> List = Ordered();
  if (AtRuntime_) std::erase_if(List, [](const Entry *E) { return (E->Var.Attributes & kRt) == 0; });
  std::size_t Next = 0;
  if (VariableName[0] != 0) {
    std::u16string Current(VariableName, BoundedLength(VariableName, MaxLength));
    auto It = std::find_if(List.begin(), List.end(),
                           [&](const Entry *E) { return E->Var.Name == Current && E->Var.Guid == *VendorGuid; });
    if (It == List.end()) return EFI_INVALID_PARAMETER;
    Next = static_cast<std::size_t>(It - List.begin()) + 1;
  }
  if (Next >= List.size()) return EFI_NOT_FOUND;
  const Variable &V = List[Next]->Var;
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(VariableName, V.Name.c_str(), Needed);
  *VendorGuid = V.Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining,
                                            UINT64 *MaximumVariableSize) const {
  if (MaximumStorage == nullptr || Remaining == nullptr || MaximumVariableSize == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~kKnownAttributes) != 0 || (Attributes & (kBs | kRt)) == 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & (kBs | kRt)) == kRt) return EFI_INVALID_PARAMETER;
  if (AtRuntime_ && (Attributes & kRt) == 0) return EFI_INVALID_PARAMETER;
  bool Nv = Attributes & kNv;
  // An unlimited store reports a large fixed size so that callers can do arithmetic.
  UINT64 Capacity = (Nv ? NvCapacity_ : VolatileCapacity_);
  if (Capacity == 0) Capacity = 0x1000000;
  UINT64 Used = StoreBytes(Nv);
  *MaximumStorage = Capacity;
  *Remaining = Used >= Capacity ? 0 : Capacity - Used;
  *MaximumVariableSize = MaxVariableSize_ - kVariableHeaderSize;
  return EFI_SUCCESS;
}

void VariableStore::Preset(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data) {
  Attributes &= ~kAppend;
  if (Entry *E = Lookup(Name.c_str(), Guid)) {
    E->Var.Attributes = Attributes;
    E->Var.Data = std::move(Data);
    E->Sequence = ++Sequence_;
    return;
  }
  Entries_.push_back(Entry{Variable{Name, Guid, Attributes, std::move(Data)}, ++Sequence_});
}

std::optional<VariableStore::Variable> VariableStore::Get(const std::u16string &Name, const EFI_GUID &Guid) const {
  const Entry *E = Lookup(Name.c_str(), Guid);
  if (E == nullptr) return std::nullopt;
  return E->Var;
}

bool VariableStore::Remove(const std::u16string &Name, const EFI_GUID &Guid) {
  Entry *E = Lookup(Name.c_str(), Guid);
  if (E == nullptr) return false;
  Entries_.erase(Entries_.begin() + (E - Entries_.data()));
  return true;
}

std::vector<VariableStore::Variable> VariableStore::All() const {
  std::vector<Variable> List;
  for (const Entry *E : Ordered()) List.push_back(E->Var);
  return List;
}

void VariableStore::Reset() {
  std::erase_if(Entries_, [](const Entry &E) { return (E.Var.Attributes & kNv) == 0; });
  AtRuntime_ = false;
}

}  // namespace sim
