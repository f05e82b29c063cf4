// Following the recovery boot on the simulated platform: the console text of
// the download, the events the controller hears (byte for byte), the node
// walk that finds the recovery option's load-file handle, the binding of the
// two callbacks, and the boot manager's failure reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recovery/HttpProgress.h"
#include "recovery/ModuleState.h"
#include "sim/DevicePathText.h"
#include "sim/MgmtController.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "uefi/Protocol/LoadFile.h"

namespace {

using Bytes = std::vector<UINT8>;
using recovery::gModule;

// The 18-byte event message as the controller reads it: bytes 6, 15 and 16 vary.
Bytes EventMessage(UINT8 Offset, UINT8 Data) {
  // Byte 16 is kept at 0 here although the controller's format lets it vary: the event texts
  // further down show the same third value, as in "event (5, 2, 0)". An event that sent anything
  // else there would fail the byte comparison.
  return {0x04, 0x10, 0x16, 0x10, 0x0F, 0x6F, Offset, 0x68, 0x08, 0xFF, 0xFF, 0x22, 0xFF, 0xAA, 0x30, Data, 0x00, 0x00};
}
using EventPair = std::pair<UINT8, UINT8>;  // (offset, data)

// An EFI_HTTP_MESSAGE with its headers and response data kept alive.
class HttpMessage {
 public:
  // Builds the message around pointers into its own members, so the object has to outlive the
  // callback that reads it. Without a Status the response pointer is null, while the headers are
  // still passed on.
  HttpMessage(std::optional<UINT32> Status, std::vector<std::pair<std::string, std::string>> Headers)
      : Texts_(std::move(Headers)) {
    // The headers hold raw pointers into the strings of Texts_, which therefore must be in place
    // before this loop and must not change after it.
    for (auto &[Name, Value] : Texts_) Headers_.push_back({Name.data(), Value.data()});
    if (Status) Response_.StatusCode = static_cast<EFI_HTTP_STATUS_CODE>(*Status);
    // A null response pointer is how a body-only response looks to the callback; a Status of 0
    // would instead give response data with the value 0.
    Message_.Data.Response = Status ? &Response_ : nullptr;
    Message_.HeaderCount = Headers_.size();
    // With no headers the count is 0 and the pointer null, so a callback that looked at the array
    // without checking would fail here.
    Message_.Headers = Headers_.empty() ? nullptr : Headers_.data();
  }
  // A copy would keep pointers into the strings and response data of the object it was copied
  // from.
  HttpMessage(const HttpMessage &) = delete;
  EFI_HTTP_MESSAGE *Get() { return &Message_; }

 private:
  std::vector<std::pair<std::string, std::string>> Texts_;
  std::vector<EFI_HTTP_HEADER> Headers_;
  EFI_HTTP_RESPONSE_DATA Response_{};
  EFI_HTTP_MESSAGE Message_{};
};

// A GET (or other) request for Url.
struct HttpRequest {
  // Message points at Data, and Data.Url points into Text, so a request is used where it was
  // built. A null Url stays null in Data.Url and is not turned into an empty string, which is a
  // different input for the callback.
  HttpRequest(EFI_HTTP_METHOD Method, const char16_t *Url) : Text(Url ? Url : u"") {
    Data.Method = Method;
    Data.Url = Url ? Text.data() : nullptr;
    Message.Data.Request = &Data;
  }
  std::u16string Text;
  EFI_HTTP_REQUEST_DATA Data{};
  EFI_HTTP_MESSAGE Message{};
};

// Calls the callback as a driver would, with a null protocol pointer, so the callback must work
// from the module state and its arguments alone. Length and Data default to an empty notification.
EFI_STATUS Progress(EFI_HTTP_BOOT_CALLBACK_DATA_TYPE Type, UINT32 Length = 0, VOID *Data = nullptr) {
  return recovery::HttpBootProgressCallback(nullptr, Type, TRUE, Length, Data);
}
EFI_STATUS Respond(HttpMessage &Message) { return Progress(HttpBootHttpResponse, sizeof(EFI_HTTP_MESSAGE), Message.Get()); }
EFI_STATUS Body(UINT32 Length) {
  // The contents are irrelevant, since progress is counted from Length. Lengths passed here must
  // stay within these 4096 bytes so that the notification describes real memory.
  static UINT8 Chunk[4096];
  return Progress(HttpBootHttpEntityBody, Length, Chunk);
}

// Gives each test a fresh platform, a controller attached to it and a boot options record. The
// callbacks under test share their state through the global gModule, so it is reset before and
// after each test; otherwise one test's counters and flags would reach the next.
class FollowingTheBoot : public ::testing::Test {
 protected:
  FollowingTheBoot() {
    recovery::ResetModuleState();
    C.Attach(P);
    Record.SubCommand = 0x16;
    // 0xC2 is the value under which a load failure "not found" is treated as a failed HTTPS boot;
    // 0xC3 selects the local target instead. Tests that need another value overwrite it.
    Record.SpecialCommand = 0xC2;
    Record.BootOptions[1] = 0x10;
    gModule.BootOptionsRecord = &Record;
  }
  // gModule points at Record, which dies with the fixture, so the pointer must not be left behind.
  ~FollowingTheBoot() override { recovery::ResetModuleState(); }

  std::u16string Console() { return P.Console().Text(); }
  // Reduces the controller's log to the bytes of each message in the order sent, so that comparing
  // with Messages() checks content, order and number at once.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> All;
    for (const auto &Entry : C.Log()) All.push_back(Entry.Sent);
    return All;
  }
  static std::vector<Bytes> Messages(const std::vector<EventPair> &Events) {
    std::vector<Bytes> All;
    for (auto [Offset, Data] : Events) All.push_back(EventMessage(Offset, Data));
    return All;
  }
  void Clear() {
    C.ClearLog();
    P.Console().Clear();
  }

  // Declared before the controller that is attached to it, and so destroyed after it.
  sim::Platform P;
  sim::MgmtController C;
  recovery::BootOptionsRecord Record{};
};

// ----- HttpBootProgressCallback: responses ------------------------------------------

struct ResponseCase {
  const char *Name;
  std::optional<UINT32> Status;  // no value: a body-only response without response data
  std::vector<std::pair<std::string, std::string>> Headers;
  std::u16string Console;
  std::vector<EventPair> Events;
  // These are the values expected after the response. A response that gives a size sets
  // ReceivedSize and LastPercent back to 0; one that gives none leaves all three at their starting
  // 500, 200 and 40.
  UINT64 ExpectedSize, ReceivedSize;
  UINT32 LastPercent;
};

