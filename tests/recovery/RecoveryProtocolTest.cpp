// The driver's start-up and KelvaneBootProtocol on the simulated platform:
// the image loaded with old and new system tables, the MgmtFirmwareHob gate,
// the boot-options record copied now or at each later installation, the
// protocol instance, and the three functions with their edge cases (the
// Secure Boot suspension and its refused writes among them).
#include <gtest/gtest.h>

#include "recovery/ModuleState.h"
#include "recovery/RecoveryProtocol.h"
#include "tests/recovery/RecoveryMachine.h"

namespace {

using namespace recovery_test;
using recovery::gModule;

// A machine whose HOB already passes the driver's gate, so a test only has to call Load(). With
// false the constructor adds no HOB and the test places its own. Protocol() is null as long as the
// driver has not installed its interface, which is how the tests see a refused load.
struct Loaded : Machine {
  explicit Loaded(bool Hob = true) {
    // These three values pass the gate. MgmtFirmwareHobGate changes them one at a time.
    if (Hob) P.Hobs().AddGuidHob(kMgmtHobGuid, HobData(0x04, 0x04, 0x400));
  }
  sim::ImageLoad Load() { return P.LoadImage(kKelvaneImage); }
  KelvaneProtocol *Protocol() { return static_cast<KelvaneProtocol *>(P.FindInterface(kKelvaneProtocolGuid)); }
};

// The record has static storage, so the platform may keep pointing at it for as long as a test
// runs. Its address also serves to tell the driver's copy from these bytes.
UINT8 kRecordBytes[13] = {0x16, 0x10, 0x00, 0x00, 0x11, 0xBE, 0xC2, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};

// ----- Start-up -----------------------------------------------------------------------------

TEST(ImageEntry, RefusesASystemTableBelowRevisionTwo) {
  // The last two values are the boundary: 0x0001FFFF is the highest revision with major number 1,
  // and 0x00020000 is the first that is accepted.
  for (const UINT32 Revision : {0x0001000Au, 0x0001FFFFu, 0x00020000u}) {
    SCOPED_TRACE(Revision);
    Loaded M;
    M.P.SystemTable()->Hdr.Revision = Revision;
    // Taken after the set-up, so that only calls made by the entry itself are counted.
    const auto Mark = M.P.Calls().Mark();
    // The entry is called directly, with the altered table in hand. The HOB from Loaded lets the
    // accepted revision go through to EFI_SUCCESS.
    const EFI_STATUS Status = recovery::KelvaneBootImageEntry(M.P.CoreImageHandle(), M.P.SystemTable());
    if (Revision < 0x20000) {
      EXPECT_EQ(Status, EFI_INCOMPATIBLE_VERSION);
      EXPECT_EQ(M.P.Calls().Count("", Mark), 0u);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS);
    }
  }
}

TEST(ImageEntry, MgmtFirmwareHobGate) {
  // Each refused case breaks one condition of the accepted first one. Bit 2 must be set in both
  // the first and the second argument: 0xFB and 0x03 lack it, 0xFF and 0x0C have it. In the third,
  // 0xFFFFF4FF & 0xF00 is 0x400 and passes, while 0x500 and 0x0FF do not.
  const struct {
    const char *Name;
    std::optional<Bytes> Data;
    EFI_STATUS Status;
  } Cases[] = {
      {"0x400 with both bits", HobData(0x04, 0x04, 0x400), EFI_SUCCESS},
      {"other bits around", HobData(0xFF, 0x0C, 0xFFFFF4FF), EFI_SUCCESS},
      {"0x500", HobData(0x04, 0x04, 0x500), EFI_UNSUPPORTED},
      {"0x000", HobData(0x04, 0x04, 0x0FF), EFI_UNSUPPORTED},
      {"no bit at 12", HobData(0xFB, 0x04, 0x400), EFI_UNSUPPORTED},
      {"no bit at 20", HobData(0x04, 0x03, 0x400), EFI_UNSUPPORTED},
      {"too short for the word", HobData(0x04, 0x04, 0x400, 24), EFI_UNSUPPORTED},
      {"no HOB", std::nullopt, EFI_UNSUPPORTED},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Without false the constructor's good HOB would come first and decide every case.
    Loaded M(false);
    if (Case.Data) M.P.Hobs().AddGuidHob(kMgmtHobGuid, *Case.Data);
    // The platform may hold open events of its own, so the test compares the difference and not
    // the absolute number.
    const std::size_t EventsBefore = M.P.OpenEventCount();
    EXPECT_EQ(M.Load().Status, Case.Status);
    // A refused load must also leave no interface behind; the status alone would not show that.
    EXPECT_EQ(M.Protocol() != nullptr, Case.Status == EFI_SUCCESS);
    // No record yet: the notification stays for an installed driver only.
    EXPECT_EQ(M.P.OpenEventCount(), EventsBefore + (Case.Status == EFI_SUCCESS ? 1 : 0));
  }
}

