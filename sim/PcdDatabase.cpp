/*
 * Keeps numbered PCD tokens in two maps, one of declared values and one of live values, and serves
 * the PCD protocol tables from them. Declaring writes both maps, sets change the live one alone,
 * and Reset copies the declared map over it, which is how a boot starts afresh. The protocol
 * functions receive no instance pointer, so the simulated ones look up the active platform's
 * database on each call and pass on the width that their service stands for. Calls that break a
 * precondition end in Fault, while refusals that a caller can handle come back as a status.
 */
#include "sim/PcdDatabase.h"

#include <cstring>

#include "sim/Platform.h"

namespace sim {

UINTN PcdTypeSize(PcdType Type) {
  switch (Type) {
    case PcdType::Uint8: return 1;
    case PcdType::Uint16: return 2;
    case PcdType::Uint32: return 4;
    case PcdType::Uint64: return 8;
    case PcdType::Bool: return 1;
    case PcdType::Pointer: return 0;
  }
  return 0;
}

const char *PcdTypeName(PcdType Type) {
  switch (Type) {
    case PcdType::Uint8: return "UINT8";
    case PcdType::Uint16: return "UINT16";
    case PcdType::Uint32: return "UINT32";
    case PcdType::Uint64: return "UINT64";
    case PcdType::Bool: return "BOOLEAN";
    case PcdType::Pointer: return "VOID*";
  }
  return "?";
}

// Set also passes this as the operation name to Require, so the fault for an undeclared token
// tells which service was called.
const char *PcdWidthName(PcdDatabase::Width Width) {
  switch (Width) {
    case PcdDatabase::Width::Set8: return "Set8";
    case PcdDatabase::Width::Set16: return "Set16";
    case PcdDatabase::Width::Set32: return "Set32";
    case PcdDatabase::Width::Set64: return "Set64";
    case PcdDatabase::Width::SetBool: return "SetBool";
    case PcdDatabase::Width::SetPtr: return "SetPtr";
  }
  return "?";
}

namespace {
// SetPtr gives 0, the same size PcdTypeSize gives a pointer token, so comparing sizes alone cannot
// rule out a pointer.
UINTN WidthSize(PcdDatabase::Width Width) {
  switch (Width) {
    case PcdDatabase::Width::Set8: return 1;
    case PcdDatabase::Width::Set16: return 2;
    case PcdDatabase::Width::Set32: return 4;
    case PcdDatabase::Width::Set64: return 8;
    case PcdDatabase::Width::SetBool: return 1;
    case PcdDatabase::Width::SetPtr: return 0;
  }
  return 0;
}

// Keeps the low Size bytes: 0x1234 with Size 1 is masked with 0xFF to 0x34. Size 8 returns early
// because shifting a 64-bit value by 64 is undefined in C++. Size 0 gives an empty mask and so the
// value 0.
UINT64 Truncate(UINT64 Value, UINTN Size) { return Size >= 8 ? Value : Value & ((UINT64(1) << (Size * 8)) - 1); }
}  // namespace

// Replaces both records of the token, so a redeclaration takes effect at once and also outlasts
// Reset. Set-callbacks already registered for the number stay registered.
void PcdDatabase::Declare(UINTN Number, PcdType Type, UINT64 Value, const std::string &Name) {
  if (Number == PCD_INVALID_TOKEN_NUMBER) Fault("PCD token 0 is the reserved invalid token");
  if (Type == PcdType::Pointer) Fault("PCD token " + std::to_string(Number) + ": declare pointer tokens with DeclarePtr");
  UINTN Size = PcdTypeSize(Type);
  // The initial value is cut to the datum size, so a Uint8 token declared with 0x1FF starts as
  // 0xFF.
  Token T{Number, Type, Size, Name, Truncate(Value, Size), {}, Size};
  Declared_[Number] = T;
  Tokens_[Number] = T;
}

void PcdDatabase::DeclarePtr(UINTN Number, UINTN MaximumSize, std::vector<UINT8> Value, const std::string &Name) {
  if (Number == PCD_INVALID_TOKEN_NUMBER) Fault("PCD token 0 is the reserved invalid token");
  if (Value.size() > MaximumSize)
    Fault("PCD token " + std::to_string(Number) + ": initial value is larger than its maximum size");
  // Size is taken before Bytes grows: with a maximum of 16 and 4 initial bytes, Bytes ends up 16
  // long while Size stays 4. A maximum of 0 still gets one byte, so GetPtr has storage to point
  // at.
  Token T{Number, PcdType::Pointer, MaximumSize, Name, 0, Value, Value.size()};
  // Storage of the full maximum, so that GetPtr's pointer stays valid across sets.
  T.Bytes.resize(MaximumSize == 0 ? 1 : MaximumSize, 0);
  Declared_[Number] = T;
  Tokens_[Number] = T;
}

// For callers that can cope with an undeclared token: the result is null where Require would
// fault.
const PcdDatabase::Token *PcdDatabase::Find(UINTN Number) const {
  auto It = Tokens_.find(Number);
  return It == Tokens_.end() ? nullptr : &It->second;
}

// Dereferences the iterator right after the check, so it depends on Fault not returning.
PcdDatabase::Token &PcdDatabase::Require(UINTN Number, const char *Operation) {
  auto It = Tokens_.find(Number);
  if (It == Tokens_.end()) Fault(std::string("PCD_PROTOCOL.") + Operation + ": token " + std::to_string(Number) + " is not declared");
  return It->second;
}

// The non-const overload only looks the token up, so going through it changes nothing and keeps
// the fault text in one place.
const PcdDatabase::Token &PcdDatabase::Require(UINTN Number, const char *Operation) const {
  return const_cast<PcdDatabase *>(this)->Require(Number, Operation);
}

UINT64 PcdDatabase::Value(UINTN Number) const {
  const Token &T = Require(Number, "Value");
  if (T.Type == PcdType::Pointer) Fault("PCD token " + std::to_string(Number) + " is a pointer token");
  return T.Value;
}

std::vector<UINT8> PcdDatabase::PtrValue(UINTN Number) const {
  const Token &T = Require(Number, "PtrValue");
  if (T.Type != PcdType::Pointer) Fault("PCD token " + std::to_string(Number) + " is not a pointer token");
  // Copies Size bytes rather than the whole of Bytes, whose tail is zero fill or the rest of a
  // longer earlier value.
  return std::vector<UINT8>(T.Bytes.begin(), T.Bytes.begin() + static_cast<std::ptrdiff_t>(T.Size));
}

UINT64 PcdDatabase::Get(UINTN Number, UINTN Size) const {
  const Token &T = Require(Number, "Get");
  // The pointer test is needed because a pointer's type size is 0 and would match a Size of 0.
  // BOOLEAN and UINT8 are both one byte, so Get8 and GetBool each accept either type.
  if (T.Type == PcdType::Pointer || PcdTypeSize(T.Type) != Size)
    Fault("PCD_PROTOCOL.Get: token " + std::to_string(Number) + " is " + PcdTypeName(T.Type) + ", read with a " +
          std::to_string(Size) + "-byte Get");
  return T.Value;
}

// Hands out the live storage, not a copy. Later SetPtr calls show up through the pointer, and
// anything written through it changes the token without callbacks or a log entry.
VOID *PcdDatabase::GetPtr(UINTN Number) {
  Token &T = Require(Number, "GetPtr");
  if (T.Type != PcdType::Pointer) Fault("PCD_PROTOCOL.GetPtr: token " + std::to_string(Number) + " is " + PcdTypeName(T.Type));
  return T.Bytes.data();
}

UINTN PcdDatabase::GetSize(UINTN Number) const {
  const Token &T = Require(Number, "GetSize");
  return T.Type == PcdType::Pointer ? T.Size : PcdTypeSize(T.Type);
}

EFI_STATUS PcdDatabase::Set(UINTN Number, Width Used, UINT64 Value) {
  Token &T = Require(Number, PcdWidthName(Used));
  UINTN Size = WidthSize(Used);
  // Done before the size check, so a refused attempt is logged with the cut value too.
  Value = Truncate(Value, Size);
  EFI_STATUS Status = EFI_SUCCESS;
  // The DXE PCD driver compares only the datum size, so Set8 on a BOOLEAN token passes.
  if (T.Type == PcdType::Pointer || PcdTypeSize(T.Type) != Size) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Callbacks receive a copy, so what they write into it does not reach the token. As the store
    // comes after them, a Get made inside a callback still returns the old value.
    UINT64 Data = Value;
    auto Range = Callbacks_.equal_range(Number);
    for (auto It = Range.first; It != Range.second; ++It) It->second(nullptr, Number, &Data, Size);
    T.Value = Value;
  }
  // A set made inside a callback is logged ahead of the set that triggered it, because this entry
  // is added after the callbacks have run. An undeclared token faults in Require and leaves no
  // entry.
  Log_.push_back(SetAttempt{Boot_, Number, Used, Value, {}, Status});
  return Status;
}

