/*
 * Keeps UEFI variables in memory and answers the four runtime variable services over them.
 * SetVariable passes each call to Apply, which refuses it or changes Entries_, and then logs the
 * call with the status and effect that came back. Apply checks in a fixed order: arguments and
 * attributes, size, the global-variable table once EndOfDxe has passed, the registered write
 * checks, and last the rules that depend on the stored entry. Creating or changing an entry gives
 * it the next number from Sequence_, and Ordered sorts by that number for enumeration. Preset and
 * Remove bypass both the checks and the log.
 */
#include "sim/Variables.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sim/Faults.h"
#include "sim/Text.h"

namespace sim {

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
// A request rather than a property of the variable: it is masked off before attributes are stored
// or compared with stored ones.
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
// Every bit the EDK II variable driver knows; 0x80 and above are reserved.
constexpr UINT32 kKnownAttributes = 0x7F;

// Length of a CHAR16 string in characters, at most Limit.
UINTN BoundedLength(const CHAR16 *Text, UINTN Limit) {
  UINTN N = 0;
  while (N < Limit && Text[N] != 0) ++N;
  // A result equal to Limit means no terminator was found among the first Limit characters. NameOf
  // and GetNextVariableName both detect unterminated names that way.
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

// ----- The UEFI-defined global variables, as EDK II's UefiVarCheckLib checks them after EndOfDxe.

enum class ContentCheck { None, AsciiString, DevicePath, Array2, Array16, LoadOption };

// One row of the table. Attributes must match exactly apart from the append bit, and both size
// bounds are inclusive, so 2 and 2 hold Timeout to exactly two bytes.
struct GlobalVariableRule {
  const char16_t *Name;  // for the numbered ones the prefix before the four hex digits
  UINT32 Attributes;
  UINTN MinimumSize;
  UINTN MaximumSize;
  ContentCheck Check;
  // Refuses deletes as well, because CheckGlobalVariable tests it before it lets deletes through.
  bool ReadOnly;
};

// The largest UINTN, so the test against MaximumSize can never fail for such a row.
constexpr UINTN kAnySize = ~UINTN(0);
constexpr UINT32 kNvBsRt = kNv | kBs | kRt;
constexpr UINT32 kBsRt = kBs | kRt;
constexpr UINT32 kNvBsRtTimeAuth = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Attributes (UINT32) and FilePathListLength (UINT16) of EFI_LOAD_OPTION.
constexpr UINTN kLoadOptionFixedSize = 6;

// Names here match whole and case-sensitively. After EndOfDxe a name in this namespace that
// neither table covers can be deleted but not written, so a newly supported variable needs a row.
constexpr GlobalVariableRule kGlobalVariables[] = {
    {u"LangCodes", kBsRt, 1, kAnySize, ContentCheck::AsciiString, false},
    {u"Lang", kNvBsRt, 1, kAnySize, ContentCheck::AsciiString, false},
    {u"Timeout", kNvBsRt, 2, 2, ContentCheck::None, false},
    {u"PlatformLangCodes", kBsRt, 1, kAnySize, ContentCheck::AsciiString, false},
    {u"PlatformLang", kNvBsRt, 1, kAnySize, ContentCheck::AsciiString, false},
    {u"ConIn", kNvBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"ConOut", kNvBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"ErrOut", kNvBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"ConInDev", kBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"ConOutDev", kBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"ErrOutDev", kBsRt, 4, kAnySize, ContentCheck::DevicePath, false},
    {u"BootOrder", kNvBsRt, 2, kAnySize, ContentCheck::Array2, false},
    {u"BootNext", kNvBsRt, 2, 2, ContentCheck::None, false},
    {u"BootCurrent", kBsRt, 2, 2, ContentCheck::None, false},
    {u"BootOptionSupport", kBsRt, 4, 4, ContentCheck::None, true},
    {u"DriverOrder", kNvBsRt, 2, kAnySize, ContentCheck::Array2, false},
    {u"SysPrepOrder", kNvBsRt, 2, kAnySize, ContentCheck::Array2, false},
    {u"HwErrRecSupport", kNvBsRt, 2, 2, ContentCheck::None, false},
    {u"SetupMode", kBsRt, 1, 1, ContentCheck::None, true},
    {u"KEK", kNvBsRtTimeAuth, 1, kAnySize, ContentCheck::None, false},
    {u"PK", kNvBsRtTimeAuth, 1, kAnySize, ContentCheck::None, false},
    {u"SignatureSupport", kBsRt, 16, kAnySize, ContentCheck::Array16, false},
    {u"SecureBoot", kBsRt, 1, 1, ContentCheck::None, true},
    {u"KEKDefault", kBsRt, 1, kAnySize, ContentCheck::None, false},
    {u"PKDefault", kBsRt, 1, kAnySize, ContentCheck::None, false},
    {u"dbDefault", kBsRt, 1, kAnySize, ContentCheck::None, false},
    {u"dbxDefault", kBsRt, 1, kAnySize, ContentCheck::None, false},
    {u"dbtDefault", kBsRt, 1, kAnySize, ContentCheck::None, false},
    {u"OsIndicationsSupported", kBsRt, 8, 8, ContentCheck::None, false},
    {u"OsIndications", kNvBsRt, 8, 8, ContentCheck::None, false},
    {u"VendorKeys", kBsRt, 1, 1, ContentCheck::None, false},
};

// Named by a prefix and exactly four upper-case hex digits (EDK II takes no "Boot000a").
constexpr GlobalVariableRule kNumberedGlobalVariables[] = {
    {u"Boot", kNvBsRt, kLoadOptionFixedSize, kAnySize, ContentCheck::LoadOption, false},
    {u"Driver", kNvBsRt, kLoadOptionFixedSize, kAnySize, ContentCheck::LoadOption, false},
    {u"SysPrep", kNvBsRt, kLoadOptionFixedSize, kAnySize, ContentCheck::LoadOption, false},
    {u"Key", kNvBsRt, 12, 24, ContentCheck::None, false},
    {u"PlatformRecovery", kBsRt, kLoadOptionFixedSize, kAnySize, ContentCheck::LoadOption, false},
};

// Tries the exact names first, then the prefixes. "Boot001A" has 4 + 4 characters, starts with
// "Boot" and ends in four accepted digits, so it gets the Boot rule; "Boot001a" fails on its last
// character and ends as nullptr.
const GlobalVariableRule *FindGlobalVariableRule(const std::u16string &Name) {
  for (auto &R : kGlobalVariables)
    if (Name == R.Name) return &R;
  for (auto &R : kNumberedGlobalVariables) {
    std::u16string_view Prefix(R.Name);
    if (Name.size() != Prefix.size() + 4 || Name.compare(0, Prefix.size(), Prefix) != 0) continue;
    bool Hex = std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(Prefix.size()), Name.end(),
                           [](char16_t C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); });
    if (Hex) return &R;
  }
  return nullptr;
}

