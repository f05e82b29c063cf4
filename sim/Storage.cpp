/*
 * Simulates UEFI file systems in memory, answering a driver's protocol calls from volume
 * descriptions. AddVolume cleans and stores a description; InstallBoot, run by the platform's boot
 * hook, drops the previous boot's state and installs one handle per volume. Control then comes in
 * through static protocol functions: OpenVolume gives a root handle, Open derives further handles
 * from it, and Read, GetInfo and Close find theirs through Live. Active_ ties these static
 * functions to the one model that may exist at a time. Calls outside the model end in Fault, which
 * throws.
 */
#include "sim/Storage.h"

#include <cstring>
#include <string>

#include "sim/NetworkStack.h"
#include "sim/Platform.h"

namespace sim {
namespace {

constexpr EFI_GUID kDevicePathGuid = EfiGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");
constexpr EFI_GUID kFileInfoGuid = EfiGuid("09576E92-6D3F-11D2-8E39-00A0C969723B");
constexpr UINT8 kMessaging = 0x03, kMedia = 0x04, kSataSub = 0x12, kHardDriveSub = 0x01;

// The file information record: 80 fixed bytes, then the name with its NUL.
constexpr std::size_t kInfoFixedBytes = 80;
constexpr std::size_t kInfoSize = 0, kInfoFileSize = 8, kInfoPhysicalSize = 16, kInfoCreateTime = 24,
                      kInfoLastAccessTime = 40, kInfoModificationTime = 56, kInfoAttribute = 72;
constexpr UINT64 kAttributeDirectory = 0x10, kAttributeArchive = 0x20;
constexpr UINT64 kClusterBytes = 4096;

[[noreturn]] void NotSimulated(const std::string &What) { Fault(What + " is not simulated"); }

// Changes only a to z, unit for unit, so the length stays the same. Open relies on that when it
// cuts a stored path at an upper-cased length.
std::u16string Upper(std::u16string_view Text) {
  std::u16string Out(Text);
  for (auto &C : Out)
    if (C >= u'a' && C <= u'z') C = static_cast<char16_t>(C - u'a' + u'A');
  return Out;
}

// "\A\.\B\..\C" style names reduced to "\A\C"; the root is "\".
std::u16string Normalise(const std::u16string &Path) {
  // Holds the components kept so far; ".." takes off the last one and does nothing at the root.
  // The example above goes A, then A B, back to A, then A C.
  std::vector<std::u16string> Parts;
  std::size_t Start = 0;
  while (Start <= Path.size()) {
    std::size_t End = Path.find(u'\\', Start);
    // The last component runs to the end of the string. Left at npos, End + 1 would wrap to 0 and
    // the loop would never finish.
    if (End == std::u16string::npos) End = Path.size();
    std::u16string Part = Path.substr(Start, End - Start);
    if (Part == u"..") {
      if (!Parts.empty()) Parts.pop_back();
    } else if (!Part.empty() && Part != u".") {
      Parts.push_back(Part);
    }
    Start = End + 1;
  }
  std::u16string Out;
  for (const auto &P : Parts) Out += u"\\" + P;
  return Out.empty() ? u"\\" : Out;
}

// Expects a path from Normalise, which starts with a backslash, so rfind finds one. "\EFI\BCD"
// gives "BCD"; the root has an empty name.
std::u16string LastName(const std::u16string &Path) {
  if (Path == u"\\") return u"";
  return Path.substr(Path.rfind(u'\\') + 1);
}

void Put64(std::vector<UINT8> &Bytes, std::size_t Offset, UINT64 Value) {
  for (int I = 0; I < 8; ++I) Bytes[Offset + I] = static_cast<UINT8>(Value >> (8 * I));
}

// 2026-12-24 10:00:00, no time zone: every time of every file.
void PutTime(std::vector<UINT8> &Bytes, std::size_t Offset) {
  // Bytes not written here, such as minutes and seconds, stay 0 only because GetInfo passes a
  // zero-filled buffer.
  Bytes[Offset + 0] = 0xEA, Bytes[Offset + 1] = 0x07;  // year 2026
  Bytes[Offset + 2] = 12, Bytes[Offset + 3] = 24, Bytes[Offset + 4] = 10;
  Bytes[Offset + 12] = 0xFF, Bytes[Offset + 13] = 0x07;  // EFI_UNSPECIFIED_TIMEZONE
}

// Stubs for members outside the model. They fill their slots in the protocol table, so a call
// faults with the member's name instead of jumping through a null pointer.
EFI_STATUS EFIAPI DeleteNotSimulated(EFI_FILE_PROTOCOL *) { NotSimulated("File.Delete"); }
EFI_STATUS EFIAPI WriteNotSimulated(EFI_FILE_PROTOCOL *, UINTN *, const VOID *) { NotSimulated("File.Write"); }
EFI_STATUS EFIAPI GetPositionNotSimulated(EFI_FILE_PROTOCOL *, UINT64 *) { NotSimulated("File.GetPosition"); }
EFI_STATUS EFIAPI SetPositionNotSimulated(EFI_FILE_PROTOCOL *, UINT64) { NotSimulated("File.SetPosition"); }
EFI_STATUS EFIAPI SetInfoNotSimulated(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const VOID *) {
  NotSimulated("File.SetInfo");
}
EFI_STATUS EFIAPI FlushNotSimulated(EFI_FILE_PROTOCOL *) { NotSimulated("File.Flush"); }
EFI_STATUS EFIAPI OpenExNotSimulated(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64, UINT64,
                                     EFI_FILE_IO_TOKEN *) {
  NotSimulated("File.OpenEx");
}
EFI_STATUS EFIAPI TokenNotSimulated(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { NotSimulated("File.ReadEx/WriteEx/FlushEx"); }

EFI_STATUS EFIAPI ResetNotSimulated(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { NotSimulated("BlockIo.Reset"); }
EFI_STATUS EFIAPI ReadBlocksNotSimulated(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) {
  NotSimulated("BlockIo.ReadBlocks");
}
EFI_STATUS EFIAPI WriteBlocksNotSimulated(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, const VOID *) {
  NotSimulated("BlockIo.WriteBlocks");
}
EFI_STATUS EFIAPI FlushBlocksNotSimulated(EFI_BLOCK_IO_PROTOCOL *) { NotSimulated("BlockIo.FlushBlocks"); }

}  // namespace

std::vector<UINT8> HardDriveNode(UINT32 Partition, UINT64 Start, UINT64 Size) {
  std::vector<UINT8> N(42, 0);
  N[0] = kMedia, N[1] = kHardDriveSub, N[2] = 42;
  for (int I = 0; I < 4; ++I) N[4 + I] = static_cast<UINT8>(Partition >> (8 * I));
  for (int I = 0; I < 8; ++I) N[8 + I] = static_cast<UINT8>(Start >> (8 * I));
  for (int I = 0; I < 8; ++I) N[16 + I] = static_cast<UINT8>(Size >> (8 * I));
  const UINT8 Signature[16] = {static_cast<UINT8>(Partition), 0x3C, 0x5A, 0x1E, 0x4B, 0x2D, 0x4F, 0x11,
                               0x9A, 0x0B, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::memcpy(&N[24], Signature, 16);
  N[40] = 0x02;  // GPT
  N[41] = 0x02;  // GUID signature
  return N;
}

std::vector<UINT8> DiskPartitionPath(UINT16 Port, UINT32 Partition) {
  std::vector<UINT8> Sata(10, 0);
  Sata[0] = kMessaging, Sata[1] = kSataSub, Sata[2] = 10;
  Sata[4] = static_cast<UINT8>(Port), Sata[5] = static_cast<UINT8>(Port >> 8);
  Sata[6] = 0xFF, Sata[7] = 0xFF;  // no port multiplier
  // Start moves with the number: partition 2 begins at block 0x1000. The size of 0x32000 blocks
  // agrees with the LastBlock of 0x31FFF set in InstallBoot.
  return PathOf({PciNodePath(0x1F, 0x2), Sata, HardDriveNode(Partition, 0x800 * Partition, 0x32000)});
}

// One open file or directory: the protocol first, so This points here.
struct Storage::FileHandle {
  EFI_FILE_PROTOCOL Protocol;
  Storage *Owner;
  std::size_t Volume;
  std::u16string Path;
  bool Directory;
  // Null for a directory, set for a file; Read depends on that once it has turned directories
  // away. Points into the volume's description.
  const StorageFile *File;
  UINT64 Position = 0;
  // A closed handle keeps its entry until the next boot, so Live can tell use after Close from a
  // pointer that was never handed out.
  bool Closed = false;
};

// What one volume exposes during a boot. BlockIo holds the address of Media in the same object, so
// a filled instance must not move; push_back on a deque leaves existing elements in place.
struct Storage::VolumeInstance {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;  // first: This points here
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  Storage *Owner;
  std::size_t Index;
};

Storage *Storage::Active_ = nullptr;

Storage::Storage(Platform &P) {
  if (Active_ != nullptr) Fault("Storage: a second storage model on one machine");
  Active_ = this;
  P.OnBoot([this](Platform &M) {
    // If the hook runs after this object is destroyed, the test compares only the pointer value,
    // so nothing of the old model is touched.
    if (Active_ == this) InstallBoot(M);
  });
}

Storage::~Storage() {
  if (Active_ == this) Active_ = nullptr;
}

void Storage::AddVolume(StorageVolume Volume) {
  for (auto &F : Volume.Files) {
    F.Path = Normalise(F.Path);
    // Read copies up to Size bytes out of Content, so the two must agree; a Size given along with
    // real bytes is replaced.
    if (!F.Content.empty()) F.Size = F.Content.size();
  }
  Volumes_.push_back(std::move(Volume));
}

std::vector<Storage::OpenFile> Storage::OpenFiles() const {
  std::vector<OpenFile> Open;
  for (const auto &F : Files_)
    if (!F.Closed) Open.push_back({F.Volume, F.Path});
  return Open;
}

void Storage::InstallBoot(Platform &P) {
  Instances_.clear();
  Files_.clear();
  Handles_.clear();
  Opens_.clear();
  for (std::size_t I = 0; I < Volumes_.size(); ++I) {
    const StorageVolume &V = Volumes_[I];
    // Pushed first and filled in place, because the addresses taken below must be those of the
    // element in the deque.
    Instances_.push_back({});
    VolumeInstance &Inst = Instances_.back();
    Inst.Owner = this;
    Inst.Index = I;
    Inst.FileSystem = {0x00010000, OpenVolume};
    Inst.Media = {};
    Inst.Media.MediaId = static_cast<UINT32>(I + 1);
    Inst.Media.RemovableMedia = V.Removable;
    Inst.Media.MediaPresent = V.MediaPresent;
    Inst.Media.LogicalPartition = TRUE;
    Inst.Media.ReadOnly = FALSE;
    Inst.Media.BlockSize = 512;
    Inst.Media.LastBlock = V.MediaPresent ? 0x31FFF : 0;
    Inst.BlockIo = {0x00010000, &Inst.Media, ResetNotSimulated, ReadBlocksNotSimulated, WriteBlocksNotSimulated,
                    FlushBlocksNotSimulated};
    EFI_HANDLE Handle = P.Install(&Inst.FileSystem);
    if (V.HasBlockIo) P.Install(&Inst.BlockIo, Handle);
    if (!V.Path.empty()) P.InstallProtocol(kDevicePathGuid, const_cast<UINT8 *>(V.Path.data()), Handle);
    Handles_.push_back(Handle);
  }
}

Storage::FileHandle *Storage::NewHandle(std::size_t Volume, std::u16string Path, bool Directory, const StorageFile *File) {
  Files_.push_back({});
  FileHandle &H = Files_.back();
  // Slots are filled by position, so the order must follow the protocol's declaration; the last
  // three are ReadEx, WriteEx and FlushEx.
  H.Protocol = {0x00010000,
                Open,
                Close,
                DeleteNotSimulated,
                Read,
                WriteNotSimulated,
                GetPositionNotSimulated,
                SetPositionNotSimulated,
                GetInfo,
                SetInfoNotSimulated,
                FlushNotSimulated,
                OpenExNotSimulated,
                TokenNotSimulated,
                TokenNotSimulated,
                TokenNotSimulated};
  H.Owner = this;
  H.Volume = Volume;
  H.Path = std::move(Path);
  H.Directory = Directory;
  H.File = File;
  return &H;
}

// Finds the handle by comparing addresses instead of casting This, so an unknown pointer is not
// read through. It returns an open handle or throws, which is why callers do not test for null.
Storage::FileHandle *Storage::Live(EFI_FILE_PROTOCOL *This, const char *Member) {
  if (Active_ == nullptr) Fault(std::string("File.") + Member + " without a storage model");
  for (auto &F : Active_->Files_) {
    if (&F.Protocol != This) continue;
    if (F.Closed) Fault(std::string("File.") + Member + " on a file handle already closed");
    return &F;
  }
  Fault(std::string("File.") + Member + " on something that is no open file of this boot");
}

EFI_STATUS EFIAPI Storage::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  // Works because FileSystem is the first member and so shares the instance's address.
  auto *Inst = reinterpret_cast<VolumeInstance *>(This);
  Storage *Self = Inst->Owner;
  if (Self != Active_) Fault("SimpleFileSystem.OpenVolume of a storage model no longer active");
  // Recorded before the checks below, so refused attempts are listed too.
  Self->Opens_.push_back({Inst->Index, u"\\"});
  const StorageVolume &V = Self->Volumes_[Inst->Index];
  if (Root == nullptr) return EFI_INVALID_PARAMETER;
  if (!V.MediaPresent) return EFI_NO_MEDIA;
  if (EFI_ERROR(V.OpenVolumeStatus)) return V.OpenVolumeStatus;
  *Root = &Self->NewHandle(Inst->Index, u"\\", true, nullptr)->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Storage::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                                UINT64 OpenMode, UINT64) {
  FileHandle *From = Live(This, "Open");
  Storage *Self = From->Owner;
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ) NotSimulated("File.Open in a mode other than read");
  std::u16string Name(reinterpret_cast<const char16_t *>(FileName));
  // Names without a leading backslash are joined to the opened path. From "\EFI\Boot", "..\BCD"
  // becomes "\EFI\BCD", and an empty name gives the directory itself.
  std::u16string Path = Normalise(!Name.empty() && Name[0] == u'\\' ? Name : From->Path + u"\\" + Name);
  Self->Opens_.push_back({From->Volume, Path});
  // Nothing lies below a file, so from a file handle only names taken from the root can match.
  if (!From->Directory && (Name.empty() || Name[0] != u'\\')) return EFI_NOT_FOUND;
  if (Path == u"\\") {
    *NewHandle = &Self->NewHandle(From->Volume, Path, true, nullptr)->Protocol;
    return EFI_SUCCESS;
  }
  const std::u16string Wanted = Upper(Path);
  // Directories are not stored: one exists when some file lies below it. The first match in
  // description order decides.
  for (const auto &F : Self->Volumes_[From->Volume].Files) {
    const std::u16string Have = Upper(F.Path);
    if (Have == Wanted) {
      *NewHandle = &Self->NewHandle(From->Volume, F.Path, false, &F)->Protocol;
      return EFI_SUCCESS;
    }
    // The prefix must end at a separator. With "\EFI\BCD" stored, "\efi" matches and yields "\EFI"
    // in the stored spelling, while "\EF" does not.
    if (Have.size() > Wanted.size() && Have.compare(0, Wanted.size(), Wanted) == 0 && Have[Wanted.size()] == u'\\') {
      *NewHandle = &Self->NewHandle(From->Volume, F.Path.substr(0, Wanted.size()), true, nullptr)->Protocol;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Storage::Close(EFI_FILE_PROTOCOL *This) {
  Live(This, "Close")->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Storage::Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileHandle *H = Live(This, "Read");
  if (H->Directory) NotSimulated("File.Read of a directory");
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Held at 0 so the unsigned subtraction cannot wrap. With Size 10, Position 8 and room for 4,
  // Count is 2; the next read returns 0 bytes with EFI_SUCCESS, which is how the end of the file
  // shows.
  const UINT64 Left = H->Position < H->File->Size ? H->File->Size - H->Position : 0;
  const UINT64 Count = *BufferSize < Left ? *BufferSize : Left;
  if (Count > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The content of a file: its bytes, or each byte the low byte of its offset.
  auto *Out = static_cast<UINT8 *>(Buffer);
  // Count is at most Size - Position, and AddVolume made Size equal the length of Content, so the
  // copy stays within it.
  if (Count > 0 && !H->File->Content.empty())
    std::memcpy(Out, H->File->Content.data() + H->Position, static_cast<std::size_t>(Count));
  else
    for (UINT64 I = 0; I < Count; ++I) Out[I] = static_cast<UINT8>(H->Position + I);
  H->Position += Count;
  *BufferSize = static_cast<UINTN>(Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Storage::GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer) {
  FileHandle *H = Live(This, "GetInfo");
  if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (std::memcmp(InformationType, &kFileInfoGuid, sizeof(EFI_GUID)) != 0) {
    NotSimulated("File.GetInfo of an information type other than the file information");
  }
  const std::u16string Name = LastName(H->Path);
  // The + 1 is the terminator: "BCD" needs 80 + 4 * 2 = 88 bytes, the nameless root 82.
  const std::size_t Size = kInfoFixedBytes + (Name.size() + 1) * 2;
  // Tested before Buffer, so a caller can ask for the size with a count of 0 and a null buffer.
  if (*BufferSize < Size) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (H->File != nullptr && EFI_ERROR(H->File->InfoStatus)) return H->File->InfoStatus;
  std::vector<UINT8> Info(Size, 0);
  const UINT64 FileSize = H->File != nullptr ? H->File->Size : 0;
  Put64(Info, kInfoSize, Size);
  Put64(Info, kInfoFileSize, FileSize);
  // Files round up to whole clusters: 5000 bytes occupy 8192, an empty file 0. A directory counts
  // as one cluster.
  Put64(Info, kInfoPhysicalSize, H->Directory ? kClusterBytes : (FileSize + kClusterBytes - 1) / kClusterBytes * kClusterBytes);
  PutTime(Info, kInfoCreateTime);
  PutTime(Info, kInfoLastAccessTime);
  PutTime(Info, kInfoModificationTime);
  Put64(Info, kInfoAttribute, H->Directory ? kAttributeDirectory : kAttributeArchive);
  for (std::size_t I = 0; I < Name.size(); ++I) {
    Info[kInfoFixedBytes + 2 * I] = static_cast<UINT8>(Name[I]);
    Info[kInfoFixedBytes + 2 * I + 1] = static_cast<UINT8>(Name[I] >> 8);
  }
  std::memcpy(Buffer, Info.data(), Size);
  *BufferSize = Size;
  return EFI_SUCCESS;
}

}  // namespace sim
