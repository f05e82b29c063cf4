// BenchCycle: the recovery bench's own multi-boot check, a signed application
// run as the first Boot#### of every boot. It keeps its step in a variable of
// its own and prints on COM1 what Secure Boot is in each boot:
//   step 0: writes "SecureBootEnable" 0 and resets cold;
//   step 1: (Secure Boot now off) writes "SecureBootEnable" 1 and returns an
//           error, so the boot manager goes on to the next option, which the
//           bench makes an unsigned application: it runs, since "SecureBoot"
//           is computed once per boot, and powers the machine off.
// So one run shows a reset inside the run, non-volatile writes kept across
// it, the suspension of Secure Boot through "SecureBootEnable" in this
// firmware image, and its return.
#include "fwlib/Globals.h"
#include "tests/qemu/facts/FactsCommon.h"
#include "tests/qemu/facts/Uart.h"

namespace bench_cycle {
namespace {

using ovmf_facts::StatusText;
using ovmf_facts::UartPrint;

inline constexpr EFI_GUID kBenchGuid = EfiGuid("9E3F2D4C-1B6A-4F0E-8C7D-2A5B6C7D8E9F");
inline constexpr EFI_GUID kGlobalVariableGuid = EfiGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kSecureBootEnableGuid = EfiGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A one-byte variable, or 0xFF when it cannot be read as one byte.
UINT8 ReadByte(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(gRT->GetVariable(Name, Guid, nullptr, &Size, &Value)) || Size != 1) return 0xFF;
  return Value;
}

EFI_STATUS WriteByte(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 Value) {
  return gRT->SetVariable(Name, Guid, kNvBs, sizeof(Value), &Value);
}

EFI_STATUS EFIAPI CycleEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT8 Step = ReadByte(u"BenchStep", &kBenchGuid);
  if (Step == 0xFF) Step = 0;
  UartPrint("BENCH step %lu: SecureBoot %lu SecureBootEnable %lu\n", static_cast<UINTN>(Step),
            static_cast<UINTN>(ReadByte(u"SecureBoot", &kGlobalVariableGuid)),
            static_cast<UINTN>(ReadByte(u"SecureBootEnable", &kSecureBootEnableGuid)));
  const EFI_STATUS Next = WriteByte(u"BenchStep", &kBenchGuid, static_cast<UINT8>(Step + 1));
  if (Step == 0) {
    const EFI_STATUS Off = WriteByte(u"SecureBootEnable", &kSecureBootEnableGuid, 0);
    UartPrint("BENCH step 0: SecureBootEnable 0 %s, step %s, cold reset\n", StatusText(Off).Text(),
              StatusText(Next).Text());
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS On = WriteByte(u"SecureBootEnable", &kSecureBootEnableGuid, 1);
  UartPrint("BENCH step %lu: SecureBootEnable 1 %s, step %s, on to the next option\n", static_cast<UINTN>(Step),
            StatusText(On).Text(), StatusText(Next).Text());
  return EFI_ABORTED;
}

}  // namespace
}  // namespace bench_cycle

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, bench_cycle::CycleEntry);
}
