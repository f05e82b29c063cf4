// The platform-facing helpers: PCDs with and without the protocol, events,
// variable reads, protocol location, pool, HTTP header lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "fwlib/HttpLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/PcdLib.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"

namespace {

// ----- PCDs ---------------------------------------------------------------------
// A PCD database of one value per token, recording each set in order.
struct PcdStore {
  static inline std::map<UINTN, UINT64> Values;
  static inline std::vector<std::string> Sets;
  static inline UINT8 Buffer[4] = {9, 8, 7, 6};

  static UINT8 EFIAPI Get8(UINTN T) { return static_cast<UINT8>(Values[T]); }
  static UINT16 EFIAPI Get16(UINTN T) { return static_cast<UINT16>(Values[T]); }
  static UINT32 EFIAPI Get32(UINTN T) { return static_cast<UINT32>(Values[T]); }
  static UINT64 EFIAPI Get64(UINTN T) { return Values[T]; }
  static BOOLEAN EFIAPI GetBool(UINTN T) { return Values[T] != 0; }
  static VOID *EFIAPI GetPtr(UINTN) { return Buffer; }
  static UINTN EFIAPI GetSize(UINTN) { return sizeof(Buffer); }
  template <class T>
  static EFI_STATUS Record(const char *Kind, UINTN Token, T Value) {
    Sets.push_back(std::string(Kind) + " " + std::to_string(Token) + "=" + std::to_string(static_cast<UINT64>(Value)));
    Values[Token] = static_cast<UINT64>(Value);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return Record("Set8", T, V); }
  static EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return Record("Set16", T, V); }
  static EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return Record("Set32", T, V); }
  static EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return Record("Set64", T, V); }
  static EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return Record("SetBool", T, V); }
  static EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN *Size, VOID *Data) {
    if (*Size > sizeof(Buffer)) {
      *Size = sizeof(Buffer);
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, Data, *Size);
    return Record("SetPtr", T, *Size);
  }
  static UINTN EFIAPI GetSku() { return 3; }
};

PCD_PROTOCOL MakePcdProtocol() {
  PCD_PROTOCOL Pcd{};
  Pcd.Get8 = PcdStore::Get8;
  Pcd.Get16 = PcdStore::Get16;
  Pcd.Get32 = PcdStore::Get32;
  Pcd.Get64 = PcdStore::Get64;
  Pcd.GetBool = PcdStore::GetBool;
  Pcd.GetPtr = PcdStore::GetPtr;
  Pcd.GetSize = PcdStore::GetSize;
  Pcd.Set8 = PcdStore::Set8;
  Pcd.Set16 = PcdStore::Set16;
  Pcd.Set32 = PcdStore::Set32;
  Pcd.Set64 = PcdStore::Set64;
  Pcd.SetBool = PcdStore::SetBool;
  Pcd.SetPtr = PcdStore::SetPtr;
  return Pcd;
}

TEST(PcdLib, TypedTokensDispatchByType) {
  fwlibtest::FakePlatform Platform;
  PCD_PROTOCOL Pcd = MakePcdProtocol();
  Platform.AddProtocol(gPcdProtocolGuid, &Pcd);
  PcdStore::Values = {{279, 2}, {513, 0x1234}, {10, 0xDEADBEEF}, {11, 0x0123456789ABCDEFULL}, {12, 1}};
  PcdStore::Sets.clear();

  constexpr fwlib::PcdToken8 kFamily{279};
  constexpr fwlib::PcdToken16 kBoardId{513};
  constexpr fwlib::PcdToken32 kWord{10};
  constexpr fwlib::PcdToken64 kQword{11};
  constexpr fwlib::PcdTokenBool kFlag{12};
  constexpr fwlib::PcdTokenPtr kBlob{13};
  EXPECT_TRUE(fwlib::PcdProtocolAvailable());
  EXPECT_EQ(PcdGet(kFamily), 2);
  EXPECT_EQ(PcdGet(kBoardId), 0x1234);
  EXPECT_EQ(PcdGet(kWord), 0xDEADBEEFu);
  EXPECT_EQ(PcdGet(kQword), 0x0123456789ABCDEFULL);
  EXPECT_EQ(PcdGet(kFlag), TRUE);
  EXPECT_EQ(PcdGet(kBlob), PcdStore::Buffer);
  EXPECT_EQ(fwlib::PcdGetSize(kBlob), 4u);

  EXPECT_EQ(PcdSet(kFamily, 3), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kBoardId, 0x55), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kWord, 7), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kQword, 8), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kFlag, FALSE), EFI_SUCCESS);
  const UINT8 Bytes[2] = {1, 2};
  UINTN Size = sizeof(Bytes);
  EXPECT_EQ(PcdSet(kBlob, &Size, Bytes), EFI_SUCCESS);
  UINTN TooBig = 9;
  EXPECT_EQ(PcdSet(kBlob, &TooBig, Bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TooBig, 4u);
  EXPECT_EQ(PcdStore::Sets, (std::vector<std::string>{"Set8 279=3", "Set16 513=85", "Set32 10=7", "Set64 11=8",
                                                       "SetBool 12=0", "SetPtr 13=2"}));
}

