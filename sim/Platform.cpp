/*
 * Runs the life of one simulated machine, from construction through repeated boots to destruction.
 * The constructor wires the components together and prepares boot 1; StartBoot rebuilds the
 * per-boot state, the service tables, the platform protocols and the library globals, then runs
 * the hooks. Boot loads images and runs steps on that prepared state, and turns a reset exception
 * into a record. The platform's own protocol and event work goes through the same service table
 * that drivers use. BootUsed_ decides whether a fresh boot is needed, Ended_ marks the end of boot
 * services, and Agent_ names whoever is running for the logs.
 */
#include "sim/Platform.h"

#include <algorithm>
#include <cstring>

#include "sim/DevicePathText.h"
#include "sim/Text.h"

namespace sim {

Platform *Platform::Active_ = nullptr;

namespace {
// CreateEventEx requires a notify function for an EVT_NOTIFY_SIGNAL event, so the throw-away group
// member gets this one.
VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

// Puts the agent name back however the call it wraps ends.
class AgentScope {
 public:
  // Saved_ copies the old name before the body overwrites the slot, so scopes nest: RunAs("B")
  // inside a step "A" shows "B", then "A" again, also when an exception unwinds.
  AgentScope(std::string &Slot, const std::string &Name) : Slot_(Slot), Saved_(Slot) { Slot_ = Name; }
  ~AgentScope() { Slot_ = Saved_; }

 private:
  std::string &Slot_;
  std::string Saved_;
};
}  // namespace

// All callbacks are connected before StartBoot, because preparing boot 1 already installs
// protocols and signals groups. Active_ is set first, since the service functions in the tables
// find their platform through it.
Platform::Platform() {
  if (Active_ != nullptr) Fault("a second sim::Platform was created while another one is active");
  Active_ = this;
  Pool_.SetAgentSource([this] { return Agent_; });
  Events_.OnGroupSignal([this](const EFI_GUID &Group) {
    // The variable driver is a member of EndOfDxe: its checks start with the signal.
    if (Group == gEfiEndOfDxeEventGroupGuid) Variables_.EnterEndOfDxe();
  });
  Events_.OnClose([this](EFI_EVENT Event) { Protocols_.DropRegistrationsOf(Event); });
  Protocols_.OnChange([this](ProtocolEvent::Kind What, const EFI_GUID &Protocol, EFI_HANDLE Handle, void *Interface) {
    // The boot number and agent are read when the change happens. ResetPerBootState leaves this
    // log alone, so it spans boots.
    ProtocolLog_.push_back(ProtocolEvent{BootIndex_, What, Protocol, Handle, Interface, Agent_});
  });
  fwlib::host::SetHardwareBackend(&Hardware_);
  // Each change to the HOB list publishes its current address again in the configuration table.
  // After boot services have ended the table is left as it is.
  Hobs_.SetChangeHook([this] {
    if (!Ended_) SetConfigurationTable(gEfiHobListGuid, const_cast<VOID *>(Hobs_.Address()));
  });
  StartBoot();
}

Platform::~Platform() {
  // The hook captures this, so it goes first. The backend and the globals are cleared only if they
  // still point at this platform, which leaves alone anything installed over them.
  Hobs_.SetChangeHook(nullptr);
  if (fwlib::host::GetHardwareBackend() == &Hardware_) fwlib::host::SetHardwareBackend(nullptr);
  if (gST == &SystemTable_) {
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gImageHandle = nullptr;
  }
  Active_ = nullptr;
}

Platform &Platform::Active() {
  if (Active_ == nullptr) Fault("a UEFI service was called with no simulated platform active");
  return *Active_;
}

Platform *Platform::ActiveOrNull() { return Active_; }

void Platform::UpdateTableCrcs() {
  // The checksum covers the header that holds it, so the field must be zero while it is computed.
  // Any later change to a table makes its value stale until this runs again.
  for (EFI_TABLE_HEADER *H : {&SystemTable_.Hdr, &BootServices_.Hdr, &RuntimeServices_.Hdr}) {
    H->CRC32 = 0;
    H->CRC32 = Crc32(H, H->HeaderSize);
  }
}

void Platform::RequireBootServices(const char *Slot) const {
  if (Ended_) Fault(std::string("BootServices.") + Slot + " called after ExitBootServices");
}

EFI_HANDLE Platform::InstallProtocol(const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle) {
  EFI_HANDLE H = Handle;
  // A null H asks the service for a new handle and receives it; passing an earlier result puts a
  // further protocol on that same handle.
  EFI_STATUS Status = BootServices_.InstallProtocolInterface(&H, &Protocol, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) Fault("installing " + GuidName(Protocol) + " failed: " + StatusText(Status));
  return H;
}

void Platform::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface) {
  EFI_STATUS Status = BootServices_.UninstallProtocolInterface(Handle, &Protocol, Interface);
  if (EFI_ERROR(Status)) Fault("uninstalling " + GuidName(Protocol) + " failed: " + StatusText(Status));
}

