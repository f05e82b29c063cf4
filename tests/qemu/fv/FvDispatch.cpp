// A test driver for OVMF: hands our firmware volume (Dispatch.fv of its own
// FAT directory) to the DXE core and lets the core's dispatcher run it.
//
// It copies the volume into pages it never frees (the core reads the files in
// place for the rest of boot), calls the DXE services' ProcessFirmwareVolume
// and Dispatch, and watches what the dispatcher does:
// - every image the core loads installs a loaded-image protocol; a notify
//   records each one whose file path ends in FvFile(<file name>), in load order;
// - while Dispatch runs, boot services' LocateProtocol is wrapped: a call whose
//   return address lies inside one of those images shows that the image's
//   entry ran (each of our drivers locates a protocol in its entry);
// - afterwards, an image whose entry returned an error has been unloaded.
// The fourth file's expression pushes a protocol nobody installs: the first
// Dispatch leaves it alone, a second one finds nothing to do, and once this
// driver installs that protocol the next Dispatch runs it.
// One line per check:  FV <check>: PASS <detail>  or  FV <check>: FAIL <detail>
#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/File.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

inline constexpr EFI_GUID gDxeServicesTableGuid = EfiGuid("05AD34BA-6F02-4214-952E-4DA0398E2BB9");
// What the unmet file's expression waits for (FvUnmet.dxs).
inline constexpr EFI_GUID gUnmetDependencyGuid = EfiGuid("ED43C5E2-C3AB-4F9A-BA4C-CEADD2D4B324");

// The DXE services table up to the members this driver calls.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *MemoryAndIoSpace[13];
  EFI_STATUS(EFIAPI *Dispatch)();
  VOID *Schedule;
  VOID *Trust;
  EFI_STATUS(EFIAPI *ProcessFirmwareVolume)(const VOID *FirmwareVolumeHeader, UINTN Size, EFI_HANDLE *FirmwareVolumeHandle);
};
static_assert(__builtin_offsetof(DXE_SERVICES, Dispatch) == 128 &&
              __builtin_offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 152);

// The files of Dispatch.fv: the FILE_GUIDs of the binary module INFs.
struct KnownFile {
  EFI_GUID Name;
  const CHAR8 *BaseName;
};
constexpr KnownFile kKnownFiles[] = {
    {EfiGuid("12D28634-B9A1-4C0D-B62D-39A1A8549FE1"), "HotPlugPaddingDxe"},
    {EfiGuid("DCDCFA5A-E054-413E-8FE3-A24A6DF59E31"), "BoardConfigDxe"},
    {EfiGuid("184A5B02-3BF2-4577-A00E-E6E0A37DA1B7"), "KelvaneBootDxe"},
    {EfiGuid("0CE2160E-7423-4986-8839-B0B73D558E1A"), "FvUnmet"},
};
constexpr UINTN kKnownCount = sizeof(kKnownFiles) / sizeof(kKnownFiles[0]);

struct LoadRecord {
  UINTN Known;  // index into kKnownFiles
  EFI_HANDLE Handle;
  UINTN Base;
  UINTN Size;
  bool Ran;
};
constexpr UINTN kMaxRecords = 16;
LoadRecord gRecords[kMaxRecords];
UINTN gRecordCount = 0;
UINTN gForeignLoads = 0;
VOID *gRegistration = nullptr;
EFI_STATUS(EFIAPI *gLocateProtocol)(const EFI_GUID *, VOID *, VOID **) = nullptr;
UINTN gFailures = 0;

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return "Success";
  if (Status == EFI_NOT_FOUND) return "Not Found";
  if (Status == EFI_VOLUME_CORRUPTED) return "Volume Corrupt";
  if (Status == EFI_ALREADY_STARTED) return "Already started";
  return EFI_ERROR(Status) ? "an other error" : "a warning";
}

void Report(const CHAR8 *Check, bool Pass, const CHAR16 *Detail) {
  if (!Pass) ++gFailures;
  Print(u"FV %a: %a %s\r\n", Check, Pass ? "PASS" : "FAIL", Detail);
}

