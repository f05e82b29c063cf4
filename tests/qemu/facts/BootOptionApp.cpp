// BootOptionApp: the application behind the probe's Boot#### options (the
// build marks a copy of this image as an EFI application). Each run prints
// what BootCurrent and BootNext are while the option runs and adds itself to
// the observer's log; an option tagged "fail" returns an error so the boot
// manager goes on, the one tagged "last" prints the whole log and powers the
// machine off.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/ProbeCheck.h"
#include "tests/qemu/facts/BootProbe.h"
#include "tests/qemu/facts/FactsCommon.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/LoadedImage.h"

namespace boot_probe {
namespace {

using ovmf_facts::StatusText;
using qemu_probe::Check;

// What the boot manager does with the probe's options, as the observer's log
// must show it: each option is announced by ReadyToBoot (the TPL_NOTIFY
// member first) with BootCurrent already naming it; the two that return an
// error and the driver image (never started) are followed by the next one.
constexpr BootEvent kExpectedSequence[] = {
    {'n', kNextOption},        {'c', kNextOption},        {'a', kNextOption},
    {'n', kFailingOption},     {'c', kFailingOption},     {'a', kFailingOption},
    {'n', kDriverImageOption}, {'c', kDriverImageOption},
    {'n', kLastOption},        {'c', kLastOption},        {'a', kLastOption},
};

// The events as text: "n0100 c0100 a0100 ...".
VOID FormatEvents(CHAR16 *Text, UINTN TextSize, const BootEvent *Events, UINTN Count) {
  UINTN Length = 0;
  Text[0] = 0;
  for (UINTN I = 0; I < Count; ++I)
    Length += UnicodeSPrint(Text + Length, TextSize - Length * sizeof(CHAR16), u"%s%c%04X", I == 0 ? u"" : u" ",
                            static_cast<CHAR16>(Events[I].Kind), Events[I].BootCurrent);
}

// The last option's report: the observer ran once, as a driver option, and
// the boot went as kExpectedSequence says.
VOID ReportLog(const BootObserverLog &Log) {
  {
    Check C("boot-observer");
    C.Expect(Log.Entries == 1, u"the observer's entry ran more than once (started as a boot option)");
    C.Detail(u"ran %lu time(s) as Driver%04X; then BootNext %s, BootCurrent %s", Log.Entries, kObserverDriver,
             StatusText(Log.BootNextAtEntry).Text(), StatusText(Log.BootCurrentAtEntry).Text());
    C.Report();
  }
  Check C("boot-sequence");
  CHAR16 Seen[200];
  FormatEvents(Seen, sizeof(Seen), Log.Events, Log.Count);
  CHAR16 Expected[200];
  constexpr UINTN kExpectedCount = sizeof(kExpectedSequence) / sizeof(kExpectedSequence[0]);
  FormatEvents(Expected, sizeof(Expected), kExpectedSequence, kExpectedCount);
  C.Expect(StrCmp(Seen, Expected) == 0, u"another sequence");
  C.Detail(u"%s", static_cast<const CHAR16 *>(Seen));
  if (!C.Passed()) Print(u"PROBE boot-sequence: seen %s, expected %s\r\n", static_cast<const CHAR16 *>(Seen),
                         static_cast<const CHAR16 *>(Expected));
  C.Report();
}

EFI_STATUS EFIAPI OptionEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  const UINT16 Current = ReadBootCurrent();
  UINT16 Next = 0;
  UINTN Size = sizeof(Next);
  const EFI_STATUS NextStatus =
      gRT->GetVariable(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Next);

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  const CHAR16 *Tag = u"none";
  if (!EFI_ERROR(fwlib::HandleProtocol(gImageHandle, &Image)) && Image->LoadOptions != nullptr &&
      Image->LoadOptionsSize >= sizeof(CHAR16) && Image->LoadOptionsSize % sizeof(CHAR16) == 0 &&
      static_cast<const CHAR16 *>(Image->LoadOptions)[Image->LoadOptionsSize / sizeof(CHAR16) - 1] == 0)
    Tag = static_cast<const CHAR16 *>(Image->LoadOptions);

  BootObserverLog *Log = nullptr;
  const EFI_STATUS LogStatus = fwlib::LocateProtocol(&Log);
  if (!EFI_ERROR(LogStatus) && Log->Count < sizeof(Log->Events) / sizeof(Log->Events[0]))
    Log->Events[Log->Count++] = {'a', Current};

  CHAR8 Name[24];
  AsciiSPrint(Name, sizeof(Name), "boot-option-%04X", Current);
  Check C(Name);
  // The boot manager deletes BootNext before it starts the option it names,
  // and sets BootCurrent first.
  C.Expect(Current != kNoBootCurrent, u"no BootCurrent") &&
      C.Expect(NextStatus == EFI_NOT_FOUND, u"BootNext still set") &&
      C.Expect(!EFI_ERROR(LogStatus), u"no observer log (Driver0100 did not run)");
  C.Detail(u"BootCurrent %04X, BootNext %s, optional data %s", Current, StatusText(NextStatus).Text(), Tag);
  C.Report();

  if (StrCmp(Tag, kTagFail) == 0) return EFI_ABORTED;
  if (StrCmp(Tag, kTagLast) == 0 && Log != nullptr) {
    ReportLog(*Log);
    gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
  Print(u"PROBE boot-option: FAIL run without a known tag or log\r\n");
  return EFI_ABORTED;
}

}  // namespace
}  // namespace boot_probe

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, boot_probe::OptionEntry);
}