// A device path that ends with an end-entire node inside MaximumBytes, every node at
// least a header long and every file-path node NUL-terminated (EDK II's IsDevicePathValid).
bool IsDevicePathValid(const UINT8 *Path, UINTN MaximumBytes) {
  constexpr UINTN kEndLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  // Makes the first header readable and also keeps MaximumBytes - kEndLength below from wrapping
  // around.
  if (MaximumBytes < kEndLength) return false;
  UINTN Offset = 0;
  for (;;) {
    const UINT8 *Node = Path + Offset;
    // The node length is little-endian and includes the header: bytes 0x0C 0x00 mean 12.
    UINTN Length = Node[2] | Node[3] << 8;
    // The walk stops at the first end-entire node, so bytes that follow it inside MaximumBytes are
    // not looked at.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Length == kEndLength;
    // Without this a length of 0 would leave Offset where it is and the loop would never end.
    if (Length < kEndLength) return false;
    // With MaximumBytes 16, a first node of 12 bytes moves Offset to 12 and leaves just enough
    // room for an end node; one of 13 bytes is refused.
    Offset += Length;
    // The next node's header has to fit before it is read.
    if (Offset > MaximumBytes - kEndLength) return false;
    // The last two bytes of the node are in bounds because the check above has already accepted
    // its full length. A file-path node of bare header size is refused here, since those two bytes
    // are then its own length field, which is 4.
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP && (Node[Length - 2] | Node[Length - 1]) != 0)
      return false;
  }
}

