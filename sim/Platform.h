// The simulated UEFI platform: one machine with its boot services, runtime
// services, protocol database, events, pool, variable store, HOB list, PCD
// database, device-path text protocols, status-code router, console and
// hardware, and the boot loop that loads driver images and runs the
// platform's steps, boot after boot. Every service call is logged in order
// (Calls()), and a test scripts a service's answer there instead of
// replacing a table slot.
//
// Only one Platform is active at a time (the one constructed last and not yet
// destroyed). The service tables it hands out hold static EFIAPI trampolines
// that forward to the active instance. Every slot the platform does not
// simulate throws a PlatformFault naming the slot, so an unexpected call fails
// the running test instead of crashing or silently succeeding.
//
// A test describes the machine once:
//
//   sim::Platform P;                                   // powered on, boot 1 prepared
//   P.Variables().Preset(u"Setup", kSetupGuid, kNvBsRt, Bytes);   // NV: kept across resets
//   P.Pcd().Declare(279, sim::PcdType::Uint8, 2);      // declarations are part of the machine
//   P.Hobs().AddGuidHob(kPlatformDataHobGuid, Data);   // so is the HOB list
//   P.OnBoot([&](sim::Platform &M) { M.InstallProtocol(kGuid, &Fake); });  // every boot
//   auto Boots = P.RunUntilNoReset(4, {Driver}, {sim::ReadyToBootStep(), sim::ExitBootServicesStep()});
//
// What is rebuilt at every boot: protocols and handles, events, the pool,
// volatile variables, PCD values (from their declarations), configuration
// tables, status-code handlers, the console text and the service tables.
// What is kept: non-volatile variables, PCD declarations, the HOB
// description, the hardware, the boot hooks, the service-call scripts, and
// the logs (each entry carries its boot index).
//
// Protocols the platform installs every boot: EFI_LOADED_IMAGE_PROTOCOL of
// the DXE core, the console (ConIn, ConOut, StdErr), the device-path text
// protocols, the PCD protocols (when declared), and EFI_RSC_HANDLER_PROTOCOL
// with EFI_STATUS_CODE_PROTOCOL on one handle (see StatusCodeRouter).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fwlib/Globals.h"
#include "sim/Console.h"
#include "sim/Events.h"
#include "sim/Faults.h"
#include "sim/HardwareModel.h"
#include "sim/HobList.h"
#include "sim/PcdDatabase.h"
#include "sim/Pool.h"
#include "sim/ProtocolDatabase.h"
#include "sim/ServiceLog.h"
#include "sim/StatusCodeRouter.h"
#include "sim/Variables.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Uefi.h"

namespace sim {

class Platform;

// The image services for images that are not the boot loop's drivers (the
// boot options' images): LoadImage, StartImage and UnloadImage of the boot
// services table forward here once a platform part has installed an
// implementation (see BootImages); without one they fault as not simulated.
class ImageServices {
 public:
  virtual ~ImageServices() = default;
  virtual EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                               VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) = 0;
  virtual EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) = 0;
  virtual EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle) = 0;
};

// A driver as the loader sees it: its entry function and a function that
// brings its module state back to load-time values (a freshly loaded image).
struct DriverImage {
  std::string Name;
  fwlib::DriverEntryPoint Entry;
  void (*ResetState)();
};

// One thing the platform does after the drivers are loaded (the PCI bus
// driver's enumeration, the boot manager's calls, ReadyToBoot, ExitBootServices).
struct Step {
  std::string Name;
  std::function<void(Platform &)> Run;
};

// Steps every platform has. The boot manager itself, with the BootOrder walk
// and the options' images, is sim::BootManager (BootManager.h); the steps
// below play single parts of a boot without it.
//
// What OVMF's boot manager (EfiBootManagerBoot of EDK II 202211) was measured
// to do, and BootManager follows:
// - before an option runs, BootNext is deleted and BootCurrent (BS+RT,
//   volatile) is set to the option's number;
// - ReadyToBoot is signalled after that, so every member, TPL_NOTIFY ones
//   before TPL_CALLBACK ones, already reads BootCurrent naming the option;
//   ReadyToBootStep below signals the group alone, without an option;
// - an option that returns an error makes the boot manager go on with the
//   next one in BootOrder;
// - it starts only application images from a Boot#### option: a
//   boot-service driver image there is reported as not found.
Step ReadyToBootStep();        // EfiSignalEventReadyToBoot of EDK II 202211: ReadyToBoot only
Step ExitBootServicesStep();   // a loaded image calls ExitBootServices with the current map key
// The platform's BDS signals EndOfDxe before it touches boot options; from then on
// SetVariable checks the UEFI-defined global variables (see VariableStore).
Step EndOfDxeStep();
Step SignalEventGroupStep(const std::string &Name, const EFI_GUID &Group);
Step InstallProtocolStep(const std::string &Name, const EFI_GUID &Protocol, void *Interface);

