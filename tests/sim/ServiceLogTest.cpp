// The service-call log: every call in the order made, with its key
// arguments, status, boot and agent; scripted answers that fail the next
// calls of a service or answer through a hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Platform.h"

namespace {

constexpr EFI_GUID kProtocol = EfiGuid("D1D1D1D1-1111-2222-3333-444444444444");
constexpr EFI_GUID kVendor = EfiGuid("D2D2D2D2-1111-2222-3333-444444444444");

// Reduces a list of calls to service names, so that one comparison checks both which calls were
// made and their order.
std::vector<std::string> Services(const std::vector<sim::ServiceCall> &Calls) {
  std::vector<std::string> Names;
  for (const auto &C : Calls) Names.push_back(C.Service);
  return Names;
}

VOID EFIAPI LocatesOnNotify(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  gBS->LocateProtocol(&kProtocol, nullptr, &Interface);
}

// A driver: reads a variable, installs a protocol, and a notify of its own
// locates it while the install runs.
int gInterface;
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT8 Byte = 0;
  UINTN Size = 1;
  gRT->GetVariable(u"Missing", &kVendor, nullptr, &Size, &Byte);
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LocatesOnNotify, nullptr, &Event);
  // The registration has to come before the install, because the event is signalled by installs
  // made after it. The install at the end then triggers LocatesOnNotify.
  gBS->RegisterProtocolNotify(&kProtocol, Event, &Registration);
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &kProtocol, EFI_NATIVE_INTERFACE, &gInterface);
}

TEST(ServiceLog, RecordsEveryCallInTheOrderMadeWithItsKeyStatusBootAndAgent) {
  sim::Platform P;
  // A complete first boot, so that the driver's calls fall in boot 2 and the Boot field is checked
  // against something other than its starting value.
  P.Boot({});
  const std::size_t Mark = P.Calls().Mark();
  P.StartBoot();
  // Mark gives a position in the log. StartBoot lies between the two marks, so a larger second
  // mark proves that the platform logged calls of its own.
  const std::size_t DriverStart = P.Calls().Mark();
  ASSERT_EQ(P.LoadImage(sim::DriverImage{"LogDxe", DriverEntry, nullptr}).Status, EFI_SUCCESS);
  ASSERT_GT(DriverStart, Mark) << "the platform's own calls of the boot are logged too";
  std::vector<sim::ServiceCall> Calls;
  // The mark drops what came before the driver, and the agent test drops calls by others
  // afterwards, leaving a list that can be compared exactly. The notify function's call is kept,
  // as it is logged under the same agent.
  for (const auto &C : P.Calls().Of("", DriverStart))
    if (C.Agent == "LogDxe") Calls.push_back(C);
  // The notify's LocateProtocol runs inside the install and comes after it.
  ASSERT_EQ(Services(Calls), (std::vector<std::string>{"GetVariable", "CreateEvent", "RegisterProtocolNotify",
                                                       "InstallProtocolInterface", "LocateProtocol"}));
  EXPECT_EQ(Calls[0].Name, u"Missing");
  EXPECT_EQ(Calls[0].Guid, kVendor);
  EXPECT_EQ(Calls[0].Status, EFI_NOT_FOUND);
  EXPECT_EQ(Calls[2].Guid, kProtocol);
  EXPECT_EQ(Calls[3].Guid, kProtocol);
  // The locate succeeds because the interface is already in place by the time the notify runs.
  EXPECT_EQ(Calls[4].Status, EFI_SUCCESS);
  for (const auto &C : Calls) {
    EXPECT_EQ(C.Boot, 2u);
    EXPECT_TRUE(C.Returned);
    EXPECT_FALSE(C.Scripted);
  }
}

TEST(ServiceLog, ACallThatFaultsIsLoggedAsNotReturned) {
  sim::Platform P;
  const std::size_t Mark = P.Calls().Mark();
  EXPECT_THROW(P.BootServices()->SetTimer(nullptr, TimerRelative, 1), sim::PlatformFault);
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  VOID *Block = nullptr;
  // Boot services are gone after ExitBootServices, so the call faults, yet it still leaves an
  // entry.
  EXPECT_THROW(gBS->AllocatePool(EfiBootServicesData, 8, &Block), sim::PlatformFault);
  const auto Calls = P.Calls().Of("", Mark);
  ASSERT_EQ(Services(Calls), (std::vector<std::string>{"SetTimer", "ExitBootServices", "AllocatePool"}));
  // An entry exists even when the call never comes back, so check Returned before relying on
  // Status. Of the three calls only ExitBootServices returned.
  EXPECT_FALSE(Calls[0].Returned);
  EXPECT_TRUE(Calls[1].Returned);
  EXPECT_FALSE(Calls[2].Returned);
}

