// The recovery boot option on the simulated platform: every failure row of
// its creation with the clean-up it owes, the Boot####, BootOrder and
// "KelvaneBootSettings" bytes of each kind, the option number, every
// allocation failed in turn, the removal of earlier recovery options and
// trust anchors, the recognition through BootCurrent, and the return of
// Secure Boot.
#include <gtest/gtest.h>

#include <functional>

#include "recovery/BootOption.h"
#include "recovery/ModuleState.h"
#include "tests/recovery/RecoveryMachine.h"

namespace {

using namespace recovery_test;
using recovery::gModule;

// A short URI with the https scheme that the decoder accepts. The HTTPS cases put it in a record
// of type 1, and the expected paths wrap the same string, so both sides change together.
const std::string kUri = "https://h/x.efi";
std::u16string HttpsText() { return InterfaceText() + u"/Uri(" + std::u16string(kUri.begin(), kUri.end()) + u")"; }
// Turns the expected text into path bytes with the simulator's parser. The written option is thus
// compared with bytes formed outside the recovery code, and value() throws if the text itself does
// not parse.
Bytes HttpsPath() { return sim::TextToDevicePath(HttpsText()).value(); }
const Bytes kBcd = Wide(u"/RecoveryBCD");

// ----- Failure rows -------------------------------------------------------------------

struct FailureCase {
  // One way for the creation to fail. Arrange receives a machine with default setup and settings
  // and has to leave exactly the state that triggers the row.
  const char *Name;
  std::function<void(Machine &)> Arrange;
  // Compared only in the run where Secure Boot is not suspended. In the suspended run a reset
  // takes the place of the returned status.
  EFI_STATUS Status;
  bool OptionWritten = false;   // Boot0000 exists afterwards (the row after the write)
};

// A complete HTTPS request: special command 0xC2, boot type 0, no path text and one URI record.
// Rows call it first and then spoil a single condition, so that the failure can be put down to
// that condition.
void Https(Machine &M) {
  M.Record(0xC2);
  M.Block(0, {}, {{1, Ascii(kUri)}});
}
// A complete PBA request: special command 0xC3, boot type 1 and a path text, with Secure Boot on
// because this kind is refused without it. A later M.Block call with type 2 turns the same request
// into a WinRe one.
void Pba(Machine &M) {
  M.Record(0xC3);
  M.SecureBoot(1);
  M.Block(1, kPbaText);
}

// Rows start from a request that would succeed and change what they name. The capability masks
// clear one bit each of the low four: 14 is 1110b (bit 0 gone, HTTPS), 13 is 1101b (bit 1, PBA)
// and 11 is 1011b (bit 2, WinRe). The allocation rows rely on the order of allocations: the target
// is the first and the WinRe data the second, so a new allocation ahead of them would make these
// rows test something else.
const FailureCase kFailures[] = {
    {"0xC2 with boot type 1", [](Machine &M) { M.Record(0xC2); M.Block(1, kPbaText); }, EFI_ABORTED},
    {"0xC2 with HttpsBootEnabled 2", [](Machine &M) { Https(M); M.PresetSetup(2); }, EFI_ABORTED},
    {"0xC2 without capability bit 0", [](Machine &M) { Https(M); gModule.CapabilityMask = 14; }, EFI_ABORTED},
    {"0xC3 with boot type 0", [](Machine &M) { Pba(M); M.Block(0, kPbaText); }, EFI_ABORTED},
    {"0xC3 with boot type 3", [](Machine &M) { Pba(M); M.Block(3, kPbaText); }, EFI_ABORTED},
    {"0xC3 PBA switched off", [](Machine &M) { Pba(M); M.PresetSetup(1, 0); }, EFI_ABORTED},
    {"0xC3 PBA without capability bit 1", [](Machine &M) { Pba(M); gModule.CapabilityMask = 13; }, EFI_ABORTED},
    {"0xC3 WinRe switched off", [](Machine &M) { Pba(M); M.Block(2, kPbaText); M.PresetSetup(1, 1, 0); }, EFI_ABORTED},
    {"0xC3 WinRe without capability bit 2",
     [](Machine &M) { Pba(M); M.Block(2, kPbaText); gModule.CapabilityMask = 11; }, EFI_ABORTED},
    {"WinRe data not allocated",
     [](Machine &M) { Pba(M); M.Block(2, kPbaText); M.P.Pool().FailAllocation(2); }, EFI_OUT_OF_RESOURCES},
    {"target not allocated", [](Machine &M) { Pba(M); M.P.Pool().FailAllocation(1); }, EFI_OUT_OF_RESOURCES},
    {"SecureBootEnable missing", [](Machine &M) { Pba(M); M.P.Variables().Remove(u"SecureBootEnable", kSecureBootEnableGuid); },
     EFI_NOT_FOUND},
    {"SecureBootEnable unreadable",
     [](Machine &M) { Pba(M); M.FailVariable("GetVariable", u"SecureBootEnable", EFI_DEVICE_ERROR); },
     EFI_DEVICE_ERROR},
    {"Secure Boot off for PBA", [](Machine &M) { Pba(M); M.SecureBoot(0); }, EFI_SECURITY_VIOLATION},
    {"Secure Boot off for WinRe", [](Machine &M) { Pba(M); M.Block(2, kPbaText); M.SecureBoot(0); },
     EFI_SECURITY_VIOLATION},
    {"path text without its zero", [](Machine &M) { Pba(M); M.Block(1, std::string(300, 'A')); }, EFI_BUFFER_TOO_SMALL},
    {"records refused", [](Machine &M) { M.Record(0xC2); M.Block(0, {}, {{1, Ascii("http://h/x.efi")}}); },
     EFI_UNSUPPORTED},
    {"text that gives no path", [](Machine &M) { Pba(M); M.Block(1, "Nonsense(("); }, EFI_NOT_FOUND},
    {"HTTPS without a URI record", [](Machine &M) { M.Record(0xC2); M.Block(0, {}, {{30, {0xF4, 0x01}}}); }, EFI_NOT_FOUND},
    {"a path of its end node alone", [](Machine &M) { Pba(M); M.Block(1, "/"); }, EFI_NOT_FOUND},
    {"Boot#### refused", [](Machine &M) { Pba(M); M.FailVariable("SetVariable", u"Boot0000", EFI_WRITE_PROTECTED); },
     EFI_WRITE_PROTECTED},
    // The request's own trust anchors, provisioned by its records, go again.
    {"Boot#### refused after provisioning",
     [](Machine &M) {
       // This row needs the records in this order: the type 20 record provisions both
       // certificates, then the URI completes the path, and only then does the write of the option
       // fail. By that time the anchors are already in TlsCaCertificate, and the clean-up has to
       // take them out again.
       M.Record(0xC2);
       M.Mgmt.Config().Certificates = {Certificate(40, 0xA1), Certificate(44, 0xB2)};
       M.Block(0, {}, {{20, {1}}, {1, Ascii(kUri)}});
       // With no BootOrder present the lowest free number is 0, so the refusal has to be aimed at
       // Boot0000.
       M.FailVariable("SetVariable", u"Boot0000", EFI_OUT_OF_RESOURCES);
     },
     EFI_OUT_OF_RESOURCES},
    {"ExitBootServices event not created",
     [](Machine &M) {
       Pba(M);
       // The hook refuses only the event of the ExitBootServices group and lets other
       // CreateEventEx calls through. This is the one row that fails after the option was written,
       // hence its final true: Boot0000 stays, while the target and the events must still go.
       M.P.Calls().AddHook("CreateEventEx", [](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
         if (C.Guid && *C.Guid == gEfiEventExitBootServicesGuid) return EFI_OUT_OF_RESOURCES;
         return std::nullopt;
       });
     },
     EFI_OUT_OF_RESOURCES, true},
};

// Runs each row twice, with Secure Boot suspended and not suspended. The clean-up expected is the
// same in both runs; what differs is how the call ends, with a returned status or with a warm
// reset.
TEST(CreateRecoveryBootOption, EveryFailureRowCleansUp) {
  for (const bool Suspended : {false, true}) {
    for (const FailureCase &Case : kFailures) {
      SCOPED_TRACE(std::string(Case.Name) + (Suspended ? ", Secure Boot suspended" : ""));
      Machine M;
      // The defaults have to be set before Arrange, because several rows override them with a
      // PresetSetup of their own.
      M.PresetSetup();
      // The first settings byte notes a recovery boot to remove, the second a suspended Secure
      // Boot.
      M.Settings(0, Suspended ? 1 : 0);
      // Trust anchors that a request of this boot provisioned: gone after a failure.
      const Bytes Other = CaList({kOtherOwner}, Certificate(20, 0x0F));
      // The variable holds one entry of a recovery owner followed by one of another owner. After
      // the failure the first must be gone and the second unchanged, which shows that the removal
      // selects by owner and does not delete the whole variable.
      M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs, CaList({kOwners[1]}, Certificate(20, 1)) + Other);
      Case.Arrange(M);
      const std::size_t EventsBefore = M.P.OpenEventCount();
      // Read after Arrange, so that a row which switches a boot kind off in the setup variable is
      // seen by the creation. The copy takes sizeof(Setup.Bytes) bytes, so the preset variable
      // must be at least that long.
      const auto Zentor = M.Var(u"ZentorSetup", kZentorGuid).value();
      recovery::ZentorSetupImage Setup;
      std::memcpy(Setup.Bytes, Zentor.data(), sizeof(Setup.Bytes));
      EFI_STATUS Status = EFI_SUCCESS;
      // ResetOf yields the type of reset the call asked for, or nullopt if it asked for none.
      const auto Reset = M.ResetOf([&] { Status = recovery::CreateRecoveryBootOption(Setup); });
      if (Suspended) {
        // With Secure Boot suspended a failed set-up may not simply return to the boot; it ends in
        // a warm reset. The suspended byte is still 1 afterwards, so that ResumeSecureBoot can act
        // on it in the boot that follows.
        EXPECT_EQ(Reset, EfiResetWarm);
      } else {
        EXPECT_EQ(Reset, std::nullopt);
        EXPECT_EQ(Status, Case.Status);
      }
      EXPECT_EQ(gModule.RecoveryBootTarget, nullptr);
      // State 1 is reported when a request is taken up and 0x1FFFF when it fails. Both are
      // expected even for rows refused by policy, since those too are requests that were
      // recognised.
      EXPECT_EQ(M.Controller().BootStates, (std::vector<UINT32>{1, 0x1FFFF}));
      // The progress event follows the write of the option, so only the row that fails after the
      // write has sent one.
      EXPECT_EQ(M.Controller().Events.size(), Case.OptionWritten ? 1u : 0u);
      EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), Other);
      EXPECT_EQ(M.Global(u"Boot0000").has_value(), Case.OptionWritten);
      // The first byte must agree with whether Boot0000 exists. In the last row it is 1, which
      // lets the next boot's RemovePreviousRecoveryBoot find and delete the option that stayed.
      EXPECT_EQ(M.SettingsBytes(), (Bytes{Case.OptionWritten ? UINT8{1} : UINT8{0}, Suspended ? UINT8{1} : UINT8{0}}));
      EXPECT_EQ(M.P.OpenEventCount(), EventsBefore);
      EXPECT_EQ(M.Leaked(), 0u);
    }
  }
}