EFI_STATUS PcdDatabase::SetPtr(UINTN Number, UINTN *SizeOfBuffer, const VOID *Buffer) {
  Token &T = Require(Number, "SetPtr");
  if (SizeOfBuffer == nullptr) Fault("PCD_PROTOCOL.SetPtr: SizeOfBuffer is NULL");
  UINTN Size = *SizeOfBuffer;
  if (Size != 0 && Buffer == nullptr) Fault("PCD_PROTOCOL.SetPtr: Buffer is NULL");
  SetAttempt Attempt{Boot_, Number, Width::SetPtr, 0, {}, EFI_SUCCESS};
  auto Bytes = static_cast<const UINT8 *>(Buffer);
  // Recorded before the type and size are checked, so the log shows the offered bytes of a refused
  // set as well.
  if (Bytes && Size) Attempt.Bytes.assign(Bytes, Bytes + Size);
  if (T.Type != PcdType::Pointer) {
    Attempt.Status = EFI_INVALID_PARAMETER;
  } else if (Size > T.MaximumSize) {
    *SizeOfBuffer = T.MaximumSize;
    // With a maximum of 16, an offer of 20 bytes comes back with *SizeOfBuffer at 16, and the
    // token's old bytes and size stay in place.
    Attempt.Status = EFI_INVALID_PARAMETER;
  } else {
    std::vector<UINT8> Data(Attempt.Bytes);
    auto Range = Callbacks_.equal_range(Number);
    for (auto It = Range.first; It != Range.second; ++It) It->second(nullptr, Number, Data.data(), Size);
    // A Size of 0 may come with a null Buffer, which must not be passed to memcpy. Bytes past Size
    // keep their old content; the new T.Size hides them from PtrValue and GetSize.
    if (Size) std::memcpy(T.Bytes.data(), Bytes, Size);
    T.Size = Size;
  }
  Log_.push_back(Attempt);
  return Attempt.Status;
}

