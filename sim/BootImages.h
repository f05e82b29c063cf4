// The images boot options carry, and the loader that loads and starts them:
// the DXE core's LoadImage, StartImage and UnloadImage with the image
// verification of a Secure Boot firmware, for images that are not the boot
// loop's drivers.
//
// An image file is bytes of this simulation's own format (no PE/COFF): an
// 8-byte magic "SIMIMAGE", the PE subsystem (10 application, 11 boot-service
// driver) as UINT16 at 8, a signed mark at 10 (1: signed by a key the
// platform trusts), the behaviour name's length at 11, a UINT64 argument at
// 12, the behaviour name (ASCII) at 20, then filler bytes up to the file's
// size. A volume file (StorageFile::Content) or an HTTP body can carry one.
//
// Behaviours are registered by name with the loader; two are always there:
// - "os-loader": calls ExitBootServices with the platform's map key, then
//   ResetSystem with the reset type in the argument (kStayRunning: no reset;
//   the operating system runs on and StartImage comes back with boot
//   services gone);
// - "returns": StartImage returns the argument as its status.
//
// LoadImage, as EDK II's core and DxeImageVerificationLib answer it:
// EFI_INVALID_PARAMETER without an image handle pointer, without both a
// buffer and a path, or with a parent that is no image; EFI_NOT_FOUND when
// a path names no file; with "SecureBoot" 1, an image that is not signed (or
// no image at all) is refused by the policy of its origin: EFI_ACCESS_DENIED
// and no handle (OVMF's policy for every medium, the default), or
// EFI_SECURITY_VIOLATION with the image loaded (a platform whose policy
// defers); bytes that are no image: EFI_UNSUPPORTED (the PE/COFF loader
// finds no image signature); else EFI_SUCCESS and a new handle with
// EFI_LOADED_IMAGE_PROTOCOL.
// StartImage: EFI_INVALID_PARAMETER for a handle that is no loaded image or
// one started before, the load status of an image loaded with
// EFI_SECURITY_VIOLATION, else the behaviour's status; an application, and an
// image that returned an error, is unloaded when it returns.
//
//   sim::Platform P;
//   sim::BootImageLoader Loader(P);
//   auto Bytes = sim::BootImageFile(sim::OsLoaderImage(EfiResetShutdown));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace sim {

inline constexpr UINT16 kSubsystemApplication = 10;
inline constexpr UINT16 kSubsystemBootServiceDriver = 11;
inline constexpr UINT64 kStayRunning = 0xFFFF;

struct BootImage {
  std::string Behaviour = "os-loader";
  UINT64 Argument = kStayRunning;
  bool Signed = true;
  UINT16 Subsystem = kSubsystemApplication;
  std::size_t FileSize = 0;  // the file's size (filler after the header); 0: the header alone
};

// The images most descriptions need.
BootImage OsLoaderImage(std::optional<EFI_RESET_TYPE> Reset = EfiResetShutdown, bool Signed = true);
BootImage ReturningImage(EFI_STATUS Status, bool Signed = true);
BootImage DriverBootImage(bool Signed = true);  // a boot-service driver that returns EFI_SUCCESS

std::vector<UINT8> BootImageFile(const BootImage &Image);
// The image in the bytes, or std::nullopt for bytes that are no image file.
std::optional<BootImage> ParseBootImageFile(const void *Bytes, std::size_t Size);

// Size of a path up to and including its end node; a PlatformFault for a
// node shorter than its header or no end within 64 KiB.
std::size_t DevicePathSizeOf(const EFI_DEVICE_PATH_PROTOCOL *Path);

// The file a device path names, read as EDK II's GetFileBufferByFilePath
// reads it with the given boot policy: through the simple file system the
// path leads to (the rest of the path being file-path nodes), else through
// the load-file protocol the path leads to (a size query, then the buffer).
// Every call goes through the boot services. std::nullopt when neither gives
// the file; Device receives the handle that gave it.
std::optional<std::vector<UINT8>> GetFileBufferByFilePath(bool BootPolicy, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                          EFI_HANDLE *Device = nullptr);

// Where an image comes from, for the verification policy.
enum class ImageOrigin { Network, RemovableMedia, FixedMedia };
enum class ImagePolicy { Deny, Defer };

class BootImageLoader : public ImageServices {
 public:
  // What StartImage runs: the platform, the image's handle and its file.
  using Behaviour = std::function<EFI_STATUS(Platform &P, EFI_HANDLE ImageHandle, const BootImage &Image)>;

  struct Event {
    enum Kind { Load, Start, Unload } What;
    unsigned Boot;
    EFI_HANDLE Handle;  // NULL for a refused load
    EFI_STATUS Status;
    std::optional<BootImage> Image;  // std::nullopt for bytes that are no image
  };

  // Installs itself as P's image services.
  explicit BootImageLoader(Platform &P);
  ~BootImageLoader() override;
  BootImageLoader(const BootImageLoader &) = delete;
  BootImageLoader &operator=(const BootImageLoader &) = delete;

  void RegisterBehaviour(const std::string &Name, Behaviour Run);
  // The refusal for unsigned images from an origin (Deny by default for all three, as in OVMF).
  void SetPolicy(ImageOrigin Origin, ImagePolicy Policy) { Policies_[Origin] = Policy; }

  // Every load, start and unload, in order, across boots.
  const std::vector<Event> &Log() const { return Log_; }
  // The loaded-image protocol of a live image of this boot (NULL otherwise).
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE Handle);

  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                       VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) override;
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) override;
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle) override;

 private:
  struct Live {
    EFI_LOADED_IMAGE_PROTOCOL Protocol;
    EFI_HANDLE Handle = nullptr;
    BootImage Image;
    std::vector<UINT8> FilePath;
    EFI_STATUS LoadStatus = EFI_SUCCESS;
    bool Started = false;
    bool Unloaded = false;
  };
  Live *Find(EFI_HANDLE Handle);
  ImageOrigin OriginOf(const EFI_DEVICE_PATH_PROTOCOL *Path) const;
  void Unload(Live &L, EFI_STATUS Status);

  Platform &P_;
  std::map<std::string, Behaviour> Behaviours_;
  std::map<ImageOrigin, ImagePolicy> Policies_;
  std::vector<Event> Log_;
  std::vector<std::unique_ptr<Live>> Images_;  // this boot's
  static BootImageLoader *Active_;
};

}  // namespace sim