TEST(CreateRecoveryBootOption, NoRequestChangesNothingAndSaysNothing) {
  // -1 stands for no record at all. 0xC1 and 0xC4 lie directly beside the accepted 0xC2 and 0xC3,
  // so a range check that is one too wide would show here.
  for (const int Special : {-1, 0x00, 0xC1, 0xC4}) {
    SCOPED_TRACE(Special);
    Machine M;
    if (Special >= 0) M.Record(static_cast<UINT8>(Special));
    M.Block(0, {}, {{1, Ascii(kUri)}});
    EXPECT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_NOT_FOUND);
    // The block holds a usable URI, so the special command alone must stop the call, and it must
    // do so before the controller is asked for anything or told of a boot state.
    EXPECT_TRUE(M.Mgmt.Log().empty());
    EXPECT_TRUE(M.P.Variables().Log().empty());
    EXPECT_EQ(gModule.RecoveryBootTarget, nullptr);
  }
}

// ----- The option of each kind ------------------------------------------------------------

struct KindCase {
  // What one boot kind must produce. Data is the optional data at the end of the load option,
  // empty for HTTPS and PBA; Event holds the bytes of the progress event, whose last value differs
  // by kind: 2, 4 or 8.
  const char *Name;
  std::function<void(Machine &)> Arrange;
  std::u16string Description;
  std::function<Bytes()> Path;
  Bytes Data;
  std::vector<int> Event;
};

