/*
 * Records service calls and decides which of them a script answers. For a service with a status
 * the order is Begin, Scripted, then Finish, unless Scripted gave an answer, since it finishes
 * that call itself. Positions count from the first call ever logged, with Base_ holding how many
 * were cleared, and At turns them back into entries. Finish also counts towards an armed power
 * loss and throws when the count is reached.
 */
#include "sim/ServiceLog.h"

#include <algorithm>
#include <string_view>

#include "sim/Faults.h"

namespace sim {

namespace {

// The services whose answer a script can give: every slot that returns an EFI_STATUS.
constexpr std::string_view kScriptable[] = {
    "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent", "SetTimer", "WaitForEvent",
    "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath",
    "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices",
    "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CreateEventEx",
    // Runtime services.
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer", "GetVariable",
    "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};

void RequireScriptable(const std::string &Service) {
  if (std::find(std::begin(kScriptable), std::end(kScriptable), Service) == std::end(kScriptable))
    Fault("no boot or runtime service named \"" + Service + "\" returns a status a script could give");
}

}  // namespace

void ServiceLog::FailNext(const std::string &Service, unsigned Count, EFI_STATUS Status) {
  RequireScriptable(Service);
  // A count of 0 adds no script, but the name has still been checked.
  if (Count != 0) Failures_.push_back(Failure{Service, Count, Status});
}

unsigned ServiceLog::AddHook(const std::string &Service, Hook Answer) {
  RequireScriptable(Service);
  if (!Answer) Fault("ServiceLog::AddHook for " + Service + " without a function");
  Hooks_.push_back(HookEntry{++NextHookId_, Service, std::move(Answer)});
  return NextHookId_;
}

void ServiceLog::RemoveHook(unsigned Id) {
  std::erase_if(Hooks_, [Id](const HookEntry &H) { return H.Id == Id; });
}

// An armed power loss stays armed. NextHookId_ is not reset either, so an old id cannot remove a
// hook added later.
void ServiceLog::ClearScripts() {
  Failures_.clear();
  Hooks_.clear();
}

void ServiceLog::PowerLossAfter(const std::string &Service, unsigned N, CallFilter Counts) {
  RequireScriptable(Service);
  if (N == 0) Fault("ServiceLog::PowerLossAfter " + Service + " with no call to lose power after");
  // Arming again replaces the earlier power loss and restarts the count.
  PowerLossService_ = Service;
  PowerLossAt_ = N;
  PowerLossCounted_ = 0;
  PowerLossCounts_ = std::move(Counts);
  PowerLost_ = false;
}

std::vector<ServiceCall> ServiceLog::Of(const std::string &Service, std::size_t From) const {
  std::vector<ServiceCall> List;
  // With Base_ 10, From 12 starts at index 2, and From 4 starts at index 0 because calls 4 to 9
  // are gone.
  for (std::size_t I = From > Base_ ? From - Base_ : 0; I < Calls_.size(); ++I)
    if (Service.empty() || Calls_[I].Service == Service) List.push_back(Calls_[I]);
  return List;
}

std::size_t ServiceLog::Begin(const char *Service, unsigned Boot, const std::string &Agent, std::optional<EFI_GUID> Guid,
                              std::u16string Name) {
  Calls_.push_back(ServiceCall{Boot, Agent, Service, Guid, std::move(Name)});
  return Base_ + Calls_.size() - 1;
}

// The pointer holds only until the log next grows or is cleared, so callers look the entry up
// again after running a hook.
ServiceCall *ServiceLog::At(std::size_t Position) {
  // A test may have cleared the log while the call ran.
  if (Position < Base_ || Position - Base_ >= Calls_.size()) return nullptr;
  return &Calls_[Position - Base_];
}

std::optional<EFI_STATUS> ServiceLog::Scripted(std::size_t Position) {
  ServiceCall *Entry = At(Position);
  if (Entry == nullptr) return std::nullopt;
  // A copy, because a hook may make service calls and so move the entries of Calls_.
  const ServiceCall Call = *Entry;
  const std::string &Service = Call.Service;
  std::optional<EFI_STATUS> Answer;
  // The oldest failure script of the service is used up first.
  for (auto &F : Failures_) {
    if (F.Service == Service && F.Remaining != 0) {
      --F.Remaining;
      Answer = F.Status;
      break;
    }
  }
  std::erase_if(Failures_, [](const Failure &F) { return F.Remaining == 0; });
  if (!Answer) {
    // A copy: a hook may add or remove hooks, and the log may grow while it runs.
    const std::vector<HookEntry> Hooks = Hooks_;
    // The first hook with a status wins and later ones are not asked. A hook removed by an earlier
    // one in this pass is still asked, since the loop walks the copy.
    for (const auto &H : Hooks) {
      if (H.Service != Service) continue;
      Answer = H.Answer(Call);
      if (Answer) break;
    }
  }
  if (!Answer) return std::nullopt;
  // Marked before Finish, which leaves scripted calls out of the power-loss count.
  if (ServiceCall *Done = At(Position)) Done->Scripted = true;
  Finish(Position, *Answer);
  return Answer;
}

EFI_STATUS ServiceLog::Finish(std::size_t Position, EFI_STATUS Status) {
  ServiceCall *Entry = At(Position);
  if (Entry == nullptr) return Status;
  Entry->Status = Status;
  Entry->Returned = true;
  if (PowerLossService_.empty() || Entry->Scripted || Status != EFI_SUCCESS || Entry->Service != PowerLossService_)
    return Status;
  if (PowerLossCounts_ && !PowerLossCounts_(*Entry)) return Status;
  // With PowerLossAt_ 3, the first two counted calls return here and the third goes on to the
  // throw.
  if (++PowerLossCounted_ < PowerLossAt_) return Status;
  // An empty name disarms the power loss before the throw, so the next boot is not cut short by
  // it.
  PowerLossService_.clear();
  PowerLost_ = true;
  // The caller never sees the status: the machine is off.
  Entry->Returned = false;
  throw ResetException(EfiResetCold, EFI_SUCCESS, {});
}

}  // namespace sim
