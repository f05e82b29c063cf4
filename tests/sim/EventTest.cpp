// Event semantics drivers rely on: notify order by TPL, event groups,
// protocol-notify registrations, ExitBootServices, and the refused
// combinations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/DevicePathText.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace {

constexpr EFI_GUID kGroup = EfiGuid("A0A0A0A0-1111-2222-3333-444444444444");
constexpr EFI_GUID kProtocol = EfiGuid("B0B0B0B0-1111-2222-3333-444444444444");

// Global because a notify function gets only one context pointer, which Record uses for the name.
// It outlives a single test, so a test that checks the order clears it first.
std::vector<std::string> gOrder;

// Context must be a null-terminated string, never null, since a std::string is built from it. The
// text is copied at the time of the call.
VOID EFIAPI Record(EFI_EVENT, VOID *Context) { gOrder.push_back(static_cast<const char *>(Context)); }

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot be
// used in a function that returns one. After a failed creation the test carries on with whatever
// Event holds, nullptr if the call left it alone.
EFI_EVENT MakeEvent(sim::Platform &P, EFI_TPL Tpl, const char *Name, const EFI_GUID *Group = nullptr) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, Tpl, Record, Name, Group, &Event), EFI_SUCCESS);
  return Event;
}

TEST(EventDispatch, RunsWhenTheTplDropsHighestFirstAndSameTplNewestFirst) {
  sim::Platform P;
  gOrder.clear();
  EFI_EVENT A = MakeEvent(P, TPL_CALLBACK, "callback-first");
  EFI_EVENT B = MakeEvent(P, TPL_NOTIFY, "notify");
  EFI_EVENT C = MakeEvent(P, TPL_CALLBACK, "callback-second", &kGroup);
  EFI_EVENT D = MakeEvent(P, TPL_CALLBACK, "callback-third", &kGroup);
  // At TPL_NOTIFY both the TPL_NOTIFY event and the TPL_CALLBACK ones are held back, so the three
  // signals below only queue. Without the raise each signal would dispatch at once and the order
  // would just mirror the calls.
  EFI_TPL Old = P.BootServices()->RaiseTPL(TPL_NOTIFY);
  P.BootServices()->SignalEvent(A);
  P.BootServices()->SignalEvent(B);
  P.BootServices()->SignalEvent(C);  // queues the whole group: C and D
  EXPECT_TRUE(gOrder.empty()) << "nothing runs while the TPL is at or above the events'";
  P.BootServices()->RestoreTPL(Old);
  // B was signalled second but runs first because of its higher TPL. Among the callbacks A was
  // queued first and leads; signalling the group through C then queues its newest member first, so
  // D runs before C. The extra parentheses keep the commas inside the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"notify", "callback-first", "callback-third", "callback-second"}));
  (void)D;
}

TEST(EventDispatch, SignallingAPendingGroupMemberAgainQueuesNothing) {
  sim::Platform P;
  gOrder.clear();
  EFI_EVENT Member = MakeEvent(P, TPL_CALLBACK, "member", &kGroup);
  EFI_EVENT Plain = MakeEvent(P, TPL_CALLBACK, "plain");
  EFI_TPL Old = P.BootServices()->RaiseTPL(TPL_NOTIFY);
  P.BootServices()->SignalEvent(Member);
  P.BootServices()->SignalEvent(Plain);
  // Still pending: OVMF neither queues the group again nor moves it behind "plain".
  P.BootServices()->SignalEvent(Member);
  P.BootServices()->RestoreTPL(Old);
  // A second queue entry would show as "member" twice, and a moved one as "plain" before "member".
  EXPECT_EQ(gOrder, (std::vector<std::string>{"member", "plain"}));
}

TEST(EventDispatch, GroupSignalReachesEveryMemberButNotClosedOnes) {
  sim::Platform P;
  gOrder.clear();
  MakeEvent(P, TPL_CALLBACK, "one", &kGroup);
  EFI_EVENT Two = MakeEvent(P, TPL_CALLBACK, "two", &kGroup);
  MakeEvent(P, TPL_CALLBACK, "other");
  P.BootServices()->CloseEvent(Two);
  // The TPL is not raised here, so the queued notify functions have run by the time this returns.
  // "two" is missing because it was closed, "other" because it belongs to no group.
  P.SignalEventGroup(kGroup);
  EXPECT_EQ(gOrder, (std::vector<std::string>{"one"}));
}

