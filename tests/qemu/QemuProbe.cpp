// QemuProbe: a boot-service driver that runs a broad cut of our UEFI
// declarations and support library against real firmware (OVMF) and prints
// one line per check (see ProbeCheck.h). Its entry returns EFI_SUCCESS and the
// image stays loaded, as any boot-service driver does.
#include "tests/qemu/QemuProbe.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/ProbeCheck.h"
#include "uefi/Protocol/LoadedImage.h"

namespace qemu_probe {
namespace {

// Vendor GUID of the probe's own variable and event group; nothing else uses it.
inline constexpr EFI_GUID kProbeVendorGuid = EfiGuid("5E0C7B4A-1D2F-4C8B-9A61-3B7E2F40D915");
inline constexpr EFI_GUID kProbeOtherGroupGuid = EfiGuid("A41D3F26-7C55-4E0B-8D19-62F0B5C3E7A8");
// A GUID no firmware component registers: lookups of it must come back empty.
inline constexpr EFI_GUID kAbsentGuid = EfiGuid("0BADF00D-0000-4000-8000-00000000AB5E");

// Reads the current TPL: raising to the same or a higher level returns it.
EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// ---------------------------------------------------------------------------
// System table and loaded image
// ---------------------------------------------------------------------------

// The tables carry their signatures and the firmware is UEFI 2.0 or later,
// which the recovery driver demands before it does anything.
void CheckRevision(Check &C) {
  if (!C.Expect(gST->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE, u"system table signature") ||
      !C.Expect(gBS->Hdr.Signature == EFI_BOOT_SERVICES_SIGNATURE, u"boot services signature") ||
      !C.Expect(gRT->Hdr.Signature == EFI_RUNTIME_SERVICES_SIGNATURE, u"runtime services signature") ||
      !C.Expect(gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION, u"revision below 2.0"))
    return;
  C.Detail(u"UEFI %u.%u (%s)", gST->Hdr.Revision >> 16, gST->Hdr.Revision & 0xFFFF,
           static_cast<const CHAR16 *>(gST->FirmwareVendor));
}

// Our image is loaded as a boot-service driver: the loaded-image protocol on
// gImageHandle (fails with HandleProtocol's status) names boot-services memory.
void CheckLoadedImage(Check &C) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  const EFI_STATUS Status = fwlib::HandleProtocol(gImageHandle, &Image);
  if (EFI_ERROR(Status)) {
    C.Fail(u"HandleProtocol(LoadedImage)", Status);
    return;
  }
  // Subsystem 11 makes the loader place a driver in boot-services memory.
  if (!C.Expect(Image->SystemTable == gST, u"SystemTable differs") ||
      !C.Expect(Image->ImageCodeType == EfiBootServicesCode, u"code type not EfiBootServicesCode") ||
      !C.Expect(Image->ImageDataType == EfiBootServicesData, u"data type not EfiBootServicesData") ||
      !C.Expect(Image->ImageBase != nullptr && Image->ImageSize != 0, u"no image base or size"))
    return;
  C.Detail(u"boot-services code and data, %lu bytes", Image->ImageSize);
}

// ---------------------------------------------------------------------------
// Formatted printing
// ---------------------------------------------------------------------------

// The formatter's text in buffers (checked here) and on the console: the
// check's line is printed with the same directives, and the harness knows the
// exact text it must show.
void CheckPrint(Check &C) {
  CHAR16 Wide[80];
  UnicodeSPrint(Wide, sizeof(Wide), u"[%s|%a|%d|%lu|%X|%04X|%%]", u"wide", "ascii", -42, 18446744073709551615ULL,
                0xBEEFu, 0x2Au);
  CHAR8 Narrow[40];
  AsciiSPrint(Narrow, sizeof(Narrow), "%a-%s-%x-%-4d|", "n", u"w", 255u, 7);
  CHAR16 GuidText[40];
  UnicodeSPrint(GuidText, sizeof(GuidText), u"%g", &kProbeVendorGuid);
  CHAR16 Cut[6];
  const UINTN CutLength = UnicodeSPrint(Cut, sizeof(Cut), u"%d", 1234567);

  C.Expect(StrCmp(Wide, u"[wide|ascii|-42|18446744073709551615|BEEF|002A|%]") == 0, u"UnicodeSPrint text") &&
      C.Expect(AsciiStrCmp(Narrow, "n-w-FF-7   |") == 0, u"AsciiSPrint text") &&
      C.Expect(StrCmp(GuidText, u"5E0C7B4A-1D2F-4C8B-9A61-3B7E2F40D915") == 0, u"%g text") &&
      C.Expect(CutLength == 5 && StrCmp(Cut, u"12345") == 0, u"output not cut to the buffer");
  C.Detail(u"[%s|%a|%d|%lu|%X|%04X|%%]", u"wide", "ascii", -42, 18446744073709551615ULL, 0xBEEFu, 0x2Au);
}

// ---------------------------------------------------------------------------
// Pool memory
// ---------------------------------------------------------------------------

// TRUE when each of the Size bytes at Buffer is Value.
bool AllBytes(const UINT8 *Buffer, UINTN Size, UINT8 Value) {
  for (UINTN I = 0; I < Size; ++I)
    if (Buffer[I] != Value) return false;
  return true;
}

// Pool buffers from MemoryAllocation: zeroed, grown with the old bytes kept
// and a zero tail, copied, freed.
void CheckPool(Check &C) {
  constexpr UINTN kSmall = 200;
  constexpr UINTN kLarge = 5000;  // more than a page: the pool takes another path
  auto *Buffer = static_cast<UINT8 *>(AllocateZeroPool(kSmall));
  if (!C.Expect(Buffer != nullptr, u"AllocateZeroPool returned NULL")) return;
  if (!C.Expect(AllBytes(Buffer, kSmall, 0), u"AllocateZeroPool not zero")) {
    FreePool(Buffer);
    return;
  }
  SetMem(Buffer, kSmall, 0xA5);
  auto *Grown = static_cast<UINT8 *>(ReallocatePool(kSmall, kLarge, Buffer));
  if (!C.Expect(Grown != nullptr, u"ReallocatePool returned NULL")) {
    FreePool(Buffer);
    return;
  }
  C.Expect(AllBytes(Grown, kSmall, 0xA5), u"ReallocatePool lost the old bytes") &&
      C.Expect(AllBytes(Grown + kSmall, kLarge - kSmall, 0), u"ReallocatePool tail not zero");
  auto *Copy = static_cast<UINT8 *>(AllocateCopyPool(kLarge, Grown));
  if (C.Expect(Copy != nullptr, u"AllocateCopyPool returned NULL")) {
    C.Expect(CompareMem(Copy, Grown, kLarge) == 0, u"AllocateCopyPool differs");
    FreePool(Copy);
  }
  FreePool(Grown);
  C.Detail(u"zero %lu, grow to %lu, copy", kSmall, kLarge);
}

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------

constexpr const CHAR16 *kProbeVariable = u"QemuProbeVariable";
constexpr UINT32 kProbeAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// SetVariable on the probe's variable; its status.
EFI_STATUS SetProbeVariable(UINT32 Attributes, UINTN Size, const VOID *Data) {
  return gRT->SetVariable(kProbeVariable, &kProbeVendorGuid, Attributes, Size, Data);
}

// TRUE when the probe variable reads back through GetVariable3 as exactly
// Expected (Size bytes) with the probe's attributes.
bool ProbeVariableHolds(Check &C, const CHAR8 *Expected, UINTN Size, const CHAR16 *Step) {
  VOID *Value = nullptr;
  UINTN ValueSize = 0;
  UINT32 Attributes = 0;
  const EFI_STATUS Status = GetVariable3(kProbeVariable, &kProbeVendorGuid, &Value, &ValueSize, &Attributes);
  if (EFI_ERROR(Status)) return C.Fail(Step, Status);
  const bool Same = ValueSize == Size && CompareMem(Value, Expected, Size) == 0 && Attributes == kProbeAttributes;
  FreePool(Value);
  return C.Expect(Same, Step);
}

// The variable service as the drivers rely on it: the needed size with
// EFI_BUFFER_TOO_SMALL, GetVariable2 read-back, refusal of a rewrite with other
// attributes, APPEND_WRITE, deletion by size 0 and EFI_NOT_FOUND afterwards.
void CheckVariable(Check &C) {
  // A variable left by an interrupted earlier run would change the answers.
  SetProbeVariable(0, 0, nullptr);

  EFI_STATUS Status = SetProbeVariable(kProbeAttributes, 3, "abc");
  if (EFI_ERROR(Status)) {
    C.Fail(u"create", Status);
    return;
  }
  // Whatever happens below, the variable does not outlive the check.
  fwlib::ScopeGuard Delete([] { SetProbeVariable(0, 0, nullptr); });

  UINTN Size = 0;
  UINT32 Attributes = 0;
  Status = gRT->GetVariable(kProbeVariable, &kProbeVendorGuid, &Attributes, &Size, nullptr);
  if (!C.Expect(Status == EFI_BUFFER_TOO_SMALL, u"size query not EFI_BUFFER_TOO_SMALL") ||
      !C.Expect(Size == 3, u"size query gave the wrong size") ||
      !C.Expect(Attributes == kProbeAttributes, u"size query left attributes unset"))
    return;

  VOID *Value = nullptr;
  Size = 0;
  Status = GetVariable2(kProbeVariable, &kProbeVendorGuid, &Value, &Size);
  if (EFI_ERROR(Status)) {
    C.Fail(u"GetVariable2", Status);
    return;
  }
  const bool ReadBack = Size == 3 && CompareMem(Value, "abc", 3) == 0;
  FreePool(Value);
  if (!C.Expect(ReadBack, u"GetVariable2 read back")) return;

  // A rewrite with other attributes is refused and changes nothing.
  Status = SetProbeVariable(EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, "xyz");
  if (!C.Expect(Status == EFI_INVALID_PARAMETER, u"rewrite with other attributes not refused") ||
      !ProbeVariableHolds(C, "abc", 3, u"refused rewrite changed the variable"))
    return;

  Status = SetProbeVariable(kProbeAttributes | EFI_VARIABLE_APPEND_WRITE, 3, "def");
  if (EFI_ERROR(Status)) {
    C.Fail(u"append", Status);
    return;
  }
  if (!ProbeVariableHolds(C, "abcdef", 6, u"append result (or APPEND_WRITE among the attributes)")) return;

  Status = SetProbeVariable(kProbeAttributes, 0, nullptr);
  if (EFI_ERROR(Status)) {
    C.Fail(u"delete by size 0", Status);
    return;
  }
  Value = nullptr;
  Status = GetVariable2(kProbeVariable, &kProbeVendorGuid, &Value, &Size);
  if (!C.Expect(Status == EFI_NOT_FOUND && Value == nullptr && Size == 0, u"read after delete not EFI_NOT_FOUND")) return;
  Status = SetProbeVariable(kProbeAttributes, 0, nullptr);
  if (!C.Expect(Status == EFI_NOT_FOUND, u"deleting a missing variable not EFI_NOT_FOUND")) return;
  C.Detail(u"too small, append, refused rewrite, delete");
}

// ---------------------------------------------------------------------------
// Events and TPLs
// ---------------------------------------------------------------------------

struct NotifyRecord {
  UINTN Calls;
  EFI_TPL Tpl;  // the level the last call ran at
};

// Notify function: counts its calls and notes the TPL it runs at.
VOID EFIAPI RecordNotify(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<NotifyRecord *>(Context);
  ++Record->Calls;
  Record->Tpl = CurrentTpl();
}

// A TPL_CALLBACK notify signalled at TPL_APPLICATION runs before SignalEvent
// returns; signalled at TPL_NOTIFY it waits for RestoreTPL.
void CheckTpl(Check &C) {
  const EFI_TPL Caller = CurrentTpl();
  if (!C.Expect(Caller == TPL_APPLICATION, u"entry not at TPL_APPLICATION")) return;

  NotifyRecord Record{0, 0};
  EFI_EVENT Event = nullptr;
  const EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, &Record, &Event);
  if (EFI_ERROR(Status)) {
    C.Fail(u"CreateEvent", Status);
    return;
  }
  gBS->SignalEvent(Event);
  const bool RanAtOnce = Record.Calls == 1 && Record.Tpl == TPL_CALLBACK;