EFI_STATUS PcdDatabase::CallbackOnSet(UINTN Number, PCD_PROTOCOL_CALLBACK Callback) {
  // Tested before Require, so a null callback gets a status even when the token is undeclared.
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  Require(Number, "CallbackOnSet");
  // The multimap accepts duplicates: a callback registered twice for one token runs twice per
  // accepted set, and takes two cancels to remove.
  Callbacks_.emplace(Number, Callback);
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::CancelCallback(UINTN Number, PCD_PROTOCOL_CALLBACK Callback) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  auto Range = Callbacks_.equal_range(Number);
  for (auto It = Range.first; It != Range.second; ++It) {
    if (It->second == Callback) {
      // Erasing invalidates It, so the loop has to be left here. One call removes one
      // registration.
      Callbacks_.erase(It);
      return EFI_SUCCESS;
    }
  }
  // An undeclared token ends up here too, since there is no Require on this path.
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS PcdDatabase::GetNextToken(UINTN *Number) const {
  if (Number == nullptr) return EFI_INVALID_PARAMETER;
  // With tokens 3 and 7 declared, repeated calls starting from 0 give 3, then 7, then
  // EFI_NOT_FOUND with the number back at 0.
  if (*Number == PCD_INVALID_TOKEN_NUMBER) {
    if (Tokens_.empty()) return EFI_NOT_FOUND;
    *Number = Tokens_.begin()->first;
    return EFI_SUCCESS;
  }
  auto It = Tokens_.find(*Number);
  // A number that is not declared is an error, not a position to search on from, and the caller's
  // value stays as it was.
  if (It == Tokens_.end()) return EFI_NOT_FOUND;
  ++It;
  if (It == Tokens_.end()) {
    *Number = PCD_INVALID_TOKEN_NUMBER;
    return EFI_NOT_FOUND;
  }
  *Number = It->first;
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::GetInfo(UINTN Number, EFI_PCD_INFO *Info) const {
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  const Token *T = Find(Number);
  if (T == nullptr) return EFI_NOT_FOUND;
  // Indexed by the numeric value of PcdType, so the entries must follow the order of that enum.
  static const EFI_PCD_TYPE Types[] = {EFI_PCD_TYPE_8, EFI_PCD_TYPE_16, EFI_PCD_TYPE_32, EFI_PCD_TYPE_64, EFI_PCD_TYPE_BOOL, EFI_PCD_TYPE_PTR};
  Info->PcdType = Types[static_cast<int>(T->Type)];
  Info->PcdSize = T->Type == PcdType::Pointer ? T->Size : PcdTypeSize(T->Type);
  // The name lives as long as the declaration.
  Info->PcdName = T->Name.empty() ? nullptr : const_cast<CHAR8 *>(T->Name.c_str());
  return EFI_SUCCESS;
}

// The log, the boot number and the installed flag are left alone, so the log runs on across boots.
void PcdDatabase::Reset() {
  Tokens_ = Declared_;
  Callbacks_.clear();
  Sku_ = 0;
}

// ---------------------------------------------------------------------------
// Protocol instances
// ---------------------------------------------------------------------------
namespace {

// Asked for on each call and not cached, so the static tables below follow whichever platform is
// active.
PcdDatabase &Db() { return Platform::Active().Pcd(); }

// Marked noreturn so that the stubs below can have a result type without a return statement.
[[noreturn]] void NotSimulated(const char *Member) {
  Fault(std::string("PCD_PROTOCOL.") + Member + " is not simulated (this platform has no GUID-qualified tokens)");
}

VOID EFIAPI PcdSetSku(UINTN SkuId) { Db().SetSku(SkuId); }
UINT8 EFIAPI PcdGet8(UINTN Token) { return static_cast<UINT8>(Db().Get(Token, 1)); }
UINT16 EFIAPI PcdGet16(UINTN Token) { return static_cast<UINT16>(Db().Get(Token, 2)); }
UINT32 EFIAPI PcdGet32(UINTN Token) { return static_cast<UINT32>(Db().Get(Token, 4)); }
UINT64 EFIAPI PcdGet64(UINTN Token) { return Db().Get(Token, 8); }
VOID *EFIAPI PcdGetPtr(UINTN Token) { return Db().GetPtr(Token); }
BOOLEAN EFIAPI PcdGetBool(UINTN Token) { return static_cast<BOOLEAN>(Db().Get(Token, 1)); }
UINTN EFIAPI PcdGetSize(UINTN Token) { return Db().GetSize(Token); }
UINT8 EFIAPI PcdGet8Ex(const EFI_GUID *, UINTN) { NotSimulated("Get8Ex"); }
UINT16 EFIAPI PcdGet16Ex(const EFI_GUID *, UINTN) { NotSimulated("Get16Ex"); }
UINT32 EFIAPI PcdGet32Ex(const EFI_GUID *, UINTN) { NotSimulated("Get32Ex"); }
UINT64 EFIAPI PcdGet64Ex(const EFI_GUID *, UINTN) { NotSimulated("Get64Ex"); }
VOID *EFIAPI PcdGetPtrEx(const EFI_GUID *, UINTN) { NotSimulated("GetPtrEx"); }
BOOLEAN EFIAPI PcdGetBoolEx(const EFI_GUID *, UINTN) { NotSimulated("GetBoolEx"); }
UINTN EFIAPI PcdGetSizeEx(const EFI_GUID *, UINTN) { NotSimulated("GetSizeEx"); }
EFI_STATUS EFIAPI PcdSet8(UINTN Token, UINT8 Value) { return Db().Set(Token, PcdDatabase::Width::Set8, Value); }
EFI_STATUS EFIAPI PcdSet16(UINTN Token, UINT16 Value) { return Db().Set(Token, PcdDatabase::Width::Set16, Value); }
EFI_STATUS EFIAPI PcdSet32(UINTN Token, UINT32 Value) { return Db().Set(Token, PcdDatabase::Width::Set32, Value); }
EFI_STATUS EFIAPI PcdSet64(UINTN Token, UINT64 Value) { return Db().Set(Token, PcdDatabase::Width::Set64, Value); }
EFI_STATUS EFIAPI PcdSetPtr(UINTN Token, UINTN *Size, VOID *Buffer) { return Db().SetPtr(Token, Size, Buffer); }
// The byte is stored as given, not reduced to 0 or 1: a value of 2 reads back as 2.
EFI_STATUS EFIAPI PcdSetBool(UINTN Token, BOOLEAN Value) { return Db().Set(Token, PcdDatabase::Width::SetBool, Value); }
EFI_STATUS EFIAPI PcdSet8Ex(const EFI_GUID *, UINTN, UINT8) { NotSimulated("Set8Ex"); }
EFI_STATUS EFIAPI PcdSet16Ex(const EFI_GUID *, UINTN, UINT16) { NotSimulated("Set16Ex"); }
EFI_STATUS EFIAPI PcdSet32Ex(const EFI_GUID *, UINTN, UINT32) { NotSimulated("Set32Ex"); }
EFI_STATUS EFIAPI PcdSet64Ex(const EFI_GUID *, UINTN, UINT64) { NotSimulated("Set64Ex"); }
EFI_STATUS EFIAPI PcdSetPtrEx(const EFI_GUID *, UINTN, UINTN *, VOID *) { NotSimulated("SetPtrEx"); }
EFI_STATUS EFIAPI PcdSetBoolEx(const EFI_GUID *, UINTN, BOOLEAN) { NotSimulated("SetBoolEx"); }
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Callback) {
  // A null GUID stands for the one token space the database serves, so the call can go on without
  // it.
  if (Guid != nullptr) NotSimulated("CallbackOnSet with a token-space GUID");
  return Db().CallbackOnSet(Token, Callback);
}
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Callback) {
  if (Guid != nullptr) NotSimulated("CancelCallback with a token-space GUID");
  return Db().CancelCallback(Token, Callback);
}
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *Guid, UINTN *Token) {
  if (Guid != nullptr) NotSimulated("GetNextToken with a token-space GUID");
  return Db().GetNextToken(Token);
}
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **) { NotSimulated("GetNextTokenSpace"); }