TEST(CreateRecoveryBootOption, WritesTheOptionAtTheHeadOfBootOrder) {
  // The WinRe row places a URI record between two records of type 10. The URI is passed over for
  // this boot type, and the data of both records is joined behind the BCD name: A1 A2 A3, then B1.
  const KindCase Cases[] = {
      {"HTTPS", Https, u"Kelvane HTTPS", HttpsPath, {}, {5, 1, 2}},
      {"PBA", Pba, u"Kelvane PBA", [] { return kPbaPath; }, {}, {5, 1, 4}},
      {"WinRe",
       [](Machine &M) { Pba(M); M.Block(2, kPbaText, {{10, {0xA1, 0xA2, 0xA3}}, {1, Ascii(kUri)}, {10, {0xB1}}}); },
       u"Kelvane WinRe", [] { return kPbaPath; }, kBcd + Bytes{0xA1, 0xA2, 0xA3, 0xB1}, {5, 1, 8}},
  };
  for (const KindCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Machine M;
    // Leaves 2 as the lowest free number, so a creation that used the count of entries (3) or the
    // highest plus one (4) would fail here.
    M.BootOrder({0x0000, 0x0001, 0x0003});
    M.Settings(0, 1);
    Case.Arrange(M);
    EXPECT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
    // Compares the whole variable, so attributes, path length, description, path and data must all
    // match to the byte.
    EXPECT_EQ(M.Global(u"Boot0002"), LoadOptionBytes(Case.Description, Case.Path(), Case.Data));
    EXPECT_EQ(M.P.Variables().Get(u"Boot0002", kGlobal)->Attributes, kNvBsRt);
    // BootOrder is an array of 16-bit little-endian numbers: 02 00 is the new option, and the
    // three earlier entries follow in their old order.
    EXPECT_EQ(M.Global(u"BootOrder"), (Bytes{0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00}));
    EXPECT_EQ(M.Global(u"BootNext"), std::nullopt);
    // The first byte becomes 1 for the new option while the suspended byte keeps its 1: a creation
    // that wrote both bytes afresh would lose the note that Secure Boot has to come back.
    EXPECT_EQ(M.SettingsBytes(), (Bytes{0x01, 0x01}));
    EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{1});
    EXPECT_EQ(M.Controller().Events, std::vector<std::vector<int>>{Case.Event});
    // The two handlers: ReadyToBoot at TPL_CALLBACK, ExitBootServices at TPL_NOTIFY.
    std::vector<sim::Platform::EventInfo> Events;
    // Only events with a group are collected, which leaves out timers and plain events. The checks
    // below also fix the order of creation, ReadyToBoot before ExitBootServices.
    for (const auto &E : M.P.Events())
      if (E.Group) Events.push_back(E);
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].Group, gEfiEventReadyToBootGuid);
    EXPECT_EQ(Events[0].NotifyTpl, TPL_CALLBACK);
    EXPECT_EQ(Events[1].Group, gEfiEventExitBootServicesGuid);
    EXPECT_EQ(Events[1].NotifyTpl, TPL_NOTIFY);
    // The target lives on for the boot; only it (and its data) is left.
    ASSERT_NE(gModule.RecoveryBootTarget, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(gModule.RecoveryBootTarget->Description)),
              Case.Description);
    // One pool block is the target itself, the second its optional data. HTTPS and PBA have no
    // data and so keep one block.
    EXPECT_EQ(M.Leaked(), Case.Data.empty() ? 1u : 2u);
  }
}