TEST(PcdLib, MissingProtocolIsDetectableAndHarmless) {
  fwlibtest::FakePlatform Platform;
  EXPECT_FALSE(fwlib::PcdProtocolAvailable());
  EXPECT_EQ(LibPcdGet8(279), 0);
  EXPECT_EQ(LibPcdGet64(279), 0u);
  EXPECT_EQ(LibPcdGetBool(279), FALSE);
  EXPECT_EQ(LibPcdGetPtr(279), nullptr);
  EXPECT_EQ(LibPcdGetSize(279), 0u);
  EXPECT_EQ(LibPcdSet8S(279, 1), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdSetBoolS(279, TRUE), EFI_NOT_FOUND);
  UINTN Size = 1;
  const UINT8 Byte = 0;
  EXPECT_EQ(LibPcdSetPtrS(279, &Size, &Byte), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdSetPtrS(279, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LibPcdGetSku(), 0u);
}

TEST(PcdLib, ProtocolIsKeptUntilTheNextImageEntry) {
  PCD_PROTOCOL Pcd = MakePcdProtocol();
  PcdStore::Values = {{1, 5}};
  {
    fwlibtest::FakePlatform Platform;
    Platform.AddProtocol(gPcdProtocolGuid, &Pcd);
    EXPECT_EQ(LibPcdGet8(1), 5);
  }
  // A new image entry on a platform without the protocol: the old pointer is gone.
  fwlibtest::FakePlatform Platform;
  EXPECT_FALSE(fwlib::PcdProtocolAvailable());
  EXPECT_EQ(LibPcdGet8(1), 0);
}

TEST(PcdLib, SkuFromThePcdInfoProtocol) {
  fwlibtest::FakePlatform Platform;
  EFI_GET_PCD_INFO_PROTOCOL Info{nullptr, PcdStore::GetSku};
  Platform.AddProtocol(gEfiGetPcdInfoProtocolGuid, &Info);
  EXPECT_EQ(LibPcdGetSku(), 3u);
}

// ----- Events ---------------------------------------------------------------
std::vector<std::string> gNotified;
VOID EFIAPI NotifyA(EFI_EVENT, VOID *Context) { gNotified.push_back(std::string("A:") + static_cast<const char *>(Context)); }
VOID EFIAPI NotifyB(EFI_EVENT, VOID *) { gNotified.push_back("B"); }

constexpr EFI_GUID kSomeProtocol = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");

TEST(UefiLibEvents, ProtocolNotifyRegistersAndRunsOnce) {
  fwlibtest::FakePlatform Platform;
  gNotified.clear();
  VOID *Registration = nullptr;
  char Context[] = "ctx";
  EFI_EVENT Event = EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, NotifyA, Context, &Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(Registration, Event);
  EXPECT_EQ(Platform.Log(), (std::vector<std::string>{"CreateEvent", "RegisterProtocolNotify", "SignalEvent"}));
  EXPECT_EQ(gNotified, std::vector<std::string>{"A:ctx"});
  const auto &Made = Platform.Events().at(Event);
  EXPECT_EQ(Made.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(Made.Tpl, TPL_CALLBACK);
  ASSERT_EQ(Made.NotifyProtocols.size(), 1u);
  EXPECT_TRUE(Made.NotifyProtocols[0] == kSomeProtocol);
  gBS->CloseEvent(Event);
}

TEST(UefiLibEvents, ProtocolNotifyFailureLeavesNoEvent) {
  fwlibtest::FakePlatform Platform;
  VOID *Registration = nullptr;
  // The platform refuses a notify function at TPL_HIGH_LEVEL.
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_HIGH_LEVEL, NotifyB, nullptr, &Registration), nullptr);
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, NotifyB, nullptr, nullptr), nullptr);
  EXPECT_TRUE(Platform.Events().empty());
}

TEST(UefiLibEvents, ReadyToBootMemberAndGroupSignal) {
  fwlibtest::FakePlatform Platform;
  gNotified.clear();
  EFI_EVENT First = nullptr, Second = nullptr;
  char Context[] = "rtb";
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyA, Context, &First), EFI_SUCCESS);
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyB, nullptr, &Second), EFI_SUCCESS);
  EXPECT_TRUE(Platform.Events().at(First).HasGroup);
  EXPECT_TRUE(Platform.Events().at(First).Group == gEfiEventReadyToBootGuid);
  EXPECT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyB, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(EfiEventGroupSignal(&gEfiEventReadyToBootGuid), EFI_SUCCESS);
  // Both members ran; the throw-away member is closed again.
  EXPECT_EQ(gNotified.size(), 2u);
  EXPECT_NE(std::find(gNotified.begin(), gNotified.end(), "A:rtb"), gNotified.end());
  EXPECT_EQ(Platform.Events().size(), 2u);
  EXPECT_EQ(Platform.Log().back(), "CloseEvent");
  gBS->CloseEvent(First);
  gBS->CloseEvent(Second);
}

// ----- Variables -------------------------------------------------------------
constexpr EFI_GUID kSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");