// The file name of the last FvFile node of a device path, or null.
const EFI_GUID *FvFileName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_GUID *Found = nullptr;
  for (UINTN Guard = 0; Node != nullptr && Guard < 64; ++Guard) {
    const UINTN Length = Node->Length[0] | (Node->Length[1] << 8);
    if (Node->Type == END_DEVICE_PATH_TYPE || Length < 4) break;
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP && Length >= 20)
      Found = &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Node)->FvFileName;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return Found;
}

VOID EFIAPI OnImageLoaded(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, gRegistration, &Size, &Handle))) return;
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(fwlib::HandleProtocol(Handle, &Image))) continue;
    const EFI_GUID *Name = FvFileName(Image->FilePath);
    UINTN Known = kKnownCount;
    for (UINTN I = 0; Name != nullptr && I < kKnownCount; ++I)
      if (CompareGuid(Name, &kKnownFiles[I].Name)) Known = I;
    if (Known == kKnownCount || gRecordCount == kMaxRecords) {
      ++gForeignLoads;
      continue;
    }
    gRecords[gRecordCount++] = {Known, Handle, reinterpret_cast<UINTN>(Image->ImageBase),
                                static_cast<UINTN>(Image->ImageSize), false};
  }
}

EFI_STATUS EFIAPI WatchedLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  const UINTN Caller = reinterpret_cast<UINTN>(__builtin_return_address(0));
  for (UINTN I = 0; I < gRecordCount; ++I)
    if (Caller >= gRecords[I].Base && Caller - gRecords[I].Base < gRecords[I].Size) gRecords[I].Ran = true;
  return gLocateProtocol(Protocol, Registration, Interface);
}

// The wrapper is in the table only while Dispatch runs; the table's CRC is
// not recomputed, nothing checks it meanwhile.
EFI_STATUS WatchedDispatch(DXE_SERVICES *Dxe) {
  gLocateProtocol = gBS->LocateProtocol;
  gBS->LocateProtocol = WatchedLocateProtocol;
  const EFI_STATUS Status = Dxe->Dispatch();
  gBS->LocateProtocol = gLocateProtocol;
  return Status;
}

DXE_SERVICES *FindDxeServices() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, &gDxeServicesTableGuid))
      return static_cast<DXE_SERVICES *>(gST->ConfigurationTable[I].VendorTable);
  return nullptr;
}

// The volume file in pages that stay allocated, or 0.
EFI_PHYSICAL_ADDRESS ReadVolume(const CHAR16 *Name, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(gImageHandle, &Image)) ||
      EFI_ERROR(fwlib::HandleProtocol(Image->DeviceHandle, &Volume)))
    return 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Volume->OpenVolume(Volume, &Root))) return 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) return 0;
  constexpr UINTN kPages = 64;  // 256 KiB, well above our three drivers
  EFI_PHYSICAL_ADDRESS Pages = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, kPages, &Pages);
  UINTN Read = kPages * 4096;
  if (!EFI_ERROR(Status)) Status = File->Read(File, &Read, reinterpret_cast<VOID *>(Pages));
  File->Close(File);
  if (EFI_ERROR(Status) || Read == kPages * 4096) {
    if (Pages != 0) gBS->FreePages(Pages, kPages);
    return 0;
  }
  *Size = Read;
  return Pages;
}

const LoadRecord *RecordOf(UINTN Known) {
  for (UINTN I = 0; I < gRecordCount; ++I)
    if (gRecords[I].Known == Known) return &gRecords[I];
  return nullptr;
}

UINTN LoadsOf(UINTN Known) {
  UINTN Count = 0;
  for (UINTN I = 0; I < gRecordCount; ++I) Count += gRecords[I].Known == Known ? 1 : 0;
  return Count;
}