// Status is the value of the UEFI enumeration and not the HTTP number: 3 stands for 200, 12 for
// 302, 21 for 404. The cases fix the order of decisions: a redirect is handled first and leaves
// the size alone, while other responses, a 404 included, go on to read Content-Length.
TEST_F(FollowingTheBoot, ResponsesPrintRedirectsReportRefusalsAndRestartTheCount) {
  const std::u16string Redirected = u"\n  HTTP ERROR: Resource Redirected.\n  New Location: https://mirror/boot.efi\n";
  const std::pair<std::string, std::string> Location = {"Location", "https://mirror/boot.efi"};
  // The cases place this header before as well as after Location, so both have to be found by name
  // and not by position.
  const std::pair<std::string, std::string> Length1000 = {"Content-Length", "1000"};
  // Before each response: a download of 500 bytes, 200 of them counted, at 40 %.
  const ResponseCase Cases[] = {
      {"302 with Location: the redirect text, the size untouched despite Content-Length", 12, {Location, Length1000},
       Redirected, {}, 500, 200, 40},
      {"301 is a redirect", 11, {Length1000, Location}, Redirected, {}, 500, 200, 40},
      {"307 is a redirect", 16, {Location}, Redirected, {}, 500, 200, 40},
      {"308 (value 41) is a redirect", 41, {Location, Length1000}, Redirected, {}, 500, 200, 40},
      {"location matched in any case", 12, {{"LOCATION", "https://mirror/boot.efi"}}, Redirected, {}, 500, 200, 40},
      {"a redirect without Location prints nothing and still keeps the size", 12, {Length1000}, u"", {}, 500, 200, 40},
      {"303 (value 13) is no redirect: the size is taken", 13, {Location, Length1000}, u"", {}, 1000, 0, 0},
      {"300 (value 10) is no redirect", 10, {Location, Length1000}, u"", {}, 1000, 0, 0},
      {"value 75 is past the mask (75 mod 64 would be 301's bit)", 75, {Location, Length1000}, u"", {}, 1000, 0, 0},
      {"200 with a lower-case content-length", 3, {{"content-length", "4096"}}, u"", {}, 4096, 0, 0},
      {"200 without Content-Length keeps everything", 3, {{"Content-Type", "application/efi"}}, u"", {}, 500, 200, 40},
      {"Content-Length 0: no size announced", 3, {{"Content-Length", "0"}}, u"", {}, 0, 0, 0},
      {"blanks, tabs and zeros skipped, digits up to the first other character", 3, {{"Content-Length", " \t007x9"}}, u"",
       {}, 7, 0, 0},
      {"no digit at all gives 0", 3, {{"Content-Length", "many"}}, u"", {}, 0, 0, 0},
      {"a value past 64 bits gives all ones", 3, {{"Content-Length", "18446744073709551616"}}, u"", {},
       0xFFFFFFFFFFFFFFFFULL, 0, 0},
      {"the first matching header wins", 3, {{"content-LENGTH", "10"}, {"Content-Length", "20"}}, u"", {}, 10, 0, 0},
      {"404: event (3, 8), and its size is still taken", 21, {{"Content-Length", "50"}}, u"", {{3, 8}}, 50, 0, 0},
      {"401: event (3, 6)", 18, {}, u"", {{3, 6}}, 500, 200, 40},
      {"other errors send nothing", 24, {}, u"", {}, 500, 200, 40},
      {"a body-only response without response data still takes a size", std::nullopt, {Length1000}, u"", {}, 1000, 0, 0},
      {"a body-only response without headers changes nothing", std::nullopt, {}, u"", {}, 500, 200, 40},
  };
  for (const ResponseCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Clear();
    // Set anew for each case because many cases overwrite these fields. The three agree with each
    // other: 200 of 500 bytes is 40 %, so a count wrongly restarted or kept shows in at least one
    // of them.
    gModule.ExpectedSize = 500;
    gModule.ReceivedSize = 200;
    gModule.LastPercent = 40;
    HttpMessage Message(Case.Status, Case.Headers);
    EXPECT_EQ(Respond(Message), EFI_SUCCESS);
    EXPECT_EQ(Console(), Case.Console);
    EXPECT_EQ(Sent(), Messages(Case.Events));
    EXPECT_EQ(gModule.ExpectedSize, Case.ExpectedSize);
    EXPECT_EQ(gModule.ReceivedSize, Case.ReceivedSize);
    EXPECT_EQ(gModule.LastPercent, Case.LastPercent);
  }
}

