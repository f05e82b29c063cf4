// FactsProbe: a boot-service driver that measures, in the firmware it runs in,
// the behaviours where a simulated platform is easiest to get wrong: which
// instances a protocol-notify registration hands out, which notify TPLs
// CreateEvent takes, where the variable size limit lies, and how the
// status-code router calls a handler. One line per fact:
//   PROBE <fact>: PASS <measured values>
// The probe decides PASS or FAIL from the behaviour the simulated platform
// follows; the expected-lines file pins the measured values too.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/ProbeCheck.h"
#include "tests/qemu/facts/FactsCommon.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace ovmf_facts {
namespace {

using qemu_probe::Check;

// The caller of the probe's own status codes and the vendor of its variables.
inline constexpr EFI_GUID kProbeGuid = EfiGuid("3C6A1F52-8B0E-4D77-A2C4-95E0D1B7F623");

// ---------------------------------------------------------------------------
// Protocol-notify registrations
// ---------------------------------------------------------------------------

// The interface of the private protocols: which instance it is.
struct ProbeInstance {
  UINTN Id;
};
constinit ProbeInstance kInstances[] = {{0}, {1}, {2}, {3}};

// What the notify function saw: the instances its LocateProtocol(Registration)
// loop handed out, over all its calls.
struct NotifyLog {
  const EFI_GUID *Protocol;
  VOID *Registration;
  UINTN Calls;
  UINTN Count;
  UINTN Ids[8];
  bool Overflow;
};

// Notify function: takes every instance the registration hands out.
VOID EFIAPI DrainRegistration(EFI_EVENT, VOID *Context) {
  auto *Log = static_cast<NotifyLog *>(Context);
  ++Log->Calls;
  for (;;) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(Log->Protocol, Log->Registration, &Interface))) return;
    if (Log->Count == sizeof(Log->Ids) / sizeof(Log->Ids[0])) {
      // A registration that never runs dry is a fault of its own.
      Log->Overflow = true;
      return;
    }
    Log->Ids[Log->Count++] = static_cast<ProbeInstance *>(Interface)->Id;
  }
}

enum class StepKind : UINT8 {
  End,
  Install,          // instance Id on a new handle kept in slot Slot
  Register,         // CreateEvent + RegisterProtocolNotify
  Signal,           // SignalEvent on the registered event
  LibraryRegister,  // EfiCreateProtocolNotifyEvent (registers and signals once)
  Reinstall,        // the instance on slot Slot replaced by instance Id
};

struct NotifyStep {
  StepKind Kind;
  UINT8 Slot;
  UINT8 Id;
};

struct NotifyCase {
  const CHAR8 *Name;
  EFI_GUID Protocol;  // one private protocol per case, so the cases cannot meet
  NotifyStep Steps[5];
  const CHAR16 *Expected;  // the instances handed out, in order
};

constexpr NotifyCase kNotifyCases[] = {
    {"notify-install-after-register",
     EfiGuid("9B1E2C74-0A53-4F6D-8E21-7C4D3B5A6F01"),
     {{StepKind::Install, 0, 0}, {StepKind::Register, 0, 0}, {StepKind::Install, 1, 1}},
     u"0,1"},
    {"notify-signal-after-register",
     EfiGuid("9B1E2C74-0A53-4F6D-8E21-7C4D3B5A6F02"),
     {{StepKind::Install, 0, 0}, {StepKind::Register, 0, 0}, {StepKind::Signal, 0, 0}},
     u"0"},
    {"notify-library-event",
     EfiGuid("9B1E2C74-0A53-4F6D-8E21-7C4D3B5A6F03"),
     {{StepKind::Install, 0, 0}, {StepKind::LibraryRegister, 0, 0}},
     u"0"},
    {"notify-reinstall",
     EfiGuid("9B1E2C74-0A53-4F6D-8E21-7C4D3B5A6F04"),
     {{StepKind::Install, 0, 1}, {StepKind::Install, 1, 2}, {StepKind::Register, 0, 0}, {StepKind::Reinstall, 0, 3}},
     u"2,3"},
};

