// The controller messages against the simulated management controller: the
// bytes on the wire, the answer checks, nonces, the event table and its gates,
// and the 0x23 and 0x24 exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "sim/MgmtController.h"
#include "sim/Platform.h"
#include "tests/recovery/RecoveryMachine.h"

namespace {

using Bytes = std::vector<UINT8>;
using recovery::gModule;
using recovery_test::SetupImage;

// The module state is global while the platform and controller belong to the fixture, so each test
// starts from a reset state and leaves none of its own behind for the next one.
class Controller : public ::testing::Test {
 protected:
  Controller() {
    recovery::ResetModuleState();
    // Set after the reset, which could otherwise undo it. With 31 the mask holds back none of the
    // four capability bits that a sync manages, so tests about other things need not set it.
    gModule.CapabilityMask = 31;
    C.Attach(P);
  }
  // The body runs before P and C are destroyed, so the reset happens while whatever the module
  // state refers to still exists.
  ~Controller() override { recovery::ResetModuleState(); }

  // Gives the exchange routines the protocol pointer they take as an argument. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a function
  // that returns one; after a failure the result may be null.
  recovery::MGMT_MESSAGE_PROTOCOL *Protocol() {
    recovery::MGMT_MESSAGE_PROTOCOL *Found = nullptr;
    EXPECT_EQ(recovery::OpenController(&Found), EFI_SUCCESS);
    return Found;
  }
  // Copies the request bytes out of the log in the order of sending, so that one comparison covers
  // content, order and number of messages.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> All;
    for (const auto &Entry : C.Log()) All.push_back(Entry.Sent);
    return All;
  }
  // Number of pool blocks not yet freed. Leak tests take it before and after a call and expect the
  // same value.
  std::size_t LiveBlocks() { return P.Pool().Live().size(); }

  // P must stay declared before C: members are destroyed in reverse order, so the controller goes
  // first, while the platform it was attached to is still there.
  sim::Platform P;
  sim::MgmtController C;
};

// The smallest DER shape with an X.509 certificate's outer structure.
const Bytes kTinyCertificate = {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00};

// ----- The common opening ---------------------------------------------------------

// Each routine once, with the controller as it stands.
std::vector<EFI_STATUS> CallEveryRoutine() {
  // A zeroed entry is enough here: its type is 0 and both text lengths are 0, and the callers look
  // at statuses and traffic, not at the entry's content.
  const recovery::BootTargetEntry Entry = {};
  // A braced list is evaluated from left to right, so the messages go out in the order written and
  // each status keeps its routine's position.
  return {recovery::SendBootState(0), recovery::UpdateCapabilities(0x1B), recovery::SyncCapabilities(SetupImage(1, 1, 1, 1)),
          recovery::SendBootTargetList(&Entry, 1), recovery::ReportRecoveryEvent(5, 0, 0)};
}

// Two separate causes give the same status. The mode goes back to 0 before GetMode is made to
// fail, so the second loop can be refused for the failed query alone, and the empty log at the end
// covers both passes.
TEST_F(Controller, AControllerNotInModeZeroOrWithoutAModeHearsNothing) {
  C.Config().Mode = 1;
  for (EFI_STATUS Status : CallEveryRoutine()) EXPECT_EQ(Status, EFI_UNSUPPORTED);
  C.Config().Mode = 0;
  C.Config().GetModeStatus = EFI_DEVICE_ERROR;
  for (EFI_STATUS Status : CallEveryRoutine()) EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_TRUE(C.Log().empty());
}

// A plain TEST rather than the fixture, because the fixture would attach a controller. Here the
// platform has none, so the protocol lookup fails and its status must come through unchanged.
TEST(ControllerAbsent, EveryRoutineGivesTheLocateStatus) {
  sim::Platform P;
  recovery::ResetModuleState();
  for (EFI_STATUS Status : CallEveryRoutine()) EXPECT_EQ(Status, EFI_NOT_FOUND);
}

// ----- Bytes on the wire ----------------------------------------------------------

TEST_F(Controller, OneWayMessagesCarryTheirBytesExactly) {
  // The value is 32 bits wide and little-endian: 0x1FFFF goes out as FF FF 01 00, which shows that
  // the part above 16 bits is not cut off.
  EXPECT_EQ(recovery::SendBootState(0x1FFFF), EFI_SUCCESS);
  EXPECT_EQ(recovery::SendBootState(1), EFI_SUCCESS);
  EXPECT_EQ(recovery::ReportRecoveryEvent(5, 1, 8), EFI_SUCCESS);
  // The second byte of each message is its size less 2: 8 bytes give 0x06, and the 18 bytes of the
  // event give 0x10.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{
                        {0x03, 0x06, 0x19, 0x10, 0xFF, 0xFF, 0x01, 0x00},
                        {0x03, 0x06, 0x19, 0x10, 0x01, 0x00, 0x00, 0x00},
                        {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0x05, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x30,
                         0x01, 0x08, 0x00},
                    }));
  // The simulator's own reading of the same bytes, a second check that the values arrive with the
  // meaning intended.
  EXPECT_EQ(C.Texts(), (std::vector<std::string>{"boot state 0x1FFFF", "boot state 0x1",
                                                 "event (5, 1, 8) boot option created: WinRE"}));
  EXPECT_TRUE(C.Log()[0].OneWay);
}