void Platform::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *OldInterface, void *NewInterface) {
  EFI_STATUS Status = BootServices_.ReinstallProtocolInterface(Handle, &Protocol, OldInterface, NewInterface);
  if (EFI_ERROR(Status)) Fault("reinstalling " + GuidName(Protocol) + " failed: " + StatusText(Status));
}

// Adds, replaces or removes the entry for Guid. A null Table removes it, or returns EFI_NOT_FOUND
// without signalling when there is none. With one entry present, a second call with the same GUID
// only swaps the pointer and the count stays 1.
EFI_STATUS Platform::SetConfigurationTable(const EFI_GUID &Guid, void *Table) {
  auto It = std::find_if(ConfigTables_.begin(), ConfigTables_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return T.VendorGuid == Guid; });
  if (Table == nullptr) {
    if (It == ConfigTables_.end()) return EFI_NOT_FOUND;
    ConfigTables_.erase(It);
  } else if (It != ConfigTables_.end()) {
    It->VendorTable = Table;
  } else {
    ConfigTables_.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  }
  // Adding an entry can move the vector's storage, so the system table's pointer is refreshed
  // along with the count, and the checksum after both.
  SystemTable_.NumberOfTableEntries = ConfigTables_.size();
  SystemTable_.ConfigurationTable = ConfigTables_.empty() ? nullptr : ConfigTables_.data();
  UpdateTableCrcs();
  // The DXE core signals the event group named by the table's GUID.
  Events_.SignalGroup(Guid);
  return EFI_SUCCESS;
}

// ----- Events ------------------------------------------------------------------

void Platform::SignalEventGroup(const EFI_GUID &Group) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = BootServices_.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &Group, &Event);
  if (EFI_ERROR(Status)) Fault("signalling event group " + GuidName(Group) + " failed: " + StatusText(Status));
  BootServices_.SignalEvent(Event);
  BootServices_.CloseEvent(Event);
}

void Platform::SignalReadyToBoot() { SignalEventGroup(gEfiEventReadyToBootGuid); }

void Platform::EndBootServices() {
  // Set first: from here RequireBootServices faults and HOB changes are no longer published. The
  // checksums come last because they must cover the cleared fields.
  Ended_ = true;
  StatusCodes_.EnterRuntime();
  Console_.SetEnded(true);
  // The DXE core clears the boot-time fields of the system table. The tables
  // themselves stay, so a driver that kept gBS or a console pointer faults on use.
  SystemTable_.BootServices = nullptr;
  SystemTable_.ConIn = nullptr;
  SystemTable_.ConsoleInHandle = nullptr;
  SystemTable_.ConOut = nullptr;
  SystemTable_.ConsoleOutHandle = nullptr;
  SystemTable_.StdErr = nullptr;
  SystemTable_.StandardErrorHandle = nullptr;
  UpdateTableCrcs();
}

