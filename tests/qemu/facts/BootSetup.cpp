// BootSetup: a boot-service driver, loaded from the shell in the first boot,
// that writes the boot-manager probe's options next to its own file (same
// device): Driver0100 (the observer), Boot0100 as BootNext, Boot0101-0103 as
// the whole BootOrder. The shell then resets; the second boot is the
// firmware's boot manager working through them.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/BootManagerLib.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/facts/BootProbe.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/LoadedImage.h"

namespace boot_probe {
namespace {

constexpr UINT32 kGlobalAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The device path of File on the device this image was loaded from, in pool;
// NULL when the image's device has no path or memory ran out.
EFI_DEVICE_PATH_PROTOCOL *PathNextToImage(const CHAR16 *File) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(gImageHandle, &Image))) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Device = DevicePathFromHandle(Image->DeviceHandle);
  if (Device == nullptr) return nullptr;
  UINT8 Node[sizeof(EFI_DEVICE_PATH_PROTOCOL) + 64 * sizeof(CHAR16)] = {};
  const UINTN NameSize = StrSize(File);
  if (NameSize > sizeof(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  auto *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Type = MEDIA_DEVICE_PATH;
  Header->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Header, sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize);
  CopyMem(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), File, NameSize);
  return AppendDevicePathNode(Device, Header);
}

struct OptionToWrite {
  EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type;
  UINT16 Number;
  const CHAR16 *Description;
  const CHAR16 *File;
  const CHAR16 *Tag;  // optional data: the tag with its NUL, or none
};

constexpr OptionToWrite kOptions[] = {
    {LoadOptionTypeDriver, kObserverDriver, u"probe observer", kObserverFile, nullptr},
    {LoadOptionTypeBoot, kNextOption, u"probe next", kApplicationFile, kTagFail},
    {LoadOptionTypeBoot, kFailingOption, u"probe failing", kApplicationFile, kTagFail},
    {LoadOptionTypeBoot, kDriverImageOption, u"probe driver image", kObserverFile, nullptr},
    {LoadOptionTypeBoot, kLastOption, u"probe last", kApplicationFile, kTagLast},
};

// Writes one option's variable.
EFI_STATUS WriteOption(const OptionToWrite &Wanted) {
  EFI_DEVICE_PATH_PROTOCOL *Path = PathNextToImage(Wanted.File);
  if (Path == nullptr) return EFI_NOT_FOUND;
  fwlib::ScopeGuard FreePath([&] { FreePool(Path); });
  EFI_BOOT_MANAGER_LOAD_OPTION Option{};
  const auto *Data = reinterpret_cast<const UINT8 *>(Wanted.Tag);
  const UINT32 DataSize = Wanted.Tag != nullptr ? static_cast<UINT32>(StrSize(Wanted.Tag)) : 0;
  EFI_STATUS Status = EfiBootManagerInitializeLoadOption(&Option, Wanted.Number, Wanted.Type, LOAD_OPTION_ACTIVE,
                                                         Wanted.Description, Path, Data, DataSize);
  if (EFI_ERROR(Status)) return Status;
  Status = EfiBootManagerLoadOptionToVariable(&Option);
  EfiBootManagerFreeLoadOption(&Option);
  return Status;
}

EFI_STATUS EFIAPI SetupEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // A second run means the second boot came back to the shell: the boot
  // manager did not take the options. Stop instead of looping.
  UINT8 Done = 0;
  UINTN Size = sizeof(Done);
  if (gRT->GetVariable(kSetupDoneVariable, &kBootProbeGuid, nullptr, &Size, &Done) == EFI_SUCCESS) {
    Print(u"PROBE boot-setup: FAIL the shell ran again after the options were written\r\n");
    gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  }
  for (const OptionToWrite &Wanted : kOptions) {
    const EFI_STATUS Status = WriteOption(Wanted);
    if (EFI_ERROR(Status)) {
      Print(u"PROBE boot-setup: FAIL writing option %04X (status 0x%lX)\r\n", Wanted.Number, Status);
      return EFI_SUCCESS;
    }
  }
  const UINT16 DriverOrder[] = {kObserverDriver};
  const UINT16 BootOrder[] = {kFailingOption, kDriverImageOption, kLastOption};
  const UINT16 BootNext = kNextOption;
  struct {
    const CHAR16 *Name;
    const VOID *Data;
    UINTN Size;
  } const kVariables[] = {
      {u"DriverOrder", DriverOrder, sizeof(DriverOrder)},
      {EFI_BOOT_ORDER_VARIABLE_NAME, BootOrder, sizeof(BootOrder)},
      {EFI_BOOT_NEXT_VARIABLE_NAME, &BootNext, sizeof(BootNext)},
  };
  for (const auto &Variable : kVariables) {
    const EFI_STATUS Status =
        gRT->SetVariable(Variable.Name, &gEfiGlobalVariableGuid, kGlobalAttributes, Variable.Size, Variable.Data);
    if (EFI_ERROR(Status)) {
      Print(u"PROBE boot-setup: FAIL writing %s (status 0x%lX)\r\n", Variable.Name, Status);
      return EFI_SUCCESS;
    }
  }
  Done = 1;
  gRT->SetVariable(kSetupDoneVariable, &kBootProbeGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                   sizeof(Done), &Done);
  Print(u"PROBE boot-setup: PASS Driver%04X, Boot%04X as BootNext, BootOrder %04X %04X %04X\r\n", kObserverDriver,
        kNextOption, kFailingOption, kDriverImageOption, kLastOption);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace boot_probe

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, boot_probe::SetupEntry);
}
