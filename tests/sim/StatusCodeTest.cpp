// The status-code router: handlers called inside the report or from an event
// at their TPL, registration rules, reports made during dispatch, the log.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/Platform.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace {

constexpr EFI_GUID kCaller = EfiGuid("C1C1C1C1-1111-2222-3333-444444444444");
constexpr EFI_STATUS_CODE_TYPE kErrorMinor = EFI_ERROR_CODE | EFI_ERROR_MINOR;
// The tests also send kLoadError + 1 as a second value; it only needs to differ from this one.
constexpr EFI_STATUS_CODE_VALUE kLoadError = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR;

// What a handler saw of one call.
struct Seen {
  EFI_STATUS_CODE_VALUE Value;
  EFI_TPL Tpl;
  const EFI_GUID *CallerId;
  // Kept only to compare addresses. A deferred handler gets a copy that may not outlive the call,
  // so look at Bytes for the content.
  const EFI_STATUS_CODE_DATA *Data;
  std::vector<UINT8> Bytes;  // the data block as the handler read it
};
// Handlers receive no context argument, so what they see goes into globals, which the fixture
// clears before each test.
std::vector<Seen> gHigh, gCallback;

Seen Note(EFI_STATUS_CODE_VALUE Value, const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data) {
  Seen S{Value, sim::Platform::Active().CurrentTpl(), CallerId, Data, {}};
  // The length is header plus payload, 20 + 12 = 32 bytes for the fixture's block. It must be
  // copied during the call; without a block, Bytes stays empty.
  if (Data) S.Bytes.assign(reinterpret_cast<const UINT8 *>(Data), reinterpret_cast<const UINT8 *>(Data) + Data->HeaderSize + Data->Size);
  return S;
}
// The name does not fix the level: the TPL given to Register decides how a handler is called, and
// some registration cases pass this one with TPL_CALLBACK.
EFI_STATUS EFIAPI HighHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID *CallerId,
                              const EFI_STATUS_CODE_DATA *Data) {
  gHigh.push_back(Note(Value, CallerId, Data));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CallbackHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID *CallerId,
                                  const EFI_STATUS_CODE_DATA *Data) {
  gCallback.push_back(Note(Value, CallerId, Data));
  return EFI_SUCCESS;
}

// The block the boot manager sends with a failed option: header, padding, status.
struct ReturnStatusBlock {
  EFI_RETURN_STATUS_EXTENDED_DATA Block;
};

// Members are initialised before the constructor body runs, so the platform P is already up when
// the body uses gBS to look up the two protocols.
class StatusCodeRouterTest : public ::testing::Test {
 protected:
  StatusCodeRouterTest() {
    gHigh.clear();
    gCallback.clear();
    EXPECT_EQ(gBS->LocateProtocol(&gEfiRscHandlerProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Rsc)), EFI_SUCCESS);
    EXPECT_EQ(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Report)),
              EFI_SUCCESS);
    // The header takes 20 bytes. The 12 after it are 4 bytes of padding and the 8-byte status,
    // which puts ReturnStatus at offset 24.
    Data.Block.DataHeader = EFI_STATUS_CODE_DATA{20, 12, gEfiStatusCodeSpecificDataGuid};
    Data.Block.ReturnStatus = EFI_NOT_FOUND;
  }
  // Passes the fixture's own block and kCaller by address, so a test can tell from the pointers
  // whether a handler got the originals or a copy.
  EFI_STATUS Send(EFI_STATUS_CODE_VALUE Value) {
    return Report->ReportStatusCode(kErrorMinor, Value, 0, &kCaller, &Data.Block.DataHeader);
  }
  sim::Platform P;
  EFI_RSC_HANDLER_PROTOCOL *Rsc = nullptr;
  EFI_STATUS_CODE_PROTOCOL *Report = nullptr;
  ReturnStatusBlock Data{};
};