// The event needs both sub-command 0x16 and bit 4 of byte 10. 0x10 has only that bit and 0xEF has
// all the others, so the pair proves that this single bit decides. Without the event the creation
// still succeeds and still reports boot state 1.
TEST(CreateRecoveryBootOption, ProgressEventOnlyWhenTheRecordAsksForIt) {
  struct {
    UINT8 SubCommand, Byte10;
    bool Sent;
  } Cases[] = {{0x16, 0x10, true}, {0x16, 0xEF, false}, {0x15, 0x10, false}};
  for (const auto &Case : Cases) {
    Machine M;
    M.Record(0xC2, 0, Case.Byte10, Case.SubCommand);
    M.Block(0, {}, {{1, Ascii(kUri)}});
    EXPECT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
    EXPECT_EQ(M.Controller().Events.size(), Case.Sent ? 1u : 0u);
    EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{1});
  }
}

// Numbers 0, 1 and 3 are in BootOrder, so 2 is taken. When BootNext names 2, that number is
// skipped as well, 3 is in use, and the option becomes Boot0004. Reusing 2 would make the pending
// one-time boot start the recovery option.
TEST(CreateRecoveryBootOption, TakesTheLowestNumberNeitherInBootOrderNorBootNext) {
  for (const bool WithBootNext : {false, true}) {
    Machine M;
    M.BootOrder({0x0000, 0x0001, 0x0003});
    if (WithBootNext) M.P.Variables().Preset(u"BootNext", kGlobal, kNvBsRt, Le16(0x0002));
    Pba(M);
    EXPECT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
    const UINT16 Number = WithBootNext ? 4 : 2;
    const Bytes Rest = {0x00, 0x00, 0x01, 0x00, 0x03, 0x00};
    EXPECT_TRUE(M.Global(WithBootNext ? u"Boot0004" : u"Boot0002").has_value());
    EXPECT_EQ(M.Global(u"BootOrder"), Le16(Number) + Rest);
    if (WithBootNext) {
      // The creation reads BootNext to avoid its number but must leave the variable in place.
      EXPECT_EQ(M.Global(u"BootNext"), Le16(2));
    }
  }
}

// Each allocation of a successful creation failed in turn: a failure leaves
// nothing behind; the run that succeeds keeps only the target and its data.
TEST(CreateRecoveryBootOption, EveryAllocationFailedInTurn) {
  for (const bool WinRe : {false, true}) {
    bool Succeeded = false;
    // The loop counts N up with a fresh machine each round until no allocation was refused, which
    // means that N has passed the last one. The bound of 200 only keeps a creation that never
    // succeeds from looping for ever; the check after the loop reports that case.
    for (unsigned N = 1; !Succeeded && N < 200; ++N) {
      SCOPED_TRACE(std::string(WinRe ? "WinRe" : "HTTPS") + ", allocation " + std::to_string(N));
      Machine M;
      const std::size_t EventsBefore = M.P.OpenEventCount();
      if (WinRe) {
        Pba(M);
        M.Block(2, kPbaText, {{10, {0xA1}}});
      } else {
        Https(M);
      }
      M.P.Pool().FailAllocation(N);
      const EFI_STATUS Status = recovery::CreateRecoveryBootOption(M.Setup());
      // FailedCount is zero only when the creation made fewer than N allocations. This is the
      // undisturbed run, and its success ends the loop.
      if (M.P.Pool().FailedCount() == 0) {
        Succeeded = true;
        EXPECT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(M.Leaked(), WinRe ? 2u : 1u);
        continue;
      }
      if (Status == EFI_SUCCESS) {
        // A shortage the library rode out: the option is whole all the same.
        EXPECT_TRUE(M.Global(u"Boot0000").has_value());
        EXPECT_EQ(M.Leaked(), WinRe ? 2u : 1u);
      } else {
        EXPECT_EQ(gModule.RecoveryBootTarget, nullptr);
        // Whichever allocation failed, the last state reported must be the failure state, even
        // though reporting takes place when memory is short.
        EXPECT_EQ(M.Controller().BootStates.back(), 0x1FFFFu);
        EXPECT_EQ(M.Leaked(), 0u);
        EXPECT_EQ(M.P.OpenEventCount(), EventsBefore);
      }
    }
    EXPECT_TRUE(Succeeded);
  }
}

