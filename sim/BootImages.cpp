/*
 * Encodes simulated boot images as small byte files and provides the image services that load,
 * start and unload them. An image carries no machine code: its file names a behaviour, and
 * starting it runs the function registered under that name with the image's argument. Loading
 * takes bytes from a caller's buffer or reads them through the device path, parses them, applies
 * the secure-boot policy and installs a loaded-image protocol on a new handle. That handle then
 * leads StartImage and UnloadImage back to the loader's own record. Records live until the next
 * boot clears them, while load, start and unload events go to a log.
 */
#include "sim/BootImages.h"

#include <cstring>

#include "sim/SecureBoot.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/File.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'S', 'I', 'M', 'I', 'M', 'A', 'G', 'E'};
// Layout: magic in bytes 0 to 7, subsystem in 8 and 9, signed flag in 10, name length in 11,
// argument in 12 to 19, then the name from 20 without a terminator. BootImageFile and
// ParseBootImageFile must agree on it.
constexpr std::size_t kSubsystemAt = 8, kSignedAt = 10, kNameLengthAt = 11, kArgumentAt = 12, kNameAt = 20;
constexpr std::size_t kDevicePathLimit = 0x10000;

// The length is little-endian and counts the four header bytes: 0x04, 0x01 gives 0x0104, or 260. A
// length of 0 would keep a walk on the same node forever, so the loops here rely on
// DevicePathSizeOf having checked the path first.
UINTN NodeLength(const UINT8 *Node) { return Node[2] | Node[3] << 8; }
bool IsEnd(const UINT8 *Node) { return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE; }

// The path's bytes with its end node (an empty vector for a malformed one).
std::vector<UINT8> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Only a null path gives the empty vector; a malformed one ends in Fault inside
  // DevicePathSizeOf.
  if (Path == nullptr) return {};
  std::size_t Size = DevicePathSizeOf(Path);
  auto Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + Size);
}

// The file through the simple file system the path leads to: every node after the volume's
// path is a file-path node, opened one after the other as EDK II does.
std::optional<std::vector<UINT8>> ReadThroughFileSystem(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device) {
  EFI_DEVICE_PATH_PROTOCOL *Node = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  // LocateDevicePath moves Node past the part that matched the volume, so what is left names the
  // file. The cast only satisfies the service's signature; Path itself stays at the start.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Node, &Handle))) return std::nullopt;
  std::vector<std::u16string> Names;
  for (auto N = reinterpret_cast<const UINT8 *>(Node); !IsEnd(N); N += NodeLength(N)) {
    // A usable node needs its 4-byte header and at least one 16-bit character, hence 6. Any other
    // kind of node makes the whole lookup fail.
    if (N[0] != MEDIA_DEVICE_PATH || N[1] != MEDIA_FILEPATH_DP || NodeLength(N) < 6) return std::nullopt;
    std::u16string Name;
    // The name ends at a zero character or at the node's end, whichever comes first. A node of
    // length 12 is read at offsets 4, 6, 8 and 10; an odd last byte is ignored.
    for (std::size_t I = 4; I + 1 < NodeLength(N); I += 2) {
      char16_t C = static_cast<char16_t>(N[I] | N[I + 1] << 8);
      if (C == 0) break;
      Name.push_back(C);
    }
    Names.push_back(Name);
  }
  // The path ended at the volume, so no file was named.
  if (Names.empty()) return std::nullopt;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs)))) return std::nullopt;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &File))) return std::nullopt;
  for (const auto &Name : Names) {
    EFI_FILE_PROTOCOL *Next = nullptr;
    EFI_STATUS Status = File->Open(File, &Next, reinterpret_cast<const CHAR16 *>(Name.c_str()), EFI_FILE_MODE_READ, 0);
    // The parent is closed whether or not Open succeeded, which leaves exactly one open file to
    // carry into the next round and none on failure.
    File->Close(File);
    if (EFI_ERROR(Status)) return std::nullopt;
    File = Next;
  }
  // 80 bytes hold the fixed fields of EFI_FILE_INFO but no name. The first GetInfo therefore
  // usually reports the needed size in InfoSize, and the second call gets a buffer of that size.
  std::vector<UINT8> Info(80);
  UINTN InfoSize = Info.size();
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info.resize(InfoSize);
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  }
  if (EFI_ERROR(Status)) {
    File->Close(File);
    return std::nullopt;
  }
  UINT64 Size = 0;
  // FileSize is the second 8-byte field of EFI_FILE_INFO, after the structure's own Size.
  std::memcpy(&Size, Info.data() + 8, 8);
  std::vector<UINT8> Bytes(static_cast<std::size_t>(Size));
  UINTN Read = Bytes.size();
  Status = File->Read(File, &Read, Bytes.data());
  File->Close(File);
  // A short read counts as failure, so callers get the whole file or nothing.
  if (EFI_ERROR(Status) || Read != Bytes.size()) return std::nullopt;
  // Device is written only on success; after a failure the load-file attempt starts with the
  // caller's value untouched.
  if (Device) *Device = Handle;
  return Bytes;
}

