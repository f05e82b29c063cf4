// Boot#### and BootOrder contents as the boot-manager library reads them
// (every option, one by name, the recognition of the recovery option the boot
// manager is starting) and as the clean-up of a previous recovery boot walks
// and deletes them.
#include "fwlib/BootManagerLib.h"
#include "fwlib/MemoryAllocation.h"
#include "recovery/BootOption.h"
#include "recovery/ModuleState.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
constexpr EFI_GUID kGlobal = EfiGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kSettings = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");

std::u16string OptionName(UINT16 Number) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string Name = u"Boot";
  for (int Shift = 12; Shift >= 0; Shift -= 4) Name += kHex[(Number >> Shift) & 0xF];
  return Name;
}
}  // namespace

// Input: flags, BootOrder and BootCurrent as pieces, up to four options (a
// number and the variable's bytes), then the recovery target's description,
// path text and optional data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  const UINT8 Flags = In.U8();
  // Up to 64 entries: the library drops each entry without an option by
  // rewriting BootOrder, so a long order of missing options only costs time.
  fuzz::Bytes Order = In.Piece();
  if (Order.size() > 128) Order.resize(128);
  P.Variables().Preset(u"BootOrder", kGlobal, 7, Order);
  P.Variables().Preset(u"BootCurrent", kGlobal, 6, In.Piece());
  for (unsigned I = 0, N = Flags % 5; I < N; ++I) {
    const UINT16 Number = In.U8() % 8;
    P.Variables().Preset(OptionName(Number), kGlobal, 7, In.Piece());
  }
  if (Flags & 0x08) P.Variables().Preset(u"KelvaneBootSettings", kSettings, 3, {1, static_cast<UINT8>(Flags >> 7)});
  auto *T = static_cast<recovery::RecoveryBootTarget *>(calloc(1, sizeof(recovery::RecoveryBootTarget)));
  const fuzz::Bytes Description = In.Take(In.U8() % 100 * 2);
  if (!Description.empty()) std::memcpy(T->Description, Description.data(), Description.size());
  const fuzz::Bytes Text = In.Take(In.U16() % 301 * 2);
  if (!Text.empty()) std::memcpy(T->DevicePathText, Text.data(), Text.size());
  const fuzz::Bytes Optional = In.Piece();
  P.StartBoot();
  recovery::ResetModuleState();
  fuzz::Run([&] {
    if (!Optional.empty()) {
      T->OptionalData = static_cast<UINT8 *>(AllocateCopyPool(Optional.size(), Optional.data()));
      T->OptionalDataSize = static_cast<UINT32>(Optional.size());
    }
    recovery::gModule.RecoveryBootTarget = T;
    UINTN Count = 0;
    EFI_BOOT_MANAGER_LOAD_OPTION *Options = EfiBootManagerGetLoadOptions(&Count, LoadOptionTypeBoot);
    if (Options != nullptr) EfiBootManagerFreeLoadOptions(Options, Count);
    for (UINT16 Number = 0; Number < 8; ++Number) {
      EFI_BOOT_MANAGER_LOAD_OPTION Option;
      if (!EFI_ERROR(EfiBootManagerVariableToLoadOption(reinterpret_cast<const CHAR16 *>(OptionName(Number).c_str()),
                                                        &Option)))
        EfiBootManagerFreeLoadOption(&Option);
    }
    recovery::IsRecoveryOptionBooting();
    recovery::RemovePreviousRecoveryBoot();
    FreePool(T->OptionalData);
  });
  recovery::gModule.RecoveryBootTarget = nullptr;
  recovery::ResetModuleState();
  free(T);
  fuzz::ExpectNoLeak(P);
  return 0;
}