TEST(UefiLibVariables, ReadIntoPoolWithSizeAndAttributes) {
  fwlibtest::FakePlatform Platform;
  Platform.SetVar(u"KelvaneBootSettings", kSettingsGuid, 3, {1, 0});
  VOID *Value = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  ASSERT_EQ(GetVariable3(u"KelvaneBootSettings", &kSettingsGuid, &Value, &Size, &Attributes), EFI_SUCCESS);
  fwlib::ScopeGuard FreeValue([&] { FreePool(Value); });
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(Attributes, 3u);
  EXPECT_EQ(static_cast<UINT8 *>(Value)[0], 1);
}

TEST(UefiLibVariables, FailuresLeaveNothing) {
  fwlibtest::FakePlatform Platform;
  VOID *Value = reinterpret_cast<VOID *>(0x1);
  UINTN Size = 5;
  EXPECT_EQ(GetEfiGlobalVariable2(u"BootNext", &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);

  Platform.SetVar(u"BootCurrent", gEfiGlobalVariableGuid, 6, {2, 0});
  Platform.FailAllocation(1);
  EXPECT_EQ(GetEfiGlobalVariable2(u"BootCurrent", &Value, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, nullptr);
  Platform.FailGetVariable(u"BootCurrent", EFI_DEVICE_ERROR);
  EXPECT_EQ(GetVariable2(u"BootCurrent", &gEfiGlobalVariableGuid, &Value, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(GetVariable2(nullptr, &gEfiGlobalVariableGuid, &Value, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform.LivePoolBlocks(), 0u);
}

// ----- Protocols and pool -------------------------------------------------------
TEST(UefiLibProtocols, LocateByTypeUsesTheBoundGuid) {
  fwlibtest::FakePlatform Platform;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToText{};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Found = nullptr;
  EXPECT_EQ(fwlib::LocateProtocol(&Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  Platform.AddProtocol(gEfiDevicePathFromTextProtocolGuid, &Platform);  // another GUID
  Platform.AddProtocol(gEfiDevicePathToTextProtocolGuid, &ToText);
  EXPECT_EQ(fwlib::LocateProtocol(&Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &ToText);
}

TEST(MemoryAllocation, PoolHelpers) {
  fwlibtest::FakePlatform Platform;
  UINT8 *Zero = static_cast<UINT8 *>(AllocateZeroPool(16));
  ASSERT_NE(Zero, nullptr);
  EXPECT_EQ(std::vector<UINT8>(Zero, Zero + 16), std::vector<UINT8>(16, 0));
  const UINT8 Source[4] = {1, 2, 3, 4};
  UINT8 *Copy = static_cast<UINT8 *>(AllocateCopyPool(4, Source));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(std::memcmp(Copy, Source, 4), 0);

  UINT8 *Grown = static_cast<UINT8 *>(ReallocatePool(4, 8, Copy));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(std::vector<UINT8>(Grown, Grown + 8), (std::vector<UINT8>{1, 2, 3, 4, 0, 0, 0, 0}));
  // A failed reallocation keeps the old buffer for its owner.
  Platform.FailAllocation(1);
  EXPECT_EQ(ReallocatePool(8, 32, Grown), nullptr);
  EXPECT_EQ(Grown[3], 4);
  EXPECT_EQ(AllocateCopyPool(4, nullptr), nullptr);
  FreePool(nullptr);
  FreePool(Grown);
  FreePool(Zero);
}

// ----- HTTP headers ---------------------------------------------------------------
TEST(HttpFindHeader, CaseInsensitiveFirstMatch) {
  CHAR8 Names[][16] = {"Location", "content-length", "CONTENT-LENGTH"};
  CHAR8 Values[][8] = {"/x", "1000", "2000"};
  EFI_HTTP_HEADER Headers[4] = {{nullptr, Values[0]}, {Names[0], Values[0]}, {Names[1], Values[1]}, {Names[2], Values[2]}};
  EXPECT_EQ(HttpFindHeader(4, Headers, "Content-Length"), &Headers[2]);
  EXPECT_EQ(HttpFindHeader(4, Headers, "LOCATION"), &Headers[1]);
  EXPECT_EQ(HttpFindHeader(4, Headers, "Content-Lengt"), nullptr);
  EXPECT_EQ(HttpFindHeader(2, Headers, "Content-Length"), nullptr);  // only the first two are looked at
  EXPECT_EQ(HttpFindHeader(4, nullptr, "Location"), nullptr);
  EXPECT_EQ(HttpFindHeader(4, Headers, nullptr), nullptr);
}

// ----- Scope guard ---------------------------------------------------------------
TEST(ScopeGuard, RunsInReverseOrderUnlessDismissed) {
  std::string Order;
  {
    fwlib::ScopeGuard First([&] { Order += "1"; });
    fwlib::ScopeGuard Second([&] { Order += "2"; });
    fwlib::ScopeGuard Dismissed([&] { Order += "x"; });
    Dismissed.Dismiss();
  }
  EXPECT_EQ(Order, "21");
}

}  // namespace