// The file through the load-file protocol the path leads to: a size query, then the buffer.
std::optional<std::vector<UINT8>> ReadThroughLoadFile(bool BootPolicy, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device) {
  EFI_DEVICE_PATH_PROTOCOL *Node = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiLoadFileProtocolGuid, &Node, &Handle))) return std::nullopt;
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile)))) return std::nullopt;
  UINTN Size = 0;
  // With a null buffer the one useful answer is EFI_BUFFER_TOO_SMALL, which sets Size. Any other
  // status, even success, means there is no file to fetch.
  if (LoadFile->LoadFile(LoadFile, Node, BootPolicy, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return std::nullopt;
  EFI_STATUS Status = LoadFile->LoadFile(LoadFile, Node, BootPolicy, &Size, Buffer);
  std::optional<std::vector<UINT8>> Bytes;
  // Size is read after the second call, which may have changed it. The bytes are copied out so
  // that the pool buffer can be freed on both the success and the failure path.
  if (!EFI_ERROR(Status)) Bytes = std::vector<UINT8>(static_cast<UINT8 *>(Buffer), static_cast<UINT8 *>(Buffer) + Size);
  gBS->FreePool(Buffer);
  if (Bytes && Device) *Device = Handle;
  return Bytes;
}

// Leaves boot services with the current map key, then resets the machine or keeps running. If the
// exit fails, the status goes back to StartImage with boot services still present, and the image
// is unloaded like any other that returned.
EFI_STATUS OsLoader(Platform &P, EFI_HANDLE Image, const BootImage &File) {
  EFI_STATUS Status = P.SystemTable()->BootServices->ExitBootServices(Image, P.MapKey());
  if (EFI_ERROR(Status)) return Status;
  if (File.Argument != kStayRunning)
    P.RuntimeServices()->ResetSystem(static_cast<EFI_RESET_TYPE>(File.Argument), EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

// The argument is the status itself, as ReturningImage stored it.
EFI_STATUS Returns(Platform &, EFI_HANDLE, const BootImage &File) { return static_cast<EFI_STATUS>(File.Argument); }

}  // namespace

// Argument has a double use: a reset type, or kStayRunning when no reset is wanted. OsLoader makes
// the same distinction when it runs.
BootImage OsLoaderImage(std::optional<EFI_RESET_TYPE> Reset, bool Signed) {
  BootImage I;
  I.Behaviour = "os-loader";
  I.Argument = Reset ? static_cast<UINT64>(*Reset) : kStayRunning;
  I.Signed = Signed;
  return I;
}

BootImage ReturningImage(EFI_STATUS Status, bool Signed) {
  BootImage I;
  I.Behaviour = "returns";
  I.Argument = Status;
  I.Signed = Signed;
  return I;
}

// Differs from ReturningImage only in the subsystem, but that decides its fate: after a successful
// start StartImage keeps a driver loaded, while it unloads an application.
BootImage DriverBootImage(bool Signed) {
  BootImage I = ReturningImage(EFI_SUCCESS, Signed);
  I.Subsystem = kSubsystemBootServiceDriver;
  return I;
}

// The name length has a single byte, hence the limit of 255. FileSize can only lengthen the file:
// "os-loader" has 9 characters, so header and name take 29 bytes, a smaller FileSize changes
// nothing, and a larger one adds filler starting with the value 29 at offset 29.
std::vector<UINT8> BootImageFile(const BootImage &Image) {
  if (Image.Behaviour.empty() || Image.Behaviour.size() > 255) Fault("BootImageFile: a behaviour name of 1 to 255 characters");
  std::vector<UINT8> Bytes(kNameAt + Image.Behaviour.size(), 0);
  std::memcpy(Bytes.data(), kMagic, sizeof(kMagic));
  Bytes[kSubsystemAt] = static_cast<UINT8>(Image.Subsystem);
  Bytes[kSubsystemAt + 1] = static_cast<UINT8>(Image.Subsystem >> 8);
  Bytes[kSignedAt] = Image.Signed ? 1 : 0;
  Bytes[kNameLengthAt] = static_cast<UINT8>(Image.Behaviour.size());
  // Little-endian, lowest byte first: an argument of 0x0102 puts 0x02 at offset 12 and 0x01 at
  // offset 13.
  for (int I = 0; I < 8; ++I) Bytes[kArgumentAt + I] = static_cast<UINT8>(Image.Argument >> (8 * I));
  std::memcpy(Bytes.data() + kNameAt, Image.Behaviour.data(), Image.Behaviour.size());
  // Filler: each byte the low byte of its offset.
  for (std::size_t I = Bytes.size(); I < Image.FileSize; ++I) Bytes.push_back(static_cast<UINT8>(I));
  return Bytes;
}

std::optional<BootImage> ParseBootImageFile(const void *Data, std::size_t Size) {
  auto Bytes = static_cast<const UINT8 *>(Data);
  // The null and size tests come first so that the magic and the header fields are read only from
  // bytes that exist.
  if (Data == nullptr || Size < kNameAt || std::memcmp(Bytes, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
  std::size_t NameLength = Bytes[kNameLengthAt];
  // The name must fit in the data: a length of 9 needs at least 29 bytes. Whatever follows the
  // name is accepted and counts only towards FileSize.
  if (NameLength == 0 || kNameAt + NameLength > Size) return std::nullopt;
  BootImage I;
  I.Subsystem = static_cast<UINT16>(Bytes[kSubsystemAt] | Bytes[kSubsystemAt + 1] << 8);
  I.Signed = Bytes[kSignedAt] == 1;
  I.Argument = 0;
  // The cast must come before the shift; a UINT8 would otherwise be promoted to int, too narrow
  // for shifts up to 56.
  for (int K = 0; K < 8; ++K) I.Argument |= static_cast<UINT64>(Bytes[kArgumentAt + K]) << (8 * K);
  I.Behaviour.assign(reinterpret_cast<const char *>(Bytes + kNameAt), NameLength);
  I.FileSize = Size;
  return I;
}

// Returns the length including the end node: a 12-byte node followed by a 4-byte end gives 16.
// Only the end of the entire path stops the walk; an end node that merely closes one instance is
// stepped over. Path must not be null, which callers check beforehand.
std::size_t DevicePathSizeOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  auto Bytes = reinterpret_cast<const UINT8 *>(Path);
  std::size_t Size = 0;
  for (;;) {
    // Tested before each header is read, so a path without an end cannot send the walk on through
    // memory indefinitely.
    if (Size + 4 > kDevicePathLimit) Fault("a device path without an end node within 64 KiB");
    const UINT8 *Node = Bytes + Size;
    UINTN Length = NodeLength(Node);
    if (Length < 4) Fault("a device path node shorter than its header");
    Size += Length;
    if (IsEnd(Node)) return Size;
  }
}

std::optional<std::vector<UINT8>> GetFileBufferByFilePath(bool BootPolicy, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                          EFI_HANDLE *Device) {
  if (Path == nullptr) return std::nullopt;
  // The file system has precedence; load-file is tried only when that gives no bytes, for whatever
  // reason.
  if (auto Bytes = ReadThroughFileSystem(Path, Device)) return Bytes;
  // The second load-file protocol serves only non-boot loads; this platform has none.
  return ReadThroughLoadFile(BootPolicy, Path, Device);
}

// ----- The loader ------------------------------------------------------------------

BootImageLoader *BootImageLoader::Active_ = nullptr;

BootImageLoader::BootImageLoader(Platform &P) : P_(P) {
  if (Active_ != nullptr) Fault("BootImageLoader: a second image loader on one machine");
  Active_ = this;
  Behaviours_["os-loader"] = OsLoader;
  Behaviours_["returns"] = Returns;
  P.SetImageServices(this);
  P.OnBoot([this](Platform &) {
    // The callback may run after this loader is destroyed. Active_ is static and cleared by the
    // destructor, so the comparison keeps it away from a dead Images_.
    if (Active_ == this) Images_.clear();
  });
}

BootImageLoader::~BootImageLoader() {
  // Another object may have been set as image services since, and that one must stay in place.
  if (P_.ImageServicesOrNull() == this) P_.SetImageServices(nullptr);
  if (Active_ == this) Active_ = nullptr;
}

// Registering an existing name replaces its function, the two built-in ones included.
void BootImageLoader::RegisterBehaviour(const std::string &Name, Behaviour Run) { Behaviours_[Name] = std::move(Run); }

BootImageLoader::Live *BootImageLoader::Find(EFI_HANDLE Handle) {
  // Unloaded records stay in the list but are never found again, and a null handle matches
  // nothing. The returned pointer survives growth of Images_, since the vector holds pointers to
  // the records.
  for (auto &L : Images_)
    if (L->Handle == Handle && Handle != nullptr && !L->Unloaded) return L.get();
  return nullptr;
}

// The pointer leads into the loader's own record, so it must not be kept past the next boot, which
// destroys the records.
EFI_LOADED_IMAGE_PROTOCOL *BootImageLoader::LoadedImage(EFI_HANDLE Handle) {
  Live *L = Find(Handle);
  return L ? &L->Protocol : nullptr;
}

// A MAC node makes an image a network one (OVMF verifies those by the removable-media policy
// too, but a platform may set them apart); otherwise the medium's block I/O decides.
ImageOrigin BootImageLoader::OriginOf(const EFI_DEVICE_PATH_PROTOCOL *Path) const {
  if (Path == nullptr) return ImageOrigin::FixedMedia;
  for (auto N = reinterpret_cast<const UINT8 *>(Path); !IsEnd(N); N += NodeLength(N))
    if (N[0] == MESSAGING_DEVICE_PATH && N[1] == MSG_MAC_ADDR_DP) return ImageOrigin::Network;
  EFI_DEVICE_PATH_PROTOCOL *Node = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // Each call depends on the one before, and a failure anywhere falls through to FixedMedia, as
  // does block I/O without media data.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Node, &Handle)) &&
      !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) &&
      BlockIo->Media && BlockIo->Media->RemovableMedia)
    return ImageOrigin::RemovableMedia;
  return ImageOrigin::FixedMedia;
}

// Bad arguments and a file that cannot be read return without a log entry; from parsing onwards
// each outcome is logged, a refusal with a null handle. EFI_SECURITY_VIOLATION is the one error
// that still yields an image handle.
EFI_STATUS BootImageLoader::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  if (ImageHandle == nullptr || (SourceBuffer == nullptr && DevicePath == nullptr)) return EFI_INVALID_PARAMETER;
  // The parent has to be a loaded image itself, recognised by the protocol on its handle.
  if (Parent == nullptr || P_.InterfaceOn(Parent, gEfiLoadedImageProtocolGuid) == nullptr) return EFI_INVALID_PARAMETER;
  if (DevicePath != nullptr) DevicePathSizeOf(DevicePath);   // faults on a malformed path
  *ImageHandle = nullptr;
  std::vector<UINT8> Bytes;
  EFI_HANDLE Device = nullptr;
  // A source buffer wins over the path, which then serves only to find the origin, the device and
  // the file path.
  if (SourceBuffer != nullptr) {
    Bytes.assign(static_cast<UINT8 *>(SourceBuffer), static_cast<UINT8 *>(SourceBuffer) + SourceSize);
  } else {
    auto File = GetFileBufferByFilePath(BootPolicy != 0, DevicePath, &Device);
    if (!File) return EFI_NOT_FOUND;
    Bytes = std::move(*File);
  }
  std::optional<BootImage> Image = ParseBootImageFile(Bytes.data(), Bytes.size());
  auto Refuse = [&](EFI_STATUS Status) {
    Log_.push_back(Event{Event::Load, P_.BootIndex(), nullptr, Status, Image});
    return Status;
  };
  EFI_STATUS LoadStatus = EFI_SUCCESS;
  // Data that did not parse counts as unsigned here, so under enforcement it gets
  // EFI_ACCESS_DENIED and not EFI_UNSUPPORTED. An origin without a policy entry is denied. Any
  // policy but Deny lets a parsed unsigned image load, marked with EFI_SECURITY_VIOLATION.
  if (SecureBootEnforcing(P_) && !(Image && Image->Signed)) {
    auto It = Policies_.find(OriginOf(DevicePath));
    ImagePolicy Policy = It == Policies_.end() ? ImagePolicy::Deny : It->second;
    if (Policy == ImagePolicy::Deny || !Image) return Refuse(EFI_ACCESS_DENIED);
    LoadStatus = EFI_SECURITY_VIOLATION;
  }
  if (!Image) return Refuse(EFI_UNSUPPORTED);

  auto L = std::make_unique<Live>();
  L->Image = *Image;
  if (DevicePath != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
    EFI_HANDLE Found = nullptr;
    // On a match Node points at the remainder of the path, so FilePath is relative to the device
    // found, which replaces the one noted while reading. Without a match the whole path is kept.
    // Either way it is a copy, so the caller may free its path afterwards.
    if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Node, &Found))) {
      Device = Found;
      L->FilePath = PathBytes(Node);
    } else {
      L->FilePath = PathBytes(DevicePath);
    }
  }
  L->LoadStatus = LoadStatus;
  bool Application = Image->Subsystem == kSubsystemApplication;
  // FilePath must be filled before this point, because the protocol stores a pointer into its
  // bytes. Platform and callers hold the address of Protocol, which is why each record has its own
  // heap allocation. The image base stays null, as there is no code to map.
  L->Protocol = EFI_LOADED_IMAGE_PROTOCOL{EFI_LOADED_IMAGE_PROTOCOL_REVISION,
                                          Parent,
                                          P_.SystemTable(),
                                          Device,
                                          L->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(L->FilePath.data()),
                                          nullptr,
                                          0,
                                          nullptr,
                                          nullptr,
                                          Bytes.size(),
                                          Application ? EfiLoaderCode : EfiBootServicesCode,
                                          Application ? EfiLoaderData : EfiBootServicesData,
                                          nullptr};
  L->Handle = P_.InstallProtocol(gEfiLoadedImageProtocolGuid, &L->Protocol);
  *ImageHandle = L->Handle;
  Log_.push_back(Event{Event::Load, P_.BootIndex(), L->Handle, LoadStatus, Image});
  // The move empties L, so its handle had to be handed out and logged first.
  Images_.push_back(std::move(L));
  return LoadStatus;
}