TEST(ServiceScripts, FailNextAnswersTheNextCallsThenThePlatformAnswersAgain) {
  sim::Platform P;
  int Interface = 0;
  P.InstallProtocol(kProtocol, &Interface);
  P.Calls().FailNext("LocateProtocol", 2, EFI_DEVICE_ERROR);
  const std::size_t Mark = P.Calls().Mark();
  std::vector<EFI_STATUS> Got;
  for (int I = 0; I < 3; ++I) {
    // One past Interface is neither null nor the right answer, so an untouched output can be told
    // from a cleared or a filled one. The pointer is only compared, never dereferenced.
    VOID *Found = &Interface + 1;  // a scripted call leaves the output alone
    Got.push_back(gBS->LocateProtocol(&kProtocol, nullptr, &Found));
    if (I < 2) EXPECT_EQ(Found, &Interface + 1);
    else EXPECT_EQ(Found, &Interface);
  }
  EXPECT_EQ(Got, (std::vector<EFI_STATUS>{EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  const auto Calls = P.Calls().Of("LocateProtocol", Mark);
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_TRUE(Calls[0].Scripted);
  EXPECT_EQ(Calls[0].Status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(Calls[2].Scripted);
}

TEST(ServiceScripts, AHookAnswersTheCallsItChoosesUntilRemoved) {
  sim::Platform P;
  // The two variables hold different bytes, so reading 2 further down proves that the value came
  // from the store entry for "Other".
  P.Variables().Preset(u"Setup", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  P.Variables().Preset(u"Other", kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  std::vector<std::u16string> Asked;
  // Returning a status answers the call in place of the platform; returning nullopt lets the
  // platform answer. Asked is captured by reference, so the hook must not run after Asked goes out
  // of scope.
  const unsigned Id = P.Calls().AddHook("GetVariable", [&](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
    // Recorded before the choice, so the list also shows the calls the hook declines.
    Asked.push_back(C.Name);
    if (C.Name == u"Setup") return EFI_DEVICE_ERROR;
    return std::nullopt;
  });
  UINT8 Byte = 0;
  UINTN Size = 1;
  EXPECT_EQ(gRT->GetVariable(u"Setup", &kVendor, nullptr, &Size, &Byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(gRT->GetVariable(u"Other", &kVendor, nullptr, &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, 2);
  // Has to be checked before the later reads of "Setup", which would add further names while the
  // hook is in place.
  EXPECT_EQ(Asked, (std::vector<std::u16string>{u"Setup", u"Other"}));
  // Scripts outlive a boot; removing the hook ends it.
  P.StartBoot();
  P.Boot({});
  EXPECT_EQ(gRT->GetVariable(u"Setup", &kVendor, nullptr, &Size, &Byte), EFI_DEVICE_ERROR);
  P.Calls().RemoveHook(Id);
  // The preset variable is non-volatile, so it is still there after the boots and the platform can
  // answer with it.
  EXPECT_EQ(gRT->GetVariable(u"Setup", &kVendor, nullptr, &Size, &Byte), EFI_SUCCESS);
}

TEST(ServiceScripts, OnlyServicesThatReturnAStatusCanBeScripted) {
  sim::Platform P;
  // A name that matches no service faults at once, so a misspelled script cannot sit there without
  // ever firing.
  EXPECT_THROW(P.Calls().FailNext("LocateProtocl", 1, EFI_NOT_FOUND), sim::PlatformFault);
  // RaiseTPL returns the previous TPL and CopyMem returns nothing, so neither has a status that a
  // script could supply.
  EXPECT_THROW(P.Calls().FailNext("RaiseTPL", 1, EFI_NOT_FOUND), sim::PlatformFault);
  EXPECT_THROW(P.Calls().AddHook("CopyMem", [](const sim::ServiceCall &) { return std::optional<EFI_STATUS>(); }),
               sim::PlatformFault);
  EXPECT_NO_THROW(P.Calls().FailNext("SetVariable", 1, EFI_OUT_OF_RESOURCES));
}

// A driver that writes "A", then "B" (refused: an odd attribute), then "C",
// and resets warm itself only if it is still running after that.
EFI_STATUS EFIAPI ThreeWritesEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  const UINT8 Byte = 1;
  gRT->SetVariable(u"A", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte);
  // Non-volatile without boot-service access is refused. The status is ignored, so the driver
  // carries on to "C".
  gRT->SetVariable(u"B", &kVendor, EFI_VARIABLE_NON_VOLATILE, 1, &Byte);
  gRT->SetVariable(u"C", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte);
  gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

TEST(ServicePowerLoss, TheMachineLosesPowerRightAfterTheNthCallThatSucceededOnce) {
  struct Case {
    const char *Name;
    unsigned N;
    // Chooses which calls count towards N; left empty, each successful call of the service counts.
    sim::ServiceLog::CallFilter Counts;
    std::vector<std::u16string> Stored;  // what the boot left in the store
  };
  // With N = 1 the write of "A" ends the boot. With N = 2, "A" is the first, "B" is refused and
  // skipped, and "C" is the second. With the filter, "A" succeeds without counting, so "C" is the
  // first.
  const std::vector<Case> Cases = {
      {"the first write", 1, {}, {u"A"}},
      {"a refused write does not count", 2, {}, {u"A", u"C"}},
      {"only the calls the filter takes", 1, [](const sim::ServiceCall &C) { return C.Name == u"C"; }, {u"A", u"C"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::Platform P;
    P.Calls().PowerLossAfter("SetVariable", C.N, C.Counts);
    const sim::DriverImage Driver{"WritesDxe", ThreeWritesEntry, nullptr};
    const sim::BootRecord Boot = P.Boot({Driver});
    ASSERT_TRUE(Boot.Reset.has_value());
    EXPECT_EQ(Boot.Reset->Type, EfiResetCold);
    // The cold reset appears only in the boot record. Resets lists what was requested through
    // ResetSystem, and the driver never got that far.
    EXPECT_TRUE(P.Resets().empty()) << "nobody asked for the reset";
    EXPECT_TRUE(P.Calls().PowerLost());
    std::vector<std::u16string> Stored;
    for (const auto &V : P.Variables().All()) Stored.push_back(V.Name);
    EXPECT_EQ(Stored, C.Stored) << "the last call's work is done, nothing after it";
    // The last logged write is the one that cut the power: its variable is in the store, but
    // control never went back to the driver.
    const auto Writes = P.Calls().Of("SetVariable");
    EXPECT_FALSE(Writes.back().Returned) << "its caller never saw the status";
    // Once only: the next boot runs to the driver's own reset.
    const sim::BootRecord Next = P.Boot({Driver});
    ASSERT_TRUE(Next.Reset.has_value());
    EXPECT_EQ(Next.Reset->Type, EfiResetWarm);
    // This single entry is the warm reset the driver requests in the second boot, after all three
    // writes ran.
    EXPECT_EQ(P.Resets().size(), 1u);
  }
}

TEST(ServicePowerLoss, ScriptedAnswersNeverCountAndNoCallIsRefused) {
  sim::Platform P;
  EXPECT_THROW(P.Calls().PowerLossAfter("SetVariable", 0), sim::PlatformFault);
  EXPECT_THROW(P.Calls().PowerLossAfter("RaiseTPL", 1), sim::PlatformFault);
  P.Calls().PowerLossAfter("SetVariable", 1);
  // The script answers with EFI_SUCCESS, the very status that would count, so the counter staying
  // at 0 shows that scripted answers are left out whatever they return.
  P.Calls().FailNext("SetVariable", 1, EFI_SUCCESS);
  const UINT8 Byte = 1;
  EXPECT_EQ(gRT->SetVariable(u"A", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte),
            EFI_SUCCESS);
  EXPECT_FALSE(P.Calls().PowerLost());
  EXPECT_EQ(P.Calls().PowerLossCounted(), 0u);
  // The script is used up, so this is a real write; it succeeds, becomes the first counted call
  // and cuts the power. No Boot call surrounds it, so the test receives the ResetException itself.
  EXPECT_THROW(gRT->SetVariable(u"A", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte),
               sim::ResetException);
  EXPECT_TRUE(P.Calls().PowerLost());
}

}  // namespace