// The first HOB fails the gate and the second would pass it. A search that went on until it found
// a suitable HOB would load the driver here.
TEST(ImageEntry, OnlyTheFirstHobCounts) {
  Loaded M(false);
  M.P.Hobs().AddGuidHob(kMgmtHobGuid, HobData(0x04, 0x04, 0x500));
  M.P.Hobs().AddGuidHob(kMgmtHobGuid, HobData(0x04, 0x04, 0x400));
  EXPECT_EQ(M.Load().Status, EFI_UNSUPPORTED);
}

TEST(ImageEntry, InstallsRevisionOneWithItsThreeFunctions) {
  // PCD 389 decides bit 4 of the mask: 15 without it, 15 + 16 = 31 with it.
  for (const UINT64 Pcd389 : {0, 1}) {
    Loaded M;
    // Declared before the load, because the entry works out gModule.CapabilityMask while it runs.
    M.P.Pcd().Declare(389, sim::PcdType::Bool, Pcd389);
    ASSERT_EQ(M.Load().Status, EFI_SUCCESS);
    KelvaneProtocol *K = M.Protocol();
    ASSERT_NE(K, nullptr);
    EXPECT_EQ(M.P.HandlesWith(kKelvaneProtocolGuid).size(), 1u);
    // The lookup by GUID and the one by handle must give the same pointer, so there is one
    // instance and not a second copy.
    EXPECT_EQ(M.P.InterfaceOn(M.P.HandlesWith(kKelvaneProtocolGuid)[0], kKelvaneProtocolGuid), K);
    EXPECT_EQ(K->Revision, 1u);
    // Compared as plain addresses: the table must point at the driver's own functions, not at
    // wrappers around them.
    EXPECT_EQ(reinterpret_cast<void *>(K->ProcessRecoveryRequest), reinterpret_cast<void *>(recovery::ProcessRecoveryRequest));
    EXPECT_EQ(reinterpret_cast<void *>(K->FetchRemoteBootParameters),
              reinterpret_cast<void *>(recovery::FetchRemoteBootParameters));
    EXPECT_EQ(gModule.CapabilityMask, Pcd389 ? 31 : 15);
    EXPECT_EQ(K->GetCapabilityMask(), Pcd389 ? 31 : 15);
    // Read afresh: the PCD changed after the entry.
    M.P.Pcd().Set(389, sim::PcdDatabase::Width::SetBool, Pcd389 ? 0 : 1);
    // With Pcd389 at 0 the entry stored 15, and after the change the same function answers 31. It
    // therefore cannot simply hand back the stored mask.
    EXPECT_EQ(K->GetCapabilityMask(), Pcd389 ? 15 : 31);
  }
}

TEST(ImageEntry, ClearsTheParameterBlock) {
  Loaded M;
  // A block that was zero already would pass without being cleared, so it is filled with a pattern
  // first.
  std::memset(&gModule.RemoteBootParameters, 0x5A, sizeof(gModule.RemoteBootParameters));
  ASSERT_EQ(recovery::KelvaneBootImageEntry(M.P.CoreImageHandle(), M.P.SystemTable()), EFI_SUCCESS);
  const Bytes Zero(sizeof(gModule.RemoteBootParameters), 0);
  EXPECT_EQ(std::memcmp(&gModule.RemoteBootParameters, Zero.data(), Zero.size()), 0);
}