struct ImageLoad {
  std::string Name;
  EFI_HANDLE Handle;
  EFI_STATUS Status;  // what the entry point returned
};

struct ResetRecord {
  unsigned Boot;
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<UINT8> Data;
};

struct BootRecord {
  unsigned Index;                       // 1 for the first boot of the machine
  std::vector<ImageLoad> Images;
  std::vector<std::string> StepsRun;    // the steps that ran to their end
  std::optional<ResetRecord> Reset;     // set when the boot ended in ResetSystem
  bool BootServicesExited = false;
  std::u16string ConsoleText;
};

class Platform {
 public:
  // Powers the machine on: empty non-volatile store, no PCDs, an empty HOB
  // list, and boot 1 prepared (platform protocols installed, the library
  // globals gST/gBS/gRT pointing at this platform). Becomes the active
  // platform; a second live Platform is a PlatformFault.
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The active platform; a PlatformFault when there is none.
  static Platform &Active();
  static Platform *ActiveOrNull();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  // The live tables. A platform part may replace a slot (in an OnBoot hook,
  // since every boot rebuilds the tables) and then call UpdateTableCrcs. A
  // test that wants to see or script a driver's calls uses Calls() instead.
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }
  void UpdateTableCrcs();

  // Components.
  PoolStore &Pool() { return Pool_; }
  VariableStore &Variables() { return Variables_; }
  PcdDatabase &Pcd() { return Pcd_; }
  HobListBuilder &Hobs() { return Hobs_; }
  HardwareModel &Hardware() { return Hardware_; }
  ConsoleCapture &Console() { return Console_; }
  StatusCodeRouter &StatusCodes() { return StatusCodes_; }
  // Every boot and runtime service call, and the scripts that answer them.
  ServiceLog &Calls() { return Calls_; }

  // ----- Protocol database ------------------------------------------------
  // Installs through the same code as InstallProtocolInterface, so protocol
  // notifications fire; returns the handle (a new one when Handle is NULL).
  // A refused install is a PlatformFault.
  EFI_HANDLE InstallProtocol(const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle = nullptr);
  template <class P>
  EFI_HANDLE Install(P *Interface, EFI_HANDLE Handle = nullptr) { return InstallProtocol(kProtocolGuid<P>, Interface, Handle); }
  // Uninstall / reinstall through the services; a refusal is a PlatformFault.
  void UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *OldInterface, void *NewInterface);

  // Lookups for tests (no service call, nothing recorded).
  void *FindInterface(const EFI_GUID &Protocol) const { return Protocols_.FindInterface(Protocol); }  // first in install order, or NULL
  template <class P>
  P *Find() const { return static_cast<P *>(FindInterface(kProtocolGuid<P>)); }
  void *InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) const { return Protocols_.InterfaceOn(Handle, Protocol); }
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const { return Protocols_.HandlesWith(Protocol); }
  std::vector<EFI_HANDLE> AllHandles() const { return Protocols_.AllHandles(); }
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const { return Protocols_.ProtocolsOn(Handle); }
  bool IsHandle(EFI_HANDLE Handle) const { return Protocols_.IsHandle(Handle); }
  // The DXE core's own image handle (the agent of HandleProtocol).
  EFI_HANDLE CoreImageHandle() const { return CoreImage_; }

  const std::vector<ProtocolEvent> &ProtocolLog() const { return ProtocolLog_; }

  // ----- Events ------------------------------------------------------------
  EFI_TPL CurrentTpl() const { return Events_.Current(); }
  // EfiEventGroupSignal: a throw-away member is created, signalled and closed.
  void SignalEventGroup(const EFI_GUID &Group);
  // EfiSignalEventReadyToBoot of EDK II 202211 (ReadyToBoot only).
  void SignalReadyToBoot();
  // ExitBootServices as a loaded image calls it (with the current map key);
  // returns the service's status. The group runs as in OVMF: TPL_NOTIFY
  // members before TPL_CALLBACK ones, newest first within a TPL, and the
  // variable driver's own member (TPL_NOTIFY, created before any driver
  // loads) after every driver's TPL_NOTIFY member: from there on the
  // variable store keeps the runtime rules, so a TPL_CALLBACK member no
  // longer reads or writes boot-service-only variables. When it returns,
  // the system table's boot-time fields (BootServices, the console handles
  // and protocols) are NULL; a driver that kept a pointer to the boot
  // services or the console still faults on use.
  EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle = nullptr);
  bool BootServicesExited() const { return Ended_; }
  UINTN MapKey() const { return MapKey_; }

  using EventInfo = EventEngine::EventInfo;
  // Open events made through the services, in creation order (a test asserts
  // that a driver closed its own); the platform components' own events are
  // left out.
  std::vector<EventInfo> Events() const { return Events_.Events(); }
  std::size_t OpenEventCount() const { return Events_.OpenCount(); }

  // ----- Resets ------------------------------------------------------------
  const std::vector<ResetRecord> &Resets() const { return Resets_; }

  // ----- Boot loop ---------------------------------------------------------
  // A setup hook of the machine description (install platform protocols and
  // peers, script hardware): runs now for the boot being prepared, and at the
  // start of every later boot, in the order the hooks were added.
  void OnBoot(std::function<void(Platform &)> Hook);

  // ConnectController: a platform part that has drivers for a controller
  // starts them in its handler (handlers are kept across boots and asked in
  // the order added) and answers TRUE when it started something. The service
  // gives EFI_INVALID_PARAMETER for a value that is no handle, EFI_SUCCESS
  // when a handler started something, else EFI_NOT_FOUND (no driver).
  using ConnectHandler = std::function<bool(Platform &, EFI_HANDLE Controller, bool Recursive)>;
  void OnConnectController(ConnectHandler Handler) { ConnectHandlers_.push_back(std::move(Handler)); }

  // A fresh boot of the same machine: per-boot state rebuilt, non-volatile
  // state kept, hooks run. Boot() calls it itself when the current boot has
  // already been used. Preparing again a boot nothing has used (no image
  // loaded, no Boot run) keeps its boot number.
  void StartBoot();

  // Loads one image into the current boot: ResetState, a fresh image handle
  // with EFI_LOADED_IMAGE_PROTOCOL, then fwlib::RunImageEntry. A failing entry
  // point's loaded-image protocol is removed, as the DXE core unloads it. A
  // ResetException passes through.
  ImageLoad LoadImage(const DriverImage &Image);

  // Runs one boot: the images in order, then the steps in order. A reset ends
  // the boot early and is recorded; anything else thrown passes through.
  BootRecord Boot(const std::vector<DriverImage> &Images, const std::vector<Step> &Steps = {});
  // N boots in a row (each a fresh boot of the same machine).
  std::vector<BootRecord> RunBoots(unsigned N, const std::vector<DriverImage> &Images, const std::vector<Step> &Steps = {});
  // Boots until one ends without a reset (or with a shutdown), at most MaxBoots.
  std::vector<BootRecord> RunUntilNoReset(unsigned MaxBoots, const std::vector<DriverImage> &Images, const std::vector<Step> &Steps = {});

  unsigned BootIndex() const { return BootIndex_; }
  const std::vector<BootRecord> &Boots() const { return Boots_; }
  // Who is running: "platform", an image name, or a step name.
  const std::string &Agent() const { return Agent_; }
  // Runs Body with Agent as the one running (a started boot-option image);
  // the agent before it is back however Body ends.
  void RunAs(const std::string &Agent, const std::function<void()> &Body);

  // The image services of boot-option images (NULL: LoadImage and StartImage fault).
  void SetImageServices(ImageServices *Services) { ImageServices_ = Services; }
  ImageServices *ImageServicesOrNull() const { return ImageServices_; }

  // ----- Service implementations (the trampolines call these) --------------
  struct Services;

 private:
  static VOID EFIAPI VariableDriverExitBootServices(EFI_EVENT Event, VOID *Context);
  void FillServiceTables();
  void InstallPlatformProtocols();
  void ResetPerBootState();
  EFI_STATUS SetConfigurationTable(const EFI_GUID &Guid, void *Table);
  void EndBootServices();
  void RequireBootServices(const char *Slot) const;

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables_;

  PoolStore Pool_;
  VariableStore Variables_;
  PcdDatabase Pcd_;
  HobListBuilder Hobs_;
  HardwareModel Hardware_;
  ConsoleCapture Console_;
  EventEngine Events_;
  ProtocolDatabase Protocols_{Events_, Pool_};
  StatusCodeRouter StatusCodes_{Events_};
  ServiceLog Calls_;

  std::deque<EFI_LOADED_IMAGE_PROTOCOL> LoadedImages_;
  EFI_HANDLE CoreImage_ = nullptr;
  UINTN MapKey_ = 0x1000;
  bool Ended_ = false;
  bool BootUsed_ = false;
  unsigned BootIndex_ = 0;
  std::string Agent_ = "platform";

  ImageServices *ImageServices_ = nullptr;
  std::vector<std::function<void(Platform &)>> Hooks_;
  std::vector<ConnectHandler> ConnectHandlers_;
  std::vector<ProtocolEvent> ProtocolLog_;
  std::vector<ResetRecord> Resets_;
  std::vector<BootRecord> Boots_;
  UINT64 MonotonicCount_ = 0;
  UINT64 StalledMicroseconds_ = 0;

  static Platform *Active_;
  friend struct Services;

 public:
  // Time the drivers spent in Stall during this boot, in microseconds.
  UINT64 StalledMicroseconds() const { return StalledMicroseconds_; }
};

}  // namespace sim
