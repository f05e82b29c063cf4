// The boot manager of the simulated platform: EDK II 202211's BdsDxe with
// its boot-manager library and a platform boot manager that knows the
// recovery driver's protocol, as OVMF runs them. One step plays the whole of
// it:
//
// 1. BootNext is read and kept (only a 2-byte one counts) before any
//    platform hook runs;
// 2. EndOfDxe is signalled; every handle is connected (ConnectController,
//    recursive);
// 3. KelvaneBootProtocol (GUID 93598EAC-C62B-4DBB-9676-E05E8CC38444:
//    UINT64 Revision, then ProcessRecoveryRequest(), GetCapabilityMask()
//    returning UINT8, FetchRemoteBootParameters(const UINT8 *Record), all
//    EFIAPI, no This) is located; when it is there and the platform's
//    boot-options record protocol is installed, FetchRemoteBootParameters is
//    called with the boot manager's copy of the 13 record bytes, then
//    ProcessRecoveryRequest (with no record, only ProcessRecoveryRequest);
// 4. the kept BootNext, if any, is deleted and then Boot<BootNext> booted
//    whatever its attributes (a missing or malformed one is skipped);
// 5. the options of BootOrder are read (a missing or malformed Boot#### is
//    taken out of BootOrder and deleted) and booted in order, skipping those
//    without LOAD_OPTION_ACTIVE or whose category is not boot.
// The walk stops at an option whose image ended boot services or returned
// EFI_SUCCESS; when every option failed, the outcome is "no bootable option".
// A step placed after this one runs only when the image ended neither boot
// services nor the boot (a reset); one that calls a boot service after an
// OS loader ran faults, as it would on a machine whose firmware is gone.
//
// Booting one option (EfiBootManagerBoot):
// - BootCurrent (BS+RT) is set to its number; ReadyToBoot is signalled and
//   progress code 0x03051001 reported;
// - its path is resolved: a short-form file path on every volume (removable
//   ones first); else an exact LocateDevicePath for the load-file protocol;
//   else every load-file handle by the HTTP wide match (all nodes equal but
//   IPv4/IPv4, IPv6/IPv6 and Uri/Uri pairs, a Dns node on either side
//   skipped); else the file the path names on a volume. A load-file handle is
//   asked for the size (with the remaining path after an exact match, the
//   option's whole path after a wide match), then the file is fetched by the
//   handle's device path as it is then (a size query and the buffer call);
// - a buffer that is not an application image is dropped; no buffer gives
//   EFI_NOT_FOUND; otherwise LoadImage (boot policy TRUE) with the buffer;
// - a load failure is reported as LOAD_ERROR (EFI_SECURITY_VIOLATION unloads
//   the image first) and the option ends there with BootCurrent kept;
// - otherwise the image gets the option's optional data as load options,
//   progress 0x03058001 is reported and StartImage runs; an error is reported
//   as BOOT_OPTION_FAILED; BootCurrent is deleted.
// Both failure reports are error code 0x40000002, value 0x03051002 /
// 0x03051003, instance 0, caller BdsDxe's 6D33944A-EC75-4855-A54D-809C75241F6C,
// and a 32-byte block: HeaderSize 20, Size 12, EFI_STATUS_CODE_SPECIFIC_DATA_GUID,
// 4 zero bytes, the status at offset 24.
//
//   sim::BootManager Bds(P);
//   P.Boot({Driver}, {Bds.BdsStep()});
//   for (auto &Line : Bds.Runs().back().Lines) std::puts(Line.c_str());
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace sim {

inline constexpr EFI_GUID kKelvaneBootProtocolGuid = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");

// The recovery protocol's layout as the platform boot manager calls it.
struct KelvaneBootProtocolView {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ProcessRecoveryRequest)();
  UINT8(EFIAPI *GetCapabilityMask)();
  EFI_STATUS(EFIAPI *FetchRemoteBootParameters)(const UINT8 *Record);
};
static_assert(sizeof(KelvaneBootProtocolView) == 32);