TEST(ImageEntry, CopiesARecordInstalledBefore) {
  Loaded M;
  // Installed before the load, so the entry finds the record at once and does not have to wait for
  // it.
  M.P.InstallProtocol(kAsfGuid, kRecordBytes);
  const std::size_t EventsBefore = M.P.OpenEventCount();
  ASSERT_EQ(M.Load().Status, EFI_SUCCESS);
  ASSERT_NE(gModule.BootOptionsRecord, nullptr);
  // Equal bytes at a different address: the driver made a copy and did not keep the platform's
  // pointer.
  EXPECT_NE(static_cast<void *>(gModule.BootOptionsRecord), static_cast<void *>(kRecordBytes));
  EXPECT_EQ(std::memcmp(gModule.BootOptionsRecord, kRecordBytes, 13), 0);
  // With the record already copied no notification stays open, unlike the load without a record,
  // which adds one event.
  EXPECT_EQ(M.P.OpenEventCount(), EventsBefore);
  // The one live block is the record's copy; whatever else the entry may have allocated is freed
  // again.
  EXPECT_EQ(M.P.Pool().Live().size(), 1u);
}

// Installed later: copied at the first installation and replaced at each
// later one; a copy that finds no pool leaves no record.
TEST(ImageEntry, CopiesARecordInstalledLater) {
  Loaded M;
  ASSERT_EQ(M.Load().Status, EFI_SUCCESS);
  EXPECT_EQ(gModule.BootOptionsRecord, nullptr);
  // The two records differ in bytes 6, 8, 10 and 12, so a comparison tells which of them the
  // driver holds. Byte 6 is the one read as SpecialCommand below.
  UINT8 First[13] = {0x16, 0, 0, 0, 0, 0, 0xC3, 0, 0, 0, 0, 0, 0x01};
  UINT8 Second[13] = {0x16, 0, 0, 0, 0, 0, 0xC2, 0, 0x02, 0, 0x10, 0, 0x02};
  // The notification runs within the installation, so the copy is there as soon as this call
  // returns.
  const EFI_HANDLE Handle = M.P.InstallProtocol(kAsfGuid, First);
  ASSERT_NE(gModule.BootOptionsRecord, nullptr);
  EXPECT_EQ(std::memcmp(gModule.BootOptionsRecord, First, 13), 0);
  First[6] = 0;   // the driver holds a copy, not the platform's bytes
  EXPECT_EQ(gModule.BootOptionsRecord->SpecialCommand, 0xC3);
  // Reinstalling signals the same notification again, which must therefore stay open after the
  // first copy.
  M.P.ReinstallProtocol(Handle, kAsfGuid, First, Second);
  EXPECT_EQ(std::memcmp(gModule.BootOptionsRecord, Second, 13), 0);
  EXPECT_EQ(M.P.Pool().Live().size(), 1u);   // the earlier copy went
  // Fails the next allocation, which is the one for the new copy.
  M.P.Pool().FailAllocation(1);
  M.P.ReinstallProtocol(Handle, kAsfGuid, Second, First);
  // The earlier copy is freed although no new one could be made. The pointer has to be null then,
  // or later code would read a freed block.
  EXPECT_EQ(gModule.BootOptionsRecord, nullptr);
  EXPECT_EQ(M.P.Pool().Live().size(), 0u);
}

