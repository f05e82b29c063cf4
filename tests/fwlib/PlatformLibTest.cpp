// The platform-facing helpers: PCDs with and without the protocol, events,
// variable reads, protocol location, pool, HTTP header lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LibPlatform.h"
#include "fwlib/HttpLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/PcdLib.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"
#include "uefi/Protocol/PciHotPlugInit.h"

namespace {

// ----- PCDs ---------------------------------------------------------------------
// One line per set attempt the PCD database saw: service, token, value, status.
std::vector<std::string> SetLog(const sim::PcdDatabase &Pcd) {
  // The lines keep the log's order, so comparing the whole vector checks which service ran, in
  // what order and with what outcome.
  std::vector<std::string> Lines;
  for (const auto &Set : Pcd.Log()) {
    std::string Line = std::string(sim::PcdWidthName(Set.Used)) + " " + std::to_string(Set.Token) + "=";
    // A pointer set has no single number to show. Its bytes are written in decimal, each followed
    // by a comma, so {1, 2} on token 13 gives "SetPtr 13=1,2," with the last comma kept.
    if (Set.Used == sim::PcdDatabase::Width::SetPtr) {
      for (UINT8 Byte : Set.Bytes) Line += std::to_string(Byte) + ",";
    } else {
      Line += std::to_string(Set.Value);
    }
    if (EFI_ERROR(Set.Status)) Line += " refused";
    Lines.push_back(Line);
  }
  return Lines;
}

// The token's type alone selects the width of the call. The numbers carry no width, so a token
// object of the wrong type would reach the database through the wrong service.
TEST(PcdLib, TypedTokensDispatchByType) {
  fwlibtest::LibPlatform Platform;
  sim::PcdDatabase &Pcd = Platform.Pcd();
  Pcd.Declare(279, sim::PcdType::Uint8, 2);
  Pcd.Declare(513, sim::PcdType::Uint16, 0x1234);
  Pcd.Declare(10, sim::PcdType::Uint32, 0xDEADBEEF);
  Pcd.Declare(11, sim::PcdType::Uint64, 0x0123456789ABCDEFULL);
  Pcd.Declare(12, sim::PcdType::Bool, 1);
  // The 4 is the largest size the token accepts, which the refused nine-byte set below relies on.
  // The initial value fills it completely.
  Pcd.DeclarePtr(13, 4, {9, 8, 7, 6});

  constexpr fwlib::PcdToken8 kFamily{279};
  constexpr fwlib::PcdToken16 kBoardId{513};
  constexpr fwlib::PcdToken32 kWord{10};
  constexpr fwlib::PcdToken64 kQword{11};
  constexpr fwlib::PcdTokenBool kFlag{12};
  constexpr fwlib::PcdTokenPtr kBlob{13};
  // A get of another width than the token's is a platform fault, so each
  // value read here also proves the service the type chose.
  EXPECT_TRUE(fwlib::PcdProtocolAvailable());
  EXPECT_EQ(PcdGet(kFamily), 2);
  EXPECT_EQ(PcdGet(kBoardId), 0x1234);
  EXPECT_EQ(PcdGet(kWord), 0xDEADBEEFu);
  EXPECT_EQ(PcdGet(kQword), 0x0123456789ABCDEFULL);
  EXPECT_EQ(PcdGet(kFlag), TRUE);
  const auto *Blob = static_cast<const UINT8 *>(PcdGet(kBlob));
  ASSERT_NE(Blob, nullptr);
  // The get returns a bare pointer without a length, so the four bytes are copied out by a count
  // the test already knows.
  EXPECT_EQ(std::vector<UINT8>(Blob, Blob + 4), (std::vector<UINT8>{9, 8, 7, 6}));
  EXPECT_EQ(fwlib::PcdGetSize(kBlob), 4u);

  EXPECT_EQ(PcdSet(kFamily, 3), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kBoardId, 0x55), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kWord, 7), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kQword, 8), EFI_SUCCESS);
  EXPECT_EQ(PcdSet(kFlag, FALSE), EFI_SUCCESS);
  const UINT8 Bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The size goes in through a pointer because a refused set writes the permitted size back to it.
  // A constant could not be passed here.
  UINTN Size = 2;
  EXPECT_EQ(PcdSet(kBlob, &Size, Bytes), EFI_SUCCESS);
  // Nine bytes do not fit into a token of at most four. The set is refused, TooBig changes from 9
  // to 4, and the two bytes stored before stay in place.
  UINTN TooBig = sizeof(Bytes);
  EXPECT_EQ(PcdSet(kBlob, &TooBig, Bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TooBig, 4u);
  // Values are logged in decimal, so 0x55 appears as 85 and FALSE as 0. The refused set is logged
  // too, with all nine bytes it offered.
  EXPECT_EQ(SetLog(Pcd), (std::vector<std::string>{"Set8 279=3", "Set16 513=85", "Set32 10=7", "Set64 11=8", "SetBool 12=0",
                                                    "SetPtr 13=1,2,", "SetPtr 13=1,2,3,4,5,6,7,8,9, refused"}));
  EXPECT_EQ(Pcd.Value(279), 3u);
  EXPECT_EQ(Pcd.PtrValue(13), (std::vector<UINT8>{1, 2}));
  // The size follows the last accepted set: it was 4 at the start and is 2 now, although the token
  // could still hold 4.
  EXPECT_EQ(fwlib::PcdGetSize(kBlob), 2u);
}