EFI_STATUS Platform::ExitBootServices(EFI_HANDLE ImageHandle) {
  // Without an ImageHandle the call is made in the name of the DXE core's image.
  return BootServices_.ExitBootServices(ImageHandle ? ImageHandle : CoreImage_, MapKey_);
}

// ----- Boot loop -----------------------------------------------------------------

void Platform::ResetPerBootState() {
  // Relies on StartBoot having settled BootIndex_, which the variable store and PCD database are
  // given after their own resets. Hooks_, Boots_, ProtocolLog_ and Hobs_ are not touched here,
  // which is how they carry over to the next boot.
  Protocols_.Reset();
  Events_.Reset();
  StatusCodes_.Reset();
  LoadedImages_.clear();
  ConfigTables_.clear();
  Ended_ = false;
  // The key is advanced, not reset: it starts at 0x1000, so the first boot uses at least 0x1001
  // and a key kept from an earlier preparation differs from the current one.
  ++MapKey_;
  StalledMicroseconds_ = 0;
  Pool_.Reset();
  Variables_.Reset();
  Variables_.SetBoot(BootIndex_);
  Pcd_.Reset();
  Pcd_.SetBoot(BootIndex_);
  Console_.Clear();
}

VOID EFIAPI Platform::VariableDriverExitBootServices(EFI_EVENT, VOID *Context) {
  static_cast<Platform *>(Context)->Variables_.EnterRuntime();
}

void Platform::InstallPlatformProtocols() {
  static CHAR16 kVendor[] = u"Simulated Platform";
  // The variable driver's ExitBootServices member, made before any driver's:
  // it switches the store to the runtime rules after every TPL_NOTIFY member
  // a driver adds and before every TPL_CALLBACK one.
  EFI_EVENT VariableExit = nullptr;
  Events_.Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, VariableDriverExitBootServices, this, &gEfiEventExitBootServicesGuid,
                 &VariableExit, /*Internal=*/true);
  SystemTable_ = EFI_SYSTEM_TABLE{};
  SystemTable_.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  SystemTable_.FirmwareVendor = kVendor;
  SystemTable_.FirmwareRevision = 0x00010000;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  UpdateTableCrcs();

  // LoadedImages_ is a deque because installed protocols point at its elements: push_back on a
  // deque does not move existing ones, while a vector could.
  LoadedImages_.push_back(EFI_LOADED_IMAGE_PROTOCOL{EFI_LOADED_IMAGE_PROTOCOL_REVISION, nullptr, &SystemTable_, nullptr, nullptr,
                                                    nullptr, 0, nullptr, nullptr, 0, EfiBootServicesCode, EfiBootServicesData,
                                                    nullptr});
  CoreImage_ = InstallProtocol(gEfiLoadedImageProtocolGuid, &LoadedImages_.back());

  // Events do not survive a boot, so the console's key event is created anew and stored before
  // ConIn is published.
  EFI_EVENT WaitForKey = nullptr;
  BootServices_.CreateEvent(0, 0, nullptr, nullptr, &WaitForKey);
  Console_.ConIn()->WaitForKey = WaitForKey;
  SystemTable_.ConIn = Console_.ConIn();
  SystemTable_.ConsoleInHandle = InstallProtocol(gEfiSimpleTextInProtocolGuid, Console_.ConIn());
  SystemTable_.ConOut = Console_.ConOut();
  SystemTable_.ConsoleOutHandle = InstallProtocol(gEfiSimpleTextOutProtocolGuid, Console_.ConOut());
  SystemTable_.StdErr = Console_.StdErr();
  SystemTable_.StandardErrorHandle = InstallProtocol(gEfiSimpleTextOutProtocolGuid, Console_.StdErr());

  // The returned handle is passed on so that both text protocols share it; the status-code and PCD
  // groups below do the same.
  EFI_HANDLE Text = InstallProtocol(gEfiDevicePathToTextProtocolGuid, DevicePathToTextProtocol());
  InstallProtocol(gEfiDevicePathFromTextProtocolGuid, DevicePathFromTextProtocol(), Text);

  EFI_HANDLE Router = InstallProtocol(gEfiRscHandlerProtocolGuid, StatusCodeRouter::RscHandlerProtocol());
  InstallProtocol(gEfiStatusCodeRuntimeProtocolGuid, StatusCodeRouter::StatusCodeProtocol(), Router);

  if (Pcd_.ProtocolInstalled()) {
    EFI_HANDLE Pcd = InstallProtocol(gPcdProtocolGuid, PcdProtocol());
    InstallProtocol(gEfiGetPcdInfoProtocolGuid, EfiGetPcdInfoProtocol(), Pcd);
    InstallProtocol(gGetPcdInfoProtocolGuid, GetPcdInfoProtocol(), Pcd);
  }
  SetConfigurationTable(gEfiHobListGuid, const_cast<VOID *>(Hobs_.Address()));
  UpdateTableCrcs();
}