  const EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->SignalEvent(Event);
  const bool Deferred = Record.Calls == 1;
  gBS->RestoreTPL(Old);
  const bool RanOnRestore = Record.Calls == 2 && Record.Tpl == TPL_CALLBACK;

  const EFI_STATUS CheckStatus = gBS->CheckEvent(Event);
  gBS->CloseEvent(Event);

  C.Expect(RanAtOnce, u"notify did not run at TPL_CALLBACK before SignalEvent returned") &&
      C.Expect(Deferred, u"notify ran while at TPL_NOTIFY") &&
      C.Expect(RanOnRestore, u"notify did not run on RestoreTPL") &&
      C.Expect(CheckStatus == EFI_INVALID_PARAMETER, u"CheckEvent on a notify-signal event accepted");
  C.Detail(u"immediate at %lu, deferred until RestoreTPL", Caller);
}

struct GroupRecord {
  CHAR8 Order[8];
  UINTN Count;
};

struct GroupMember {
  GroupRecord *Record;
  CHAR8 Letter;
};

// Notify function of a group member: appends its letter to the call order.
VOID EFIAPI GroupNotify(EFI_EVENT, VOID *Context) {
  auto *Member = static_cast<GroupMember *>(Context);
  if (Member->Record->Count + 1 < sizeof(Member->Record->Order))
    Member->Record->Order[Member->Record->Count++] = Member->Letter;
}