// ----- Removal of an earlier recovery boot ---------------------------------------------

TEST(RemovePreviousRecoveryBoot, DeletesOptionsNamedByTheFeatureName) {
  // With the created byte 0 the removal must not touch a thing, even options that carry the name.
  // With 1 it deletes those whose description begins with "Kelvane": the bare name and "Kelvane
  // HTTPS" go, "Kelvan" is one letter short and stays.
  for (const UINT8 Created : {0, 1}) {
    SCOPED_TRACE(Created);
    Machine M;
    M.P.Variables().Preset(u"Boot0000", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvane HTTPS", kPbaPath));
    M.P.Variables().Preset(u"Boot0001", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvane", kPbaPath));
    M.P.Variables().Preset(u"Boot0002", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvan", kPbaPath));
    M.P.Variables().Preset(u"Boot0003", kGlobal, kNvBsRt, LoadOptionBytes(u"Disk", kPbaPath));
    M.BootOrder({3, 0, 2, 1});
    M.Settings(Created, 1);
    recovery::RemovePreviousRecoveryBoot();
    EXPECT_EQ(M.Global(u"Boot0000").has_value(), Created == 0);
    EXPECT_EQ(M.Global(u"Boot0001").has_value(), Created == 0);
    EXPECT_TRUE(M.Global(u"Boot0002").has_value());
    // 3, 0, 2, 1 becomes 3, 2: deleted numbers are taken out and the others keep their relative
    // order.
    EXPECT_EQ(M.Global(u"BootOrder"), Created ? (Bytes{3, 0, 2, 0}) : (Bytes{3, 0, 0, 0, 2, 0, 1, 0}));
    // Only the created byte is cleared. The suspended byte belongs to ResumeSecureBoot and must
    // survive the removal.
    EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x01}));
    if (!Created) {
      // The settings have to be read to learn that nothing is due, so an empty log means that no
      // variable was written.
      EXPECT_TRUE(M.P.Variables().Log().empty());
    }
    EXPECT_EQ(M.Leaked(), 0u);
  }
}

// Two provisioning runs without a clean-up leave two entries of an owner;
// both go, and other owners' entries stay byte for byte.
TEST(RemovePreviousRecoveryBoot, RemovesEveryEntryOfTheFourOwners) {
  Machine M;
  const Bytes OtherA = CaList({kOtherOwner}, Certificate(30, 0x01));
  // One list with three entries, of which only the middle one is owned. The list itself has to
  // stay and shrink to two entries, with its sizes corrected, which is what MixedAfter describes.
  const Bytes Mixed = CaList({kOtherOwner, kOwners[2], kOtherOwner}, Certificate(20, 0x02));
  const Bytes MixedAfter = CaList({kOtherOwner, kOtherOwner}, Certificate(20, 0x02));
  M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs,
                         CaList({kOwners[0]}, Certificate(40, 0xA1)) + OtherA + CaList({kOwners[1]}, Certificate(40, 0xB1)) +
                             Mixed + CaList({kOwners[0]}, Certificate(44, 0xA2)) +
                             CaList({kOwners[1]}, Certificate(40, 0xB2)) + CaList({kOwners[3]}, Certificate(40, 0xD1)));
  M.Settings(1, 0);
  recovery::RemovePreviousRecoveryBoot();
  // Of the seven lists the five that hold only owned entries vanish whole, and the two others
  // close up in their old order.
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), OtherA + MixedAfter);
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x00}));
  EXPECT_EQ(M.Leaked(), 0u);
}

TEST(RemovePreviousRecoveryBoot, OnlyOwnedEntriesMakeTheVariableGo) {
  Machine M;
  M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs,
                         CaList({kOwners[0]}, Certificate(40, 0xA1)) + CaList({kOwners[0]}, Certificate(40, 0xA2)));
  M.Settings(1, 0);
  recovery::RemovePreviousRecoveryBoot();
  // When no entry is left the variable is deleted, not kept with an empty value.
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), std::nullopt);
}

// A variable out of shape is left to its owners; the settings are still cleared.
TEST(RemovePreviousRecoveryBoot, LeavesAMalformedVariableAlone) {
  Machine M;
  // The three trailing bytes are too few for another signature list. The owned entry in front of
  // them is well formed, yet it stays too: the variable is changed as a whole or not at all.
  const Bytes Broken = CaList({kOwners[0]}, Certificate(40, 0xA1)) + Bytes{1, 2, 3};
  M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs, Broken);
  M.Settings(1, 1);
  recovery::RemovePreviousRecoveryBoot();
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), Broken);
  // Unlike a shortage of memory, a malformed variable does not keep the created byte set, so later
  // boots do not repeat a removal that cannot succeed.
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x01}));
}