// Runs one case's steps at TPL_APPLICATION, so every signalled notify runs
// before the service that signalled it returns; the detail names what the
// loop handed out and in how many calls.
void RunNotifyCase(Check &C, const NotifyCase &Case) {
  NotifyLog Log{&Case.Protocol, nullptr, 0, 0, {}, false};
  EFI_HANDLE Handles[2] = {nullptr, nullptr};
  UINTN OnSlot[2] = {0, 0};
  EFI_EVENT Event = nullptr;
  fwlib::ScopeGuard CloseEvent([&] {
    if (Event != nullptr) gBS->CloseEvent(Event);
  });
  for (const NotifyStep &Step : Case.Steps) {
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Step.Kind) {
      case StepKind::End:
        break;
      case StepKind::Install:
        Status = gBS->InstallProtocolInterface(&Handles[Step.Slot], &Case.Protocol, EFI_NATIVE_INTERFACE,
                                               &kInstances[Step.Id]);
        OnSlot[Step.Slot] = Step.Id;
        break;
      case StepKind::Register:
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainRegistration, &Log, &Event);
        if (!EFI_ERROR(Status)) Status = gBS->RegisterProtocolNotify(&Case.Protocol, Event, &Log.Registration);
        break;
      case StepKind::Signal:
        Status = gBS->SignalEvent(Event);
        break;
      case StepKind::LibraryRegister:
        Event = EfiCreateProtocolNotifyEvent(&Case.Protocol, TPL_CALLBACK, DrainRegistration, &Log, &Log.Registration);
        if (Event == nullptr) Status = EFI_OUT_OF_RESOURCES;
        break;
      case StepKind::Reinstall:
        Status = gBS->ReinstallProtocolInterface(Handles[Step.Slot], &Case.Protocol, &kInstances[OnSlot[Step.Slot]],
                                                 &kInstances[Step.Id]);
        OnSlot[Step.Slot] = Step.Id;
        break;
    }
    if (EFI_ERROR(Status)) {
      C.Fail(u"set-up step", Status);
      return;
    }
  }
  CHAR16 Seen[40] = u"none";
  UINTN Length = 0;
  for (UINTN I = 0; I < Log.Count; ++I)
    Length += UnicodeSPrint(Seen + Length, sizeof(Seen) - Length * sizeof(CHAR16), u"%s%lu", I == 0 ? u"" : u",",
                            Log.Ids[I]);
  C.Expect(!Log.Overflow, u"the registration never ran dry") &&
      C.Expect(StrCmp(Seen, Case.Expected) == 0, u"handed out other instances");
  C.Detail(u"handed out %s in %lu notify call(s)", static_cast<const CHAR16 *>(Seen), Log.Calls);
  if (!C.Passed()) {
    // The failure names what was seen, for the report.
    Print(u"PROBE %a: seen %s in %lu call(s), expected %s\r\n", Case.Name, static_cast<const CHAR16 *>(Seen),
          Log.Calls, Case.Expected);
  }
}

// ---------------------------------------------------------------------------
// Notify TPLs that CreateEvent takes
// ---------------------------------------------------------------------------

VOID EFIAPI NeverCalled(EFI_EVENT, VOID *) {}

// A notify-signal event at each TPL; only TPL_CALLBACK and TPL_NOTIFY are
// taken, the levels between and around them refused.
void CheckNotifyTpls(Check &C) {
  struct TplCase {
    EFI_TPL Tpl;
    EFI_STATUS Expected;
  };
  constexpr TplCase kCases[] = {
      {TPL_APPLICATION, EFI_INVALID_PARAMETER}, {5, EFI_INVALID_PARAMETER}, {TPL_CALLBACK, EFI_SUCCESS},
      {9, EFI_INVALID_PARAMETER},  {TPL_NOTIFY, EFI_SUCCESS},  {TPL_HIGH_LEVEL, EFI_INVALID_PARAMETER},
  };
  CHAR16 Seen[160] = {};
  UINTN Length = 0;
  bool Same = true;
  for (const TplCase &Case : kCases) {
    EFI_EVENT Event = nullptr;
    const EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Case.Tpl, NeverCalled, nullptr, &Event);
    if (!EFI_ERROR(Status)) gBS->CloseEvent(Event);
    Same = Same && Status == Case.Expected;
    Length += UnicodeSPrint(Seen + Length, sizeof(Seen) - Length * sizeof(CHAR16), u"%s%lu %s",
                            Length == 0 ? u"" : u", ", Case.Tpl, StatusText(Status).Text());
  }
  C.Expect(Same, Seen);
  C.Detail(u"%s", static_cast<const CHAR16 *>(Seen));
}

// ---------------------------------------------------------------------------
// Variable size limit
// ---------------------------------------------------------------------------

constexpr const CHAR16 *kSizeVariable = u"ProbeSizeLimit";

// SetVariable of the size-probe variable whose name size (with its NUL) plus
// data size is Total; a variable it creates is deleted again.
EFI_STATUS WriteTotal(UINT32 Attributes, UINTN Total, const UINT8 *Data) {
  const UINTN NameSize = StrSize(kSizeVariable);
  const EFI_STATUS Status = gRT->SetVariable(kSizeVariable, &kProbeGuid, Attributes, Total - NameSize, Data);
  if (!EFI_ERROR(Status)) gRT->SetVariable(kSizeVariable, &kProbeGuid, Attributes, 0, nullptr);
  return Status;
}

// The limit of name + data that SetVariable takes with Attributes: the
// maximum QueryVariableInfo names, checked on both sides (one byte more is
// refused), and the answer at the 0x8400 of PcdMaxVariableSize. Flash writes
// are slow under emulation, so the limit is not searched for.
void CheckVariableSize(Check &C, UINT32 Attributes, const CHAR16 *Kind, UINTN ExpectedLimit) {
  constexpr UINTN kPcdMaxVariableSize = 0x8400;
  UINT64 Storage = 0, Remaining = 0, Maximum = 0;
  const EFI_STATUS Query = gRT->QueryVariableInfo(Attributes, &Storage, &Remaining, &Maximum);
  if (EFI_ERROR(Query)) {
    C.Fail(u"QueryVariableInfo", Query);
    return;
  }
  const UINTN NameSize = StrSize(kSizeVariable);
  if (!C.Expect(Maximum > NameSize && Maximum < 0x100000, u"QueryVariableInfo maximum out of range")) return;
  const UINTN Limit = static_cast<UINTN>(Maximum);
  const UINTN BufferSize = (Limit + 1 > kPcdMaxVariableSize ? Limit + 1 : kPcdMaxVariableSize) - NameSize;
  auto *Data = static_cast<UINT8 *>(AllocatePool(BufferSize));
  if (!C.Expect(Data != nullptr, u"no pool for the data")) return;
  fwlib::ScopeGuard FreeData([&] { FreePool(Data); });
  SetMem(Data, BufferSize, 0x5A);

  const EFI_STATUS AtLimit = WriteTotal(Attributes, Limit, Data);
  const EFI_STATUS PastLimit = WriteTotal(Attributes, Limit + 1, Data);
  const EFI_STATUS AtPcd = WriteTotal(Attributes, kPcdMaxVariableSize, Data);
  C.Expect(AtLimit == EFI_SUCCESS, u"the maximum itself refused") &&
      C.Expect(PastLimit == EFI_INVALID_PARAMETER, u"one byte past the maximum not INVALID_PARAMETER") &&
      C.Expect(Limit == ExpectedLimit, u"another limit");
  C.Detail(u"%s name+data 0x%lX %s, 0x%lX %s; 0x%lX %s (name %lu bytes with its NUL)", Kind, Limit,
           StatusText(AtLimit).Text(), Limit + 1, StatusText(PastLimit).Text(), kPcdMaxVariableSize,
           StatusText(AtPcd).Text(), NameSize);
  if (!C.Passed())
    Print(u"PROBE variable-size: %s maximum 0x%lX, at it %s, past it %s, at 0x8400 %s\r\n", Kind, Limit,
          StatusText(AtLimit).Text(), StatusText(PastLimit).Text(), StatusText(AtPcd).Text());
}

void CheckNonVolatileSize(Check &C) {
  // PcdMaxVariableSize less the 60-byte header of an authenticated store.
  CheckVariableSize(C, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, u"NV+BS", 0x8400 - 60);
}

void CheckVolatileSize(Check &C) {
  // Volatile variables have a limit of their own, PcdMaxVolatileVariableSize
  // (0x40000 in OVMF), less the same header.
  CheckVariableSize(C, EFI_VARIABLE_BOOTSERVICE_ACCESS, u"BS", 0x40000 - 60);
}

// ---------------------------------------------------------------------------
// Status-code router
// ---------------------------------------------------------------------------

// What a handler saw of the probe's own reports (others are ignored).
struct HandlerRecord {
  UINTN Calls;
  EFI_TPL Tpl;
  EFI_STATUS_CODE_VALUE Value;
};
constinit HandlerRecord gHighRecord{};
constinit HandlerRecord gCallbackRecord{};

void Record(HandlerRecord &Record, EFI_STATUS_CODE_VALUE Value, const EFI_GUID *CallerId) {
  if (CallerId == nullptr || !CompareGuid(CallerId, &kProbeGuid)) return;
  ++Record.Calls;
  Record.Tpl = CurrentTpl();
  Record.Value = Value;
}

EFI_STATUS EFIAPI HighLevelHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID *CallerId,
                                   const EFI_STATUS_CODE_DATA *) {
  Record(gHighRecord, Value, CallerId);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CallbackHandler(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE Value, UINT32, const EFI_GUID *CallerId,
                                  const EFI_STATUS_CODE_DATA *) {
  Record(gCallbackRecord, Value, CallerId);
  return EFI_SUCCESS;
}

constexpr EFI_STATUS_CODE_VALUE kProbeCode = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_OEM_SPECIFIC;

// Reports one of the probe's progress codes (operation Operation).
EFI_STATUS ReportProbeCode(EFI_STATUS_CODE_PROTOCOL *Reporter, UINT32 Operation) {
  return Reporter->ReportStatusCode(EFI_PROGRESS_CODE, kProbeCode | Operation, 0, &kProbeGuid, nullptr);
}

// The router's registration protocol and the reporter, or the failure.
bool LocateRouter(Check &C, EFI_RSC_HANDLER_PROTOCOL **Router, EFI_STATUS_CODE_PROTOCOL **Reporter) {
  EFI_STATUS Status = fwlib::LocateProtocol(Router);
  if (EFI_ERROR(Status)) return C.Fail(u"LocateProtocol(RSC handler)", Status);
  // The UEFI runtime table has no status-code slot: the protocol is the reporter.
  Status = fwlib::LocateProtocol(Reporter);
  if (EFI_ERROR(Status)) return C.Fail(u"LocateProtocol(status code)", Status);
  return true;
}

// A handler registered at TPL_HIGH_LEVEL runs inside ReportStatusCode at the
// reporter's TPL; the router refuses a second registration and a second
// unregistration of the same function.
void CheckRouterHighLevel(Check &C) {
  EFI_RSC_HANDLER_PROTOCOL *Router = nullptr;
  EFI_STATUS_CODE_PROTOCOL *Reporter = nullptr;
  if (!LocateRouter(C, &Router, &Reporter)) return;
  EFI_STATUS Status = Router->Register(HighLevelHandler, TPL_HIGH_LEVEL);
  if (EFI_ERROR(Status)) {
    C.Fail(u"Register at TPL_HIGH_LEVEL", Status);
    return;
  }
  fwlib::ScopeGuard Unregister([&] { Router->Unregister(HighLevelHandler); });

  ReportProbeCode(Reporter, 1);
  const HandlerRecord FromApplication = gHighRecord;
  const EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  ReportProbeCode(Reporter, 2);
  const HandlerRecord FromCallback = gHighRecord;
  gBS->RestoreTPL(Old);

  const EFI_STATUS Again = Router->Register(HighLevelHandler, TPL_HIGH_LEVEL);
  Unregister.Dismiss();
  const EFI_STATUS First = Router->Unregister(HighLevelHandler);
  const EFI_STATUS Second = Router->Unregister(HighLevelHandler);
  if (!C.Expect(FromApplication.Calls == 1 && FromApplication.Value == (kProbeCode | 1),
                u"not called before ReportStatusCode returned (TPL_APPLICATION)") ||
      !C.Expect(FromCallback.Calls == 2 && FromCallback.Value == (kProbeCode | 2),
                u"not called before ReportStatusCode returned (TPL_CALLBACK)") ||
      !C.Expect(FromApplication.Tpl == TPL_APPLICATION && FromCallback.Tpl == TPL_CALLBACK,
                u"not called at the reporter's TPL") ||
      !C.Expect(Again == EFI_ALREADY_STARTED && First == EFI_SUCCESS && Second == EFI_NOT_FOUND,
                u"second Register/Unregister"))
    Print(u"PROBE rsc-high-level: TPLs %lu %lu, calls %lu %lu, register again %s, unregister %s then %s\r\n",
          FromApplication.Tpl, FromCallback.Tpl, FromApplication.Calls, FromCallback.Calls, StatusText(Again).Text(),
          StatusText(First).Text(), StatusText(Second).Text());
  C.Detail(u"called inside the report at TPL %lu and %lu; register again %s, unregister %s then %s",
           FromApplication.Tpl, FromCallback.Tpl, StatusText(Again).Text(), StatusText(First).Text(),
           StatusText(Second).Text());
}

// A handler registered at TPL_CALLBACK (as OVMF's boot manager registers its
// own): when it runs relative to the report and at which TPL, for a report
// made at TPL_APPLICATION and one made at TPL_NOTIFY.
void CheckRouterCallback(Check &C) {
  EFI_RSC_HANDLER_PROTOCOL *Router = nullptr;
  EFI_STATUS_CODE_PROTOCOL *Reporter = nullptr;
  if (!LocateRouter(C, &Router, &Reporter)) return;
  const EFI_STATUS Status = Router->Register(CallbackHandler, TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    C.Fail(u"Register at TPL_CALLBACK", Status);
    return;
  }
  fwlib::ScopeGuard Unregister([&] { Router->Unregister(CallbackHandler); });

  ReportProbeCode(Reporter, 3);
  const HandlerRecord InApplicationReport = gCallbackRecord;

  const EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  ReportProbeCode(Reporter, 4);
  const HandlerRecord InNotifyReport = gCallbackRecord;
  gBS->RestoreTPL(Old);
  const HandlerRecord AfterRestore = gCallbackRecord;

  // Called once per report, never inside a report made above its own TPL.
  C.Expect(InApplicationReport.Calls == 1 && InApplicationReport.Value == (kProbeCode | 3),
           u"not called once for the TPL_APPLICATION report") &&
      C.Expect(InApplicationReport.Tpl == TPL_CALLBACK, u"not run at TPL_CALLBACK") &&
      C.Expect(InNotifyReport.Calls == 1, u"called inside a report made at TPL_NOTIFY") &&
      C.Expect(AfterRestore.Calls == 2 && AfterRestore.Value == (kProbeCode | 4) && AfterRestore.Tpl == TPL_CALLBACK,
               u"not called at TPL_CALLBACK once the TPL dropped");
  C.Detail(u"report at 4: called before it returned, at TPL %lu; report at 16: called %lu time(s) inside, "
           u"%lu after RestoreTPL at TPL %lu",
           InApplicationReport.Tpl, InNotifyReport.Calls - InApplicationReport.Calls,
           AfterRestore.Calls - InNotifyReport.Calls, AfterRestore.Tpl);
}

// ---------------------------------------------------------------------------
// Entry
// ---------------------------------------------------------------------------

struct FactEntry {
  const CHAR8 *Name;
  void (*Run)(Check &C);
};

constexpr FactEntry kFacts[] = {
    {"notify-tpl", CheckNotifyTpls},
    {"variable-size-nv", CheckNonVolatileSize},
    {"variable-size-volatile", CheckVolatileSize},
    {"rsc-high-level", CheckRouterHighLevel},
    {"rsc-callback", CheckRouterCallback},
};

EFI_STATUS EFIAPI FactsEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINTN Failed = 0, Count = 0;
  for (const NotifyCase &Case : kNotifyCases) {
    Check C(Case.Name);
    RunNotifyCase(C, Case);
    ++Count;
    if (!C.Report()) ++Failed;
  }
  for (const FactEntry &Fact : kFacts) {
    Check C(Fact.Name);
    Fact.Run(C);
    ++Count;
    if (!C.Report()) ++Failed;
  }
  Print(u"PROBE facts: %a %lu of %lu facts as expected\r\n", Failed == 0 ? "PASS" : "FAIL", Count - Failed, Count);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace ovmf_facts

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, ovmf_facts::FactsEntry);
}