// Without the protocol a get gives zero, FALSE or a null pointer, and a set gives EFI_NOT_FOUND. A
// caller that must tell a real zero from a missing database has to ask PcdProtocolAvailable first.
TEST(PcdLib, MissingProtocolIsDetectableAndHarmless) {
  fwlibtest::LibPlatform Platform;
  Platform.Pcd().Declare(279, sim::PcdType::Uint8, 2);
  Platform.Pcd().SetProtocolInstalled(false);
  Platform.StartBoot();
  EXPECT_FALSE(fwlib::PcdProtocolAvailable());
  EXPECT_EQ(LibPcdGet8(279), 0);
  // Token 279 is declared as UINT8, so a 64-bit or BOOLEAN get would be a platform fault if it
  // reached the database. Here these gets return zero without asking it.
  EXPECT_EQ(LibPcdGet64(279), 0u);
  EXPECT_EQ(LibPcdGetBool(279), FALSE);
  EXPECT_EQ(LibPcdGetPtr(279), nullptr);
  EXPECT_EQ(LibPcdGetSize(279), 0u);
  EXPECT_EQ(LibPcdSet8S(279, 1), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdSetBoolS(279, TRUE), EFI_NOT_FOUND);
  UINTN Size = 1;
  const UINT8 Byte = 0;
  EXPECT_EQ(LibPcdSetPtrS(279, &Size, &Byte), EFI_NOT_FOUND);
  // The null size pointer is checked before the protocol is looked for, so the answer is
  // EFI_INVALID_PARAMETER and not the EFI_NOT_FOUND of the call above.
  EXPECT_EQ(LibPcdSetPtrS(279, nullptr, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LibPcdGetSku(), 0u);
  // Refused sets are logged as well, so an empty log shows that none of the sets above got as far
  // as the database.
  EXPECT_TRUE(Platform.Pcd().Log().empty());
}

// What a driver's entry point sees of the PCDs, recorded by the entry below.
struct PcdSeenAtEntry {
  bool Available;
  UINT8 Value;
};
// A driver entry point takes no context argument, so its findings have to go through a global.
// Each boot below is preceded by a reset of it.
PcdSeenAtEntry gPcdSeen;
EFI_STATUS EFIAPI RecordPcdAtEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gPcdSeen = {fwlib::PcdProtocolAvailable() == TRUE, LibPcdGet8(1)};
  return EFI_SUCCESS;
}