// The order matters: state is cleared first, then the service tables are filled, because
// installing the platform protocols calls through them. LibInitialize needs the finished system
// table and CoreImage_, and hooks come last so they can use everything. Numbering example: the
// constructor moves BootIndex_ from 0 to 1, another StartBoot straight away keeps 1, and one after
// a LoadImage gives 2.
void Platform::StartBoot() {
  // Preparing again a boot that nothing has used yet keeps its number.
  if (BootUsed_ || BootIndex_ == 0) ++BootIndex_;
  BootUsed_ = false;
  Agent_ = "platform";
  ResetPerBootState();
  FillServiceTables();
  InstallPlatformProtocols();
  fwlib::LibInitialize(CoreImage_, &SystemTable_);
  for (std::size_t I = 0; I < Hooks_.size(); ++I) Hooks_[I](*this);
}

void Platform::RunAs(const std::string &Agent, const std::function<void()> &Body) {
  AgentScope Scope(Agent_, Agent);
  Body();
}

// Running a hook does not mark the boot as used, so a StartBoot that prepares the same boot again
// runs the hook a second time under the same number.
void Platform::OnBoot(std::function<void(Platform &)> Hook) {
  Hooks_.push_back(std::move(Hook));
  Hooks_.back()(*this);
}

ImageLoad Platform::LoadImage(const DriverImage &Image) {
  if (Ended_) Fault("cannot load " + Image.Name + " after ExitBootServices");
  if (Image.Entry == nullptr) Fault("driver image " + Image.Name + " has no entry point");
  // Loading an image directly also uses up the boot, so a later Boot call starts a new one without
  // that image.
  BootUsed_ = true;
  if (Image.ResetState) Image.ResetState();
  LoadedImages_.push_back(EFI_LOADED_IMAGE_PROTOCOL{EFI_LOADED_IMAGE_PROTOCOL_REVISION, CoreImage_, &SystemTable_, nullptr,
                                                    nullptr, nullptr, 0, nullptr, nullptr, 0, EfiBootServicesCode,
                                                    EfiBootServicesData, nullptr});
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = &LoadedImages_.back();
  EFI_HANDLE Handle = InstallProtocol(gEfiLoadedImageProtocolGuid, Loaded);
  // The inner block limits the image's name to its entry point; the install above and the removal
  // below are logged under the caller's agent. An image may end boot services itself, in which
  // case its protocol is left installed even if it returns an error.
  EFI_STATUS Status;
  {
    AgentScope Scope(Agent_, Image.Name);
    Status = fwlib::RunImageEntry(Handle, &SystemTable_, Image.Entry);
  }
  // An image that raised the TPL must restore it, otherwise the images and steps after it would
  // run with notifications held back.
  if (CurrentTpl() != TPL_APPLICATION)
    Fault(Image.Name + " returned from its entry point at TPL " + std::to_string(CurrentTpl()));
  // The DXE core unloads an image whose entry point failed.
  if (EFI_ERROR(Status) && !Ended_) UninstallProtocol(Handle, gEfiLoadedImageProtocolGuid, Loaded);
  return ImageLoad{Image.Name, Handle, Status};
}