// Two ways to fail: the gate refuses for want of a HOB, or the gate passes and installing the
// protocol fails. Both must leave the event count and the module state as they were.
TEST(ImageEntry, AFailedEntryClosesTheNotification) {
  for (const bool Refused : {false, true}) {
    Loaded M(!Refused);
    if (!Refused) M.P.Calls().FailNext("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
    const std::size_t EventsBefore = M.P.OpenEventCount();
    EXPECT_EQ(M.Load().Status, Refused ? EFI_UNSUPPORTED : EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(M.P.OpenEventCount(), EventsBefore);
    // A closed event must not stay in the module state, where a later close would use it a second
    // time.
    EXPECT_EQ(gModule.StartupNotifyEvent, nullptr);
    // The closed notification copies nothing any more.
    M.P.InstallProtocol(kAsfGuid, kRecordBytes);
    // If the notification were still registered, this installation would have filled the record in
    // for a driver that is not loaded.
    EXPECT_EQ(gModule.BootOptionsRecord, nullptr);
  }
}

// ----- FetchRemoteBootParameters ----------------------------------------------------

struct Fetcher : Machine {
  // Everything that suspending Secure Boot needs is in place here: the user's permission in the
  // fourth switch, and Secure Boot on. A test case then takes away one condition at a time.
  Fetcher() {
    PresetSetup(1, 1, 1, 1);
    SecureBoot(1);
    Mgmt.Config().Parameters.BootType = 0;
    // The controller's answer. Tests that start from a filled block put "Earlier" there, so the
    // text shows whether the block was replaced.
    Mgmt.Config().Parameters.DevicePathText = "Fetched";
  }
  // Reads up to the first zero byte, so a cleared block gives an empty string.
  std::string BlockText() { return std::string(gModule.RemoteBootParameters.DevicePathText); }
};

// Fills the caller's array and returns its address, so the array must outlive the use of the
// result. Special lands in byte 6; the other two land in the bytes they are named after. The
// reference to an array of 13 makes the compiler refuse any other size.
UINT8 *RecordOf(UINT8 (&Bytes13)[13], UINT8 Special, UINT8 Byte8, UINT8 Byte10) {
  const UINT8 R[13] = {0x16, 0x10, 0, 0, 0x11, 0xBE, Special, 0, Byte8, 0, Byte10, 0, 0};
  std::memcpy(Bytes13, R, 13);
  return Bytes13;
}

TEST(FetchRemoteBootParameters, WithoutARecordSendsNothing) {
  Fetcher M;
  // The null record is refused before the controller is addressed or a variable written, although
  // the fixture would allow a suspension.
  EXPECT_EQ(recovery::FetchRemoteBootParameters(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(M.Mgmt.Log().empty());
  EXPECT_TRUE(M.P.Variables().Log().empty());
}

// One row of the suspension test. Writes lists attempts in order, so a refused write appears in it
// too. An empty Settings means that the settings variable is not compared, not that it has to be
// empty.
struct SuspendCase {
  const char *Name;
  UINT8 Special, Byte8;
  std::function<void(Fetcher &)> Arrange;
  bool Resets;
  std::vector<std::u16string> Writes;   // variables written, in order
  Bytes Settings;                        // afterwards
  UINT8 SecureBootEnable;                // afterwards
};

TEST(FetchRemoteBootParameters, SuspendsSecureBootOnlyWhenEverythingAllowsIt) {
  const auto None = [](Fetcher &) {};
  // Name is captured by value because the inner function runs long after FailWrite has returned
  // and its parameter is gone.
  const auto FailWrite = [](const std::u16string Name) {
    return [Name](Fetcher &M) { M.FailVariable("SetVariable", Name, EFI_WRITE_PROTECTED); };
  };
  // Bit 1 of Byte8 keeps Secure Boot on: 0x02 prevents the suspension, while 0xFD, every bit but
  // that one, does not. In Settings the first byte is OptionCreated and the second the note of the
  // suspension. So {1, 0} becomes {1, 1} when the note is written, and a note that is taken back
  // leaves {0, 0}.
  const SuspendCase Cases[] = {
      {"HTTPS, on, allowed", 0xC2, 0x00, None, true, {u"KelvaneBootSettings", u"SecureBootEnable"}, {0x00, 0x01}, 0},
      {"keeps OptionCreated", 0xC2, 0xFD, [](Fetcher &M) { M.Settings(1, 0); }, true,
       {u"KelvaneBootSettings", u"SecureBootEnable"}, {0x01, 0x01}, 0},
      {"Secure Boot must stay", 0xC2, 0x02, None, false, {}, {}, 1},
      {"local request", 0xC3, 0x00, None, false, {}, {}, 1},
      {"not allowed by the user", 0xC2, 0x00, [](Fetcher &M) { M.PresetSetup(1, 1, 1, 2); }, false, {}, {}, 1},
      {"no capability bit 3", 0xC2, 0x00, [](Fetcher &) { gModule.CapabilityMask = 7; }, false, {}, {}, 1},
      {"Secure Boot off", 0xC2, 0x00, [](Fetcher &M) { M.SecureBoot(0); }, false, {}, {}, 0},
      {"no ZentorSetup", 0xC2, 0x00, [](Fetcher &M) { M.P.Variables().Remove(u"ZentorSetup", kZentorGuid); }, false, {}, {}, 1},
      {"SecureBootEnable unreadable", 0xC2, 0x00,
       [](Fetcher &M) { M.P.Variables().Preset(u"SecureBootEnable", kSecureBootEnableGuid, kNvBs, {1, 1}); }, false, {}, {}, 1},
      // The note refused: Secure Boot is not touched, no reset.
      {"note refused", 0xC2, 0x00, FailWrite(u"KelvaneBootSettings"), false, {u"KelvaneBootSettings"}, {}, 1},
      // The switch refused: the note is taken back, no reset.
      {"switch refused", 0xC2, 0x00, FailWrite(u"SecureBootEnable"), false,
       {u"KelvaneBootSettings", u"SecureBootEnable", u"KelvaneBootSettings"}, {0x00, 0x00}, 1},
  };
  for (const SuspendCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fetcher M;
    Case.Arrange(M);
    // From here on the log and the mark cover the fetch alone, not what Arrange did.
    M.P.Variables().ClearLog();
    const auto Mark = M.P.Calls().Mark();
    UINT8 Record[13];
    // A start value that no case expects: if the call never assigns a status, the check for
    // EFI_SUCCESS fails.
    EFI_STATUS Status = EFI_ABORTED;
    const auto Reset = M.ResetOf([&] { Status = recovery::FetchRemoteBootParameters(
                                           reinterpret_cast<recovery::BootOptionsRecord *>(RecordOf(Record, Case.Special, Case.Byte8, 0x10))); });
    std::vector<std::u16string> Writes;
    // Taken from the service calls, which also hold the writes that were refused. The order
    // matters: the note has to be written before Secure Boot is switched off, or a failure in
    // between would leave it off with nothing to say so.
    for (const auto &W : M.P.Calls().Of("SetVariable", Mark)) Writes.push_back(W.Name);
    EXPECT_EQ(Writes, Case.Writes);
    for (const auto &W : M.P.Variables().Log()) {
      EXPECT_EQ(W.Attributes, kNvBs);
    }
    // An absent variable reads as 0xEE, which matches neither 0 nor 1, so the check fails instead
    // of reading past an empty value.
    EXPECT_EQ(M.SecureBootBytes().value_or(Bytes{0xEE}).at(0), Case.SecureBootEnable);
    if (!Case.Settings.empty()) {
      EXPECT_EQ(M.SettingsBytes(), Case.Settings);
    }
    if (Case.Resets) {
      EXPECT_EQ(Reset, EfiResetCold);
      // The decision to suspend comes before any message, so the controller is asked only on a
      // boot that goes on.
      EXPECT_TRUE(M.Mgmt.Log().empty());
    } else {
      // Without the suspension the fetch goes on.
      EXPECT_EQ(Reset, std::nullopt);
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(M.BlockText(), "Fetched");
      // 0x23 fetches the parameters. 0x16 reports progress and follows because byte 10 of the
      // record is 0x10.
      EXPECT_EQ(M.SubCommandsSent(), (std::vector<UINT8>{0x23, 0x16}));
    }
  }
}

// A controller that cannot be talked to gives no parameters and hears no
// failure: Secure Boot stays on, or its request would keep every later boot
// failing with Secure Boot off.
TEST(FetchRemoteBootParameters, AControllerThatCannotBeTalkedToLeavesSecureBootOn) {
  // Both cases fail before a message could be sent: one by the mode the controller reports, one by
  // the mode query itself.
  const std::pair<const char *, std::function<void(Fetcher &)>> Cases[] = {
      {"mode 1", [](Fetcher &M) { M.Mgmt.Config().Mode = 1; }},
      {"GetMode fails", [](Fetcher &M) { M.Mgmt.Config().GetModeStatus = EFI_DEVICE_ERROR; }},
  };
  for (const auto &[Name, Arrange] : Cases) {
    SCOPED_TRACE(Name);
    Fetcher M;
    Arrange(M);
    M.P.Variables().ClearLog();
    UINT8 Record[13];
    EFI_STATUS Status = EFI_ABORTED;
    const auto Reset = M.ResetOf([&] {
      // This record with this set-up suspends Secure Boot when the controller answers, so only the
      // controller's state can hold it back here.
      Status = recovery::FetchRemoteBootParameters(reinterpret_cast<recovery::BootOptionsRecord *>(RecordOf(Record, 0xC2, 0, 0x10)));
    });
    EXPECT_EQ(Reset, std::nullopt);
    EXPECT_EQ(Status, EFI_UNSUPPORTED);
    EXPECT_TRUE(M.P.Variables().Log().empty());
    EXPECT_EQ(M.SecureBootBytes().value_or(Bytes{0xEE}).at(0), 1);
    EXPECT_TRUE(M.Mgmt.Log().empty());
  }
}

TEST(FetchRemoteBootParameters, FetchOutcomes) {
  // Bit 4 of Byte10 asks for progress: 0x10 sends 0x16 after the fetch, and 0xEF, every bit but
  // that one, sends only 0x23. A failed fetch still reports. Without a nonce the request itself is
  // not sent, yet the report is. In mode 1 nothing is sent.
  const struct {
    const char *Name;
    std::function<void(Fetcher &)> Arrange;
    UINT8 Byte10;
    EFI_STATUS Status;
    std::string Text;                 // of the block afterwards ("Earlier": unchanged)
    std::vector<UINT8> Sent;
  } Cases[] = {
      {"good answer", [](Fetcher &) {}, 0x10, EFI_SUCCESS, "Fetched", {0x23, 0x16}},
      {"no progress asked", [](Fetcher &) {}, 0xEF, EFI_SUCCESS, "Fetched", {0x23}},
      {"nonce differs", [](Fetcher &M) { M.Mgmt.Config().Faults[0x23] = sim::MgmtFault::WrongNonce; }, 0x10,
       EFI_DEVICE_ERROR, "Earlier", {0x23, 0x16}},
      {"wrong version", [](Fetcher &M) { M.Mgmt.Config().Faults[0x23] = sim::MgmtFault::WrongVersion; }, 0x10,
       EFI_DEVICE_ERROR, "Earlier", {0x23, 0x16}},
      {"short answer: the rest is zero", [](Fetcher &M) { M.Mgmt.Config().Faults[0x23] = sim::MgmtFault::ShortAnswer; },
       0x10, EFI_SUCCESS, "", {0x23, 0x16}},
      {"send fails", [](Fetcher &M) { M.Mgmt.Config().Faults[0x23] = sim::MgmtFault::SendFails; }, 0x10,
       EFI_DEVICE_ERROR, "Earlier", {0x23, 0x16}},
      {"mode 1", [](Fetcher &M) { M.Mgmt.Config().Mode = 1; }, 0x10, EFI_UNSUPPORTED, "Earlier", {}},
      {"no nonce", [](Fetcher &M) { M.P.Hardware().FailRdRand(10); }, 0x10, EFI_NOT_FOUND, "Earlier", {0x16}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Fetcher M;
    std::memset(&gModule.RemoteBootParameters, 0, sizeof(gModule.RemoteBootParameters));
    // Eight bytes: the seven letters and the closing zero.
    std::memcpy(gModule.RemoteBootParameters.DevicePathText, "Earlier", 8);
    Case.Arrange(M);
    UINT8 Record[13];
    // Byte 8 is 0x02, which keeps Secure Boot on, so no case ends in a reset before the fetch.
    EXPECT_EQ(recovery::FetchRemoteBootParameters(
                  reinterpret_cast<recovery::BootOptionsRecord *>(RecordOf(Record, 0xC2, 0x02, Case.Byte10))),
              Case.Status);
    EXPECT_EQ(M.BlockText(), Case.Text);
    if (Case.Text.empty()) {
      // A short answer: what it did not fill is zero, the earlier block's bytes included.
      const Bytes Zero(sizeof(gModule.RemoteBootParameters), 0);
      EXPECT_EQ(std::memcmp(&gModule.RemoteBootParameters, Zero.data(), Zero.size()), 0);
    }
    EXPECT_EQ(M.SubCommandsSent(), Case.Sent);
    // Checked for failed fetches as well: the last event is the same whether or not the parameters
    // arrived.
    if (!Case.Sent.empty() && Case.Sent.back() == 0x16) {
      EXPECT_EQ(M.Controller().Events.back(), (std::vector<int>{5, 0, 0}));
    }
  }
}

TEST(FetchRemoteBootParameters, WithoutTheControllerGivesTheLocateStatus) {
  // A bare platform without the controller that Machine brings. The module state is global, so
  // what an earlier test left in it is reset here.
  sim::Platform P;
  recovery::ResetModuleState();
  UINT8 Record[13];
  EXPECT_EQ(recovery::FetchRemoteBootParameters(reinterpret_cast<recovery::BootOptionsRecord *>(RecordOf(Record, 0xC2, 2, 0x10))),
            EFI_NOT_FOUND);
}

// ----- ProcessRecoveryRequest ---------------------------------------------------------

TEST(ProcessRecoveryRequest, WithoutZentorSetupDoesNothingElse) {
  // No PresetSetup, so there is no "ZentorSetup". The lines below still leave work to do: a
  // request, a suspended Secure Boot and a created option. None of it may start before the
  // switches have been read.
  Machine M;
  M.Record(0xC2);
  M.Settings(1, 1);
  M.SecureBoot(0);
  EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_NOT_FOUND);
  EXPECT_TRUE(M.Mgmt.Log().empty());
  EXPECT_TRUE(M.P.Variables().Log().empty());
}

TEST(ProcessRecoveryRequest, WithoutARequestTellsCapabilitiesAndTargets) {
  // The second switch is PBA, and it alone decides here whether the list has an entry.
  for (const UINT8 Pba : {0, 1}) {
    SCOPED_TRACE(Pba);
    Machine M;
    M.PresetSetup(1, Pba, 1, 1);
    M.SecureBoot(1);
    EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_SUCCESS);
    const auto Sent = M.SubCommandsSent();
    ASSERT_FALSE(Sent.empty());
    // No request was recorded, so no boot state (0x19) goes out first: the call opens with reading
    // the capabilities and closes with the list.
    EXPECT_EQ(Sent.front(), 0x21);
    EXPECT_EQ(Sent.back(), 0x22);
    const Bytes &List = M.Mgmt.Log().back().Sent;
    // The count at offset 4: the PBA table's one pair when PBA is enabled; no volume holds WinRE.
    EXPECT_EQ(List[4] | List[5] << 8, Pba);
    EXPECT_EQ(M.Leaked(), 0u);
  }
}

TEST(ProcessRecoveryRequest, ACreatedOptionEndsTheCall) {
  Machine M;
  M.PresetSetup();
  M.Record(0xC3);
  M.SecureBoot(1);
  M.Block(1, kPbaText);
  EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_SUCCESS);
  // Neither 0x21 nor 0x22 follows: once an option has been made, the capabilities and targets are
  // left out.
  EXPECT_EQ(M.SubCommandsSent(), (std::vector<UINT8>{0x19, 0x16}));
  EXPECT_TRUE(M.Global(u"Boot0000").has_value());
}

TEST(ProcessRecoveryRequest, AFailedRequestStillTellsCapabilitiesAndTargets) {
  Machine M;
  // The first switch is HTTPS. With it off, the HTTPS request of the record must fail.
  M.PresetSetup(0);
  M.Record(0xC2);
  M.Block(0, {}, {{1, Ascii("https://h/x.efi")}});
  // The failure goes to the controller as a boot state. The caller still gets EFI_SUCCESS, since
  // the rest of the call went through.
  EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_SUCCESS);
  EXPECT_EQ(M.Controller().BootStates, (std::vector<UINT32>{1, 0x1FFFF}));
  // The two boot states, then the capabilities read and updated (HTTPS is off), then the list.
  EXPECT_EQ(M.SubCommandsSent(), (std::vector<UINT8>{0x19, 0x19, 0x21, 0x20, 0x22}));
}

TEST(ProcessRecoveryRequest, NoListWithoutPool) {
  Machine M;
  M.PresetSetup(1, 0, 0, 1);
  // The list is the first allocation of a call without a request and with
  // capabilities already in line.
  M.Mgmt.Config().CapabilityWord = 0x1F;
  // Every allocation from the first on fails, so a second attempt could not succeed either.
  M.P.Pool().FailAllocationsFrom(1);
  EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_OUT_OF_RESOURCES);
  // The capabilities were still read before the failure, so there is a last message to look at,
  // and it is not the list.
  EXPECT_NE(M.SubCommandsSent().back(), 0x22);
  M.P.Pool().ClearFailures();
  EXPECT_EQ(M.Leaked(), 0u);
}