// An EFI_LOAD_OPTION whose description ends inside the data and whose file path list is
// a valid device path inside the data.
bool IsLoadOptionValid(const UINT8 *Data, UINTN Size) {
  if (Size < kLoadOptionFixedSize) return false;
  UINTN FilePathListLength = Data[4] | Data[5] << 8;
  UINTN Offset = kLoadOptionFixedSize;
  while (Offset + 1 < Size && (Data[Offset] | Data[Offset + 1]) != 0) Offset += 2;
  // The loop ends either on a terminator or for lack of another whole character; this tells the
  // second case apart.
  if (Offset + 1 >= Size) return false;
  Offset += 2;
  // Offset is at most Size here, so the subtraction cannot wrap. An empty description in 12 bytes
  // of data puts Offset at 8 and leaves 4 bytes for the list, enough for an end node alone. Data
  // after the list is allowed and not examined.
  if (FilePathListLength > Size - Offset) return false;
  return IsDevicePathValid(Data + Offset, FilePathListLength);
}

bool IsContentValid(ContentCheck Check, const UINT8 *Data, UINTN Size) {
  switch (Check) {
    case ContentCheck::None: return true;
    // A NUL anywhere in the data is enough; it need not be the last byte.
    case ContentCheck::AsciiString: return std::find(Data, Data + Size, 0) != Data + Size;
    case ContentCheck::DevicePath: return IsDevicePathValid(Data, Size);
    case ContentCheck::Array2: return Size % 2 == 0;
    case ContentCheck::Array16: return Size % 16 == 0;
    case ContentCheck::LoadOption: return IsLoadOptionValid(Data, Size);
  }
  return false;
}

// The UefiVarCheckLib rules for one write in the EFI_GLOBAL_VARIABLE namespace.
EFI_STATUS CheckGlobalVariable(const std::u16string &Name, UINT32 Attributes, UINTN DataSize, const UINT8 *Data) {
  const GlobalVariableRule *Rule = FindGlobalVariableRule(Name);
  // Comes before the exemption for deletes, so deleting SecureBoot is refused too.
  if (Rule && Rule->ReadOnly) return EFI_WRITE_PROTECTED;
  // Deletes are not checked.
  if ((DataSize == 0 && (Attributes & kAppend) == 0) || Attributes == 0) return EFI_SUCCESS;
  if (Rule == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~kAppend) != Rule->Attributes) return EFI_INVALID_PARAMETER;
  // Every row has a minimum of at least 1, so an append of zero bytes is refused here, although
  // Apply accepts it as Unchanged for variables outside this namespace.
  if (DataSize < Rule->MinimumSize || DataSize > Rule->MaximumSize) return EFI_INVALID_PARAMETER;
  return IsContentValid(Rule->Check, Data, DataSize) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

// Name and GUID together identify a variable. The pointer goes into Entries_ and is good only
// until an entry is added or erased.
const VariableStore::Entry *VariableStore::Lookup(const CHAR16 *Name, const EFI_GUID &Guid) const {
  std::u16string N = NameOf(Name);
  for (auto &E : Entries_)
    if (E.Var.Name == N && E.Var.Guid == Guid) return &E;
  return nullptr;
}

VariableStore::Entry *VariableStore::Lookup(const CHAR16 *Name, const EFI_GUID &Guid) {
  return const_cast<Entry *>(static_cast<const VariableStore *>(this)->Lookup(Name, Guid));
}

// Gives the enumeration order without moving the entries. Sequence numbers are unique, so the
// order is fully determined: a volatile variable with number 5 still comes before a non-volatile
// one with number 2.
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