// Event groups made with CreateEventEx: one signal runs every member of the
// group (newest first) and no other group; a closed member is not called.
void CheckEventGroup(Check &C) {
  GroupRecord Record{};
  GroupMember A{&Record, 'A'}, B{&Record, 'B'}, Other{&Record, 'X'};
  EFI_EVENT EventA = nullptr, EventB = nullptr, EventOther = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupNotify, &A, &kProbeVendorGuid, &EventA);
  if (EFI_ERROR(Status)) {
    C.Fail(u"CreateEventEx A", Status);
    return;
  }
  fwlib::ScopeGuard CloseA([&] { gBS->CloseEvent(EventA); });
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupNotify, &B, &kProbeVendorGuid, &EventB);
  if (EFI_ERROR(Status)) {
    C.Fail(u"CreateEventEx B", Status);
    return;
  }
  fwlib::ScopeGuard CloseB([&] { gBS->CloseEvent(EventB); });
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupNotify, &Other, &kProbeOtherGroupGuid, &EventOther);
  if (EFI_ERROR(Status)) {
    C.Fail(u"CreateEventEx other group", Status);
    return;
  }
  fwlib::ScopeGuard CloseOther([&] { gBS->CloseEvent(EventOther); });

  gBS->SignalEvent(EventA);
  if (!C.Expect(Record.Count == 2 && Record.Order[0] == 'B' && Record.Order[1] == 'A',
                u"SignalEvent on a member did not run B then A"))
    return;
  // The library signals the group through a throw-away member of its own.
  CloseB.Dismiss();
  gBS->CloseEvent(EventB);
  Status = EfiEventGroupSignal(&kProbeVendorGuid);
  if (EFI_ERROR(Status)) {
    C.Fail(u"EfiEventGroupSignal", Status);
    return;
  }
  if (!C.Expect(Record.Count == 3 && Record.Order[2] == 'A', u"EfiEventGroupSignal: closed member called or A not"))
    return;
  C.Detail(u"order %a", static_cast<const CHAR8 *>(Record.Order));
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// LocateHandleBuffer by protocol finds the device-path handles (each carrying
// one) and answers EFI_NOT_FOUND for a protocol nobody installs.
void CheckLocateHandle(Check &C) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    C.Fail(u"LocateHandleBuffer(DevicePath)", Status);
    return;
  }
  UINTN WithPath = 0;
  for (UINTN I = 0; I < Count; ++I) {
    VOID *Path = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &kProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &Path)) && Path != nullptr)
      ++WithPath;
  }
  FreePool(Handles);

  UINTN AbsentCount = 7;
  EFI_HANDLE *AbsentHandles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &kAbsentGuid, nullptr, &AbsentCount, &AbsentHandles);
  if (!EFI_ERROR(Status)) FreePool(AbsentHandles);
  C.Expect(Count >= 1 && WithPath == Count, u"handles without a device path") &&
      C.Expect(Status == EFI_NOT_FOUND, u"absent protocol not EFI_NOT_FOUND");
  C.Detail(u"%lu handles with a device path", Count);
}

// Every check in the order of the console lines.
constinit const ProbeEntry kProbeChecks[] = {
    {"revision", CheckRevision},
    {"image", CheckLoadedImage},
    {"print", CheckPrint},
    {"pool", CheckPool},
    {"variable", CheckVariable},
    {"tpl", CheckTpl},
    {"event-group", CheckEventGroup},
    {"locate-handle", CheckLocateHandle},
    {"device-path", CheckDevicePathText},
    {"device-node", CheckDeviceNodeText},
    {"hob", CheckHobList},
    {"pcd", CheckPcd},
};

}  // namespace

EFI_STATUS EFIAPI ProbeEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINTN Failed = 0;
  for (const ProbeEntry &Entry : kProbeChecks) {
    Check C(Entry.Name);
    Entry.Run(C);
    if (!C.Report()) ++Failed;
  }
  constexpr UINTN kCount = sizeof(kProbeChecks) / sizeof(kProbeChecks[0]);
  Print(u"PROBE summary: %a %lu of %lu checks passed\r\n", Failed == 0 ? "PASS" : "FAIL", kCount - Failed, kCount);
  return EFI_SUCCESS;
}

}  // namespace qemu_probe