// Progress codes of the boot manager (OVMF's values).
inline constexpr EFI_STATUS_CODE_VALUE kOsLoaderLoadProgress = 0x03058000;
inline constexpr EFI_STATUS_CODE_VALUE kOsLoaderStartProgress = 0x03058001;

// A Boot#### variable read as the boot-manager library validates it.
struct LoadOptionView {
  UINT16 Number = 0;
  UINT32 Attributes = 0;
  std::u16string Description;
  std::vector<UINT8> FilePath;      // the first path with its end node
  std::vector<UINT8> OptionalData;
};
// std::nullopt when the data is no whole load option (size 6 or less, no
// terminated description, a file path list of length 0 or past the data, a
// first path that does not end inside the list).
std::optional<LoadOptionView> ParseLoadOption(UINT16 Number, const std::vector<UINT8> &Data);
// The bytes of a Boot#### variable.
std::vector<UINT8> LoadOptionBytes(UINT32 Attributes, const std::u16string &Description, const std::vector<UINT8> &FilePath,
                                   const std::vector<UINT8> &OptionalData = {});
// The name of a boot option's variable: "Boot0001".
std::string BootOptionName(UINT16 Number);

// The HTTP wide match: Handle is a load-file handle's path, Option the option's.
bool MatchHttpBootDevicePath(const std::vector<UINT8> &Handle, const std::vector<UINT8> &Option);

// EDK II's text of a status (%r): "Not Found", "Access Denied", ...
std::string EdkStatusText(EFI_STATUS Status);

class BootManager {
 public:
  struct Attempt {
    UINT16 Number = 0;
    std::u16string Description;
    bool FromBootNext = false;
    std::string Resolution;                 // "file system", "load file", "load file (wide match)", "none"
    EFI_STATUS LoadStatus = EFI_SUCCESS;    // EFI_NOT_FOUND when no image buffer resulted
    std::optional<EFI_STATUS> StartStatus;  // set once StartImage returned
    std::string Image;                      // the behaviour of the image started
    bool EndedBootServices = false;
  };
  enum class Outcome { Interrupted, BootServicesExited, ImageReturned, NoBootableOption };
  struct Run {
    unsigned Boot = 0;
    bool RecoveryProtocol = false;
    std::optional<EFI_STATUS> FetchStatus;    // not called: std::nullopt
    std::optional<EFI_STATUS> ProcessStatus;
    std::vector<Attempt> Attempts;
    Outcome Result = Outcome::Interrupted;    // a reset ended the boot before the walk ended
    std::vector<std::string> Lines;           // what it did, for a reader
  };

  explicit BootManager(Platform &P) : P_(P) {}
  BootManager(const BootManager &) = delete;
  BootManager &operator=(const BootManager &) = delete;

  // The step "boot-manager": everything above, in order.
  Step BdsStep();
  // The console gets the "BdsDxe: ..." lines too, as OVMF prints them (off by default).
  void SetConsoleLines(bool On) { ConsoleLines_ = On; }

  const std::vector<Run> &Runs() const { return Runs_; }

 private:
  void RunBds();
  void CallRecoveryProtocol(Run &R);
  std::vector<LoadOptionView> BootOrderOptions(Run &R);
  // One EfiBootManagerBoot; true when the walk stops here.
  bool BootOption(Run &R, const LoadOptionView &Option, bool FromBootNext);
  std::optional<std::vector<UINT8>> FetchImage(const LoadOptionView &Option, std::vector<UINT8> &FullPath, std::string &How);
  std::optional<std::vector<UINT8>> ExpandLoadFile(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                   std::vector<UINT8> &FullPath);
  void ReportProgress(EFI_STATUS_CODE_VALUE Value);
  void ReportFailure(EFI_STATUS_CODE_VALUE Operation, EFI_STATUS Status);
  void Say(Run &R, const std::string &Line);

  Platform &P_;
  bool ConsoleLines_ = false;
  std::vector<Run> Runs_;
  std::deque<std::vector<UINT8>> LoadOptions_;  // the started images' load options (they keep pointers)
};

}  // namespace sim