// Filled in by CreateEvent in the test below, before the first signal, so the notify function can
// signal its own event.
EFI_EVENT gSelf;
// Counts the runs and also ends the chain: only run 1 signals again. Without that limit the event
// would requeue itself forever.
int gSelfRuns;
VOID EFIAPI SignalsItselfOnce(EFI_EVENT, VOID *) {
  // The pending flag is already clear, so this queues a second run.
  if (++gSelfRuns == 1) gBS->SignalEvent(gSelf);
}

TEST(EventDispatch, PendingFlagIsClearedBeforeTheNotifyFunctionRuns) {
  sim::Platform P;
  gSelfRuns = 0;
  ASSERT_EQ(P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SignalsItselfOnce, nullptr, &gSelf), EFI_SUCCESS);
  P.BootServices()->SignalEvent(gSelf);
  // The signal makes run 1, which signals again and makes run 2, which stops. If the pending flag
  // were cleared only after the function returned, the inner signal would be dropped as already
  // pending and the count would stay at 1.
  EXPECT_EQ(gSelfRuns, 2);
}

// One row of the creation table: the arguments that vary and the status they must give. Name
// becomes the suffix of the generated test, so it has to be unique and made of letters, digits or
// underscores.
struct CreateCase {
  const char *Name;
  UINT32 Type;
  EFI_TPL Tpl;
  bool WithFunction;
  const EFI_GUID *Group;
  EFI_STATUS Expected;
};

class CreateEventRules : public ::testing::TestWithParam<CreateCase> {};

// Only the status of the creation is checked. The event is never signalled, so Record does not run
// and the context "x" never reaches gOrder.
TEST_P(CreateEventRules, Status) {
  const CreateCase &C = GetParam();
  sim::Platform P;
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(P.BootServices()->CreateEventEx(C.Type, C.Tpl, C.WithFunction ? Record : nullptr, "x", C.Group, &Event), C.Expected);
}

// The numeric TPLs fall between the named levels: 5 lies between TPL_APPLICATION (4) and
// TPL_CALLBACK (8), 9 between TPL_CALLBACK and TPL_NOTIFY (16), and 17 between TPL_NOTIFY and
// TPL_HIGH_LEVEL (31). Rows that expect a refusal differ from an accepted combination in as little
// as possible, so a wrong status points at one rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateEventRules,
    ::testing::Values(CreateCase{"NotifySignal", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, nullptr, EFI_SUCCESS},
                      CreateCase{"PlainEvent", 0, 0, false, nullptr, EFI_SUCCESS},
                      CreateCase{"NoFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"NotifyTpl", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
                      CreateCase{"WaitAtCallback", EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_SUCCESS},
                      CreateCase{"ApplicationTpl", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"HighLevelTpl", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr, EFI_INVALID_PARAMETER},
                      // OVMF takes only TPL_CALLBACK and TPL_NOTIFY, not the levels between.
                      CreateCase{"Tpl5", EVT_NOTIFY_SIGNAL, 5, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"Tpl9", EVT_NOTIFY_SIGNAL, 9, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"Tpl17", EVT_NOTIFY_SIGNAL, 17, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"WaitAtTpl9", EVT_NOTIFY_WAIT, 9, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"GroupMemberAtTpl5", EVT_NOTIFY_SIGNAL, 5, true, &kGroup, EFI_INVALID_PARAMETER},
                      // A plain event has no notify TPL to check.
                      CreateCase{"PlainEventAnyTpl", 0, 9, false, nullptr, EFI_SUCCESS},
                      CreateCase{"UnknownType", 0x00000400, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER},
                      CreateCase{"ExitBootServicesTypeWithGroup", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, &kGroup,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"ExitBootServicesGroup", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, &gEfiEventExitBootServicesGuid,
                                 EFI_SUCCESS},
                      // The special groups do not make an unknown type acceptable.
                      CreateCase{"UnknownTypeWithExitBootServicesGroup", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true,
                                 &gEfiEventExitBootServicesGuid, EFI_INVALID_PARAMETER},
                      CreateCase{"ReservedBitWithVirtualAddressChangeGroup", 0x00000001, TPL_CALLBACK, true,
                                 &gEfiEventVirtualAddressChangeGuid, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(CheckEvent, RefusedOnNotifySignalEventsAndReportsSignalledPlainEvents) {
  sim::Platform P;
  EFI_EVENT Notify = MakeEvent(P, TPL_CALLBACK, "n");
  EXPECT_EQ(P.BootServices()->CheckEvent(Notify), EFI_INVALID_PARAMETER);
  EFI_EVENT Plain = nullptr;
  // Type 0 has no notify function, so a signal has nothing to queue and simply stays on the event
  // until CheckEvent looks at it.
  ASSERT_EQ(P.BootServices()->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(P.BootServices()->CheckEvent(Plain), EFI_NOT_READY);
  P.BootServices()->SignalEvent(Plain);
  EXPECT_EQ(P.BootServices()->CheckEvent(Plain), EFI_SUCCESS);
  // The successful check above consumed the signal, so the same call now reports not ready.
  EXPECT_EQ(P.BootServices()->CheckEvent(Plain), EFI_NOT_READY);
}

TEST(ExitBootServices, SignalsItsGroupThenEndsBootServices) {
  sim::Platform P;
  gOrder.clear();
  EFI_EVENT Legacy = nullptr;
  // The type alone, without a group GUID, has to put this event in the exit group. CreateEvent
  // takes a non-const context, hence the cast; Record only reads the string.
  ASSERT_EQ(P.BootServices()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, const_cast<char *>("legacy"), &Legacy),
            EFI_SUCCESS);
  MakeEvent(P, TPL_CALLBACK, "group", &gEfiEventExitBootServicesGuid);
  MakeEvent(P, TPL_CALLBACK, "ready", &gEfiEventReadyToBootGuid);
  // Saved now because the table's own pointer is null after the exit, and the last check needs the
  // old one.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  // "legacy" comes first by its higher TPL. "ready" is absent because leaving boot services does
  // not signal the ready-to-boot group.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"legacy", "group"}));
  // The boot-time fields of the system table are cleared and its CRC is right again.
  EXPECT_EQ(gST->BootServices, nullptr);
  EXPECT_EQ(gST->ConOut, nullptr);
  EXPECT_EQ(gST->ConIn, nullptr);
  EXPECT_EQ(gST->StdErr, nullptr);
  EXPECT_EQ(gST->RuntimeServices, P.RuntimeServices());
  EFI_SYSTEM_TABLE Copy = *gST;
  // The checksum is defined over the header with its CRC32 field set to zero. Working on a copy
  // leaves the live table, whose stored value is compared next, untouched.
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ(sim::Crc32(&Copy, Copy.Hdr.HeaderSize), gST->Hdr.CRC32);
  // What a driver kept still fails loudly.
  EXPECT_THROW(gBS->SignalEvent(Legacy), sim::PlatformFault);
  EXPECT_THROW(ConOut->OutputString(ConOut, u"late"), sim::PlatformFault);
}

// The variable driver's own ExitBootServices member runs at TPL_NOTIFY, made
// before any driver's: after the drivers' TPL_NOTIFY members, before every
// TPL_CALLBACK one. Each member reads and rewrites a boot-service-only variable.
constexpr EFI_GUID kVendor = EfiGuid("B1B1B1B1-1111-2222-3333-444444444444");
// Both results start as EFI_ABORTED, which the test never expects, so a member that did not run
// cannot pass for one that did.
struct VariableProbe {
  const char *Name;
  EFI_STATUS Read = EFI_ABORTED;
  EFI_STATUS Write = EFI_ABORTED;
};
VOID EFIAPI ProbeVariable(EFI_EVENT, VOID *Context) {
  auto *Probe = static_cast<VariableProbe *>(Context);
  UINT8 Byte = 0;
  UINTN Size = 1;
  Probe->Read = gRT->GetVariable(u"BootOnly", &kVendor, nullptr, &Size, &Byte);
  // Writes the single byte 2 with the same attributes the test's preset uses. This also runs when
  // the read above failed, so each status is recorded on its own.
  Probe->Write = gRT->SetVariable(u"BootOnly", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, "\x02");
}

TEST(ExitBootServices, TheVariableDriverTurnsToRuntimeRulesBetweenTheNotifyAndCallbackMembers) {
  sim::Platform P;
  P.Variables().Preset(u"BootOnly", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  // The events keep pointers to these two objects, so they must stay alive until ExitBootServices
  // has run the members.
  VariableProbe Notify{"notify"}, Callback{"callback"};
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeVariable, &Notify,
                                            &gEfiEventExitBootServicesGuid, &Event),
            EFI_SUCCESS);
  // Overwriting Event loses nothing: both events are reached through their group, not through the
  // handle.
  ASSERT_EQ(P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeVariable, &Callback,
                                            &gEfiEventExitBootServicesGuid, &Event),
            EFI_SUCCESS);
  EXPECT_FALSE(P.Variables().AtRuntime());
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(Notify.Read, EFI_SUCCESS);
  EXPECT_EQ(Notify.Write, EFI_SUCCESS);
  // The variable lacks runtime access, so once runtime rules apply it can no longer be seen, and
  // the write is refused as well.
  EXPECT_EQ(Callback.Read, EFI_NOT_FOUND);
  EXPECT_EQ(Callback.Write, EFI_WRITE_PROTECTED);
  EXPECT_TRUE(P.Variables().AtRuntime());
  // The preset byte was 1; the 2 comes from the TPL_NOTIFY member, whose write was still accepted.
  EXPECT_EQ(P.Variables().Get(u"BootOnly", kVendor)->Data, std::vector<UINT8>{2});
  // The platform's member is not one of the events drivers made.
  EXPECT_EQ(P.OpenEventCount(), 3u) << "ConIn's WaitForKey and the two members above";
}

// A protocol-notify function that takes every interface its registration
// hands out, as drivers write it.
std::vector<void *> gSeen;
// Written by Register and read by CollectNew. It must be set before the event is first signalled,
// or the loop would search with a stale key.
VOID *gRegistration;
VOID EFIAPI CollectNew(EFI_EVENT, VOID *) {
  VOID *Interface;
  while (!EFI_ERROR(gBS->LocateProtocol(&kProtocol, gRegistration, &Interface))) gSeen.push_back(Interface);
}

class ProtocolNotify : public ::testing::Test {
 protected:
  // gSeen is global while the fixture is built anew for each test, so earlier results have to be
  // dropped here.
  ProtocolNotify() { gSeen.clear(); }
  EFI_EVENT Register() {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CollectNew, nullptr, &Event), EFI_SUCCESS);
    EXPECT_EQ(P.BootServices()->RegisterProtocolNotify(&kProtocol, Event, &gRegistration), EFI_SUCCESS);
    return Event;
  }
  sim::Platform P;
  // Only the addresses matter, as distinct interface pointers; the values are not read.
  int Instance[4] = {0, 1, 2, 3};
};

TEST_F(ProtocolNotify, HandsOutInstancesInstalledBeforeTheRegistrationThenNewOnes) {
  P.InstallProtocol(kProtocol, &Instance[0]);
  Register();
  EXPECT_TRUE(gSeen.empty()) << "registering signals nothing";
  P.InstallProtocol(kProtocol, &Instance[1]);
  // One signal yields two interfaces: the older instance was still waiting on the registration,
  // and the loop in CollectNew fetches until nothing is left.
  EXPECT_EQ(gSeen, (std::vector<void *>{&Instance[0], &Instance[1]}));
  P.InstallProtocol(kProtocol, &Instance[2]);
  EXPECT_EQ(gSeen, (std::vector<void *>{&Instance[0], &Instance[1], &Instance[2]}));
}

TEST_F(ProtocolNotify, ASignalRightAfterRegisteringHandsOutWhatIsInstalled) {
  P.InstallProtocol(kProtocol, &Instance[0]);
  EFI_EVENT Event = Register();
  P.BootServices()->SignalEvent(Event);
  EXPECT_EQ(gSeen, std::vector<void *>{&Instance[0]});
  // Handed out once: a second signal finds nothing new.
  P.BootServices()->SignalEvent(Event);
  EXPECT_EQ(gSeen.size(), 1u);
}

TEST_F(ProtocolNotify, AReinstalledInterfaceComesAfterTheOnesNotYetHandedOut) {
  EFI_HANDLE A = P.InstallProtocol(kProtocol, &Instance[1]);
  P.InstallProtocol(kProtocol, &Instance[2]);
  Register();
  P.ReinstallProtocol(A, kProtocol, &Instance[1], &Instance[3]);
  // Reinstalling moves A behind the handle carrying Instance[2] and signals the event. Instance[1]
  // was replaced before anything was collected, so it does not appear.
  EXPECT_EQ(gSeen, (std::vector<void *>{&Instance[2], &Instance[3]}));
  // Reinstalled again after being handed out: it is handed out again, alone.
  P.ReinstallProtocol(A, kProtocol, &Instance[3], &Instance[1]);
  EXPECT_EQ(gSeen, (std::vector<void *>{&Instance[2], &Instance[3], &Instance[1]}));
}