TEST_F(StatusCodeRouterTest, BothProtocolsShareOneHandleEveryBoot) {
  ASSERT_NE(Rsc, nullptr);
  ASSERT_EQ(P.HandlesWith(gEfiRscHandlerProtocolGuid).size(), 1u);
  // Each list holds one handle, so equal lists mean that both protocols sit on the same handle.
  EXPECT_EQ(P.HandlesWith(gEfiRscHandlerProtocolGuid), P.HandlesWith(gEfiStatusCodeRuntimeProtocolGuid));
  // Registered only so that the count of 0 after the next boots shows a handler being dropped.
  ASSERT_EQ(Rsc->Register(HighHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  P.StartBoot();
  P.Boot({});
  EXPECT_EQ(P.HandlesWith(gEfiRscHandlerProtocolGuid).size(), 1u);
  EXPECT_EQ(P.StatusCodes().HandlerCount(), 0u) << "handlers are per boot";
}

TEST_F(StatusCodeRouterTest, AHighLevelHandlerRunsInsideTheReportAtTheReportersTpl) {
  ASSERT_EQ(Rsc->Register(HighHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  ASSERT_EQ(gHigh.size(), 1u);
  EXPECT_EQ(gHigh[0].Tpl, static_cast<EFI_TPL>(TPL_APPLICATION)) << "not raised to TPL_HIGH_LEVEL";
  EXPECT_EQ(gHigh[0].Data, &Data.Block.DataHeader) << "the reporter's own block";
  EXPECT_EQ(gHigh[0].CallerId, &kCaller);
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  ASSERT_EQ(gHigh.size(), 2u) << "called before the report returned, even at TPL_NOTIFY";
  EXPECT_EQ(gHigh[1].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  gBS->RestoreTPL(Old);
}

TEST_F(StatusCodeRouterTest, ALowerTplHandlerRunsFromAnEventWithACopy) {
  ASSERT_EQ(Rsc->Register(CallbackHandler, TPL_CALLBACK), EFI_SUCCESS);
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  // Queued behind the first report, to check both the order of delivery and what a handler gets
  // when caller and block are null.
  ASSERT_EQ(Report->ReportStatusCode(kErrorMinor, kLoadError + 1, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(gCallback.empty()) << "waits until the TPL drops below TPL_CALLBACK";
  Data.Block.ReturnStatus = EFI_ABORTED;  // the reporter reuses its block; the copy is kept
  gBS->RestoreTPL(Old);
  // Both records were delivered inside RestoreTPL, oldest first.
  ASSERT_EQ(gCallback.size(), 2u);
  EXPECT_EQ(gCallback[0].Value, kLoadError);
  EXPECT_EQ(gCallback[0].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  ASSERT_NE(gCallback[0].Data, nullptr);
  EXPECT_NE(gCallback[0].Data, &Data.Block.DataHeader);
  ASSERT_EQ(gCallback[0].Bytes.size(), 32u);
  EFI_STATUS Returned;
  // Offset 24 is the 20-byte header plus 4 bytes of padding. The copy avoids reading a status
  // through a byte pointer. It must show EFI_NOT_FOUND, the value at the time of the report, not
  // the EFI_ABORTED written later.
  std::memcpy(&Returned, gCallback[0].Bytes.data() + 24, sizeof Returned);
  EXPECT_EQ(Returned, EFI_NOT_FOUND);
  ASSERT_NE(gCallback[0].CallerId, nullptr);
  // No caller id and no block: a zero GUID and no data.
  EXPECT_EQ(gCallback[1].Value, kLoadError + 1);
  ASSERT_NE(gCallback[1].CallerId, nullptr);
  EXPECT_EQ(gCallback[1].Data, nullptr);
  // A reporter below the handler's TPL sees it run before the report returns.
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  // The TPL is back at TPL_APPLICATION, so the handler's event is dispatched before Send returns.
  EXPECT_EQ(gCallback.size(), 3u);
}

struct RegistrationCase {
  const char *Name;
  EFI_RSC_HANDLER_CALLBACK Callback;
  EFI_TPL Tpl;
  EFI_STATUS Expected;
};

// Reuses the fixture's platform and protocol pointers, so each case starts with no handler
// registered.
class RegistrationRules : public StatusCodeRouterTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationRules, Status) {
  const RegistrationCase &C = GetParam();
  EXPECT_EQ(Rsc->Register(C.Callback, C.Tpl), C.Expected);
  // A refused registration must leave nothing behind, hence a count of 0 for the failing cases.
  EXPECT_EQ(P.StatusCodes().HandlerCount(), C.Expected == EFI_SUCCESS ? 1u : 0u);
}

// The lambda turns Name into part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationRules,
                         ::testing::Values(RegistrationCase{"HighLevel", HighHandler, TPL_HIGH_LEVEL, EFI_SUCCESS},
                                           RegistrationCase{"Callback", HighHandler, TPL_CALLBACK, EFI_SUCCESS},
                                           RegistrationCase{"Notify", HighHandler, TPL_NOTIFY, EFI_SUCCESS},
                                           RegistrationCase{"NullCallback", nullptr, TPL_HIGH_LEVEL, EFI_INVALID_PARAMETER},
                                           // No event can be made at TPL 5 for the handler.
                                           RegistrationCase{"Tpl5", HighHandler, 5, EFI_INVALID_PARAMETER}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(StatusCodeRouterTest, RegisteringOrUnregisteringTwiceIsRefused) {
  ASSERT_EQ(Rsc->Register(HighHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  EXPECT_EQ(Rsc->Register(HighHandler, TPL_HIGH_LEVEL), EFI_ALREADY_STARTED);
  // The callback pointer alone is the key. One Unregister therefore removes the handler, and a
  // second finds nothing.
  EXPECT_EQ(Rsc->Register(HighHandler, TPL_CALLBACK), EFI_ALREADY_STARTED) << "one registration a callback, at any TPL";
  EXPECT_EQ(Rsc->Unregister(HighHandler), EFI_SUCCESS);
  EXPECT_EQ(Rsc->Unregister(HighHandler), EFI_NOT_FOUND);
  EXPECT_EQ(Rsc->Unregister(nullptr), EFI_INVALID_PARAMETER);
  // A report with no handler left still returns success.
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  EXPECT_TRUE(gHigh.empty()) << "an unregistered handler is not called";
}

TEST_F(StatusCodeRouterTest, UnregisteringDropsRecordsStillQueued) {
  ASSERT_EQ(Rsc->Register(CallbackHandler, TPL_CALLBACK), EFI_SUCCESS);
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  // Done while the TPL is still at TPL_NOTIFY, with the record waiting. Without the drop,
  // RestoreTPL would deliver it to a handler that is no longer registered.
  EXPECT_EQ(Rsc->Unregister(CallbackHandler), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  EXPECT_TRUE(gCallback.empty());
}

EFI_STATUS gNested;
EFI_STATUS EFIAPI ReportsAgain(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID *,
                               const EFI_STATUS_CODE_DATA *) {
  EFI_STATUS_CODE_PROTOCOL *Report = nullptr;
  gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Report));
  // The value test keeps the recursion finite: a delivered kLoadError + 1 would not be reported
  // again.
  if (Value == kLoadError) gNested = Report->ReportStatusCode(Type, Value + 1, 0, nullptr, nullptr);
  return EFI_SUCCESS;
}

TEST_F(StatusCodeRouterTest, AReportMadeDuringDispatchIsDroppedAndEveryReportIsLogged) {
  // Set to a status the router is not expected to give, so a handler that never ran cannot pass
  // for a dropped report.
  gNested = EFI_ABORTED;
  ASSERT_EQ(Rsc->Register(ReportsAgain, TPL_HIGH_LEVEL), EFI_SUCCESS);
  // The second handler is there to show whether the nested report reaches anyone; it must see only
  // the outer one.
  ASSERT_EQ(Rsc->Register(HighHandler, TPL_HIGH_LEVEL), EFI_SUCCESS);
  ASSERT_EQ(Send(kLoadError), EFI_SUCCESS);
  EXPECT_EQ(gNested, EFI_DEVICE_ERROR);
  ASSERT_EQ(gHigh.size(), 1u) << "the nested report reached nobody";
  EXPECT_EQ(gHigh[0].Value, kLoadError);
  const auto &Log = P.StatusCodes().Log();
  // The outer report comes first although the nested one finished earlier, so entries stand in the
  // order the reports began.
  ASSERT_EQ(Log.size(), 2u);
  EXPECT_EQ(Log[0].Type, kErrorMinor);
  EXPECT_EQ(Log[0].Value, kLoadError);
  EXPECT_EQ(Log[0].CallerId, kCaller);
  EXPECT_EQ(Log[0].Data.size(), 32u);
  EXPECT_EQ(Log[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Log[0].Boot, 1u);
  EXPECT_EQ(Log[0].Agent, "platform");
  EXPECT_EQ(Log[1].Value, kLoadError + 1);
  EXPECT_EQ(Log[1].Status, EFI_DEVICE_ERROR);
  // A null caller id is logged as absent, whereas a deferred handler is handed a zero GUID for it.
  EXPECT_FALSE(Log[1].CallerId.has_value());
}

TEST_F(StatusCodeRouterTest, AfterExitBootServicesEveryHandlerRunsInsideTheReport) {
  ASSERT_EQ(Rsc->Register(CallbackHandler, TPL_CALLBACK), EFI_SUCCESS);
  EFI_STATUS_CODE_PROTOCOL *Kept = Report;
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(Kept->ReportStatusCode(kErrorMinor, kLoadError, 0, &kCaller, &Data.Block.DataHeader), EFI_SUCCESS);
  ASSERT_EQ(gCallback.size(), 1u);
  // Events are no longer available after ExitBootServices, so the handler registered at
  // TPL_CALLBACK is called directly and gets the reporter's own block instead of a queued copy.
  EXPECT_EQ(gCallback[0].Data, &Data.Block.DataHeader);
}

}  // namespace
