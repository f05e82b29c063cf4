// BoardQemuPlatform: the test platform driver that stands in, inside OVMF,
// for the platform parts BoardConfigDxe needs and OVMF lacks.
//
// OVMF's PCD database uses other token numbers, so this driver puts a proxy
// PCD_PROTOCOL in place of OVMF's instance (ReinstallProtocolInterface on the
// same handle): the proxy answers the board's tokens from its own table and
// forwards every other token to OVMF's original, so OVMF's modules, which
// keep the pointer they located, see no change. Each set of a board token is
// printed as
//   BOARDPCD <n> <service>(<token>) = <value>
// with n counting from 1, so the harness can check the order. The driver also
// creates "SetupVolatileData" as the platform would. It prints
//   BOARDPLATFORM: PASS / FAIL <detail>
// once and stays loaded.
#include "board/BoardPcds.h"
#include "board/BoardInfo.h"
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "uefi/Uefi.h"

namespace board_qemu {
namespace {

// The board: family 4, board 63, with every family-4 branch taken
// (PCD 249 = 4, PCD 54 = 2) and distinct board-information values.
struct BoardValue {
  UINTN Token;
  UINT64 Value;
};
constexpr BoardValue kBoardValues[] = {
    {279, 4},  {31, 63},   {249, 4},   {54, 2},    {35, 0xA1B2}, {20, 0xC3D4}, {71, 0},   {60, 0x60},
    {68, 0x68}, {69, 0x69}, {284, 1},  {250, 0xFA}, {55, 0x5566}, {70, 0x70},   {251, 0xFB}, {37, 0x37},
    {57, 1},   {288, 0x88}, {303, 0x33}, {332, 1},  {333, 1},
};

constexpr UINTN kBoardPcdCount = sizeof(board::kBoardPcds) / sizeof(board::kBoardPcds[0]);

constexpr UINTN SizeOf(board::BoardPcdKind Kind) {
  switch (Kind) {
    case board::BoardPcdKind::Uint16: return 2;
    case board::BoardPcdKind::Uint32: return 4;
    case board::BoardPcdKind::Uint64: return 8;
    case board::BoardPcdKind::Pointer: return 0;
    default: return 1;
  }
}

struct TokenState {
  UINTN Token;
  UINTN Size;  // datum size; 0 for the pointer token
  UINT64 Value;
};

struct TokenTable {
  TokenState Tokens[kBoardPcdCount];
};

constexpr TokenTable InitialTokens() {
  TokenTable Table{};
  for (UINTN I = 0; I < kBoardPcdCount; ++I) {
    Table.Tokens[I] = {board::kBoardPcds[I].Number, SizeOf(board::kBoardPcds[I].Kind), 0};
    for (const BoardValue &V : kBoardValues)
      if (V.Token == Table.Tokens[I].Token) Table.Tokens[I].Value = V.Value;
  }
  return Table;
}

constinit TokenTable gTokens = InitialTokens();
constinit UINT8 gPcd32Buffer[16] = {0x5A, 0x5A, 0x5A, 0x5A};
constinit PCD_PROTOCOL *gOriginal = nullptr;
constinit PCD_PROTOCOL gProxy{};
constinit UINTN gSetCount = 0;

TokenState *Find(UINTN Token) {
  for (TokenState &State : gTokens.Tokens)
    if (State.Token == Token) return &State;
  return nullptr;
}

UINT64 Get(UINTN Token) { return Find(Token)->Value; }

// A set of a board token: EDK II's PCD driver refuses a datum of another size.
EFI_STATUS Set(const CHAR8 *Service, UINTN Token, UINTN Size, UINT64 Value) {
  TokenState *State = Find(Token);
  ++gSetCount;
  if (State->Size != Size) {
    Print(u"BOARDPCD %lu %a(%lu) = 0x%lX FAIL refused\r\n", gSetCount, Service, Token, Value);
    return EFI_INVALID_PARAMETER;
  }
  State->Value = Value;
  Print(u"BOARDPCD %lu %a(%lu) = 0x%lX\r\n", gSetCount, Service, Token, Value);
  return EFI_SUCCESS;
}

UINT8 EFIAPI ProxyGet8(UINTN Token) { return Find(Token) ? static_cast<UINT8>(Get(Token)) : gOriginal->Get8(Token); }
UINT16 EFIAPI ProxyGet16(UINTN Token) { return Find(Token) ? static_cast<UINT16>(Get(Token)) : gOriginal->Get16(Token); }
UINT32 EFIAPI ProxyGet32(UINTN Token) { return Find(Token) ? static_cast<UINT32>(Get(Token)) : gOriginal->Get32(Token); }
UINT64 EFIAPI ProxyGet64(UINTN Token) { return Find(Token) ? Get(Token) : gOriginal->Get64(Token); }
BOOLEAN EFIAPI ProxyGetBool(UINTN Token) { return Find(Token) ? (Get(Token) != 0 ? TRUE : FALSE) : gOriginal->GetBool(Token); }
VOID *EFIAPI ProxyGetPtr(UINTN Token) { return Find(Token) ? gPcd32Buffer : gOriginal->GetPtr(Token); }
UINTN EFIAPI ProxyGetSize(UINTN Token) {
  if (TokenState *State = Find(Token)) return State->Size != 0 ? State->Size : sizeof(gPcd32Buffer);
  return gOriginal->GetSize(Token);
}
EFI_STATUS EFIAPI ProxySet8(UINTN Token, UINT8 Value) { return Find(Token) ? Set("Set8", Token, 1, Value) : gOriginal->Set8(Token, Value); }
EFI_STATUS EFIAPI ProxySet16(UINTN Token, UINT16 Value) { return Find(Token) ? Set("Set16", Token, 2, Value) : gOriginal->Set16(Token, Value); }
EFI_STATUS EFIAPI ProxySet32(UINTN Token, UINT32 Value) { return Find(Token) ? Set("Set32", Token, 4, Value) : gOriginal->Set32(Token, Value); }
EFI_STATUS EFIAPI ProxySet64(UINTN Token, UINT64 Value) { return Find(Token) ? Set("Set64", Token, 8, Value) : gOriginal->Set64(Token, Value); }
EFI_STATUS EFIAPI ProxySetBool(UINTN Token, BOOLEAN Value) {
  return Find(Token) ? Set("SetBool", Token, 1, Value) : gOriginal->SetBool(Token, Value);
}
EFI_STATUS EFIAPI ProxySetPtr(UINTN Token, UINTN *SizeOfBuffer, VOID *Buffer) {
  // The board's only pointer token is read, never set.
  return Find(Token) ? EFI_UNSUPPORTED : gOriginal->SetPtr(Token, SizeOfBuffer, Buffer);
}

EFI_STATUS Fail(const CHAR16 *Step, EFI_STATUS Status) {
  Print(u"BOARDPLATFORM: FAIL %s (status 0x%lX)\r\n", Step, Status);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_STATUS Status = fwlib::LocateProtocol(&gOriginal);
  if (EFI_ERROR(Status)) return Fail(u"no PCD_PROTOCOL", Status);
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  Status = gBS->LocateHandle(ByProtocol, &gPcdProtocolGuid, nullptr, &Size, &Handle);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Fail(u"PCD_PROTOCOL handle", Status);

  gProxy = *gOriginal;
  gProxy.Get8 = ProxyGet8;
  gProxy.Get16 = ProxyGet16;
  gProxy.Get32 = ProxyGet32;
  gProxy.Get64 = ProxyGet64;
  gProxy.GetBool = ProxyGetBool;
  gProxy.GetPtr = ProxyGetPtr;
  gProxy.GetSize = ProxyGetSize;
  gProxy.Set8 = ProxySet8;
  gProxy.Set16 = ProxySet16;
  gProxy.Set32 = ProxySet32;
  gProxy.Set64 = ProxySet64;
  gProxy.SetBool = ProxySetBool;
  gProxy.SetPtr = ProxySetPtr;
  Status = gBS->ReinstallProtocolInterface(Handle, &gPcdProtocolGuid, gOriginal, &gProxy);
  if (EFI_ERROR(Status)) return Fail(u"reinstall PCD_PROTOCOL", Status);

  UINT8 Volatile[board::kSetupVolatileDataSize];
  for (UINT8 &Byte : Volatile) Byte = 0xEE;
  Status = gRT->SetVariable(board::kSetupVolatileDataName, &board::gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                            sizeof(Volatile), Volatile);
  if (EFI_ERROR(Status)) return Fail(u"SetupVolatileData", Status);

  PCD_PROTOCOL *Located = nullptr;
  fwlib::LocateProtocol(&Located);
  if (Located != &gProxy) return Fail(u"proxy not located first", EFI_NOT_FOUND);
  Print(u"BOARDPLATFORM: PASS family %u board %u\r\n", Located->Get8(279), Located->Get16(31));
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace board_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, board_qemu::PlatformEntry);
}