// A failed set-up whose trust-anchor removal has no buffer notes a recovery
// boot to remove: the next boot's removal takes the anchors, and the note goes.
TEST(CleanupFailedRecoveryBoot, AnchorsLeftForWantOfABufferAreNotedForTheNextRemoval) {
  Machine M;
  const Bytes Theirs = CaList({kOtherOwner}, Certificate(48, 0xC3));
  M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs, Theirs + CaList({kOwners[0]}, Certificate(40, 1)));
  M.Settings(0, 0);
  // Refuses every allocation from the first on, so that the clean-up cannot get a buffer by trying
  // again. The failures are lifted before the second call, which plays the next boot.
  M.P.Pool().FailAllocationsFrom(1);
  recovery::CleanupFailedRecoveryBoot();
  M.P.Pool().ClearFailures();
  // The created byte turns from 0 to 1 although no option was ever written: here it stands for
  // anchors still to be removed.
  EXPECT_EQ(M.SettingsBytes(), (Bytes{1, 0}));
  EXPECT_EQ(M.Controller().BootStates.back(), 0x1FFFFu);
  recovery::RemovePreviousRecoveryBoot();
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), Theirs);
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0, 0}));
  EXPECT_EQ(M.Leaked(), 0u);
}

// Each allocation of the removal and of the recognition failed in turn: nothing leaks.
TEST(AllocationFailures, RemovalAndRecognition) {
  bool Done = false;
  for (unsigned N = 1; !Done && N < 100; ++N) {
    SCOPED_TRACE("removal, allocation " + std::to_string(N));
    Machine M;
    M.P.Variables().Preset(u"Boot0000", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvane HTTPS", kPbaPath));
    M.P.Variables().Preset(u"Boot0001", kGlobal, kNvBsRt, LoadOptionBytes(u"Disk", kPbaPath));
    M.BootOrder({0, 1});
    M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs,
                           CaList({kOwners[0]}, Certificate(40, 1)) + CaList({kOwners[0]}, Certificate(40, 2)));
    M.Settings(1, 0);
    M.P.Pool().FailAllocation(N);
    recovery::RemovePreviousRecoveryBoot();
    Done = M.P.Pool().FailedCount() == 0;
    EXPECT_EQ(M.Leaked(), 0u);
    EXPECT_TRUE(M.Global(u"Boot0001").has_value());
    // The note goes with the last of the recovery boot and stays while
    // anything of it is left (or the check itself had no buffer), so that the
    // next boot's removal finishes.
    const bool Left = M.Global(u"Boot0000").has_value() || M.Var(u"TlsCaCertificate", kTlsCaGuid).has_value() ||
                      M.Global(u"BootOrder") != Le16(1);
    // A run with no failed allocation must have removed the option, its BootOrder entry and both
    // anchors.
    EXPECT_FALSE(Done && Left);
    // If an allocation failed but nothing is left, the note may be either value: the removal can
    // have lost the buffer it needed to find out that it was done. That case is therefore not
    // checked here.
    if (Left || Done) {
      EXPECT_EQ(M.SettingsBytes(), Left ? (Bytes{1, 0}) : (Bytes{0, 0}));
    }
    // Plays the next boot, which removes again only if the note is still there. If the note had
    // gone too early, this call would be skipped and the checks below would find the leftovers.
    if (M.SettingsBytes() != Bytes{0, 0}) recovery::RemovePreviousRecoveryBoot();
    EXPECT_FALSE(M.Global(u"Boot0000").has_value());
    EXPECT_FALSE(M.Var(u"TlsCaCertificate", kTlsCaGuid).has_value());
    EXPECT_EQ(M.Global(u"BootOrder"), Le16(1));
    EXPECT_EQ(M.SettingsBytes(), (Bytes{0, 0}));
    EXPECT_EQ(M.Leaked(), 0u);
  }
  EXPECT_TRUE(Done);
  Done = false;
  for (unsigned N = 1; !Done && N < 100; ++N) {
    SCOPED_TRACE("recognition, allocation " + std::to_string(N));
    Machine M;
    Pba(M);
    ASSERT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
    // The creation wrote Boot0000, as there was no BootOrder, so BootCurrent 0 names it.
    // Attributes 6 are boot service plus runtime access without the non-volatile bit.
    M.P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(0));
    // The target is alive at this point, so the leak check compares with this count and not with
    // zero.
    const std::size_t Live = M.Leaked();
    M.P.Pool().FailAllocation(N);
    const BOOLEAN Booting = recovery::IsRecoveryOptionBooting();
    Done = M.P.Pool().FailedCount() == 0;
    // Without a buffer the answer is FALSE: an option that cannot be compared is not taken for the
    // recovery option.
    EXPECT_EQ(Booting, Done ? TRUE : FALSE);
    EXPECT_EQ(M.Leaked(), Live);
  }
  EXPECT_TRUE(Done);
}

// ----- BootCurrent ---------------------------------------------------------------------------

struct BootingCase {
  const char *Name;
  std::function<void(Machine &)> Arrange;
  BOOLEAN Expected;
};