// The library may keep the protocol pointer while an image runs, but must look it up afresh when
// the image is entered again. The same image is booted twice, with and then without the database.
TEST(PcdLib, ProtocolIsKeptUntilTheNextImageEntry) {
  fwlibtest::LibPlatform Platform;
  Platform.Pcd().Declare(1, sim::PcdType::Uint8, 5);
  const sim::DriverImage Probe{"PcdProbe", RecordPcdAtEntry, nullptr};
  gPcdSeen = {};
  Platform.Boot({Probe});
  EXPECT_TRUE(gPcdSeen.Available);
  EXPECT_EQ(gPcdSeen.Value, 5);
  // The next boot has no PCD database: the pointer of the last one is gone
  // when the image enters again.
  Platform.Pcd().SetProtocolInstalled(false);
  // The seed is the opposite of what the second boot should record. If the entry did not run, or
  // still used the old pointer, the checks below would fail.
  gPcdSeen = {true, 0xFF};
  Platform.Boot({Probe});
  EXPECT_FALSE(gPcdSeen.Available);
  EXPECT_EQ(gPcdSeen.Value, 0);
}

// The SKU comes from a protocol of its own and not from a token, so nothing is declared here. With
// no protocol the same call gives 0, as the test of the missing protocol shows.
TEST(PcdLib, SkuFromThePcdInfoProtocol) {
  fwlibtest::LibPlatform Platform;
  Platform.Pcd().SetSku(3);
  EXPECT_EQ(LibPcdGetSku(), 3u);
}

// ----- Events ---------------------------------------------------------------
std::vector<std::string> gNotified;
// Context is read as a NUL-terminated string, so an event that can really fire with this function
// must be given one. The one call below that passes nullptr with it is refused before an event
// exists.
VOID EFIAPI NotifyA(EFI_EVENT, VOID *Context) { gNotified.push_back(std::string("A:") + static_cast<const char *>(Context)); }
VOID EFIAPI NotifyB(EFI_EVENT, VOID *) { gNotified.push_back("B"); }

// The instances installed under this GUID are addresses of local ints. The tests compare them as
// pointers and never read through them.
constexpr EFI_GUID kSomeProtocol = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");

// A protocol-notify function: notes each run, whether the registration key
// was already there when it ran, and takes every new instance through it.
struct NotifyRecord {
  // Filled in by EfiCreateProtocolNotifyEvent, which gets the address of this field. The record is
  // also the event's context, so it must outlive the event.
  VOID *Registration = nullptr;
  // One entry per run, so its size is also the number of runs.
  std::vector<bool> RegisteredWhenRun;
  std::vector<VOID *> Instances;
};
VOID EFIAPI CollectInstances(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<NotifyRecord *>(Context);
  Record->RegisteredWhenRun.push_back(Record->Registration != nullptr);
  VOID *Instance = nullptr;
  // With a registration key each call hands out the next instance not yet seen and fails when none
  // is left, which ends the loop. With a null key LocateProtocol would return the first instance
  // again and again, so the key is tested first.
  while (Record->Registration != nullptr && !EFI_ERROR(gBS->LocateProtocol(&kSomeProtocol, Record->Registration, &Instance)))
    Record->Instances.push_back(Instance);
}

TEST(UefiLibEvents, ProtocolNotifyRegistersAndRunsOnce) {
  fwlibtest::LibPlatform Platform;
  int Earlier = 0;
  Platform.InstallProtocol(kSomeProtocol, &Earlier);
  // The platform may hold events of its own, so the tests compare against this count and not
  // against zero.
  const std::size_t EventsBefore = Platform.OpenEventCount();
  NotifyRecord Record;
  // Record is passed both as the context and, through its field, as the place for the key. That
  // lets the function see whether the key was stored before it ran.
  EFI_EVENT Event = EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, CollectInstances, &Record, &Record.Registration);
  ASSERT_NE(Event, nullptr);
  ASSERT_NE(Record.Registration, nullptr);
  // One run at once, only after the registration was made, and the key hands
  // out the instance installed before it.
  EXPECT_EQ(Record.RegisteredWhenRun, std::vector<bool>{true});
  EXPECT_EQ(Record.Instances, std::vector<VOID *>{&Earlier});
  ASSERT_EQ(Platform.OpenEventCount(), EventsBefore + 1);
  const auto Made = Platform.Events().back();
  EXPECT_EQ(Made.Type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(Made.NotifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(Made.NotifyContext, &Record);
  // The registration is for that protocol: an install runs the function again
  // and the key hands out the new instance only.
  int Instance = 0;
  Platform.InstallProtocol(kSomeProtocol, &Instance);
  EXPECT_EQ(Record.RegisteredWhenRun.size(), 2u);
  // Earlier appears once although the function ran twice: the first run used it up for this key.
  EXPECT_EQ(Record.Instances, (std::vector<VOID *>{&Earlier, &Instance}));
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

TEST(UefiLibEvents, ProtocolNotifyFailureLeavesNoEvent) {
  fwlibtest::LibPlatform Platform;
  const std::size_t EventsBefore = Platform.OpenEventCount();
  VOID *Registration = nullptr;
  // The platform refuses a notify function at TPL_HIGH_LEVEL.
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_HIGH_LEVEL, NotifyB, nullptr, &Registration), nullptr);
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kSomeProtocol, TPL_CALLBACK, NotifyB, nullptr, nullptr), nullptr);
  EXPECT_EQ(Registration, nullptr);
  // Compared after both refusals, so an event created on the way to either of them must have been
  // closed again.
  EXPECT_EQ(Platform.OpenEventCount(), EventsBefore);
}

TEST(UefiLibEvents, ReadyToBootMemberAndGroupSignal) {
  fwlibtest::LibPlatform Platform;
  const std::size_t EventsBefore = Platform.OpenEventCount();
  // The list is a global shared by the tests of this process, so entries left by another test
  // would spoil the order check.
  gNotified.clear();
  EFI_EVENT First = nullptr, Second = nullptr;
  char Context[] = "rtb";
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyA, Context, &First), EFI_SUCCESS);
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyB, nullptr, &Second), EFI_SUCCESS);
  ASSERT_EQ(Platform.OpenEventCount(), EventsBefore + 2);
  // Events are listed in order of creation, so the index EventsBefore is the first one made here,
  // which is First. The last element would be Second.
  const auto Member = Platform.Events()[EventsBefore];
  EXPECT_EQ(Member.NotifyFunction, &NotifyA);
  ASSERT_TRUE(Member.Group.has_value());
  EXPECT_TRUE(*Member.Group == gEfiEventReadyToBootGuid);
  EXPECT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyB, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(EfiEventGroupSignal(&gEfiEventReadyToBootGuid), EFI_SUCCESS);
  // Both members ran, newest first as the DXE core queues them; the
  // throw-away member is closed again.
  EXPECT_EQ(gNotified, (std::vector<std::string>{"B", "A:rtb"}));
  // The two members remain open after the signal; signalling a group does not close the events
  // that belong to it.
  EXPECT_EQ(Platform.OpenEventCount(), EventsBefore + 2);
  EXPECT_EQ(gBS->CloseEvent(First), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseEvent(Second), EFI_SUCCESS);
}

TEST(UefiLibEvents, ReadyToBootMemberWithoutAFunction) {
  fwlibtest::LibPlatform Platform;
  const std::size_t EventsBefore = Platform.OpenEventCount();
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
  ASSERT_EQ(Platform.OpenEventCount(), EventsBefore + 1);
  const auto Member = Platform.Events().back();
  // A null function was passed, yet the event has one: a notify-signal event cannot be created
  // without it, so the library supplies its own. The group signal below runs it.
  EXPECT_NE(Member.NotifyFunction, nullptr);
  ASSERT_TRUE(Member.Group.has_value());
  EXPECT_TRUE(*Member.Group == gEfiEventReadyToBootGuid);
  EXPECT_EQ(EfiEventGroupSignal(&gEfiEventReadyToBootGuid), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);

  // A UEFI 1.10 system table has no event groups.
  Platform.SystemTable()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  // The header's CRC covers the Revision field, so it has to be computed again after the change.
  Platform.UpdateTableCrcs();
  // The variable still holds the closed event's handle. Clearing it lets the check below show that
  // the refused call stored nothing.
  Event = nullptr;
  EXPECT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, NotifyA, nullptr, &Event), EFI_UNSUPPORTED);
  EXPECT_EQ(Event, nullptr);
  EXPECT_EQ(Platform.OpenEventCount(), EventsBefore);
}

// ----- Variables -------------------------------------------------------------
constexpr EFI_GUID kSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");