// Starting another boot must neither detach the controller nor empty its log, so one test can
// follow the messages across boots.
TEST_F(Controller, TheControllerOutlivesABootAndKeepsItsLog) {
  EXPECT_EQ(recovery::SendBootState(1), EFI_SUCCESS);
  P.StartBoot();
  // 0x1B is already what the setup 1 0 1 1 asks for, so the sync stops after its read and the log
  // gains exactly one entry.
  C.Config().CapabilityWord = 0x1B;
  EXPECT_EQ(recovery::SyncCapabilities(SetupImage(1, 0, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(C.Log().size(), 2u);
  EXPECT_EQ(C.Log()[1].Boot, P.BootIndex());
  EXPECT_EQ(C.Texts(), (std::vector<std::string>{"boot state 0x1", "capability read 0x1B"}));
}

TEST_F(Controller, AFailedOneWaySendGivesItsStatus) {
  // Faults are keyed by sub-command: 0x19 is the boot state message and 0x16 the event message.
  C.Config().Faults[0x19] = sim::MgmtFault::SendFails;
  C.Config().Faults[0x16] = sim::MgmtFault::SendFails;
  EXPECT_EQ(recovery::SendBootState(0), EFI_DEVICE_ERROR);
  EXPECT_EQ(recovery::ReportRecoveryEvent(3, 8, 0), EFI_DEVICE_ERROR);
  // The simulator logs a failed send too, so a retry would show up here as a third entry.
  EXPECT_EQ(C.Log().size(), 2u);  // sent once each, never retried
}

struct SyncCase {
  const char *Name;
  UINT8 Mask;
  UINT32 ControllerWord;
  recovery::ZentorSetupImage Setup;
  std::vector<Bytes> Expected;  // every request, in order
};

// The host owns bits 1 to 4 of the word. The second setting drives bit 2 and the third bit 3, and
// only the value 1 sets a bit. Mask bit n stands for word bit n + 1, so mask 0x07 with four
// settings of 1 gives 0x0E. For 0xFFFFFFFF with settings 1 0 2 1, bits 2 and 3 clear and the rest
// stay, which gives 0xFFFFFFF3.
TEST_F(Controller, SyncCapabilitiesReplacesOnlyTheHostBits) {
  // The read request is a bare header, 4 bytes long, hence the byte count 2. It comes first in
  // each case because the bits to keep are known only from the answer.
  const Bytes Read = {0x03, 0x02, 0x21, 0x10};
  const SyncCase Cases[] = {
      {"controller 0x1F, setup 1 0 1 1: update to 0x1B", 31, 0x1F, SetupImage(1, 0, 1, 1),
       {Read, {0x03, 0x06, 0x20, 0x10, 0x1B, 0x00, 0x00, 0x00}}},
      {"controller already at 0x1B: read only", 31, 0x1B, SetupImage(1, 0, 1, 1), {Read}},
      {"mask 15, every bit set: bit 0 and bits 5-31 kept; 2 clears like 0", 15, 0xFFFFFFFF, SetupImage(1, 0, 2, 1),
       {Read, {0x03, 0x06, 0x20, 0x10, 0xF3, 0xFF, 0xFF, 0xFF}}},
      {"a capability the platform lacks stays clear", 0x07, 0x00, SetupImage(1, 1, 1, 1),
       {Read, {0x03, 0x06, 0x20, 0x10, 0x0E, 0x00, 0x00, 0x00}}},
  };
  for (const SyncCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Without this, the requests of the earlier cases would still be in the log and the comparison
    // of the whole list would fail.
    C.ClearLog();
    gModule.CapabilityMask = Case.Mask;
    C.Config().CapabilityWord = Case.ControllerWord;
    EXPECT_EQ(recovery::SyncCapabilities(Case.Setup), EFI_SUCCESS);
    EXPECT_EQ(Sent(), Case.Expected);
  }
}

// The code comes from an answer that arrived properly, so this is the controller's verdict and not
// a transport failure. Codes 1, 4 and 36 mean a bad parameter; the other non-zero codes tried, up
// to 0xFFFFFFFF, give EFI_NOT_FOUND. Both messages share the mapping.
TEST_F(Controller, ResultCodesMapToStatuses) {
  const std::pair<UINT32, EFI_STATUS> Cases[] = {
      {0, EFI_SUCCESS}, {1, EFI_INVALID_PARAMETER}, {4, EFI_INVALID_PARAMETER}, {36, EFI_INVALID_PARAMETER},
      {2, EFI_NOT_FOUND}, {35, EFI_NOT_FOUND}, {0xFFFFFFFF, EFI_NOT_FOUND},
  };
  const recovery::BootTargetEntry Entry = {};
  for (const auto &[Code, Status] : Cases) {
    SCOPED_TRACE(Code);
    C.Config().UpdateResult = Code;
    C.Config().TargetListResult = Code;
    EXPECT_EQ(recovery::UpdateCapabilities(0x1B), Status);
    EXPECT_EQ(recovery::SendBootTargetList(&Entry, 1), Status);
  }
}

// Builds an entry from C strings. The lengths leave out the terminating zero, but the entry is
// zeroed first, so a text shorter than its array is still terminated. The copies do not check the
// size: the caller must pass texts that fit.
recovery::BootTargetEntry Target(UINT32 Type, const char *Description, const char *Path) {
  recovery::BootTargetEntry Entry = {};
  Entry.TargetType = Type;
  Entry.DescriptionLength = static_cast<UINT16>(std::strlen(Description));
  std::memcpy(Entry.Description, Description, std::strlen(Description));
  Entry.DevicePathTextLength = static_cast<UINT16>(std::strlen(Path));
  std::memcpy(Entry.DevicePathText, Path, std::strlen(Path));
  return Entry;
}

TEST_F(Controller, TheTargetListCarriesCountAndEntriesFromOffsetSix) {
  const recovery::BootTargetEntry Entries[10] = {
      Target(1, "Kelvane PBA", "HD(1,GPT,X)/\\EFI\\OEM\\pba.efi"), Target(2, "Kelvane WinRE", "HD(4,GPT,Y)/\\R.efi")};
  recovery::BootTargetEntry Ten[10];
  for (auto &Entry : Ten) Entry = Entries[0];

  // A count of 0 is a valid list when the pointer is not null: header and count go out alone, 6
  // bytes in all.
  EXPECT_EQ(recovery::SendBootTargetList(Entries, 0), EFI_SUCCESS);
  EXPECT_EQ(recovery::SendBootTargetList(Entries, 2), EFI_SUCCESS);
  // Ten is the largest count accepted; eleven is refused. The message is then 6 + 10 * 408 = 4086
  // bytes.
  EXPECT_EQ(recovery::SendBootTargetList(Ten, 10), EFI_SUCCESS);
  ASSERT_EQ(C.Log().size(), 3u);
  EXPECT_EQ(C.Log()[0].Sent, (Bytes{0x03, 0x04, 0x22, 0x10, 0x00, 0x00}));
  const Bytes &Two = C.Log()[1].Sent;
  // An ASSERT, because the checks below index into the message and would read past the end of a
  // shorter one. An entry takes 408 bytes whatever the length of its texts.
  ASSERT_EQ(Two.size(), 6u + 2 * 408);
  // After the count 2 comes the first entry: type 1 in four bytes, then the description length
  // 0x0B, for 11 characters.
  EXPECT_EQ(Bytes(Two.begin(), Two.begin() + 12), (Bytes{0x03, 0x34, 0x22, 0x10, 0x02, 0x00,  // 822 - 2 = 0x334
                                                         0x01, 0x00, 0x00, 0x00, 0x0B, 0x00}));
  EXPECT_EQ(Two[6 + 408], 0x02);  // second entry, unaligned at 414
  EXPECT_EQ(C.Log()[1].Text,
            "target list: 2 entries: PBA \"Kelvane PBA\" HD(1,GPT,X)/\\EFI\\OEM\\pba.efi, WinRe \"Kelvane WinRE\" "
            "HD(4,GPT,Y)/\\R.efi, result 0");
  EXPECT_EQ(C.Log()[2].Sent.size(), 4086u);
  EXPECT_EQ(C.Log()[2].Sent[1], 0xF4);  // the low 8 bits of 4084
}

// Arguments are checked before the protocol is looked up, which the unchanged number of
// LocateProtocol calls shows. A null list is refused even with a count of 0.
TEST_F(Controller, ATargetListThatCannotBeSentIsRefusedFirst) {
  // Eleven real entries, so that even a routine that failed to refuse the count would read inside
  // the array and the test would fail cleanly.
  const recovery::BootTargetEntry Entries[11] = {};
  const auto Locates = [&] { return P.Calls().Count("LocateProtocol"); };
  const auto Before = Locates();
  EXPECT_EQ(recovery::SendBootTargetList(Entries, 11), EFI_INVALID_PARAMETER);
  EXPECT_EQ(recovery::SendBootTargetList(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Locates(), Before);
  EXPECT_TRUE(C.Log().empty());
}

TEST_F(Controller, ATargetListWithoutItsBufferSendsNothingAndLeaksNothing) {
  const recovery::BootTargetEntry Entry = {};
  const std::size_t Before = LiveBlocks();
  // Makes a single allocation fail: the first send runs out of memory, and the same call succeeds
  // right after it.
  P.Pool().FailAllocation(1);
  EXPECT_EQ(recovery::SendBootTargetList(&Entry, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(C.Log().empty());
  EXPECT_EQ(recovery::SendBootTargetList(&Entry, 1), EFI_SUCCESS);
  // The request buffer must be freed after a successful send as well, not just on the failing
  // path.
  EXPECT_EQ(LiveBlocks(), Before);
  // The other routines work in their own stack buffers.
  const UINT64 Allocations = P.Pool().AllocationCount();
  CallEveryRoutine();
  EXPECT_EQ(P.Pool().AllocationCount(), Allocations + 1);  // the list's buffer alone
  EXPECT_EQ(LiveBlocks(), Before);
}

// ----- The answer check -----------------------------------------------------------

TEST_F(Controller, EveryAnswerIsCheckedBeforeUse) {
  const struct {
    sim::MgmtFault Fault;
    EFI_STATUS Status;
  } Faults[] = {
      {sim::MgmtFault::SendFails, EFI_DEVICE_ERROR},
      {sim::MgmtFault::WrongCommand, EFI_DEVICE_ERROR},
      {sim::MgmtFault::WrongSubCommand, EFI_DEVICE_ERROR},
      {sim::MgmtFault::WrongVersion, EFI_DEVICE_ERROR},
  };
  const recovery::BootTargetEntry Entry = {};
  for (const auto &Case : Faults) {
    SCOPED_TRACE(static_cast<int>(Case.Fault));
    // The fault is set for each sub-command that has an answer, so whichever request a routine
    // sends first meets it.
    for (UINT8 Sub : {0x20, 0x21, 0x22, 0x23, 0x24}) C.Config().Faults[Sub] = Case.Fault;
    // Differs from the 0x1B that the setup asks for. A sync that trusted the bad answer would
    // therefore see a difference and send an update, which the log count would show.
    C.Config().CapabilityWord = 0x1F;
    C.ClearLog();
    EXPECT_EQ(recovery::UpdateCapabilities(0x1B), Case.Status);
    EXPECT_EQ(recovery::SyncCapabilities(SetupImage(1, 0, 1, 1)), Case.Status);
    EXPECT_EQ(recovery::SendBootTargetList(&Entry, 1), Case.Status);
    recovery::RemoteBootParameters Block = {};
    EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), Case.Status);
    EXPECT_EQ(C.Log().size(), 4u);  // a sync whose read fails writes nothing
  }
}

TEST_F(Controller, ByteCountOfAnAnswerIsNotCompared) {
  // The controller answers 0x21 with ByteCount 6 to a request that carried 2.
  UINT32 Word = 0;
  // Called directly rather than through a sync, so that the word itself can be looked at.
  EXPECT_EQ(recovery::ReadCapabilities(Protocol(), &Word), EFI_SUCCESS);
  EXPECT_EQ(C.Log()[0].Answer[1], 0x06);
  // The test sets no capability word, so 0x1F is the one the simulated controller starts with.
  EXPECT_EQ(Word, 0x1Fu);
}

TEST_F(Controller, AShortTargetListAnswerLeavesTheRequestBytesAsTheResultCode) {
  // Only the header comes back: offset 4 still holds the count (1) and the
  // first entry's type (0): result code 1.
  C.Config().Faults[0x22] = sim::MgmtFault::ShortAnswer;
  // One entry matters to the expected status: with two, the leftover count would read as result
  // code 2 and give EFI_NOT_FOUND instead.
  const recovery::BootTargetEntry Entry = {};
  EXPECT_EQ(recovery::SendBootTargetList(&Entry, 1), EFI_INVALID_PARAMETER);
}

TEST_F(Controller, AShortCapabilityAnswerLeavesTheRequestBytesBehind) {
  // 0x21: the buffer was zero beyond the header, so the word reads as 0.
  C.Config().Faults[0x21] = sim::MgmtFault::ShortAnswer;
  C.Config().CapabilityWord = 0x1B;
  EXPECT_EQ(recovery::SyncCapabilities(SetupImage(1, 0, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(C.Log().size(), 2u);
  // The controller holds 0x1B, but the word read as 0, so bit 0 counts as clear and is kept clear:
  // 0 with bits 1, 3 and 4 set is 0x1A.
  EXPECT_EQ(C.Log()[1].Sent, (Bytes{0x03, 0x06, 0x20, 0x10, 0x1A, 0x00, 0x00, 0x00}));
  // 0x20: offset 4 still holds the word sent, read as the result code.
  C.Config().Faults[0x20] = sim::MgmtFault::ShortAnswer;
  // The status now depends on the word sent: 0 reads as success, 4 as a bad parameter, and 0x1B,
  // which is 27, as one of the remaining codes.
  EXPECT_EQ(recovery::UpdateCapabilities(0), EFI_SUCCESS);
  EXPECT_EQ(recovery::UpdateCapabilities(4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(recovery::UpdateCapabilities(0x1B), EFI_NOT_FOUND);
}

// ----- Events ---------------------------------------------------------------------

TEST_F(Controller, EveryEventOfTheTableMeansItsSituation) {
  // Pairs each event with the simulator's reading of the three numbers sent for it, so a wrong
  // number in the table shows as a wrong text.
  const std::pair<recovery::RecoveryEvent, const char *> Rows[] = {
      {recovery::RecoveryEvent::ParameterFetchFinished, "event (5, 0, 0) parameter fetch finished"},
      {recovery::RecoveryEvent::OptionCreatedHttps, "event (5, 1, 2) boot option created: HTTPS"},
      {recovery::RecoveryEvent::OptionCreatedPba, "event (5, 1, 4) boot option created: pre-boot application"},
      {recovery::RecoveryEvent::OptionCreatedWinRe, "event (5, 1, 8) boot option created: WinRE"},
      {recovery::RecoveryEvent::DnsSucceeded, "event (5, 2, 0) DNS lookup succeeded"},
      {recovery::RecoveryEvent::SessionSetUp, "event (5, 3, 0) HTTP session set up"},
      {recovery::RecoveryEvent::DownloadComplete, "event (5, 4, 0) download complete"},
      {recovery::RecoveryEvent::RecoveryBootStarting, "event (5, 5, 0) recovery boot starting"},
      {recovery::RecoveryEvent::HandingOver, "event (5, 6, 0) handing over to the loaded image"},
      {recovery::RecoveryEvent::HttpsNotFoundBeforeCallback,
       "event (3, 1, 0) failure: HTTPS option not found before any callback"},
      {recovery::RecoveryEvent::DnsFailed, "event (3, 2, 0) failure: DNS lookup"},
      {recovery::RecoveryEvent::SessionFailed, "event (3, 3, 0) failure: HTTP session set-up"},
      {recovery::RecoveryEvent::LocalOptionNotFound, "event (3, 4, 0) failure: local recovery option not found"},
      {recovery::RecoveryEvent::TlsFailed, "event (3, 5, 0) failure: TLS session"},
      {recovery::RecoveryEvent::Unauthorized, "event (3, 6, 0) failure: HTTP 401 Unauthorized"},
      {recovery::RecoveryEvent::ImageRefused, "event (3, 7, 0) failure: image refused"},
      {recovery::RecoveryEvent::ServerNotFound, "event (3, 8, 0) failure: HTTP 404 Not Found"},
  };
  // Ties this list to the table: an event added to the table without a row here stops the build.
  static_assert(std::size(Rows) == std::size(recovery::kRecoveryEventTable));
  std::vector<std::string> Expected;
  for (const auto &[Event, Text] : Rows) {
    EXPECT_EQ(recovery::SendRecoveryEvent(Event), EFI_SUCCESS);
    Expected.push_back(Text);
  }
  // The whole list is compared, so an extra message or a changed order fails as well as a wrong
  // text.
  EXPECT_EQ(C.Texts(), Expected);
}

// Sets the two fields that the event gates look at and leaves the rest zero. The progress bit is
// 0x10 in the second boot option byte, so 0x10 and 0xFF have it and 0xEF has everything but it.
recovery::BootOptionsRecord Record(UINT8 SubCommand, UINT8 Byte10) {
  recovery::BootOptionsRecord Value = {};
  Value.SubCommand = SubCommand;
  Value.BootOptions[1] = Byte10;
  return Value;
}

TEST_F(Controller, TheFetchEventAsksOnlyTheGivenRecordsProgressBit) {
  const std::pair<recovery::BootOptionsRecord, bool> Cases[] = {
      {Record(0x16, 0x10), true}, {Record(0x00, 0x10), true},  // its sub-command is not tested
      {Record(0x16, 0xEF), false}, {Record(0x16, 0x00), false},
  };
  recovery::BootOptionsRecord Own = Record(0x16, 0x10);  // the driver's own record plays no part
  // The driver's record has the bit set throughout. If the routine looked at it, the two cases
  // that expect silence would send.
  gModule.BootOptionsRecord = &Own;
  for (const auto &[Given, Sent] : Cases) {
    C.ClearLog();
    recovery::ReportParameterFetchFinished(Given);
    EXPECT_EQ(C.Log().size(), Sent ? 1u : 0u);
  }
  // With no record of its own the driver must still report, as the given record alone decides.
  gModule.BootOptionsRecord = nullptr;
  recovery::ReportParameterFetchFinished(Record(0x16, 0x10));
  EXPECT_EQ(C.Texts(), std::vector<std::string>{"event (5, 0, 0) parameter fetch finished"});
}

// Unlike the fetch event, these need the sub-command 0x16 as well as the progress bit: a record
// with 0x15 and the bit set sends nothing.
TEST_F(Controller, LaterEventsAskTheDriversOwnRecord) {
  recovery::BootOptionsRecord Own = {};
  const std::pair<recovery::BootOptionsRecord, bool> Cases[] = {
      {Record(0x16, 0x10), true}, {Record(0x16, 0xFF), true}, {Record(0x15, 0x10), false},
      {Record(0x16, 0xEF), false},
  };
  // A reset state has no record, and a missing record must count as no permission to send rather
  // than be followed as a pointer.
  EXPECT_EQ(gModule.BootOptionsRecord, nullptr);
  recovery::ReportProgressEvent(recovery::RecoveryEvent::RecoveryBootStarting);
  EXPECT_TRUE(C.Log().empty());
  gModule.BootOptionsRecord = &Own;
  for (const auto &[Value, Sent] : Cases) {
    C.ClearLog();
    // The module keeps a pointer to Own, so assigning to it changes what the next report sees
    // without registering it again.
    Own = Value;
    recovery::ReportProgressEvent(recovery::RecoveryEvent::RecoveryBootStarting);
    EXPECT_EQ(C.Log().size(), Sent ? 1u : 0u);
  }
  gModule.BootOptionsRecord = nullptr;
}

// ----- The 0x23 exchange ----------------------------------------------------------

TEST_F(Controller, TheParameterBlockComesBackFromOffsetEight) {
  C.Config().Parameters.BootType = 2;
  C.Config().Parameters.DevicePathText = "HD(1,GPT,X)";
  C.Config().Parameters.Records = {{10, {'/', 'x'}, {}}};
  // Fixes the next random number so that the nonce can be compared byte by byte; its four
  // different bytes also show the little-endian order.
  P.Hardware().QueueRdRand(0xA1B2C3D4);
  recovery::RemoteBootParameters Block = {};
  ASSERT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_SUCCESS);
  EXPECT_EQ(C.Log()[0].Sent, (Bytes{0x03, 0x06, 0x23, 0x10, 0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(C.Log()[0].Text, "parameter block request");
  // The unary plus passes a copy of the value. gtest takes its arguments by reference, and a
  // reference cannot bind to a packed field.
  EXPECT_EQ(+Block.BootType, 2u);
  EXPECT_EQ(+Block.DevicePathTextLength, 11u);
  EXPECT_STREQ(Block.DevicePathText, "HD(1,GPT,X)");
  EXPECT_EQ(+Block.TlvCount, 1u);
  // In the record, 10 stands at offset 2, the value's length 2 at offset 4, and the value itself
  // starts at offset 8.
  EXPECT_EQ(Bytes(Block.TlvRecords, Block.TlvRecords + 10), (Bytes{0, 0, 10, 0, 2, 0, 0, 0, '/', 'x'}));
}

TEST_F(Controller, EachRequestDrawsAFreshNonce) {
  // Two different numbers are queued, so an exchange that reused the first nonce would show 1
  // again in the second request.
  P.Hardware().QueueRdRand(1);
  P.Hardware().QueueRdRand(2);
  recovery::RemoteBootParameters Block = {};
  recovery::CertificateBuffer *Buffer = new recovery::CertificateBuffer;
  C.Config().Certificates = {kTinyCertificate};
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_SUCCESS);
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_SUCCESS);
  delete Buffer;
  EXPECT_EQ(C.Log()[0].Sent[4], 1);
  // The trust anchor request is 12 bytes, hence the byte count 0x0A: the nonce at offset 4, then
  // the certificate index at offset 8.
  EXPECT_EQ(C.Log()[1].Sent, (Bytes{0x03, 0x0A, 0x24, 0x10, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Controller, NoRandomNumberAfterTenAttemptsSendsNothing) {
  recovery::RemoteBootParameters Block = {};
  // A marker value: if it is still there after the failed exchange, the caller's block was not
  // overwritten.
  Block.BootType = 7;
  recovery::CertificateBuffer Buffer;
  P.Hardware().FailRdRand(10);
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_NOT_FOUND);
  // Queued again because the first exchange used up its ten failures.
  P.Hardware().FailRdRand(10);
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, &Buffer), EFI_NOT_FOUND);
  EXPECT_TRUE(C.Log().empty());
  EXPECT_EQ(+Block.BootType, 7u);
  P.Hardware().FailRdRand(9);  // the tenth attempt still counts
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_SUCCESS);
}

// QEMU's default processor has no RDRAND: no nonce, nothing sent, no fault.
TEST_F(Controller, AProcessorWithoutRdRandSendsNothing) {
  // Bit 30 of the third register value, ECX of CPUID leaf 1, reports RDRAND. It is clear in
  // 0x3FFAFBFF.
  P.Hardware().SetCpuid(1, 0x000906EA, 0x00100800, 0x3FFAFBFF, 0xBFEBFBFF);
  recovery::RemoteBootParameters Block = {};
  Block.BootType = 7;
  recovery::CertificateBuffer Buffer;
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_NOT_FOUND);
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, &Buffer), EFI_NOT_FOUND);
  EXPECT_TRUE(C.Log().empty());
  EXPECT_EQ(+Block.BootType, 7u);
  // The instruction must not even be tried: on a processor without it, it raises an invalid opcode
  // exception.
  EXPECT_EQ(P.Hardware().RdRandCount(), 0u);
}

TEST_F(Controller, ABadParameterAnswerLeavesTheBlockAlone) {
  for (sim::MgmtFault Fault : {sim::MgmtFault::WrongNonce, sim::MgmtFault::WrongVersion, sim::MgmtFault::SendFails}) {
    C.Config().Faults[0x23] = Fault;
    recovery::RemoteBootParameters Block = {};
    Block.BootType = 7;
    // The loop asks only for some failure, as its point is the untouched block; the exact status
    // for a wrong nonce is checked after it.
    EXPECT_NE(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_SUCCESS);
    EXPECT_EQ(+Block.BootType, 7u);
  }
  C.Config().Faults[0x23] = sim::MgmtFault::WrongNonce;
  recovery::RemoteBootParameters Block = {};
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_DEVICE_ERROR);
}

TEST_F(Controller, AShortParameterAnswerGivesZerosBeyondIt) {
  C.Config().Faults[0x23] = sim::MgmtFault::ShortAnswer;
  C.Config().Parameters.BootType = 2;
  recovery::RemoteBootParameters Block;
  // Filled with a pattern rather than zeros, so that zeros found afterwards must have been written
  // by the exchange.
  std::memset(&Block, 0xEE, sizeof(Block));
  EXPECT_EQ(recovery::ExchangeRemoteBootParameters(Protocol(), &Block), EFI_SUCCESS);
  const Bytes Copied(reinterpret_cast<UINT8 *>(&Block), reinterpret_cast<UINT8 *>(&Block) + sizeof(Block));
  // The comparison includes the length, so it also fixes the size of the block at 1338 bytes.
  EXPECT_EQ(Copied, Bytes(1338, 0));
}

// ----- The 0x24 exchange ----------------------------------------------------------

TEST_F(Controller, ATrustAnchorAnswerHandsOverLengthCertificateAndFlag) {
  // The lengths add up to the full area: the outer header takes 4 bytes and announces 0x1000,
  // which is 4096. Inside, the first part takes 4 + 0xFF8 = 4092 bytes, and the two empty parts
  // take the last 4.
  Bytes Large = {0x30, 0x82, 0x10, 0x00, 0x30, 0x82, 0x0F, 0xF8};  // the whole area: 4100 bytes
  Large.resize(8 + 0xFF8, 0);
  Large.insert(Large.end(), {0x30, 0x00, 0x03, 0x00});
  ASSERT_EQ(Large.size(), 4100u);
  C.Config().Certificates = {kTinyCertificate, Large};
  auto *Buffer = new recovery::CertificateBuffer;
  ASSERT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_SUCCESS);
  // One field serves both directions: it carries the index in the request and the certificate's
  // length in the answer.
  EXPECT_EQ(+Buffer->IndexOrLength, kTinyCertificate.size());
  EXPECT_EQ(Bytes(Buffer->Certificate, Buffer->Certificate + 10), kTinyCertificate);
  EXPECT_EQ(+Buffer->LastCertificate, 0u);
  ASSERT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 1, Buffer), EFI_SUCCESS);
  EXPECT_EQ(+Buffer->IndexOrLength, 4100u);
  EXPECT_NE(+Buffer->LastCertificate, 0u);
  // No random number is queued here, so the nonce bytes are taken from the log itself and the
  // comparison really covers the header and the index.
  EXPECT_EQ(C.Log()[1].Sent, (Bytes{0x03, 0x0A, 0x24, 0x10, C.Log()[1].Sent[4], C.Log()[1].Sent[5],
                                    C.Log()[1].Sent[6], C.Log()[1].Sent[7], 1, 0, 0, 0}));
  EXPECT_EQ(C.Texts()[1], "trust anchor 1 request: 4100 bytes, last");
  // An index the controller does not answer gives the send's status.
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 2, Buffer), EFI_TIMEOUT);
  delete Buffer;
}

