// The simulated UEFI platform: one machine with its boot services, runtime
// services, protocol database, events, pool, variable store, HOB list, PCD
// database, device-path text protocols, console and hardware, and the boot
// loop that loads driver images and runs the platform's steps, boot after boot.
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
// tables, the console text and the service tables. What is kept: non-volatile
// variables, PCD declarations, the HOB description, the hardware, the boot
// hooks, and the logs (each entry carries its boot index).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fwlib/Globals.h"
#include "sim/Console.h"
#include "sim/Faults.h"
#include "sim/Hardware.h"
#include "sim/HobList.h"
#include "sim/PcdDatabase.h"
#include "sim/Pool.h"
#include "sim/Variables.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Uefi.h"

namespace sim {

class Platform;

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

// Steps every platform has.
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

// A protocol database change, for logs and for what the simulator prints.
struct ProtocolEvent {
  enum class Kind { Installed, Reinstalled, Uninstalled };
  unsigned Boot;
  Kind What;
  EFI_GUID Protocol;
  EFI_HANDLE Handle;
  void *Interface;
  std::string Agent;  // "platform", the image being loaded, or the step running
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
  // since every boot rebuilds the tables) and then call UpdateTableCrcs.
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
  void *FindInterface(const EFI_GUID &Protocol) const;  // first in install order, or NULL
  template <class P>
  P *Find() const { return static_cast<P *>(FindInterface(kProtocolGuid<P>)); }
  void *InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  bool IsHandle(EFI_HANDLE Handle) const;
  // The DXE core's own image handle (the agent of HandleProtocol).
  EFI_HANDLE CoreImageHandle() const { return CoreImage_; }

  const std::vector<ProtocolEvent> &ProtocolLog() const { return ProtocolLog_; }

  // ----- Events ------------------------------------------------------------
  EFI_TPL CurrentTpl() const { return Tpl_; }
  // EfiEventGroupSignal: a throw-away member is created, signalled and closed.
  void SignalEventGroup(const EFI_GUID &Group);
  // EfiSignalEventReadyToBoot of EDK II 202211 (ReadyToBoot only).
  void SignalReadyToBoot();
  // ExitBootServices as a loaded image calls it (with the current map key);
  // returns the service's status.
  EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle = nullptr);
  bool BootServicesExited() const { return Ended_; }
  UINTN MapKey() const { return MapKey_; }

  struct EventInfo {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    void *NotifyContext;
    std::optional<EFI_GUID> Group;
    bool Queued;
  };
  // Open events in creation order (a test asserts that a driver closed its own).
  std::vector<EventInfo> Events() const;
  std::size_t OpenEventCount() const;

  // ----- Resets ------------------------------------------------------------
  const std::vector<ResetRecord> &Resets() const { return Resets_; }

  // ----- Boot loop ---------------------------------------------------------
  // A setup hook of the machine description (install platform protocols and
  // peers, script hardware): runs now for the boot being prepared, and at the
  // start of every later boot, in the order the hooks were added.
  void OnBoot(std::function<void(Platform &)> Hook);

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

  // ----- Service implementations (the trampolines call these) --------------
  struct Services;

 private:
  struct InterfaceRecord;
  struct HandleRecord;
  struct EventRecord;
  struct Registration;
  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct InterfaceRecord {
    EFI_GUID Protocol;
    void *Interface;
    HandleRecord *Handle;
    UINT64 Sequence;  // install (or reinstall) order, for notify registrations
    std::vector<OpenRecord> Opens;
  };
  struct HandleRecord {
    UINT64 Serial;
    bool Live;
    std::list<InterfaceRecord> Interfaces;  // install order on this handle
  };
  struct EventRecord {
    UINT64 Serial;
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    void *NotifyContext;
    std::optional<EFI_GUID> Group;
    UINT32 SignalCount;
    bool Queued;
    bool Closed;
  };
  struct Registration {
    EFI_GUID Protocol;
    EventRecord *Event;
    UINT64 Cursor;  // sequence of the last interface handed out
    bool Live;
  };

  void FillServiceTables();
  void InstallPlatformProtocols();
  void ResetPerBootState();
  EFI_STATUS SetConfigurationTable(const EFI_GUID &Guid, void *Table);
  EFI_STATUS SignalInternal(EventRecord *Event);

  // Protocol database internals.
  HandleRecord *ToHandle(EFI_HANDLE Handle) const;
  InterfaceRecord *FindOn(HandleRecord *Handle, const EFI_GUID &Protocol) const;
  std::vector<InterfaceRecord *> InterfacesOf(const EFI_GUID &Protocol) const;  // in sequence order
  void NotifyRegistrations(const EFI_GUID &Protocol);
  InterfaceRecord *NextForRegistration(Registration *Reg) const;
  Registration *ToRegistration(void *Key) const;

  // Event internals.
  EventRecord *ToEvent(EFI_EVENT Event) const;
  void QueueNotify(EventRecord *Event);
  void SignalGroupMembers(const EFI_GUID &Group);
  void DispatchAbove(EFI_TPL Tpl);
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);

  void RequireBootServices(const char *Slot) const;
  void Log(ProtocolEvent::Kind What, const EFI_GUID &Protocol, EFI_HANDLE Handle, void *Interface);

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

  std::deque<HandleRecord> Handles_;  // never shrinks during a boot: stale handles stay detectable
  std::set<const void *> HandleSet_;
  std::deque<EventRecord> EventStore_;
  std::set<const void *> EventSet_;
  std::list<EventRecord *> SignalList_;  // notify-signal events, newest first
  std::deque<EventRecord *> NotifyQueue_[32];
  std::deque<Registration> Registrations_;
  std::set<const void *> RegistrationSet_;
  std::deque<EFI_LOADED_IMAGE_PROTOCOL> LoadedImages_;
  UINT64 NextSerial_ = 0;
  UINT64 NextSequence_ = 0;
  EFI_TPL Tpl_ = TPL_APPLICATION;
  EFI_HANDLE CoreImage_ = nullptr;
  UINTN MapKey_ = 0x1000;
  bool Ended_ = false;
  bool BootUsed_ = false;
  unsigned BootIndex_ = 0;
  std::string Agent_ = "platform";

  std::vector<std::function<void(Platform &)>> Hooks_;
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