TEST(IsRecoveryOptionBooting, ComparesDescriptionPathAndData) {
  const auto Option = [](const std::u16string &Description, const Bytes &Path, const Bytes &Data) {
    // Captures by value, because the returned function runs long after the arguments, often
    // temporaries, are gone.
    return [=](Machine &M) { M.P.Variables().Preset(u"Boot000A", kGlobal, kNvBsRt, LoadOptionBytes(Description, Path, Data)); };
  };
  // A target text of the full 300 characters, and an option whose path text
  // only begins with it.
  const std::u16string LongText = u"PciRoot(0x0)/Pci(0x3,0x0)/\\" + std::u16string(290, u'x');
  // The text has 27 + 290 = 317 characters. The option gets all of them, the target only its first
  // 300, so a comparison that stops after 300 characters would wrongly answer TRUE.
  const auto LongTarget = [=](Machine &M) {
    Option(u"Kelvane WinRe", sim::TextToDevicePath(LongText).value(), kBcd)(M);
    std::memcpy(gModule.RecoveryBootTarget->DevicePathText, LongText.data(), recovery::kTargetPathCharacters * sizeof(CHAR16));
    // The zero goes to index 300, one past the text, so the target's array has to hold one
    // character more than kTargetPathCharacters.
    gModule.RecoveryBootTarget->DevicePathText[recovery::kTargetPathCharacters] = 0;
  };
  const BootingCase Cases[] = {
      {"the recovery option", Option(u"Kelvane WinRe", kPbaPath, kBcd), TRUE},
      {"a path text that only begins with the target's 300 characters", LongTarget, FALSE},
      {"the PBA description", Option(u"Kelvane PBA", kPbaPath, kBcd), FALSE},
      {"another path", Option(u"Kelvane WinRe", sim::TextToDevicePath(u"PciRoot(0x0)/Pci(0x3,0x0)/\\pba.efi").value(), kBcd), FALSE},
      {"data of another size", Option(u"Kelvane WinRe", kPbaPath, kBcd + Bytes{0}), FALSE},
      {"other data bytes", Option(u"Kelvane WinRe", kPbaPath, Wide(u"/RecoveryBCE")), FALSE},
      {"no such option", [](Machine &) {}, FALSE},
      {"no BootCurrent", [=](Machine &M) { Option(u"Kelvane WinRe", kPbaPath, kBcd)(M); M.P.Variables().Remove(u"BootCurrent", kGlobal); }, FALSE},
      {"no target",
       [=](Machine &M) {
         Option(u"Kelvane WinRe", kPbaPath, kBcd)(M);
         // The data is freed first because its pointer is read through the target. Setting
         // gModule's pointer to null then keeps later code from using the freed block.
         FreePool(gModule.RecoveryBootTarget->OptionalData);
         FreePool(gModule.RecoveryBootTarget);
         gModule.RecoveryBootTarget = nullptr;
       },
       FALSE},
  };
  for (const BootingCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Machine M;
    Pba(M);
    M.Block(2, kPbaText);
    ASSERT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
    // The creation wrote Boot0000, but the cases put their option in Boot000A. "No such option"
    // therefore also shows that the variable BootCurrent names is read, not the one created
    // earlier.
    M.P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(0x000A));
    Case.Arrange(M);
    // Counted after Arrange, since the row without a target has just freed two blocks.
    const std::size_t Live = M.Leaked();
    EXPECT_EQ(recovery::IsRecoveryOptionBooting(), Case.Expected);
    EXPECT_EQ(M.Leaked(), Live);
  }
}

// The name is formed with upper-case digits: BootCurrent 0x00AB names Boot00AB.
TEST(IsRecoveryOptionBooting, NamesTheOptionWithUpperCaseDigits) {
  Machine M;
  Pba(M);
  ASSERT_EQ(recovery::CreateRecoveryBootOption(M.Setup()), EFI_SUCCESS);
  // Variable names are case-sensitive, so a lookup of Boot00ab would not find this option.
  M.P.Variables().Preset(u"Boot00AB", kGlobal, kNvBsRt, LoadOptionBytes(u"Kelvane PBA", kPbaPath));
  M.P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(0x00AB));
  EXPECT_TRUE(recovery::IsRecoveryOptionBooting());
  M.P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(0x0000));
  EXPECT_TRUE(recovery::IsRecoveryOptionBooting());   // the option the creation wrote
}

// ----- Secure Boot back on ---------------------------------------------------------------

struct ResumeCase {
  const char *Name;
  int Special;                  // -1: no record
  // For 0xC2, bit 1 decides whether Secure Boot stays off for a pending HTTPS boot. 0x02 has only
  // that bit and resumes; 0xFD has all the others and waits.
  UINT8 Byte8;
  std::optional<UINT8> SecureBootEnable;
  // The created byte, then the suspended byte. Only the value 1 in the second counts as suspended;
  // the row with 2 must change nothing.
  Bytes Settings;
  bool FailWrite;
  EFI_STATUS Status;            // when it does not reset
  bool Resets;
  std::optional<Bytes> SecureBootAfter;
  Bytes SettingsAfter;
};