// constinit rules out dynamic initialisation, so the table is already filled when constructors of
// other static objects run.
constinit PCD_PROTOCOL gPcd = {
    .SetSku = PcdSetSku, .Get8 = PcdGet8, .Get16 = PcdGet16, .Get32 = PcdGet32, .Get64 = PcdGet64,
    .GetPtr = PcdGetPtr, .GetBool = PcdGetBool, .GetSize = PcdGetSize, .Get8Ex = PcdGet8Ex, .Get16Ex = PcdGet16Ex,
    .Get32Ex = PcdGet32Ex, .Get64Ex = PcdGet64Ex, .GetPtrEx = PcdGetPtrEx, .GetBoolEx = PcdGetBoolEx,
    .GetSizeEx = PcdGetSizeEx, .Set8 = PcdSet8, .Set16 = PcdSet16, .Set32 = PcdSet32, .Set64 = PcdSet64,
    .SetPtr = PcdSetPtr, .SetBool = PcdSetBool, .Set8Ex = PcdSet8Ex, .Set16Ex = PcdSet16Ex, .Set32Ex = PcdSet32Ex,
    .Set64Ex = PcdSet64Ex, .SetPtrEx = PcdSetPtrEx, .SetBoolEx = PcdSetBoolEx, .CallbackOnSet = PcdCallbackOnSet,
    .CancelCallback = PcdCancelCallback, .GetNextToken = PcdGetNextToken, .GetNextTokenSpace = PcdGetNextTokenSpace};

