// The platform's storage as the recovery driver meets it: volumes carrying
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, the block I/O protocol of their media
// (present or not, removable or not, or none at all) and a device path (on a
// disk one ending in its partition's HD node), holding files of given sizes.
//
// The file protocol answers as EDK II's FAT driver does: names are matched
// without regard to case, a name starting with '\' is taken from the root and
// any other from the directory opened; a missing file gives EFI_NOT_FOUND;
// GetInfo with too small a buffer gives EFI_BUFFER_TOO_SMALL and the size
// needed; EFI_FILE_INFO is laid out as the UEFI record (80 fixed bytes, then
// the file's own name with its terminator). Open (read mode only), Close,
// GetInfo (file information only) and Read (of files) are simulated; every
// other member, and any call on a handle already closed, faults. Every handle
// OpenVolume and Open hand out must be closed again: OpenFiles() lists the
// ones still open, as the pool lists its live blocks.
//
//   sim::Platform P;
//   sim::Storage Disks(P);
//   Disks.AddVolume({sim::DiskPartitionPath(1, 1), {{u"\\EFI\\Microsoft\\Recovery\\BCD", 28672}}});
//   P.StartBoot();   // installed from the next boot prepared on
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/File.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace sim {

class Platform;

// Node bytes: HD(Partition,GPT,<signature>,Start,Size), 42 bytes; the GUID
// signature's first byte is Partition, the rest fixed.
std::vector<UINT8> HardDriveNode(UINT32 Partition, UINT64 Start, UINT64 Size);
// PciRoot(0x0)/Pci(0x1F,0x2)/Sata(Port,0xFFFF,0x0)/HD(Partition,...) with its end node.
std::vector<UINT8> DiskPartitionPath(UINT16 Port, UINT32 Partition);

struct StorageFile {
  std::u16string Path;                  // from the root, "\DIR\NAME.EXT"
  UINT64 Size = 0;
  EFI_STATUS InfoStatus = EFI_SUCCESS;  // what a GetInfo with room enough answers
  // The file's bytes (a boot image, say); when not empty, Size is their
  // count. Empty: each byte is the low byte of its offset.
  std::vector<UINT8> Content;
};

struct StorageVolume {
  std::vector<UINT8> Path;              // the handle's device path; empty: none
  std::vector<StorageFile> Files;
  bool HasBlockIo = true;
  bool MediaPresent = true;
  bool Removable = false;
  EFI_STATUS OpenVolumeStatus = EFI_SUCCESS;
};

class Storage {
 public:
  struct OpenFile {
    std::size_t Volume;                 // index in description order
    std::u16string Path;                // "\" for a root
  };

  explicit Storage(Platform &P);
  ~Storage();
  Storage(const Storage &) = delete;
  Storage &operator=(const Storage &) = delete;

  // Volumes are installed at every boot in the order given, each on a handle
  // of its own.
  void AddVolume(StorageVolume Volume);

  // ----- What happened (this boot) -------------------------------------------
  const std::vector<EFI_HANDLE> &Handles() const { return Handles_; }
  std::vector<OpenFile> OpenFiles() const;
  // Every Open call (hit or miss) and OpenVolume call, in order.
  const std::vector<OpenFile> &Opens() const { return Opens_; }

 private:
  struct FileHandle;
  struct VolumeInstance;

  void InstallBoot(Platform &P);
  static FileHandle *Live(EFI_FILE_PROTOCOL *This, const char *Member);
  FileHandle *NewHandle(std::size_t Volume, std::u16string Path, bool Directory, const StorageFile *File);

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                UINT64 OpenMode, UINT64 Attributes);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer);

  std::vector<StorageVolume> Volumes_;

  // Per boot: rebuilt by InstallBoot.
  std::deque<VolumeInstance> Instances_;
  std::deque<FileHandle> Files_;
  std::vector<EFI_HANDLE> Handles_;
  std::vector<OpenFile> Opens_;

  static Storage *Active_;
};

}  // namespace sim