// A notification with a null Data pointer must still count as a sign that the HTTP boot reached
// the callback, because the failure handler later depends on that flag.
TEST_F(FollowingTheBoot, AResponseWithoutDataChangesNothingButTheCalledFlag) {
  gModule.ExpectedSize = 500;
  EXPECT_EQ(Progress(HttpBootHttpResponse, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(gModule.HttpBootCalled);
  EXPECT_EQ(gModule.ExpectedSize, 500u);
  EXPECT_EQ(Console(), u"");
}

// ----- HttpBootProgressCallback: the body ---------------------------------------------

// One step of a download: a 200 response (with the Content-Length given, or
// none) or a body chunk of Length bytes.
struct DownloadStep {
  bool IsResponse;
  // Kept as text because a missing header and the value "0" are separate inputs, even though both
  // end in a plain byte count.
  std::optional<std::string> ContentLength;
  UINT32 Length;
};
DownloadStep Sized(const char *Length) { return {true, std::string(Length), 0}; }
DownloadStep Unsized() { return {true, std::nullopt, 0}; }
DownloadStep Chunk(UINT32 Length) { return {false, std::nullopt, Length}; }

struct DownloadCase {
  const char *Name;
  std::vector<DownloadStep> Steps;
  std::u16string Console;
  // The number of (5, 4) events expected. It can exceed one, since completion is reported at each
  // new percentage from 100 upwards.
  unsigned CompleteEvents;
  bool DownloadComplete;
};

// Percentages are received * 100 / expected in whole numbers, printed when they differ from the
// last one. Chunks of 5, 4, 1 and 9 out of 1000 give totals 5, 9, 10 and 19, hence 0, 0, 1 and 1
// %: only the third prints. With 600, 500, 100 and 5 the totals give 60, 110, 120 and 120 %, so
// two completions are sent. In the case with two responses DownloadComplete stays true although
// the second download stops at 25 %: a new response does not clear it.
TEST_F(FollowingTheBoot, BodyChunksShowTheSizeThenEachNewPercentage) {
  const DownloadCase Cases[] = {
      {"1000 bytes in 300, 300, 300 and 100: the size first, then 30 to 100 %, one completion",
       {Sized("1000"), Chunk(300), Chunk(300), Chunk(300), Chunk(100)},
       u"  File Size: 1000 Bytes\n\r  Downloading...30%\r  Downloading...60%\r  Downloading...90%\r  Downloading...100%",
       1, true},
      {"a chunk that leaves the percentage prints nothing",
       {Sized("1000"), Chunk(5), Chunk(4), Chunk(1), Chunk(9)},
       u"  File Size: 1000 Bytes\n\r  Downloading...1%", 0, false},
      {"a server sending more than announced: every further change prints and completes again",
       {Sized("1000"), Chunk(600), Chunk(500), Chunk(100), Chunk(5)},
       u"  File Size: 1000 Bytes\n\r  Downloading...60%\r  Downloading...110%\r  Downloading...120%", 2, true},
      {"two responses in a row each restart the count and the size line",
       {Sized("200"), Chunk(200), Sized("400"), Chunk(100)},
       u"  File Size: 200 Bytes\n\r  Downloading...100%  File Size: 400 Bytes\n\r  Downloading...25%", 1, true},
      {"no Content-Length: a byte count on every chunk, never a completion",
       {Unsized(), Chunk(100), Chunk(250), Chunk(250)},
       u"\r  Downloading...100 Bytes\r  Downloading...350 Bytes\r  Downloading...600 Bytes", 0, false},
      {"Content-Length 0 counts bytes too", {Sized("0"), Chunk(64)}, u"\r  Downloading...64 Bytes", 0, false},
      {"an empty chunk does nothing, not even the size line", {Sized("1000"), Chunk(0)}, u"", 0, false},
      {"the percentage is rounded down", {Sized("3"), Chunk(1), Chunk(1)},
       u"  File Size: 3 Bytes\n\r  Downloading...33%\r  Downloading...66%", 0, false},
  };
  for (const DownloadCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Clear();
    // DownloadComplete survives a new response, so without a full reset one case's completion
    // would carry over to the next. The record pointer belongs to the module state too and is set
    // again afterwards.
    recovery::ResetModuleState();
    gModule.BootOptionsRecord = &Record;
    for (const DownloadStep &Step : Case.Steps) {
      if (Step.IsResponse) {
        std::vector<std::pair<std::string, std::string>> Headers;
        if (Step.ContentLength) Headers.push_back({"Content-Length", *Step.ContentLength});
        // The message and its headers are gone after this step, so the callback has to take the
        // size during the call and cannot keep a pointer for the chunks that follow.
        HttpMessage Message(3, Headers);
        EXPECT_EQ(Respond(Message), EFI_SUCCESS);
      } else {
        EXPECT_EQ(Body(Step.Length), EFI_SUCCESS);
      }
    }
    EXPECT_EQ(Console(), Case.Console);
    // Builds a list of equal messages; a count of 0 gives an empty list, so an unexpected event of
    // another kind also fails the comparison.
    EXPECT_EQ(Sent(), std::vector<Bytes>(Case.CompleteEvents, EventMessage(5, 4)));
    EXPECT_EQ(gModule.DownloadComplete, Case.DownloadComplete);
  }
}

// If such an empty response restarted the count, both blocks would stand at 200 of 400 bytes: 50 %
// would be reached again and again, and the completion event would not be sent.
TEST_F(FollowingTheBoot, BodyOnlyResponsesBetweenChunksKeepTheCount) {
  // How OVMF's HTTP boot driver passes a body: a response without response
  // data and without headers before every block.
  HttpMessage Headers(3, {{"Content-Length", "400"}});
  Respond(Headers);
  for (int Block = 0; Block < 2; ++Block) {
    // Neither a status nor a header, so there is nothing to take a size from, and the 400 from the
    // first response must stay in force.
    HttpMessage BodyOnly(std::nullopt, {});
    Respond(BodyOnly);
    Body(200);
  }
  EXPECT_EQ(Console(), u"  File Size: 400 Bytes\n\r  Downloading...50%\r  Downloading...100%");
  EXPECT_EQ(Sent(), std::vector<Bytes>{EventMessage(5, 4)});
}

// ----- HttpBootProgressCallback: DHCP, requests, other kinds ------------------------------

TEST_F(FollowingTheBoot, DhcpDotsThenTheRequestedUriOnALineOfItsOwn) {
  UINT8 Packet[300] = {};
  // One dot per packet, whatever the packet holds. The dots leave the console line open, which is
  // why the URI text begins with a line break.
  for (int I = 0; I < 4; ++I) EXPECT_EQ(Progress(HttpBootDhcp4, sizeof(Packet), Packet), EFI_SUCCESS);
  // A HEAD request for the same address comes first and prints nothing; otherwise the URI would
  // appear twice in the expected text.
  HttpRequest Head(HttpMethodHead, u"https://srv/boot.efi");
  EXPECT_EQ(Progress(HttpBootHttpRequest, sizeof(EFI_HTTP_MESSAGE), &Head.Message), EFI_SUCCESS);
  HttpRequest Get(HttpMethodGet, u"https://srv/boot.efi");
  EXPECT_EQ(Progress(HttpBootHttpRequest, sizeof(EFI_HTTP_MESSAGE), &Get.Message), EFI_SUCCESS);
  EXPECT_EQ(Console(), u"....\n  URI: https://srv/boot.efi\n");

  // Starts from an empty console so that the single dot can be put down to the DHCPv6 packet
  // alone.
  Clear();
  EXPECT_EQ(Progress(HttpBootDhcp6, sizeof(Packet), Packet), EFI_SUCCESS);
  EXPECT_EQ(Console(), u".");
  EXPECT_TRUE(Sent().empty());
}

// The address sits behind three pointers: the message, its request and the request's Url. One call
// is made for each being null, and the callback has to check them from the outside in.
TEST_F(FollowingTheBoot, RequestsWithoutWhatTheLinePrintsPrintNothing) {
  HttpRequest NoUrl(HttpMethodGet, nullptr);
  EFI_HTTP_MESSAGE NoRequest{};
  EXPECT_EQ(Progress(HttpBootHttpRequest, sizeof(EFI_HTTP_MESSAGE), &NoUrl.Message), EFI_SUCCESS);
  EXPECT_EQ(Progress(HttpBootHttpRequest, sizeof(EFI_HTTP_MESSAGE), &NoRequest), EFI_SUCCESS);
  EXPECT_EQ(Progress(HttpBootHttpRequest, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Console(), u"");
}

TEST_F(FollowingTheBoot, ALongUriIsCutWhereTheConsolePrintCutsIt) {
  const std::u16string Url = u"https://srv/" + std::u16string(400, u'a');
  HttpRequest Get(HttpMethodGet, Url.c_str());
  Progress(HttpBootHttpRequest, sizeof(EFI_HTTP_MESSAGE), &Get.Message);
  // The prefix has 8 characters and the address 12 + 400, so the text is 420 long before its
  // closing line break. A cut at 320 leaves 312 characters of the address and drops that line
  // break.
  EXPECT_EQ(Console(), (u"\n  URI: " + Url).substr(0, 320));
}

TEST_F(FollowingTheBoot, EveryCallMarksTheCallbackCalledAndOtherKindsDoNothingMore) {
  // The entity body comes with length 0 and therefore does nothing more than set the flag. The
  // values from HttpBootTypeMax upwards name no kind of data, and the callback must accept them
  // with success, because an error status would tell the HTTP boot driver to abort.
  const UINT32 Kinds[] = {HttpBootDhcp4, HttpBootHttpEntityBody, HttpBootHttpAuthInfo, HttpBootTypeMax, 0x7FFFFFFF,
                          0xFFFFFFFF};
  for (UINT32 Kind : Kinds) {
    SCOPED_TRACE(Kind);
    // Cleared in each round, so every kind has to set the flag itself and cannot profit from the
    // one before.
    gModule.HttpBootCalled = FALSE;
    UINT8 Buffer[255] = {};
    EXPECT_EQ(Progress(static_cast<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE>(Kind), 0, Buffer), EFI_SUCCESS);
    EXPECT_TRUE(gModule.HttpBootCalled);
    // The credentials buffer is left as the driver gave it.
    EXPECT_EQ(Bytes(Buffer, Buffer + sizeof(Buffer)), Bytes(sizeof(Buffer), 0));
  }
  // The one dot comes from HttpBootDhcp4, the first kind in the list; the others add nothing.
  EXPECT_EQ(Console(), u".");
  EXPECT_TRUE(Sent().empty());
}

// ----- HttpEventCallback ---------------------------------------------------------------

TEST_F(FollowingTheBoot, HttpEventsReportDnsTlsAndSessionOutcomes) {
  const struct {
    const char *Name;
    // A plain number, so that values outside the enumeration can be listed and are cast only at
    // the call.
    UINT32 Kind;
    // Success and failure are told apart by the error bit, the highest bit of the status. A
    // warning is not zero but has that bit clear, so DNS with a warning still sends (5, 2). A
    // comparison with EFI_SUCCESS would report it as a failure.
    EFI_STATUS Status;
    std::vector<EventPair> Events;
    // The controller model's own reading of the event. Null means that the text is not compared,
    // while the bytes are checked in any case.
    const char *Text;
  } Cases[] = {
      {"DNS success", HttpEventDns, EFI_SUCCESS, {{5, 2}}, "event (5, 2, 0) DNS lookup succeeded"},
      {"DNS with a warning is a success", HttpEventDns, EFI_WARN_BUFFER_TOO_SMALL, {{5, 2}}, nullptr},
      {"DNS error", HttpEventDns, EFI_NOT_FOUND, {{3, 2}}, "event (3, 2, 0) failure: DNS lookup"},
      {"TCP connect success", HttpEventConnectTcp, EFI_SUCCESS, {}, nullptr},
      {"TCP connect error", HttpEventConnectTcp, EFI_TIMEOUT, {}, nullptr},
      {"TLS success", HttpEventTlsConnectSession, EFI_SUCCESS, {}, nullptr},
      {"TLS error", HttpEventTlsConnectSession, EFI_ABORTED, {{3, 5}}, "event (3, 5, 0) failure: TLS session"},
      {"session success", HttpEventInitSession, EFI_SUCCESS, {{5, 3}}, "event (5, 3, 0) HTTP session set up"},
      {"session error", HttpEventInitSession, EFI_ACCESS_DENIED, {{3, 3}}, "event (3, 3, 0) failure: HTTP session set-up"},
      {"TLS configured (later firmware) success", HttpEventTlsConfigured, EFI_SUCCESS, {}, nullptr},
      {"TLS configured (later firmware) error", HttpEventTlsConfigured, EFI_NOT_FOUND, {}, nullptr},
      {"an unknown event", 0x80000000, EFI_DEVICE_ERROR, {}, nullptr},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Clears the log per case, since the text comparison expects exactly one entry.
    C.ClearLog();
    recovery::HttpEventCallback(nullptr, static_cast<EDKII_HTTP_CALLBACK_EVENT>(Case.Kind), Case.Status);
    EXPECT_EQ(Sent(), Messages(Case.Events));
    if (Case.Text) {
      EXPECT_EQ(C.Texts(), std::vector<std::string>{Case.Text});
    }
  }
  // Checked once after all cases: these events go to the controller and leave the console alone,
  // so they cannot break up the download line.
  EXPECT_EQ(Console(), u"");
}

// ----- BootFailureStatusHandler ----------------------------------------------------------

constexpr EFI_STATUS_CODE_TYPE kBootManagerError = EFI_ERROR_CODE | EFI_ERROR_MINOR;
// The two values share class and subclass and differ in their code. The handler has to keep them
// apart: "not found" and "access denied" count when loading failed, whereas a failed start counts
// only with "security violation".
constexpr EFI_STATUS_CODE_VALUE kLoadError = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR;
constexpr EFI_STATUS_CODE_VALUE kStartFailure = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED;

// The record the boot manager sends, laid out byte by byte from the wire:
// HeaderSize 20, Size 12, the "specific" GUID, 4 bytes of padding, then the
// failing status at offset 24. 8-byte aligned storage, as a router's copy is.
struct FailureRecord {
  // The defaults give the record as the boot manager sends it. The other arguments bend one field
  // at a time, while the status is still written at offset 24, so a refusal comes from the header
  // fields and not from a missing status.
  explicit FailureRecord(EFI_STATUS Status, UINT16 HeaderSize = 20, UINT16 Size = 12, UINT32 Padding = 0) {
    auto *Bytes = reinterpret_cast<UINT8 *>(Storage);
    std::memcpy(Bytes + 0, &HeaderSize, 2);
    std::memcpy(Bytes + 2, &Size, 2);
    std::memcpy(Bytes + 4, &gEfiStatusCodeSpecificDataGuid, 16);
    // Size counts these 4 bytes as well: 4 of padding and 8 of status make the 12 announced in the
    // header.
    std::memcpy(Bytes + 20, &Padding, 4);
    std::memcpy(Bytes + 24, &Status, 8);
  }
  const EFI_STATUS_CODE_DATA *Get() const { return reinterpret_cast<const EFI_STATUS_CODE_DATA *>(Storage); }
  // 40 bytes: the status ends at 32, and the rest gives room for the longest record used here, 20
  // bytes of header plus 20 of extended data.
  UINT64 Storage[5] = {};
};

// For a load error "not found" the answer depends on the command and the two flags. With 0xC2 it
// is (3, 1) if no callback ran, (3, 7) if the download completed, and nothing in between. With
// 0xC3 it is (3, 4) whatever the flags say. "Access denied" and "security violation" on loading
// give (3, 7) without looking at the record, which may therefore be null.
TEST_F(FollowingTheBoot, LoadAndStartFailuresBecomeFailureEvents) {
  const struct {
    const char *Name;
    std::optional<UINT8> SpecialCommand;  // no value: no record at all
    bool Called, Complete;
    EFI_STATUS_CODE_VALUE Value;
    EFI_STATUS Failure;
    std::vector<EventPair> Events;
  } Cases[] = {
      {"HTTPS not found before any callback", 0xC2, false, false, kLoadError, EFI_NOT_FOUND, {{3, 1}}},
      {"HTTPS not found after a completed download", 0xC2, true, true, kLoadError, EFI_NOT_FOUND, {{3, 7}}},
      {"HTTPS not found after a download that stopped short", 0xC2, true, false, kLoadError, EFI_NOT_FOUND, {}},
      {"local target not found", 0xC3, false, false, kLoadError, EFI_NOT_FOUND, {{3, 4}}},
      {"local target not found, whatever the HTTP flags", 0xC3, true, true, kLoadError, EFI_NOT_FOUND, {{3, 4}}},
      {"not found with another special command", 0x00, false, false, kLoadError, EFI_NOT_FOUND, {}},
      {"not found without a record", std::nullopt, false, false, kLoadError, EFI_NOT_FOUND, {}},
      {"load refused: access denied", 0xC2, true, false, kLoadError, EFI_ACCESS_DENIED, {{3, 7}}},
      {"load refused: security violation", 0xC3, false, false, kLoadError, EFI_SECURITY_VIOLATION, {{3, 7}}},
      {"access denied without a record still counts", std::nullopt, false, false, kLoadError, EFI_ACCESS_DENIED, {{3, 7}}},
      {"another load error", 0xC2, false, false, kLoadError, EFI_LOAD_ERROR, {}},
      {"start failure: security violation", 0xC2, true, true, kStartFailure, EFI_SECURITY_VIOLATION, {{3, 7}}},
      {"start failure: not found", 0xC2, false, false, kStartFailure, EFI_NOT_FOUND, {}},
      {"start failure: access denied", 0xC2, true, true, kStartFailure, EFI_ACCESS_DENIED, {}},
      {"start failure: the image's own error", 0xC2, true, true, kStartFailure, EFI_ABORTED, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    C.ClearLog();
    Record.SpecialCommand = Case.SpecialCommand.value_or(0);
    // A case without a command takes the whole record away instead of setting the command to 0;
    // the table has both, since the handler meets them on different paths.
    gModule.BootOptionsRecord = Case.SpecialCommand ? &Record : nullptr;
    gModule.HttpBootCalled = Case.Called;
    gModule.DownloadComplete = Case.Complete;
    const FailureRecord Data(Case.Failure);
    // The handler answers with success even where no event is sent: the code was its own, it just
    // called for no message.
    EXPECT_EQ(recovery::BootFailureStatusHandler(kBootManagerError, Case.Value, 0, &gBdsDxeFileGuid, Data.Get()),
              EFI_SUCCESS);
    EXPECT_EQ(Sent(), Messages(Case.Events));
  }
}

// The status lies at 24 to 31, so header and extended data together must reach 32. 20 + 12 just
// does, 20 + 11 is one byte short, and 20 + 20 leaves bytes over that are ignored. A header size
// other than 20 is refused, because the status would then not be where the handler reads it.
TEST_F(FollowingTheBoot, TheFailureStatusIsReadOnlyWhereTheBootManagersRecordPutsIt) {
  const struct {
    const char *Name;
    std::optional<FailureRecord> Data;
    std::vector<EventPair> Events;
  } Cases[] = {
      {"the record as sent: status at 24 after the padding", FailureRecord(EFI_SECURITY_VIOLATION), {{3, 7}}},
      // Read 8 bytes at offset 20, this record holds the padding and half of
      // the status: no failure would ever be recognised.
      {"padding bytes are not part of the status", FailureRecord(EFI_SECURITY_VIOLATION, 20, 12, 0x1A), {{3, 7}}},
      {"more extended data than the status", FailureRecord(EFI_ACCESS_DENIED, 20, 20), {{3, 7}}},
      {"Size 11 does not cover the status", FailureRecord(EFI_SECURITY_VIOLATION, 20, 11), {}},
      {"Size 4 (the 32-bit layout)", FailureRecord(EFI_SECURITY_VIOLATION, 20, 4), {}},
      {"a header of another size", FailureRecord(EFI_SECURITY_VIOLATION, 24, 12), {}},
      {"no data at all", std::nullopt, {}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    C.ClearLog();
    // Points into the table entry, which lives as long as the loop. A null pointer stands for a
    // report sent without extended data.
    const EFI_STATUS_CODE_DATA *Data = Case.Data ? Case.Data->Get() : nullptr;
    EXPECT_EQ(recovery::BootFailureStatusHandler(kBootManagerError, kLoadError, 0, &gBdsDxeFileGuid, Data), EFI_SUCCESS);
    EXPECT_EQ(Sent(), Messages(Case.Events));
  }
}

// Two kinds of silence are told apart by the result. A type that is no error code, or another
// class or subclass, gives EFI_UNSUPPORTED; an unrelated error from the DXE driver subclass gives
// success without an event. The peripheral case carries the same subclass and error numbers as a
// load error, so a check of the low bits alone would let it through.
TEST_F(FollowingTheBoot, OnlyDxeDriverErrorCodesAreTheHandlers) {
  // This status gives an event for load errors and start failures alike, so where the list of
  // events is empty the type or value was the reason and not the status.
  const FailureRecord Data(EFI_SECURITY_VIOLATION);
  const struct {
    const char *Name;
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    EFI_STATUS Result;
    std::vector<EventPair> Events;
  } Cases[] = {
      {"a progress code", EFI_PROGRESS_CODE, kLoadError, EFI_UNSUPPORTED, {}},
      {"a debug code", EFI_DEBUG_CODE, kStartFailure, EFI_UNSUPPORTED, {}},
      {"the DXE core subclass", kBootManagerError, EFI_SOFTWARE_DXE_CORE | 0x1002, EFI_UNSUPPORTED, {}},
      {"the runtime driver subclass", kBootManagerError, EFI_SOFTWARE_DXE_RT_DRIVER | 0x1003, EFI_UNSUPPORTED, {}},
      {"another class", kBootManagerError, EFI_PERIPHERAL | 0x00050000 | 0x1002, EFI_UNSUPPORTED, {}},
      {"another DXE driver error", kBootManagerError, EFI_SOFTWARE_DXE_BS_DRIVER | 0x1001, EFI_SUCCESS, {}},
      {"a generic software error", kBootManagerError, EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_LOAD_ERROR, EFI_SUCCESS, {}},
      {"any severity counts", EFI_ERROR_CODE | EFI_ERROR_UNCONTAINED, kStartFailure, EFI_SUCCESS, {{3, 7}}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    C.ClearLog();
    EXPECT_EQ(recovery::BootFailureStatusHandler(Case.Type, Case.Value, 0, &gBdsDxeFileGuid, Data.Get()), Case.Result);
    EXPECT_EQ(Sent(), Messages(Case.Events));
  }
}

// A handler registered at TPL_HIGH_LEVEL is called directly from ReportStatusCode, while one at a
// lower level is put off to an event. The text is therefore looked for right after the report,
// with no step in between that would let a delayed handler run.
TEST_F(FollowingTheBoot, RegisteredAtHighLevelTheEventIsSentInsideTheReport) {
  EFI_RSC_HANDLER_PROTOCOL *Router = P.Find<EFI_RSC_HANDLER_PROTOCOL>();
  EFI_STATUS_CODE_PROTOCOL *Reporter = P.Find<EFI_STATUS_CODE_PROTOCOL>();
  ASSERT_NE(Router, nullptr);
  ASSERT_NE(Reporter, nullptr);
  ASSERT_EQ(Router->Register(recovery::BootFailureStatusHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // After the reset no callback has been called and the command is 0xC2, so "not found" leads to
  // (3, 1).
  const FailureRecord Data(EFI_NOT_FOUND);
  EXPECT_EQ(Reporter->ReportStatusCode(kBootManagerError, kLoadError, 0, &gBdsDxeFileGuid, Data.Get()), EFI_SUCCESS);
  EXPECT_EQ(C.Texts(), std::vector<std::string>{"event (3, 1, 0) failure: HTTPS option not found before any callback"});
  EXPECT_EQ(Router->Unregister(recovery::BootFailureStatusHandler), EFI_SUCCESS);
}

// Sends fail here, and the module state must move on as if they had worked. The 404 still gives a
// size of 10, and the 10-byte chunk completes it and sets DownloadComplete. That flag in turn
// makes the last report (3, 7) and not (3, 1), so the fourth log entry depends on the earlier
// steps.
TEST_F(FollowingTheBoot, AControllerThatDoesNotAnswerChangesNothing) {
  C.Config().Faults[0x16] = sim::MgmtFault::SendFails;
  HttpMessage NotFound(21, {{"Content-Length", "10"}});
  EXPECT_EQ(Respond(NotFound), EFI_SUCCESS);
  EXPECT_EQ(Body(10), EFI_SUCCESS);
  EXPECT_TRUE(gModule.DownloadComplete);
  recovery::HttpEventCallback(nullptr, HttpEventDns, EFI_NOT_FOUND);
  const FailureRecord Data(EFI_NOT_FOUND);
  EXPECT_EQ(recovery::BootFailureStatusHandler(kBootManagerError, kLoadError, 0, &gBdsDxeFileGuid, Data.Get()), EFI_SUCCESS);
  EXPECT_EQ(C.Log().size(), 4u);  // each tried once: (3, 8), (5, 4), (3, 2), (3, 7)
  EXPECT_EQ(Console(), u"  File Size: 10 Bytes\n\r  Downloading...100%");
}

// ----- The node walk -------------------------------------------------------------------

Bytes PathFromText(const char16_t *Text) {
  auto Path = sim::TextToDevicePath(Text);
  EXPECT_TRUE(Path.has_value()) << "text not understood";
  // A text that cannot be converted is reported as a failure but yields an empty path, so the rest
  // of a table still runs.
  return Path.value_or(Bytes{});
}

// Each path in a heap block of exactly its bytes, so that a read past either
// shows in the sanitizer build; walked within MaxSize bytes (0: all of them).
bool Matches(const Bytes &Handle, const Bytes &Target, std::size_t HandleMax = 0, std::size_t TargetMax = 0) {
  // Always makes two separate blocks, even when both arguments are the same path. The case of one
  // pointer on both sides is therefore tested by direct calls. Since a limit of 0 means the full
  // size here, a real size of 0 needs a direct call as well.
  auto A = std::make_unique<UINT8[]>(Handle.size());
  auto B = std::make_unique<UINT8[]>(Target.size());
  std::memcpy(A.get(), Handle.data(), Handle.size());
  std::memcpy(B.get(), Target.data(), Target.size());
  return recovery::HttpBootPathMatches(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(A.get()),
                                       HandleMax ? HandleMax : Handle.size(),
                                       reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.get()),
                                       TargetMax ? TargetMax : Target.size());
}

// The two paths are walked side by side. MAC and hardware nodes are compared whole; IPv4, IPv6 and
// URI nodes need only be of the same kind, because DHCP and the server change their contents; a
// DNS node on either side is stepped over.
TEST(NodeWalk, HardwareAndMacNodesMustBeEqualAddressAndUriNodesOnlyOfTheSameKind) {
  const char16_t *Nic = u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(525400123456,0x1)";
  auto Under = [](const char16_t *Base, const char16_t *Tail) { return PathFromText((std::u16string(Base) + Tail).c_str()); };
  const Bytes Target = Under(Nic, u"/IPv4(0.0.0.0)/Uri(https://srv/recovery.efi)");
  // The path a child has once DHCP has run. It differs from the target in the address, the
  // additional DNS node and the URI, and must still be recognised, or a second boot attempt would
  // not find its child.
  const Bytes HandleAfterDhcp = Under(Nic, u"/IPv4(0.0.0.0,TCP,DHCP,192.168.1.20,192.168.1.1,255.255.255.0)/"
                                           u"Dns(192.168.1.1,192.168.1.2)/Uri(https://other.example/boot/image.efi)");
  // With two DNS nodes in a row the walk steps over the first and then holds the second against
  // the target's URI node, which does not match. Vlan nodes show that the leniency is limited to
  // address, DNS and URI nodes: Vlan(2) and Vlan(3) stay different.
  const struct {
    const char *Name;
    Bytes Handle, Target;
    bool Match;
  } Cases[] = {
      {"the HTTP boot child after DHCP: real addresses, a DNS node, another URI", HandleAfterDhcp, Target, true},
      {"the child before DHCP: zero addresses, an empty URI", Under(Nic, u"/IPv4(0.0.0.0)/Uri()"), Target, true},
      {"a DNS node on the target's side is stepped over too", Under(Nic, u"/IPv4(10.0.0.2)/Uri()"),
       Under(Nic, u"/IPv4(0.0.0.0)/Dns(10.0.0.1)/Uri(https://srv/x.efi)"), true},
      {"DNS nodes on both sides, different servers", Under(Nic, u"/IPv4(0.0.0.0)/Dns(10.0.0.1)/Uri()"),
       Under(Nic, u"/IPv4(0.0.0.0)/Dns(10.9.9.9)/Uri(https://srv/x.efi)"), true},
      {"IPv6 against IPv6", Under(Nic, u"/IPv6(2001:0db8:0000:0000:0000:0000:0000:0001)/Uri()"),
       Under(Nic, u"/IPv6(0000:0000:0000:0000:0000:0000:0000:0000)/Uri(https://srv/x.efi)"), true},
      {"identical paths", Target, Target, true},
      {"another MAC", PathFromText(u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(525400123457,0x1)/IPv4(0.0.0.0)/Uri()"),
       Target, false},
      {"another PCI function in front", PathFromText(u"PciRoot(0x0)/Pci(0x1C,0x1)/Pci(0x0,0x0)/MAC(525400123456,0x1)/"
                                                     u"IPv4(0.0.0.0)/Uri(https://srv/recovery.efi)"),
       Target, false},
      {"an IPv6 target against an IPv4 handle", HandleAfterDhcp,
       Under(Nic, u"/IPv6(0000:0000:0000:0000:0000:0000:0000:0000)/Uri(https://srv/recovery.efi)"), false},
      {"an IP node against a URI node", Under(Nic, u"/Uri()"), Target, false},
      {"the NIC itself, without IP and URI nodes", PathFromText(Nic), Target, false},
      {"a handle path longer than the target", Under(Nic, u"/IPv4(0.0.0.0)/Uri()/Uri()"), Target, false},
      {"two DNS nodes in a row are not all stepped over", Under(Nic, u"/IPv4(0.0.0.0)/Dns(10.0.0.1)/Dns(10.0.0.2)/Uri()"),
       Target, false},
      {"other messaging nodes must be equal", Under(Nic, u"/Vlan(2)/IPv4(0.0.0.0)/Uri()"),
       Under(Nic, u"/Vlan(3)/IPv4(0.0.0.0)/Uri(https://srv/recovery.efi)"), false},
      // A hardware node whose sub-type number is that of an IPv4 node.
      {"only messaging nodes may differ", sim::PathOf({{0x01, 0x0C, 0x06, 0x00, 0x01, 0x02}}),
       sim::PathOf({{0x01, 0x0C, 0x06, 0x00, 0x03, 0x04}}), false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Matches(Case.Handle, Case.Target), Case.Match);
    // The rule has no preferred side, so each case must give the same answer with the arguments
    // exchanged.
    EXPECT_EQ(Matches(Case.Target, Case.Handle), Case.Match) << "the other way round";
  }
  // The same path in memory.
  const auto *Same = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Target.data());
  EXPECT_TRUE(recovery::HttpBootPathMatches(Same, Target.size(), Same, Target.size()));
}

// Each node states its own length, and the walk moves on by it. A length must cover the 4-byte
// node header and stay within the bytes left; otherwise the walk would stand still, land inside a
// node or leave the path.
TEST(NodeWalk, MalformedPathsMatchNothingAndAreNeverReadPast) {
  const Bytes Mac = sim::MacNode({0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
  const Bytes Target = sim::PathOf({sim::PciNodePath(3, 0), Mac, sim::ZeroIpNode(sim::IpVersion::V4), sim::EmptyUriNode()});
  // The length is stored low byte first in bytes 2 and 3 of a node: 200 becomes 0xC8, 0x00. The
  // bytes of the path stay where they are, so only the stated length is wrong.
  auto WithNodeLength = [&](std::size_t Offset, UINT16 Length) {
    Bytes Path = Target;
    Path[Offset + 2] = static_cast<UINT8>(Length);
    Path[Offset + 3] = static_cast<UINT8>(Length >> 8);
    return Path;
  };
  const std::size_t MacOffset = sim::PciNodePath(3, 0).size();
  // 27 is the length of an IPv4 node, which lies between the MAC node and the URI node. If the
  // target gets another node in front of the URI, this offset has to follow.
  const std::size_t UriOffset = MacOffset + Mac.size() + 27;
  // The MAC node cut to the bytes of a 4-byte node: a comparison over the
  // other MAC node's 37 bytes would run past this path.
  const Bytes ShortMac = sim::PathOf({sim::PciNodePath(3, 0), {0x03, 0x0B, 0x04, 0x00}});
  const struct {
    const char *Name;
    Bytes Handle;
    // 0 keeps the whole path. The value Target.size() - 10 removes the end node, the empty URI
    // node and the last 2 bytes of the IPv4 node, so the cut falls inside that node.
    std::size_t MaxSize;
  } Cases[] = {
      {"a node of length 0 (a naive walk would never end)", WithNodeLength(MacOffset, 0), 0},
      {"a node of length 3", WithNodeLength(MacOffset, 3), 0},
      {"a last node running past the path's size", WithNodeLength(UriOffset, 200), 0},
      {"a path cut inside a node", Target, Target.size() - 10},
      {"a path cut inside the end node", Target, Target.size() - 2},
      {"no room for a header", Target, 3},
      {"a shorter node of the same kind", ShortMac, 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Bytes Handle = Case.Handle;
    // Shortens the data itself and not just the size passed on, so the heap block ends at the cut
    // and a read beyond it is noticed.
    if (Case.MaxSize != 0) Handle.resize(Case.MaxSize);
    EXPECT_FALSE(Matches(Handle, Target));
    EXPECT_FALSE(Matches(Target, Handle)) << "the other way round";
  }
  // The same malformed path on both sides: node for node equal, and still no
  // match. Each is laid out so that a walk without the check would find an
  // end node on both sides right behind the bad node.
  const struct {
    const char *Name;
    Bytes Path;
    std::size_t MaxSize;
  } Twins[] = {
      // The 3-byte node's last byte is the next node's type: 0, length 4.
      {"a 3-byte node, a node of type 0, an end node",
       {0x03, 0x18, 0x03, 0x00, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}, 0},
      {"a node longer than the size given, an end node behind it", {0x03, 0x18, 0x06, 0x00, 0xAA, 0xBB, 0x7F, 0xFF, 0x04, 0x00},
       5},
  };
  for (const auto &Case : Twins) {
    SCOPED_TRACE(Case.Name);
    // Here the block keeps all its bytes and just the limit is smaller. In the second case a
    // 6-byte node meets a limit of 5 with an end node really present behind it, so nothing but the
    // size check can refuse the match.
    EXPECT_FALSE(Matches(Case.Path, Case.Path, Case.MaxSize, Case.MaxSize));
    const auto *Same = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Case.Path.data());
    const std::size_t Size = Case.MaxSize ? Case.MaxSize : Case.Path.size();
    // With one pointer on both sides a shortcut for equal addresses would answer true; the path
    // has to be checked before any such conclusion.
    EXPECT_FALSE(recovery::HttpBootPathMatches(Same, Size, Same, Size)) << "the same path in memory";
  }
  // The counterpart to the refusals above: the undamaged path matches itself, so those came from
  // the damage done to it.
  EXPECT_TRUE(Matches(Target, Target));
  EXPECT_FALSE(recovery::HttpBootPathMatches(nullptr, 0, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Target.data()),
                                             Target.size()));
}

// ----- Binding the callbacks -------------------------------------------------------------

const sim::MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// Differs from kMac in the last byte only, so a comparison that stops short of the full address
// would take the wrong network card.
const sim::MacAddress kOtherMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};
// Describes the same PCI device 3, function 0 and the same MAC as the children added with kMac. If
// one is changed the other has to follow, or no child matches.
const char16_t *kTargetText = u"PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/IPv4(0.0.0.0)/Uri(https://srv/recovery.efi)";

// Adds a network stack and a recovery target to the boot fixture. A test first describes the
// machine, which also starts the boot, and then calls BindHttpCallbacks, which needs the load-file
// handles and the target text in place.
class Binding : public FollowingTheBoot {
 protected:
  Binding() {
    Target.DevicePathText[0] = 0;
    SetTarget(kTargetText);
    gModule.RecoveryBootTarget = &Target;
  }
  void SetTarget(const std::u16string &Text) {
    // The copy below brings no terminator, so the zeros written here end the text. The text must
    // be shorter than the field for one of them to remain.
    std::memset(Target.DevicePathText, 0, sizeof(Target.DevicePathText));
    std::memcpy(Target.DevicePathText, Text.data(), Text.size() * sizeof(CHAR16));
  }
  // Boots the machine as described so far.
  void Describe(const std::function<void(sim::NetworkStack &)> &What) {
    // The children are added before the boot starts, so tests read their handles from the stack
    // after this call.
    What(Net);
    P.StartBoot();
  }
  void *ProgressOn(EFI_HANDLE Handle) const { return P.InterfaceOn(Handle, gEfiHttpBootCallbackProtocolGuid); }
  std::vector<EFI_HANDLE> EventHandles() const { return P.HandlesWith(gEdkiiHttpCallbackProtocolGuid); }

  sim::NetworkStack Net{P};
  recovery::RecoveryBootTarget Target{};
};

// The four children are another card, the right card with IPv6, and two equal matches. The third
// must be chosen: the first two fail on the MAC and on the IP version, and the search ends at the
// first match. The event callback belongs to no network child and so gets a new handle.
TEST_F(Binding, TheProgressCallbackGoesOnTheFirstMatchingChildTheEventCallbackOnAHandleOfItsOwn) {
  Describe([](sim::NetworkStack &N) {
    N.AddHttpBootChild(3, 0, kOtherMac, sim::IpVersion::V4);
    N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V6);
    N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
    N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
  });
  const std::vector<EFI_HANDLE> Children = Net.LoadFileHandles();
  ASSERT_EQ(Children.size(), 4u);
  // Both flags are set beforehand to show that a successful binding clears them. Old values would
  // make the failure handler judge a new attempt by the previous one.
  gModule.HttpBootCalled = TRUE;
  gModule.DownloadComplete = TRUE;
  // Taken before the binding, so that a handle buffer or converted path that was not freed shows
  // as a difference afterwards.
  const std::size_t LiveBefore = P.Pool().Live().size();

  recovery::BindHttpCallbacks();
  EXPECT_EQ(gModule.CallbackHandle, Children[2]);
  ASSERT_NE(ProgressOn(Children[2]), nullptr);
  for (std::size_t I : {0u, 1u, 3u}) EXPECT_EQ(ProgressOn(Children[I]), nullptr) << I;
  ASSERT_EQ(EventHandles().size(), 1u);
  EXPECT_EQ(EventHandles()[0], gModule.HttpEventHandle);
  // Nothing but the event callback is on this handle; that is why removing it later makes the
  // handle itself disappear.
  EXPECT_EQ(P.ProtocolsOn(gModule.HttpEventHandle).size(), 1u);
  EXPECT_FALSE(gModule.HttpBootCalled);
  EXPECT_FALSE(gModule.DownloadComplete);
  EXPECT_EQ(P.Pool().Live().size(), LiveBefore) << "handle buffer and target path freed";

  // The instances are the callbacks themselves, as the HTTP drivers find them.
  auto *Progress = static_cast<EFI_HTTP_BOOT_CALLBACK_PROTOCOL *>(ProgressOn(Children[2]));
  // Called through the installed protocol, which proves that the instance leads to the callback;
  // its dot on the console is checked below. The local name hides the helper function Progress
  // within this test.
  EXPECT_EQ(Progress->Callback(Progress, HttpBootDhcp4, FALSE, 0, nullptr), EFI_SUCCESS);
  auto *Events = static_cast<EDKII_HTTP_CALLBACK_PROTOCOL *>(P.InterfaceOn(gModule.HttpEventHandle, gEdkiiHttpCallbackProtocolGuid));
  ASSERT_NE(Events, nullptr);
  Events->Callback(Events, HttpEventDns, EFI_SUCCESS);
  EXPECT_EQ(Console(), u".");
  EXPECT_EQ(Sent(), std::vector<Bytes>{EventMessage(5, 2)});

  // Saved because the unbinding sets the module's handle to null, and the old value is needed to
  // ask whether the handle still exists.
  const EFI_HANDLE EventHandle = gModule.HttpEventHandle;
  recovery::UnbindHttpCallbacks();
  EXPECT_EQ(ProgressOn(Children[2]), nullptr);
  EXPECT_TRUE(EventHandles().empty());
  EXPECT_FALSE(P.IsHandle(EventHandle));
  EXPECT_EQ(gModule.CallbackHandle, nullptr);
  EXPECT_EQ(gModule.HttpEventHandle, nullptr);
  EXPECT_EQ(P.Pool().Live().size(), LiveBefore);

  // A second unbinding finds both handles null and must make no uninstall call at all, so calling
  // it twice does no harm.
  const auto Mark = P.Calls().Mark();
  recovery::UnbindHttpCallbacks();
  EXPECT_EQ(P.Calls().Count("UninstallProtocolInterface", Mark), 0u);
}

// Without a matching child the binding gives up as a whole: the event callback is not installed
// either, and the flags keep their values. Stopping early must also free what was allocated up to
// then, which the pool count checks.
TEST(BindingWithoutMatch, NothingIsInstalledAndTheFlagsStay) {
  const struct {
    const char *Name;
    std::function<void(sim::NetworkStack &)> Machine;
    std::u16string TargetText;
  } Cases[] = {
      {"only another NIC's child", [](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kOtherMac, sim::IpVersion::V4); },
       kTargetText},
      {"no load-file handle at all", [](sim::NetworkStack &) {}, kTargetText},
      {"a load-file handle without a path", [](sim::NetworkStack &N) { N.AddLoadFile({}); }, kTargetText},
      {"a target text that does not convert",
       [](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4); }, u"NoSuchNode(1)/Uri()"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Declared inside the loop because handles and protocols from one case would otherwise be
    // found by the next. That is also why this test does without the shared fixture.
    sim::Platform Machine;  // a fresh one each
    sim::NetworkStack Stack(Machine);
    Case.Machine(Stack);
    Machine.StartBoot();
    recovery::ResetModuleState();
    recovery::RecoveryBootTarget Target{};
    // Target starts zeroed, so the bytes after the copied text serve as its terminator.
    std::memcpy(Target.DevicePathText, Case.TargetText.data(), Case.TargetText.size() * sizeof(CHAR16));
    gModule.RecoveryBootTarget = &Target;
    gModule.HttpBootCalled = TRUE;
    gModule.DownloadComplete = TRUE;
    const std::size_t LiveBefore = Machine.Pool().Live().size();
    recovery::BindHttpCallbacks();
    EXPECT_EQ(gModule.CallbackHandle, nullptr);
    EXPECT_EQ(gModule.HttpEventHandle, nullptr);
    EXPECT_TRUE(Machine.HandlesWith(gEfiHttpBootCallbackProtocolGuid).empty());
    EXPECT_TRUE(Machine.HandlesWith(gEdkiiHttpCallbackProtocolGuid).empty());
    EXPECT_TRUE(gModule.HttpBootCalled);
    EXPECT_TRUE(gModule.DownloadComplete);
    EXPECT_EQ(Machine.Pool().Live().size(), LiveBefore);
    // Target goes out of scope at the end of this round while gModule still points at it, so the
    // state is reset before that.
    recovery::ResetModuleState();
  }
}

// Stands for the HTTP boot driver's own instance, left on its child by an
// earlier LoadFile.
EFI_STATUS EFIAPI DriversOwnCallback(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *, EFI_HTTP_BOOT_CALLBACK_DATA_TYPE, BOOLEAN, UINT32,
                                     VOID *) {
  // The result plays no part: the test compares the address of the instance to see whose it is.
  return EFI_SUCCESS;
}

// The two installs are independent. A handle can carry one instance of a protocol, so the driver's
// own makes the install on the child fail; the DNS, TLS and session events can still be followed
// through the other callback.
TEST_F(Binding, ARefusedProgressInstallLeavesNoHandleButTheEventCallbackIsStillInstalled) {
  Describe([](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4); });
  EFI_HANDLE Child = Net.LoadFileHandles().at(0);
  EFI_HTTP_BOOT_CALLBACK_PROTOCOL DriversOwn = {.Callback = DriversOwnCallback};
  // Must come before the binding, because it is the occupied protocol that causes the refusal.
  P.InstallProtocol(gEfiHttpBootCallbackProtocolGuid, &DriversOwn, Child);

  recovery::BindHttpCallbacks();
  // The null handle is what protects the driver's instance later: the unbinding takes it as a sign
  // that there is nothing of its own to remove from the child.
  EXPECT_EQ(gModule.CallbackHandle, nullptr);
  EXPECT_EQ(ProgressOn(Child), &DriversOwn);
  ASSERT_NE(gModule.HttpEventHandle, nullptr);
  EXPECT_EQ(EventHandles().size(), 1u);

  // The unbind leaves the driver's instance alone.
  recovery::UnbindHttpCallbacks();
  EXPECT_EQ(ProgressOn(Child), &DriversOwn);
  EXPECT_TRUE(EventHandles().empty());
}

// The reverse of the refused progress install: the progress callback stays in place and its handle
// is remembered, so the unbinding can still take it off.
TEST_F(Binding, ARefusedEventInstallLeavesItsHandleNull) {
  Describe([](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4); });
  // The hook sees every protocol install. Returning a status answers the call with it, and
  // returning no value lets the call go through, so the test refuses the event callback by its
  // GUID and leaves the progress callback alone.
  P.Calls().AddHook("InstallProtocolInterface", [](const sim::ServiceCall &Call) -> std::optional<EFI_STATUS> {
    if (Call.Guid && std::memcmp(&*Call.Guid, &gEdkiiHttpCallbackProtocolGuid, sizeof(EFI_GUID)) == 0)
      return EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  });
  recovery::BindHttpCallbacks();
  EXPECT_EQ(gModule.CallbackHandle, Net.LoadFileHandles().at(0));
  EXPECT_EQ(gModule.HttpEventHandle, nullptr);
  EXPECT_TRUE(EventHandles().empty());
}

// A repeated binding puts the progress callback back but leaves the existing event callback and
// its handle in use. The flags are cleared together with a new event callback, so here
// HttpBootCalled must stay set.
TEST_F(Binding, AnEventCallbackAlreadyInstalledIsKeptWithTheFlags) {
  Describe([](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4); });
  recovery::BindHttpCallbacks();
  const EFI_HANDLE EventHandle = gModule.HttpEventHandle;
  ASSERT_NE(EventHandle, nullptr);
  // A second binding after the first download began (the progress instance
  // taken off in between).
  P.UninstallProtocol(gModule.CallbackHandle, gEfiHttpBootCallbackProtocolGuid, ProgressOn(gModule.CallbackHandle));
  gModule.HttpBootCalled = TRUE;
  // Counting from this mark leaves out the installs of the first binding. The one install expected
  // is that of the progress callback; a second would mean another event callback and each event
  // sent twice.
  const auto Mark = P.Calls().Mark();
  recovery::BindHttpCallbacks();
  EXPECT_EQ(gModule.HttpEventHandle, EventHandle);
  EXPECT_TRUE(gModule.HttpBootCalled);
  EXPECT_EQ(P.Calls().Count("InstallProtocolInterface", Mark), 1u);
  EXPECT_EQ(EventHandles().size(), 1u);
}

// After the unbinding the module no longer refers to the handles, even if the firmware refused to
// remove the protocols.
TEST_F(Binding, UnbindForgetsTheHandlesWhateverTheUninstallsAnswer) {
  Describe([](sim::NetworkStack &N) { N.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4); });
  recovery::BindHttpCallbacks();
  ASSERT_NE(gModule.CallbackHandle, nullptr);
  ASSERT_NE(gModule.HttpEventHandle, nullptr);
  // Both uninstalls fail. The count of two below shows that the second is tried even after the
  // first was refused.
  P.Calls().FailNext("UninstallProtocolInterface", 2, EFI_ACCESS_DENIED);
  const auto Mark = P.Calls().Mark();
  recovery::UnbindHttpCallbacks();
  EXPECT_EQ(P.Calls().Count("UninstallProtocolInterface", Mark), 2u);
  EXPECT_EQ(gModule.CallbackHandle, nullptr);
  EXPECT_EQ(gModule.HttpEventHandle, nullptr);
}

}  // namespace