// A GUID gets a status here, where the PCD_PROTOCOL members fault, and Info is then not looked at.
EFI_STATUS EFIAPI PiGetInfo(const EFI_GUID *Guid, UINTN Token, EFI_PCD_INFO *Info) {
  // Only the default token space exists here.
  if (Guid != nullptr) return EFI_NOT_FOUND;
  return Db().GetInfo(Token, Info);
}
UINTN EFIAPI GetSku() { return Db().Sku(); }
EFI_STATUS EFIAPI EdkGetInfo(UINTN Token, EFI_PCD_INFO *Info) { return Db().GetInfo(Token, Info); }

constinit EFI_GET_PCD_INFO_PROTOCOL gPiPcdInfo = {.GetInfo = PiGetInfo, .GetSku = GetSku};
// GetInfoEx can share PiGetInfo because both take the GUID first. GetInfo has no GUID and goes
// straight to the database.
constinit GET_PCD_INFO_PROTOCOL gEdkPcdInfo = {.GetInfo = EdkGetInfo, .GetInfoEx = PiGetInfo, .GetSku = GetSku};

}  // namespace

PCD_PROTOCOL *PcdProtocol() { return &gPcd; }
EFI_GET_PCD_INFO_PROTOCOL *EfiGetPcdInfoProtocol() { return &gPiPcdInfo; }
GET_PCD_INFO_PROTOCOL *GetPcdInfoProtocol() { return &gEdkPcdInfo; }

}  // namespace sim