TEST_F(Controller, ACertificateLengthOutsideTheAreaIsRefused) {
  C.Config().Certificates = {kTinyCertificate};
  auto *Buffer = new recovery::CertificateBuffer;
  // The lowest and the highest refused lengths next to the valid range of 1 to 4100, and the
  // largest value the field can hold.
  for (UINT32 Length : {0u, 4101u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Length);
    C.Config().CertificateLength = Length;
    EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_INVALID_PARAMETER);
  }
  // 4101 bytes whose last one, read from the flag that follows the area,
  // would complete the shape: the length alone refuses it.
  Bytes TooLong = {0x30, 0x82, 0x10, 0x01, 0x30, 0x82, 0x0F, 0xF7};
  TooLong.resize(8 + 0xFF7, 0);
  TooLong.insert(TooLong.end(), {0x30, 0x00, 0x03, 0x02, 0x00, 0x01});
  ASSERT_EQ(TooLong.size(), 4101u);
  // Shows that the shape check would accept these bytes, so the refusal below cannot come from it.
  ASSERT_TRUE(recovery::IsX509OuterStructure(TooLong.data(), 4101));
  // Drops the forced length, so that the controller reports the certificate's own size again.
  C.Config().CertificateLength.reset();
  C.Config().Certificates = {TooLong};
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_INVALID_PARAMETER);
  delete Buffer;
}