// The first call after construction uses the boot already prepared, hooks included; the next call
// finds BootUsed_ set and starts boot 2.
BootRecord Platform::Boot(const std::vector<DriverImage> &Images, const std::vector<Step> &Steps) {
  if (BootUsed_) StartBoot();
  BootUsed_ = true;
  BootRecord Record;
  Record.Index = BootIndex_;
  // Only a reset is caught. The image or step it interrupts is missing from Images or StepsRun,
  // while earlier ones stay. Any other exception leaves before the record reaches Boots_.
  try {
    for (auto &Image : Images) Record.Images.push_back(LoadImage(Image));
    for (auto &S : Steps) {
      {
        AgentScope Scope(Agent_, S.Name);
        S.Run(*this);
      }
      if (CurrentTpl() != TPL_APPLICATION) Fault("platform step " + S.Name + " ended at TPL " + std::to_string(CurrentTpl()));
      Record.StepsRun.push_back(S.Name);
    }
  } catch (const ResetException &Reset) {
    Record.Reset = ResetRecord{BootIndex_, Reset.Type, Reset.Status, Reset.Data};
  }
  // Read after the try block, so a boot cut short by a reset still reports its console text and
  // whether boot services had ended.
  Record.BootServicesExited = Ended_;
  Record.ConsoleText = Console_.Text();
  Boots_.push_back(Record);
  return Record;
}

std::vector<BootRecord> Platform::RunBoots(unsigned N, const std::vector<DriverImage> &Images, const std::vector<Step> &Steps) {
  std::vector<BootRecord> Records;
  // A reset or shutdown in one boot does not stop the series; N records come back unless something
  // is thrown.
  for (unsigned I = 0; I < N; ++I) Records.push_back(Boot(Images, Steps));
  return Records;
}

// With MaxBoots 4 and resets in the first two boots, the third ends the loop and three records
// return. If all four reset, four return and the last one still has Reset set, which is how a
// caller recognises a reset loop.
std::vector<BootRecord> Platform::RunUntilNoReset(unsigned MaxBoots, const std::vector<DriverImage> &Images,
                                                  const std::vector<Step> &Steps) {
  std::vector<BootRecord> Records;
  for (unsigned I = 0; I < MaxBoots; ++I) {
    Records.push_back(Boot(Images, Steps));
    const auto &Reset = Records.back().Reset;
    if (!Reset || Reset->Type == EfiResetShutdown) break;
  }
  return Records;
}

// ----- Standard steps ----------------------------------------------------------------

Step ReadyToBootStep() {
  return Step{"ready-to-boot", [](Platform &P) { P.SignalReadyToBoot(); }};
}

Step ExitBootServicesStep() {
  return Step{"exit-boot-services", [](Platform &P) {
                EFI_STATUS Status = P.ExitBootServices();
                // A refusal becomes a fault, so it passes through Boot instead of being recorded
                // as a step that ran.
                if (EFI_ERROR(Status)) Fault("ExitBootServices failed: " + StatusText(Status));
              }};
}

Step EndOfDxeStep() {
  return Step{"end-of-dxe", [](Platform &P) { P.SignalEventGroup(gEfiEndOfDxeEventGroupGuid); }};
}

Step SignalEventGroupStep(const std::string &Name, const EFI_GUID &Group) {
  // Group is captured by value because the step can run long after the caller's reference is gone.
  return Step{Name, [Group](Platform &P) { P.SignalEventGroup(Group); }};
}

Step InstallProtocolStep(const std::string &Name, const EFI_GUID &Protocol, void *Interface) {
  // The GUID is copied but Interface is only a pointer, so its object must outlive every boot that
  // runs the step. No handle is passed, so each run creates a new one.
  return Step{Name, [Protocol, Interface](Platform &P) { P.InstallProtocol(Protocol, Interface); }};
}

}  // namespace sim