// Each allocation failed in turn: the image loads without a record (or
// fails and leaves nothing), and a request-less call frees what it took.
TEST(AllocationFailures, StartUpAndProcessing) {
  for (const bool Later : {false, true}) {
    bool Done = false;
    // N moves on until a run ends without reaching its failure, which shows that every allocation
    // has had its turn. The limit of 50 only keeps a driver that allocates without end from
    // hanging the test.
    for (unsigned N = 1; !Done && N < 50; ++N) {
      SCOPED_TRACE(std::string(Later ? "record later" : "record before") + ", allocation " + std::to_string(N));
      Loaded M;
      if (!Later) M.P.InstallProtocol(kAsfGuid, kRecordBytes);
      // Set after the early record is installed and before the load, so the count starts with the
      // driver's own allocations.
      M.P.Pool().FailAllocation(N);
      const EFI_STATUS Status = M.Load().Status;
      if (Later && Status == EFI_SUCCESS) M.P.InstallProtocol(kAsfGuid, kRecordBytes);
      Done = M.P.Pool().FailedCount() == 0;
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ(M.P.Pool().Live().size(), gModule.BootOptionsRecord != nullptr ? 1u : 0u);
        // A load that succeeds in spite of a failed allocation must have lost the record's copy to
        // it, and then the record is null.
        EXPECT_TRUE(Done || gModule.BootOptionsRecord == nullptr);
      } else {
        EXPECT_EQ(M.P.Pool().Live().size(), 0u);
        EXPECT_EQ(M.Protocol(), nullptr);
      }
    }
    // Still false if the limit was reached, in which case the sweep did not cover everything.
    EXPECT_TRUE(Done);
  }
  bool Done = false;
  for (unsigned N = 1; !Done && N < 50; ++N) {
    SCOPED_TRACE("processing, allocation " + std::to_string(N));
    Machine M;
    M.PresetSetup();
    M.P.Pool().FailAllocation(N);
    const EFI_STATUS Status = recovery::ProcessRecoveryRequest();
    Done = M.P.Pool().FailedCount() == 0;
    // Which of the two depends on the allocation that failed: some the call can do without, others
    // end it. Nothing may stay allocated in either case.
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(M.Leaked(), 0u);
  }
  EXPECT_TRUE(Done);
}

