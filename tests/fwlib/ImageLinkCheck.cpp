// An image made of the whole support library and a self-check that reaches
// every module: it builds freestanding only if each of them does, and links
// only if nothing outside the library is needed. Loaded in firmware it checks
// a few results on the real platform and prints one line saying so; it
// returns EFI_SUCCESS when they all hold, else EFI_ABORTED.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/BootManagerLib.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/Hardware.h"
#include "fwlib/HobLib.h"
#include "fwlib/HttpLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/PcdLib.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"

namespace {

constexpr UINT32 kCpuidRdRandBit = 1U << 30;

#pragma pack(push, 1)
struct VendorPath {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// The load-option codec round trip, in pool memory.
bool LoadOptionRoundTrip() {
  VendorPath Path{};
  Path.File.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof(Path.File), 0}};
  Path.File.FvFileName = gEfiGlobalVariableGuid;
  SetDevicePathEndNode(&Path.End);
  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  if (EFI_ERROR(EfiBootManagerInitializeLoadOption(&Option, 1, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Check",
                                                   &Path.File.Header, nullptr, 0)))
    return false;
  UINTN Size = fwlib::LoadOptionBytesSize(&Option);
  VOID *Bytes = AllocatePool(Size);
  bool Ok = Bytes != nullptr && !EFI_ERROR(fwlib::EncodeLoadOptionBytes(&Option, Bytes, &Size));
  EFI_BOOT_MANAGER_LOAD_OPTION Decoded;
  if (Ok) Ok = !EFI_ERROR(fwlib::LoadOptionFromBytes(Bytes, Size, 1, LoadOptionTypeBoot, &Decoded));
  if (Ok) {
    Ok = StrCmp(Decoded.Description, u"Check") == 0 && CompareDevicePaths(Decoded.FilePath, Option.FilePath);
    EfiBootManagerFreeLoadOption(&Decoded);
  }
  FreePool(Bytes);
  EfiBootManagerFreeLoadOption(&Option);
  return Ok;
}

EFI_STATUS EFIAPI SelfCheck(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  bool Ok = true;

  CHAR16 Name[16];
  UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", static_cast<UINT16>(0xAB));
  Ok = Ok && StrCmp(Name, u"Boot00AB") == 0;

  UINT64 Value = 0;
  Ok = Ok && !EFI_ERROR(AsciiStrDecimalToUint64S(" 0042x", nullptr, &Value)) && Value == 42;

  CHAR8 Field[] = "content-length";
  CHAR8 Text[] = "7";
  EFI_HTTP_HEADER Header = {Field, Text};
  Ok = Ok && HttpFindHeader(1, &Header, "Content-Length") == &Header;

  Ok = Ok && LoadOptionRoundTrip();

  UINT32 MaxLeaf = 0, Features = 0;
  AsmCpuid(0, &MaxLeaf, nullptr, nullptr, nullptr);
  if (MaxLeaf >= 1) AsmCpuid(1, nullptr, nullptr, &Features, nullptr);
  UINT32 Random = 0;
  const bool HasRdRand = (Features & kCpuidRdRandBit) != 0;
  const bool GotRandom = HasRdRand && AsmRdRand32(&Random);

  // Facts of the platform, shown rather than judged: they differ between firmwares.
  Print(u"FwlibLinkCheck: %a (HOB list %a, PCD protocol %a, RDRAND %a)\n", Ok ? "ok" : "FAIL",
        GetHobList() != nullptr ? "found" : "absent", fwlib::PcdProtocolAvailable() ? "found" : "absent",
        !HasRdRand ? "absent" : (GotRandom ? "works" : "no entropy"));
  return Ok ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, SelfCheck);
}