// The record is only marked, not erased: StartImage still holds a reference to it, and Images_ is
// emptied at the next boot.
void BootImageLoader::Unload(Live &L, EFI_STATUS Status) {
  P_.UninstallProtocol(L.Handle, gEfiLoadedImageProtocolGuid, &L.Protocol);
  L.Unloaded = true;
  Log_.push_back(Event{Event::Unload, P_.BootIndex(), L.Handle, Status, L.Image});
}

EFI_STATUS BootImageLoader::StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Live *L = Find(ImageHandle);
  if (L == nullptr || L->Started) return EFI_INVALID_PARAMETER;
  // An image loaded with EFI_SECURITY_VIOLATION gets that status again on each attempt and stays
  // loaded, not started.
  if (EFI_ERROR(L->LoadStatus)) return L->LoadStatus;
  auto It = Behaviours_.find(L->Image.Behaviour);
  if (It == Behaviours_.end()) Fault("StartImage: no behaviour \"" + L->Image.Behaviour + "\" is registered with the image loader");
  // Set before the behaviour runs, so a nested start of the same handle is refused.
  L->Started = true;
  if (ExitDataSize) *ExitDataSize = 0;
  if (ExitData) *ExitData = nullptr;
  // An index is kept because the behaviour may load or start further images, and growth of the log
  // would invalidate a reference to the entry.
  std::size_t At = Log_.size();
  Log_.push_back(Event{Event::Start, P_.BootIndex(), ImageHandle, EFI_SUCCESS, L->Image});
  EFI_STATUS Status = EFI_SUCCESS;
  // Both are copies, so the running behaviour is unaffected if its name is registered anew
  // meanwhile.
  Behaviour Run = It->second;
  BootImage Image = L->Image;
  P_.RunAs("image:" + Image.Behaviour, [&] { Status = Run(P_, ImageHandle, Image); });
  // The start entry was logged as successful before the run so that it precedes events the
  // behaviour causes; now it gets the real status. An application is then unloaded whatever it
  // returned, a driver only on error.
  Log_[At].Status = Status;
  // Once boot services are gone nothing is unloaded any more.
  if (!P_.BootServicesExited() && (EFI_ERROR(Status) || Image.Subsystem == kSubsystemApplication)) Unload(*L, Status);
  return Status;
}

// Works only for an image that was loaded but never started, including one that carries
// EFI_SECURITY_VIOLATION.
EFI_STATUS BootImageLoader::UnloadImage(EFI_HANDLE ImageHandle) {
  Live *L = Find(ImageHandle);
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  // A started driver without an unload function of its own cannot be unloaded.
  if (L->Started) return EFI_UNSUPPORTED;
  Unload(*L, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim
