// ExitBootServicesProbe: a boot-service driver that calls ExitBootServices
// itself and measures what the firmware's variable service and system table
// do around it. Two handlers of the ExitBootServices event, created after the
// variable driver's own, read and rewrite a boot-service-only variable; once
// ExitBootServices has returned the probe looks at the system table and the
// variable service, prints its lines straight to COM1 (the console is gone)
// and powers the machine off through the runtime ResetSystem.
#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "tests/qemu/ProbeCheck.h"
#include "tests/qemu/facts/FactsCommon.h"
#include "tests/qemu/facts/Uart.h"

namespace ovmf_facts {
namespace {

using qemu_probe::Check;

inline constexpr EFI_GUID kExitProbeGuid = EfiGuid("D7A40E19-5C2B-4F83-9E6D-18B2C0F4A935");

constexpr const CHAR16 *kBootOnlyVariable = u"ProbeBootOnly";
constexpr const CHAR16 *kVolatileRuntimeVariable = u"ProbeVolatileRuntime";
constexpr const CHAR16 *kNonVolatileRuntimeVariable = u"ProbeNonVolatileRuntime";
constexpr UINT32 kBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVolatileRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNonVolatileRuntime = EFI_VARIABLE_NON_VOLATILE | kVolatileRuntime;

// What one ExitBootServices handler saw.
struct HandlerRecord {
  UINTN Calls;
  UINTN Order;  // 1 for the first of the probe's handlers to run
  EFI_TPL Tpl;
  EFI_STATUS Read;
  UINT8 Value;
  EFI_STATUS Write;
};
constinit HandlerRecord gNotifyRecord{};
constinit HandlerRecord gCallbackRecord{};
constinit UINTN gHandlersRun = 0;

// Reads the boot-service-only variable, then rewrites it (a value of its
// own per handler); runs inside ExitBootServices.
VOID EFIAPI ExitHandler(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<HandlerRecord *>(Context);
  ++Record->Calls;
  Record->Order = ++gHandlersRun;
  Record->Tpl = CurrentTpl();
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  Record->Read = gRT->GetVariable(kBootOnlyVariable, &kExitProbeGuid, nullptr, &Size, &Value);
  Record->Value = Value;
  const UINT8 NewValue = Record == &gNotifyRecord ? 0x16 : 0x08;
  Record->Write = gRT->SetVariable(kBootOnlyVariable, &kExitProbeGuid, kBootOnly, sizeof(NewValue), &NewValue);
}

// GetMemoryMap into Map (MapCapacity bytes) and ExitBootServices with its
// key, tried again once when the map changed in between
// (EFI_INVALID_PARAMETER); *Attempts gets the calls made.
EFI_STATUS ExitWithMemoryMap(EFI_MEMORY_DESCRIPTOR *Map, UINTN MapCapacity, UINTN *Attempts) {
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (*Attempts = 0; *Attempts < 2 && Status == EFI_INVALID_PARAMETER;) {
    UINTN MapSize = MapCapacity, MapKey = 0, DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (EFI_ERROR(Status)) return Status;
    ++*Attempts;
    Status = gBS->ExitBootServices(gImageHandle, MapKey);
  }
  return Status;
}

VOID UartReport(const Check &C) {
  UartPrint("PROBE %a: %a %s\n", C.Name(), C.Passed() ? "PASS" : "FAIL", C.DetailText());
}

// One handler's line: the TPL it ran at, its place among the probe's two,
// and what the variable service answered.
bool ReportHandler(const CHAR8 *Name, const HandlerRecord &Record, EFI_TPL Tpl, UINTN Order, EFI_STATUS Read,
                   EFI_STATUS Write) {
  Check C(Name);
  C.Expect(Record.Calls == 1, u"not called exactly once") && C.Expect(Record.Tpl == Tpl, u"at another TPL") &&
      C.Expect(Record.Order == Order, u"in another order") &&
      C.Expect(Record.Read == Read && Record.Write == Write, u"other variable answers");
  C.Detail(u"run %lu of 2 at TPL %lu: boot-service-only variable read %s (value 0x%02X), write %s", Record.Order,
           Record.Tpl, StatusText(Record.Read).Text(), Record.Value, StatusText(Record.Write).Text());
  if (!C.Passed())
    UartPrint("PROBE %a: calls %lu, run %lu, TPL %lu, read %s, write %s\n", Name, Record.Calls, Record.Order,
              Record.Tpl, StatusText(Record.Read).Text(), StatusText(Record.Write).Text());
  UartReport(C);
  return C.Passed();
}

EFI_STATUS EFIAPI ExitProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  const UINT8 Initial = 0x01;
  EFI_STATUS Status = gRT->SetVariable(kBootOnlyVariable, &kExitProbeGuid, kBootOnly, sizeof(Initial), &Initial);
  if (EFI_ERROR(Status)) {
    Print(u"PROBE exit-boot-services: FAIL writing the boot-service-only variable (status 0x%lX)\r\n", Status);
    return EFI_SUCCESS;
  }
  EFI_EVENT NotifyEvent = nullptr, CallbackEvent = nullptr;
  Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ExitHandler, &gNotifyRecord, &NotifyEvent);
  if (!EFI_ERROR(Status))
    Status =
        gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ExitHandler, &gCallbackRecord, &CallbackEvent);
  if (EFI_ERROR(Status)) {
    Print(u"PROBE exit-boot-services: FAIL CreateEvent (status 0x%lX)\r\n", Status);
    return EFI_SUCCESS;
  }

  // The map grows by the pool taken for it; room for a few more descriptors.
  UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  const UINTN Capacity = MapSize + 16 * (DescriptorSize != 0 ? DescriptorSize : sizeof(EFI_MEMORY_DESCRIPTOR));
  auto *Map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool(Capacity));
  if (Map == nullptr) {
    Print(u"PROBE exit-boot-services: FAIL no pool for the memory map\r\n");
    return EFI_SUCCESS;
  }
  Print(u"PROBE exit-boot-services: calling ExitBootServices\r\n");
  UINTN Attempts = 0;
  Status = ExitWithMemoryMap(Map, Capacity, &Attempts);
  if (EFI_ERROR(Status)) {
    // Boot services are still there: the console is too.
    Print(u"PROBE exit-boot-services: FAIL ExitBootServices %s after %lu attempt(s)\r\n", StatusText(Status).Text(),
          Attempts);
    return EFI_SUCCESS;
  }

  // From here on only runtime services and the serial port.
  UartWrite("\n");
  UINTN Failed = 0;
  // The variable driver's own handler (TPL_NOTIFY, created long before) runs
  // after the later TPL_NOTIFY handlers and before every TPL_CALLBACK one.
  if (!ReportHandler("exit-notify-handler", gNotifyRecord, TPL_NOTIFY, 1, EFI_SUCCESS, EFI_SUCCESS)) ++Failed;
  if (!ReportHandler("exit-callback-handler", gCallbackRecord, TPL_CALLBACK, 2, EFI_NOT_FOUND, EFI_WRITE_PROTECTED))
    ++Failed;

  {
    Check C("exit-system-table");
    const bool NoBootServices = gST->BootServices == nullptr;
    const bool NoConOut = gST->ConOut == nullptr;
    C.Expect(NoBootServices && NoConOut, u"boot-service pointers left in the system table");
    C.Detail(u"ExitBootServices SUCCESS at attempt %lu; BootServices %s, ConOut %s", Attempts,
             NoBootServices ? u"NULL" : u"kept", NoConOut ? u"NULL" : u"kept");
    UartReport(C);
    if (!C.Passed()) ++Failed;
  }
  {
    Check C("exit-variables-after");
    UINT8 Value = 0;
    UINTN Size = sizeof(Value);
    const EFI_STATUS Read = gRT->GetVariable(kBootOnlyVariable, &kExitProbeGuid, nullptr, &Size, &Value);
    const UINT8 Data = 0x5A;
    const EFI_STATUS Volatile =
        gRT->SetVariable(kVolatileRuntimeVariable, &kExitProbeGuid, kVolatileRuntime, sizeof(Data), &Data);
    const EFI_STATUS NonVolatile =
        gRT->SetVariable(kNonVolatileRuntimeVariable, &kExitProbeGuid, kNonVolatileRuntime, sizeof(Data), &Data);
    C.Expect(Read == EFI_NOT_FOUND, u"boot-service-only variable still read") &&
        C.Expect(Volatile == EFI_INVALID_PARAMETER, u"volatile write not INVALID_PARAMETER") &&
        C.Expect(NonVolatile == EFI_SUCCESS, u"non-volatile runtime write refused");
    C.Detail(u"boot-service-only read %s; new volatile BS+RT write %s; new NV+BS+RT write %s", StatusText(Read).Text(),
             StatusText(Volatile).Text(), StatusText(NonVolatile).Text());
    if (!C.Passed())
      UartPrint("PROBE exit-variables-after: read %s, volatile %s, non-volatile %s\n", StatusText(Read).Text(),
                StatusText(Volatile).Text(), StatusText(NonVolatile).Text());
    UartReport(C);
    if (!C.Passed()) ++Failed;
  }
  UartPrint("PROBE exit-summary: %a %lu of 4 facts as expected\n", Failed == 0 ? "PASS" : "FAIL", 4 - Failed);
  // The machine cannot go back to the shell: power it off, as the shell's
  // `reset -s` would have.
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace ovmf_facts

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, ovmf_facts::ExitProbeEntry);
}