TEST(UefiLibVariables, ReadIntoPoolWithSizeAndAttributes) {
  fwlibtest::LibPlatform Platform;
  Platform.SetVar(u"KelvaneBootSettings", kSettingsGuid, 3, {1, 0});
  VOID *Value = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  ASSERT_EQ(GetVariable3(u"KelvaneBootSettings", &kSettingsGuid, &Value, &Size, &Attributes), EFI_SUCCESS);
  // Placed after the ASSERT, which leaves the test on failure, so the guard exists only when there
  // is a buffer. It is declared after Platform and therefore frees the buffer while the pool is
  // still there.
  fwlib::ScopeGuard FreeValue([&] { FreePool(Value); });
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(Attributes, 3u);
  EXPECT_EQ(static_cast<UINT8 *>(Value)[0], 1);
  EXPECT_EQ(static_cast<UINT8 *>(Value)[1], 0);
}

TEST(UefiLibVariables, FailuresLeaveNothing) {
  fwlibtest::LibPlatform Platform;
  // Value and Size start with junk, so the null and the zero below prove that the failing call
  // cleared them itself. The pointer is never followed.
  VOID *Value = reinterpret_cast<VOID *>(0x1);
  UINTN Size = 5;
  EXPECT_EQ(GetEfiGlobalVariable2(u"BootNext", &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);

  Platform.SetVar(u"BootCurrent", gEfiGlobalVariableGuid, 6, {2, 0});
  // The variable exists and its size can be read, but the next pool allocation fails. This
  // separates running out of memory from not finding the variable.
  Platform.Pool().FailAllocation(1);
  EXPECT_EQ(GetEfiGlobalVariable2(u"BootCurrent", &Value, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, nullptr);
  {
    // The block bounds the life of the fault object, so the next block sets up its own fault on
    // the same variable.
    fwlibtest::GetVariableFault Unreadable(Platform, u"BootCurrent", EFI_DEVICE_ERROR);
    EXPECT_EQ(GetVariable2(u"BootCurrent", &gEfiGlobalVariableGuid, &Value, &Size), EFI_DEVICE_ERROR);
    EXPECT_EQ(Value, nullptr);
  }
  {
    // A store that answers the size query with success has no data to give:
    // not found, rather than success with no buffer.
    fwlibtest::GetVariableFault Empty(Platform, u"BootCurrent", EFI_SUCCESS);
    Size = 5;
    EXPECT_EQ(GetVariable2(u"BootCurrent", &gEfiGlobalVariableGuid, &Value, &Size), EFI_NOT_FOUND);
    EXPECT_EQ(Value, nullptr);
    EXPECT_EQ(Size, 0u);
  }
  EXPECT_EQ(GetVariable2(nullptr, &gEfiGlobalVariableGuid, &Value, &Size), EFI_INVALID_PARAMETER);
  // Checked once at the end, so it covers all the failures above: none of them may leave a pool
  // block behind.
  EXPECT_TRUE(Platform.Pool().Outstanding().empty());
}

// ----- Protocols and pool -------------------------------------------------------
TEST(UefiLibProtocols, LocateByTypeUsesTheBoundGuid) {
  fwlibtest::LibPlatform Platform;
  // A non-null start value that is never followed; the failed lookup must replace it with null.
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *Missing = reinterpret_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL *>(&Platform);
  EXPECT_EQ(fwlib::LocateProtocol(&Missing), EFI_NOT_FOUND);
  EXPECT_EQ(Missing, nullptr);
  // The platform's text protocols share one handle; each type finds its own.
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  EXPECT_EQ(fwlib::LocateProtocol(&ToText), EFI_SUCCESS);
  EXPECT_EQ(fwlib::LocateProtocol(&FromText), EFI_SUCCESS);
  EXPECT_EQ(ToText, Platform.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>());
  EXPECT_EQ(FromText, Platform.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>());
  // Both lookups would also succeed if they returned the same interface. The pointers must differ,
  // so the GUID bound to each type decides.
  EXPECT_NE(static_cast<VOID *>(ToText), static_cast<VOID *>(FromText));
  // An instance installed later is found by its own type.
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL HotPlug{};
  Platform.Install(&HotPlug);
  EXPECT_EQ(fwlib::LocateProtocol(&Missing), EFI_SUCCESS);
  EXPECT_EQ(Missing, &HotPlug);
}

TEST(MemoryAllocation, PoolHelpers) {
  fwlibtest::LibPlatform Platform;
  // Fresh pool blocks are filled with a pattern, so zeroing is seen.
  UINT8 *Zero = static_cast<UINT8 *>(AllocateZeroPool(16));
  ASSERT_NE(Zero, nullptr);
  EXPECT_EQ(std::vector<UINT8>(Zero, Zero + 16), std::vector<UINT8>(16, 0));
  const UINT8 Source[4] = {1, 2, 3, 4};
  UINT8 *Copy = static_cast<UINT8 *>(AllocateCopyPool(4, Source));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(std::memcmp(Copy, Source, 4), 0);

  // The arguments are old size, new size and old buffer. Growing from 4 to 8 copies the four bytes
  // and zeroes the other four. Copy is freed by the call and must not be used or freed again.
  UINT8 *Grown = static_cast<UINT8 *>(ReallocatePool(4, 8, Copy));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(std::vector<UINT8>(Grown, Grown + 8), (std::vector<UINT8>{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(Platform.Pool().IsLive(Copy)) << "the old buffer goes back to the pool";
  // A failed reallocation keeps the old buffer for its owner.
  Platform.Pool().FailAllocation(1);
  EXPECT_EQ(ReallocatePool(8, 32, Grown), nullptr);
  EXPECT_TRUE(Platform.Pool().IsLive(Grown));
  EXPECT_EQ(Grown[3], 4);
  EXPECT_EQ(AllocateCopyPool(4, nullptr), nullptr);
  // Everything the helpers hand out is boot-services data.
  for (const auto &Block : Platform.Pool().Live()) EXPECT_EQ(Block.Type, EfiBootServicesData);
  // A null pointer is accepted and ignored. Grown and Zero are the two blocks still owned here,
  // since the reallocation already released Copy.
  FreePool(nullptr);
  FreePool(Grown);
  FreePool(Zero);
}

// ----- HTTP headers ---------------------------------------------------------------
TEST(HttpFindHeader, CaseInsensitiveFirstMatch) {
  CHAR8 Names[][16] = {"Location", "content-length", "CONTENT-LENGTH"};
  CHAR8 Values[][8] = {"/x", "1000", "2000"};
  // The first entry has a null name, so a search has to step over it. "Content-Length" then passes
  // Location and stops at index 2; index 3 matches as well but comes later.
  EFI_HTTP_HEADER Headers[4] = {{nullptr, Values[0]}, {Names[0], Values[0]}, {Names[1], Values[1]}, {Names[2], Values[2]}};
  EXPECT_EQ(HttpFindHeader(4, Headers, "Content-Length"), &Headers[2]);
  EXPECT_EQ(HttpFindHeader(4, Headers, "LOCATION"), &Headers[1]);
  // The name must match in full: these 13 characters are a prefix of the 14-character header name
  // and find nothing.
  EXPECT_EQ(HttpFindHeader(4, Headers, "Content-Lengt"), nullptr);
  EXPECT_EQ(HttpFindHeader(2, Headers, "Content-Length"), nullptr);  // only the first two are looked at
  EXPECT_EQ(HttpFindHeader(4, nullptr, "Location"), nullptr);
  EXPECT_EQ(HttpFindHeader(4, Headers, nullptr), nullptr);
}

// ----- Scope guard ---------------------------------------------------------------
TEST(ScopeGuard, RunsInReverseOrderUnlessDismissed) {
  // Declared outside the block, because the guards write to it from their destructors when the
  // block ends.
  std::string Order;
  {
    fwlib::ScopeGuard First([&] { Order += "1"; });
    fwlib::ScopeGuard Second([&] { Order += "2"; });
    fwlib::ScopeGuard Dismissed([&] { Order += "x"; });
    Dismissed.Dismiss();
  }
  // Destruction runs backwards: Dismissed adds nothing, Second adds "2", then First adds "1".
  EXPECT_EQ(Order, "21");
}

}  // namespace