TEST_F(Controller, AShortTrustAnchorAnswerCannotReuseAnEarlierCertificate) {
  // The first answer leaves a good certificate in the buffer; the second
  // writes only header and nonce, so the length field still holds the
  // request's index and the area must not hold the earlier certificate.
  C.Config().Certificates = {kTinyCertificate, kTinyCertificate};
  auto *Buffer = new recovery::CertificateBuffer;
  ASSERT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_SUCCESS);
  C.Config().Faults[0x24] = sim::MgmtFault::ShortAnswer;
  // The leftover index 1 lies within the valid length range, so the range check lets it through.
  // The refusal comes from the shape check, which finds a zero where the SEQUENCE tag should be.
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 1, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(+Buffer->IndexOrLength, 1u);
  EXPECT_EQ(Bytes(Buffer->Certificate, Buffer->Certificate + sizeof(Buffer->Certificate)), Bytes(4100, 0));
  EXPECT_EQ(+Buffer->LastCertificate, 0u);
  delete Buffer;
}

TEST_F(Controller, AWrongNonceOnATrustAnchorIsADeviceError) {
  C.Config().Certificates = {kTinyCertificate};
  C.Config().Faults[0x24] = sim::MgmtFault::WrongNonce;
  auto *Buffer = new recovery::CertificateBuffer;
  // A wrong nonce counts as a failed exchange, even though the certificate in the answer is a good
  // one; bad content gives EFI_INVALID_PARAMETER instead.
  EXPECT_EQ(recovery::ExchangeTrustAnchor(Protocol(), 0, Buffer), EFI_DEVICE_ERROR);
  delete Buffer;
}

