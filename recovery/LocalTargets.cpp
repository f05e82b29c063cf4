// The local recovery targets: OEM pre-boot applications and Windows recovery
// environments.
#include "recovery/LocalTargets.h"

#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "recovery/RecoveryDescription.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace recovery {

constinit const OemPbaPair OemPbaTable[] = {
    {u"OEM PBA", u"\\OemPba.efi"},
    {nullptr, nullptr},
};

namespace {

// The entry's path buffer: 600 bytes, so a longer text is cut at 299 characters.
constexpr UINTN kPathBufferBytes = 600;

// Narrows Text into a field of FieldSize bytes and its length into *Length.
// A text that does not fit with its terminator leaves both as they were.
VOID StoreText(const CHAR16 *Text, CHAR8 *Field, UINTN FieldSize, UINT16 *Length) {
  if (EFI_ERROR(UnicodeStrToAsciiStrS(Text, Field, FieldSize))) return;
  *Length = static_cast<UINT16>(StrLen(Text));
}

// The volume's root when the handle's media is present and it opens; NULL
// otherwise.
EFI_FILE_PROTOCOL *OpenPresentVolume(EFI_HANDLE Handle) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(Handle, &BlockIo)) || BlockIo->Media == nullptr || !BlockIo->Media->MediaPresent) {
    return nullptr;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(Handle, &FileSystem))) return nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) return nullptr;
  return Root;
}

// TRUE when Root holds both Windows files with a size above 0.
BOOLEAN HoldsWindowsRecovery(EFI_FILE_PROTOCOL *Root) {
  BOOLEAN Present = FALSE;
  if (EFI_ERROR(IsFilePresent(Root, kWinReBcdPath, &Present)) || !Present) return FALSE;
  if (EFI_ERROR(IsFilePresent(Root, kWindowsBootManagerPath, &Present)) || !Present) return FALSE;
  return TRUE;
}

}  // namespace

EFI_STATUS DiscoverOemPbaTargets(BootTargetEntry *Entries, UINT16 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  for (const OemPbaPair *Pair = OemPbaTable; Pair->Description != nullptr && Pair->Path != nullptr; ++Pair) {
    if (*Count >= kMaxBootTargets) return EFI_BUFFER_TOO_SMALL;
    BootTargetEntry &Entry = Entries[*Count];
    StoreText(Pair->Description, Entry.Description, sizeof(Entry.Description), &Entry.DescriptionLength);
    StoreText(Pair->Path, Entry.DevicePathText, sizeof(Entry.DevicePathText), &Entry.DevicePathTextLength);
    Entry.TargetType = kTargetTypePba;
    ++*Count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiscoverWinReTargets(BootTargetEntry *Entries, UINT16 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 Description[kDescriptionCharacters] = {};
  EFI_STATUS Status = BuildRecoveryDescription(kWinReTargetSuffix, Description);
  if (EFI_ERROR(Status)) return Status;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;

  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_FILE_PROTOCOL *Root = OpenPresentVolume(Handles[Index]);
    if (Root == nullptr) continue;
    const BOOLEAN Qualifies = HoldsWindowsRecovery(Root);
    Root->Close(Root);
    if (!Qualifies) continue;
    // A path that is not sound (a node shorter than its header, one running
    // past the bound, no end node) is not handed to the text conversion.
    const EFI_DEVICE_PATH_PROTOCOL *VolumePath = DevicePathFromHandle(Handles[Index]);
    if (VolumePath == nullptr || !IsDevicePathValid(VolumePath, 0)) continue;
    CHAR16 *VolumeText = ConvertDevicePathToText(VolumePath, TRUE, TRUE);
    if (VolumeText == nullptr) continue;
    if (*Count >= kMaxBootTargets) {
      FreePool(VolumeText);
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    CHAR16 Path[kPathBufferBytes / sizeof(CHAR16)];
    UnicodeSPrint(Path, sizeof(Path), u"%s/%s", VolumeText, kWindowsBootManagerPath);
    FreePool(VolumeText);
    BootTargetEntry &Entry = Entries[*Count];
    Entry.TargetType = kTargetTypeWinRe;
    StoreText(Description, Entry.Description, sizeof(Entry.Description), &Entry.DescriptionLength);
    StoreText(Path, Entry.DevicePathText, sizeof(Entry.DevicePathText), &Entry.DevicePathTextLength);
    ++*Count;
  }
  FreePool(Handles);
  return Status;
}

EFI_STATUS IsFilePresent(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, BOOLEAN *Present) {
  *Present = FALSE;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, FileName, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;

  UINTN InfoSize = 0;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  // A file system that answers the size query without asking for room, or
  // with less room than the record's fixed part, gives nothing to read the
  // size from.
  if (Status != EFI_BUFFER_TOO_SMALL || InfoSize < SIZE_OF_EFI_FILE_INFO) {
    File->Close(File);
    return EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL ? Status : EFI_DEVICE_ERROR;
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(InfoSize));
  if (Info == nullptr) {
    File->Close(File);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (EFI_ERROR(Status)) {
    FreePool(Info);
    File->Close(File);
    return Status;
  }
  if (Info->FileSize > 0) *Present = TRUE;
  Status = File->Close(File);
  FreePool(Info);
  return Status;
}

}  // namespace recovery