TEST_F(ProtocolNotify, LocateHandleByRegisterNotifyWalksTheSameWayAndClosingTheEventEndsIt) {
  EFI_HANDLE First = P.InstallProtocol(kProtocol, &Instance[0]);
  EFI_EVENT Event = nullptr;
  // No notify function here, so nothing drains the registration behind the test's back and it can
  // step through by hand.
  ASSERT_EQ(P.BootServices()->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  VOID *Key = nullptr;
  ASSERT_EQ(P.BootServices()->RegisterProtocolNotify(&kProtocol, Event, &Key), EFI_SUCCESS);
  EFI_HANDLE Second = P.InstallProtocol(kProtocol, &Instance[1]);
  EFI_HANDLE Found = nullptr;
  UINTN Size = 0;
  // Too small: the needed size, and the registration does not move.
  ASSERT_EQ(P.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Two handles are waiting, yet the size asked for is one: a lookup by registration returns a
  // single handle per call.
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  ASSERT_EQ(P.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, First);
  ASSERT_EQ(P.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Second);
  EXPECT_EQ(P.BootServices()->LocateHandle(ByRegisterNotify, nullptr, Key, &Size, &Found), EFI_NOT_FOUND);
  ASSERT_EQ(P.BootServices()->CloseEvent(Event), EFI_SUCCESS);
  VOID *Interface = nullptr;
  // Closing the event also drops its registration, so Key is now an invalid argument instead of a
  // valid key with nothing new, which gave EFI_NOT_FOUND above.
  EXPECT_EQ(P.BootServices()->LocateProtocol(&kProtocol, Key, &Interface), EFI_INVALID_PARAMETER);
}

TEST(ProtocolDatabase, LocateDevicePathTakesTheLongestPrefixAndAdvances) {
  sim::Platform P;
  auto Root = *sim::TextToDevicePath(u"PciRoot(0x0)");
  auto Port = *sim::TextToDevicePath(u"PciRoot(0x0)/Pci(0x1C,0x0)");
  auto Target = *sim::TextToDevicePath(u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)");
  int Marker = 0;
  EFI_HANDLE RootHandle = P.InstallProtocol(gEfiDevicePathProtocolGuid, Root.data());
  // The root carries kProtocol too, so it is also a matching prefix and the lookup has to prefer
  // the longer one.
  P.InstallProtocol(kProtocol, &Marker, RootHandle);
  EFI_HANDLE PortHandle = P.InstallProtocol(gEfiDevicePathProtocolGuid, Port.data());
  P.InstallProtocol(kProtocol, &Marker, PortHandle);
  // Points into Target's buffer. LocateDevicePath moves this pointer, not the data, so Target must
  // stay alive and unchanged.
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(P.BootServices()->LocateDevicePath(&kProtocol, &Path, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, PortHandle);
  // The 4 bytes taken off are Port's end node, which Target does not have at that place. With a
  // 12-byte PciRoot node and 6-byte Pci nodes, Port is 22 bytes, so Path ends at offset 18, the
  // start of the last Pci node.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Path), Target.data() + Port.size() - 4);
}

TEST(ProtocolDatabase, InstallMultipleUndoesEverythingWhenOneFails) {
  sim::Platform P;
  int A = 1, B = 2;
  constexpr EFI_GUID kOther = EfiGuid("C0C0C0C0-1111-2222-3333-444444444444");
  EFI_HANDLE Handle = P.InstallProtocol(kProtocol, &A);
  // kProtocol is already on the handle, so the second pair fails and kOther is removed again.
  EXPECT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &kOther, &B, &kProtocol, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.InterfaceOn(Handle, kOther), nullptr);
  // A null handle asks for a new one, which the call writes back for use below.
  EFI_HANDLE Fresh = nullptr;
  EXPECT_EQ(P.BootServices()->InstallMultipleProtocolInterfaces(&Fresh, &kOther, &A, &kProtocol, &B, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.InterfaceOn(Fresh, kProtocol), &B);
  EXPECT_EQ(P.BootServices()->UninstallMultipleProtocolInterfaces(Fresh, &kOther, &A, &kProtocol, &B, nullptr), EFI_SUCCESS);
  // A handle exists only while it carries a protocol, so removing both pairs removes the handle
  // too.
  EXPECT_FALSE(P.IsHandle(Fresh));
}

}  // namespace