// Secure Boot comes back first, and the earlier option goes, before a new one is made.
TEST(ProcessRecoveryRequest, ResumesThenRemovesThenCreates) {
  Machine M;
  M.PresetSetup();
  M.SecureBoot(0);
  // Option created and Secure Boot suspended: the state an earlier recovery boot leaves behind.
  M.Settings(1, 1);
  M.Record(0xC3);
  M.Block(1, kPbaText);
  // The first call gets no further than Secure Boot, since the new setting needs a reset.
  EXPECT_EQ(M.ResetOf([] { recovery::ProcessRecoveryRequest(); }), EfiResetCold);
  EXPECT_EQ(M.SecureBootBytes(), Bytes{1});
  // Only the note is cleared. OptionCreated stays 1, so that the next boot knows there is an old
  // option to remove.
  EXPECT_EQ(M.SettingsBytes(), (Bytes{1, 0}));
  // The next boot: the old option removed, the new one made with Secure Boot on.
  M.P.StartBoot();
  // Stands for the option of the earlier boot, under a number that the new one does not get.
  M.P.Variables().Preset(u"Boot0005", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvane PBA", kPbaPath));
  M.BootOrder({5});
  recovery::ResetModuleState();
  // The reset cleared the mask, and the image entry that would set it does not run in this test.
  gModule.CapabilityMask = 15;
  M.Record(0xC3);
  M.Block(1, kPbaText);
  EXPECT_EQ(recovery::ProcessRecoveryRequest(), EFI_SUCCESS);
  EXPECT_FALSE(M.Global(u"Boot0005").has_value());
  EXPECT_EQ(M.Global(u"Boot0000"), LoadOptionBytes(u"Kelvane PBA", kPbaPath));
  // One two-byte entry, number 0: the 5 is gone from the order as well as its variable.
  EXPECT_EQ(M.Global(u"BootOrder"), (Bytes{0, 0}));
  // The same bytes as before, but OptionCreated now speaks of Boot0000.
  EXPECT_EQ(M.SettingsBytes(), (Bytes{1, 0}));
}

}  // namespace