TEST(ResumeSecureBoot, SwitchesSecureBootBackOnOnlyWhenItIsDue) {
  // Resuming needs the suspended byte at 1 and no HTTPS boot still pending. If the switch is off
  // it is written and a cold reset follows; if it is on already, only the note goes. When the
  // write is refused the note stays at 1, so a later boot can try again, which means that the note
  // may be cleared only after the switch was written.
  const ResumeCase Cases[] = {
      {"suspended, off, local request", 0xC3, 0, 0, {1, 1}, false, EFI_SUCCESS, true, Bytes{1}, {1, 0}},
      {"suspended, off, no record", -1, 0, 0, {0, 1}, false, EFI_SUCCESS, true, Bytes{1}, {0, 0}},
      {"suspended, off, HTTPS keeping Secure Boot", 0xC2, 0x02, 0, {0, 1}, false, EFI_SUCCESS, true, Bytes{1}, {0, 0}},
      {"suspended, off, HTTPS still pending", 0xC2, 0xFD, 0, {0, 1}, false, EFI_SUCCESS, false, Bytes{0}, {0, 1}},
      // Nothing left to restore: the note goes, without a reset.
      {"suspended, switched on already", 0xC3, 0, 1, {1, 1}, false, EFI_SUCCESS, false, Bytes{1}, {1, 0}},
      {"suspended, switched on, HTTPS still pending", 0xC2, 0, 1, {0, 1}, false, EFI_SUCCESS, false, Bytes{1}, {0, 1}},
      {"not suspended", 0xC3, 0, 0, {1, 0}, false, EFI_SUCCESS, false, Bytes{0}, {1, 0}},
      {"suspended byte 2", 0xC3, 0, 0, {0, 2}, false, EFI_SUCCESS, false, Bytes{0}, {0, 2}},
      {"no SecureBootEnable", 0xC3, 0, std::nullopt, {0, 1}, false, EFI_ABORTED, false, std::nullopt, {0, 1}},
      {"the switch cannot be written", 0xC3, 0, 0, {0, 1}, true, EFI_WRITE_PROTECTED, false, Bytes{0}, {0, 1}},
  };
  for (const ResumeCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Machine M;
    if (Case.Special >= 0) M.Record(static_cast<UINT8>(Case.Special), Case.Byte8);
    if (Case.SecureBootEnable) M.SecureBoot(*Case.SecureBootEnable);
    M.P.Variables().Preset(u"KelvaneBootSettings", kSettingsGuid, kNvBs, Case.Settings);
    if (Case.FailWrite) M.P.Calls().FailNext("SetVariable", 1, EFI_WRITE_PROTECTED);
    EFI_STATUS Status = EFI_SUCCESS;
    const auto Reset = M.ResetOf([&] { Status = recovery::ResumeSecureBoot(); });
    EXPECT_EQ(Reset.has_value(), Case.Resets);
    if (Reset) {
      // A cold reset here, where a failed creation asks for a warm one.
      EXPECT_EQ(*Reset, EfiResetCold);
    } else {
      EXPECT_EQ(Status, Case.Status);
    }
    EXPECT_EQ(M.SecureBootBytes(), Case.SecureBootAfter);
    if (Case.SecureBootAfter) {
      // The rewritten switch must keep its attributes: with runtime access added, or without the
      // non-volatile bit, it would be a different variable.
      EXPECT_EQ(M.P.Variables().Get(u"SecureBootEnable", kSecureBootEnableGuid)->Attributes, kNvBs);
    }
    EXPECT_EQ(M.SettingsBytes(), Case.SettingsAfter);
    // Where no change is due, not even the old value may be written back. The row with the refused
    // write is left out because it does attempt a write.
    if (!Case.Resets && !Case.FailWrite && Case.SettingsAfter == Case.Settings) {
      EXPECT_TRUE(M.P.Variables().Log().empty());
    }
  }
}

// ----- The settings variable ---------------------------------------------------------------

TEST(ReadBootSettings, ReadsTwoBytesOrNothing) {
  // The value is read only if it is exactly two bytes long; one byte, three bytes or no variable
  // give 0, which means nothing created and nothing suspended. The first byte is the low one: 02
  // 07 reads as 0x0702, and the suspended note alone as 0x0100.
  const struct {
    std::optional<Bytes> Stored;
    UINT16 Expected;
  } Cases[] = {{std::nullopt, 0}, {Bytes{1}, 0}, {Bytes{1, 1, 1}, 0}, {Bytes{0x01, 0x00}, 0x0001},
               {Bytes{0x00, 0x01}, 0x0100}, {Bytes{0x02, 0x07}, 0x0702}};
  for (const auto &Case : Cases) {
    Machine M;
    if (Case.Stored) M.P.Variables().Preset(u"KelvaneBootSettings", kSettingsGuid, kNvBs, *Case.Stored);
    EXPECT_EQ(recovery::ReadBootSettings(), Case.Expected);
  }
}

}  // namespace