// Counts header, name with terminator and data of each variable in one store. "Timeout" with two
// bytes of data takes 60 + 16 + 2 = 78.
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
  // Tested before Data is checked for null, so a caller can ask for the size with *DataSize 0 and
  // no buffer.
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
  // Holds the attributes as the caller passed them, append bit included, beside the outcome from
  // Apply.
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
  // Stays in force on every error return below; each path that returns EFI_SUCCESS sets its own
  // effect first.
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
  // With the default non-volatile limit of 0x8400 (33792), the name "Timeout" leaves 33792 - 60 -
  // 16 = 33716 bytes for data. For an append this sees only the new bytes; the total is checked
  // further down.
  if (NameSize + DataSize + kVariableHeaderSize > MaximumSizeFor(Attributes)) return EFI_INVALID_PARAMETER;
  if (EndOfDxe_ && *Guid == gEfiGlobalVariableGuid) {
    EFI_STATUS Check = CheckGlobalVariable(N, Attributes, DataSize, static_cast<const UINT8 *>(Data));
    if (EFI_ERROR(Check)) return Check;
  }
  // Runs over a copy, so a check may add or remove checks without upsetting this loop. Checks run
  // in the order they were added, and the first error ends the call.
  for (auto &[Id, Check] : std::vector<std::pair<unsigned, WriteCheck>>(WriteChecks_)) {
    EFI_STATUS Status = Check(N, *Guid, Attributes, DataSize, static_cast<const UINT8 *>(Data), EndOfDxe_);
    if (EFI_ERROR(Status)) return Status;
  }

  // Looked up only now because a write check could itself change the store and leave an earlier
  // pointer dangling.
  Entry *E = Lookup(Name, *Guid);
  // At runtime a variable without runtime access is out of reach, whatever the caller asks.
  if (AtRuntime_ && E && (E->Var.Attributes & kRt) == 0) return EFI_WRITE_PROTECTED;
  bool Append = (Attributes & kAppend) != 0;
  bool Delete = (DataSize == 0 && !Append) || (Attributes & (kBs | kRt)) == 0;
  auto Bytes = static_cast<const UINT8 *>(Data);

  if (E) {
    // A delete passes with attributes 0 or with exactly the stored ones. A write has to repeat the
    // stored ones, with or without the append bit.
    if (Attributes != 0 && (Attributes & ~kAppend) != E->Var.Attributes) return EFI_INVALID_PARAMETER;
    // The volatile store is read-only at runtime.
    if (AtRuntime_ && (E->Var.Attributes & kNv) == 0) return EFI_WRITE_PROTECTED;
    if (Delete) {
      // The distance from the start of the vector gives the index to erase. E must not be used
      // afterwards.
      Entries_.erase(Entries_.begin() + (E - Entries_.data()));
      Result = Effect::Deleted;
      return EFI_SUCCESS;
    }
    if (Append) {
      if (DataSize == 0) {
        Result = Effect::Unchanged;
        return EFI_SUCCESS;
      }
      if (NameSize + E->Var.Data.size() + DataSize + kVariableHeaderSize > MaximumSizeFor(E->Var.Attributes))
        return EFI_INVALID_PARAMETER;
      UINTN Capacity = (E->Var.Attributes & kNv) ? NvCapacity_ : VolatileCapacity_;
      // StoreBytes already includes this variable's header, name and old data, so only the new
      // bytes are added. A capacity of 0 means no limit.
      if (Capacity && StoreBytes(E->Var.Attributes & kNv) + DataSize > Capacity) return EFI_OUT_OF_RESOURCES;
      E->Var.Data.insert(E->Var.Data.end(), Bytes, Bytes + DataSize);
      // The new number moves the variable to the end of its store's enumeration order.
      E->Sequence = ++Sequence_;
      Result = Effect::Appended;
      return EFI_SUCCESS;
    }
    // Rewriting the same bytes keeps the sequence number, and so the variable's place in the
    // enumeration. DataSize cannot be 0 here, as that was handled as a delete or an empty append.
    if (E->Var.Data.size() == DataSize && std::memcmp(E->Var.Data.data(), Bytes, DataSize) == 0) {
      Result = Effect::Unchanged;
      return EFI_SUCCESS;
    }
    UINTN Capacity = (E->Var.Attributes & kNv) ? NvCapacity_ : VolatileCapacity_;
    // The old data is taken off before the new is counted: with 178 bytes used and a capacity of
    // 200, replacing 50 bytes by 70 gives 198 and fits.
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
  // Only non-volatile runtime variables can be created at runtime.
  if (AtRuntime_ && (Stored & (kNv | kRt)) != (kNv | kRt)) return EFI_INVALID_PARAMETER;
  UINTN Capacity = (Stored & kNv) ? NvCapacity_ : VolatileCapacity_;
  // Unlike a replacement, a new variable also pays for its header and name.
  if (Capacity && StoreBytes(Stored & kNv) + kVariableHeaderSize + NameSize + DataSize > Capacity)
    return EFI_OUT_OF_RESOURCES;
  Entries_.push_back(Entry{Variable{N, *Guid, Stored, std::vector<UINT8>(Bytes, Bytes + DataSize)}, ++Sequence_});
  Result = Effect::Created;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) const {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The size is in bytes and rounds down, so a buffer of one byte holds no character and is
  // refused.
  UINTN MaxLength = *VariableNameSize / sizeof(CHAR16);
  if (MaxLength == 0 || BoundedLength(VariableName, MaxLength) == MaxLength) return EFI_INVALID_PARAMETER;
  std::vector<const Entry *> List = Ordered();
  // Filtered before the search, so at runtime a current name without runtime access counts as
  // nonexistent and gives EFI_INVALID_PARAMETER.
  if (AtRuntime_) std::erase_if(List, [](const Entry *E) { return (E->Var.Attributes & kRt) == 0; });
  std::size_t Next = 0;
  if (VariableName[0] != 0) {
    std::u16string Current(VariableName, BoundedLength(VariableName, MaxLength));
    // The position is found afresh from the name on each call. If the current variable is
    // rewritten in mid-walk it moves to the end of its store, and those it jumped over are
    // skipped; if it is deleted, the next call fails.
    auto It = std::find_if(List.begin(), List.end(),
                           [&](const Entry *E) { return E->Var.Name == Current && E->Var.Guid == *VendorGuid; });
    if (It == List.end()) return EFI_INVALID_PARAMETER;
    Next = static_cast<std::size_t>(It - List.begin()) + 1;
  }
  if (Next >= List.size()) return EFI_NOT_FOUND;
  const Variable &V = List[Next]->Var;
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  // "Lang" needs (4 + 1) * 2 = 10 bytes. When the buffer is too small the name and GUID stay as
  // they were, so the caller can retry with a larger one.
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
  // Preset ignores the capacity, so Used can exceed it; Remaining is then 0 instead of wrapping.
  UINT64 Used = StoreBytes(Nv);
  *MaximumStorage = Capacity;
  *Remaining = Used >= Capacity ? 0 : Capacity - Used;
  *MaximumVariableSize = MaximumSizeFor(Attributes) - kVariableHeaderSize;
  return EFI_SUCCESS;
}

UINTN VariableStore::MaximumSizeFor(UINT32 Attributes) const {
  return (Attributes & kNv) ? MaxVariableSize_ : MaxVolatileVariableSize_;
}

// Overwrites the attributes of an existing variable too, which Apply would refuse, and applies no
// size, capacity or write check.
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

// Returns a copy that later writes do not affect, and finds variables without runtime access even
// at runtime.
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

// Numbers start at 1 and are not reused, so a stale number cannot remove a later check.
unsigned VariableStore::AddWriteCheck(WriteCheck Check) {
  WriteChecks_.emplace_back(NextWriteCheck_, std::move(Check));
  return NextWriteCheck_++;
}

void VariableStore::RemoveWriteCheck(unsigned Id) {
  std::erase_if(WriteChecks_, [Id](const auto &Entry) { return Entry.first == Id; });
}

// Sequence_ is not reset, so surviving variables keep their order and later writes still sort
// after them. The log and the write checks stay as well.
void VariableStore::Reset() {
  std::erase_if(Entries_, [](const Entry &E) { return (E.Var.Attributes & kNv) == 0; });
  AtRuntime_ = false;
  EndOfDxe_ = false;
}

}  // namespace sim