void ReportDriver(UINTN Known, bool ExpectKept) {
  CHAR16 Detail[120];
  const LoadRecord *Record = RecordOf(Known);
  if (Record == nullptr) {
    UnicodeSPrint(Detail, sizeof(Detail), u"%a not loaded", kKnownFiles[Known].BaseName);
    Report("driver", false, Detail);
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  const bool Kept = !EFI_ERROR(fwlib::HandleProtocol(Record->Handle, &Image));
  UnicodeSPrint(Detail, sizeof(Detail), u"%a loaded %lu time(s) from the volume, entry %a, image %a",
                kKnownFiles[Known].BaseName, static_cast<UINT64>(LoadsOf(Known)), Record->Ran ? "ran" : "did not run",
                Kept ? "kept (entry succeeded)" : "unloaded (entry returned an error)");
  Report("driver", LoadsOf(Known) == 1 && Record->Ran && Kept == ExpectKept, Detail);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  fwlib::LibInitialize(ImageHandle, SystemTable);
  CHAR16 Detail[120];
  DXE_SERVICES *Dxe = FindDxeServices();
  UINTN Size = 0;
  const EFI_PHYSICAL_ADDRESS Buffer = Dxe != nullptr ? ReadVolume(u"\\Dispatch.fv", &Size) : 0;
  UnicodeSPrint(Detail, sizeof(Detail), u"DXE services %a, volume of %lu bytes in pages of its own",
                Dxe != nullptr ? "found" : "missing", static_cast<UINT64>(Size));
  Report("setup", Buffer != 0, Detail);
  if (Buffer == 0) return EFI_NOT_FOUND;

  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnImageLoaded, nullptr, &Event)) ||
      EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiLoadedImageProtocolGuid, Event, &gRegistration))) {
    Report("setup", false, u"no loaded-image notify");
    return EFI_OUT_OF_RESOURCES;
  }
  // The core's search by registration starts at the first image ever
  // loaded: step past every image there is before the volume is handed over.
  for (;;) {
    EFI_HANDLE Existing = nullptr;
    UINTN HandleSize = sizeof(Existing);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, gRegistration, &HandleSize, &Existing))) break;
  }

  EFI_HANDLE FvHandle = nullptr;
  const EFI_STATUS Processed = Dxe->ProcessFirmwareVolume(reinterpret_cast<const VOID *>(Buffer), Size, &FvHandle);
  UnicodeSPrint(Detail, sizeof(Detail), u"%a, %lu image(s) loaded before Dispatch", StatusName(Processed),
                static_cast<UINT64>(gRecordCount));
  Report("ProcessFirmwareVolume", Processed == EFI_SUCCESS && FvHandle != nullptr && gRecordCount == 0, Detail);
  if (EFI_ERROR(Processed)) return Processed;

  const EFI_STATUS First = WatchedDispatch(Dxe);
  UnicodeSPrint(Detail, sizeof(Detail), u"%a", StatusName(First));
  Report("Dispatch", First == EFI_SUCCESS, Detail);
  for (UINTN I = 0; I < gRecordCount; ++I)
    Print(u"FV order %lu: %a\r\n", static_cast<UINT64>(I + 1), kKnownFiles[gRecords[I].Known].BaseName);
  ReportDriver(0, true);
  ReportDriver(1, true);
  // Without MgmtFirmwareHob (OVMF has none) the recovery driver's entry says
  // EFI_UNSUPPORTED after it has run.
  ReportDriver(2, false);
  UnicodeSPrint(Detail, sizeof(Detail), u"FvUnmet loaded %lu time(s)", static_cast<UINT64>(LoadsOf(3)));
  Report("unmet dependency", LoadsOf(3) == 0, Detail);

  const EFI_STATUS Again = WatchedDispatch(Dxe);
  UnicodeSPrint(Detail, sizeof(Detail), u"%a, FvUnmet loaded %lu time(s)", StatusName(Again), static_cast<UINT64>(LoadsOf(3)));
  Report("Dispatch again", Again == EFI_NOT_FOUND && LoadsOf(3) == 0, Detail);

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gUnmetDependencyGuid, EFI_NATIVE_INTERFACE, nullptr);
  const EFI_STATUS Met = EFI_ERROR(Status) ? Status : WatchedDispatch(Dxe);
  const LoadRecord *Unmet = RecordOf(3);
  UnicodeSPrint(Detail, sizeof(Detail), u"%a, FvUnmet loaded %lu time(s), entry %a", StatusName(Met),
                static_cast<UINT64>(LoadsOf(3)), Unmet != nullptr && Unmet->Ran ? "ran" : "did not run");
  Report("dependency installed", Met == EFI_SUCCESS && LoadsOf(3) == 1 && Unmet->Ran, Detail);

  gBS->CloseEvent(Event);
  UnicodeSPrint(Detail, sizeof(Detail), u"%lu failure(s), %lu other image(s) loaded", static_cast<UINT64>(gFailures),
                static_cast<UINT64>(gForeignLoads));
  Report("summary", gFailures == 0, Detail);
  return EFI_SUCCESS;
}