struct ShapeCase {
  const char *Name;
  Bytes Der;
  bool Accepted;
};

// Only tags and lengths are looked at, not the content, so empty parts pass. The outer header plus
// its length must equal the given size exactly: for the smallest shape, 2 + 8 = 10. Lengths may
// use up to four length bytes and need not be in their shortest form, as 0x81 0x00 shows.
TEST(X509OuterStructure, OnlyTheThreePartSequenceSpanningTheLengthPasses) {
  const ShapeCase Cases[] = {
      {"smallest shape", kTinyCertificate, true},
      {"long-form lengths", {0x30, 0x81, 0x0A, 0x30, 0x81, 0x00, 0x30, 0x00, 0x03, 0x82, 0x00, 0x01, 0x00}, true},
      {"four length bytes", {0x30, 0x84, 0, 0, 0, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}, true},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}, false},
      {"indefinite length", {0x30, 0x80, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00, 0x00, 0x00}, false},
      {"outer length short of L", {0x30, 0x07, 0x30, 0x00, 0x30, 0x00, 0x03, 0x01, 0x00, 0x00}, false},
      {"outer length past L", {0x30, 0x09, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}, false},
      {"not a SEQUENCE outside", {0x31, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}, false},
      {"second part not a SEQUENCE", {0x30, 0x08, 0x30, 0x00, 0x02, 0x00, 0x03, 0x02, 0x00, 0x00}, false},
      {"third part not a BIT STRING", {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x04, 0x02, 0x00, 0x00}, false},
      {"only two parts", {0x30, 0x04, 0x30, 0x00, 0x30, 0x00}, false},
      {"a fourth part", {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00, 0x05, 0x00}, false},
      {"inner part runs past the outer", {0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x03, 0x05}, false},
      {"empty", {}, false},
      {"PEM text", {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N'}, false},
  };
  for (const ShapeCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // For the empty case data() may be null, so a size of 0 must be refused before a byte is read.
    EXPECT_EQ(recovery::IsX509OuterStructure(Case.Der.data(), static_cast<UINT32>(Case.Der.size())), Case.Accepted);
  }
}

TEST_F(Controller, TheUnusedMembersOfTheProtocolFaultLoudly) {
  auto *Table = static_cast<sim::MgmtController::Table *>(P.FindInterface(sim::kMgmtMessageProtocolGuid));
  ASSERT_NE(Table, nullptr);
  using Unused = EFI_STATUS(EFIAPI *)();
  // Slots 0 and 2 are left out; calling one of the others throws. Code that starts to use such a
  // member then fails its test at once instead of carrying on with a made-up result.
  for (int Slot : {1, 3, 4, 5, 6, 7}) EXPECT_THROW(reinterpret_cast<Unused>(Table->Members[Slot])(), sim::PlatformFault);
}

}  // namespace
