// Every boot and runtime service call made on the simulated platform, in the
// order the calls were made (a call made from inside another, such as a
// notify function's LocateProtocol during an install, comes after its
// caller), and the scripts that answer a service in the platform's place.
//
// A test asks what was called instead of wrapping a service-table slot:
//
//   const auto Mark = P.Calls().Mark();
//   ...                                              // the code under test
//   EXPECT_EQ(P.Calls().Count("LocateProtocol", Mark), 0u);
//
// and scripts an answer the same way:
//
//   P.Calls().FailNext("LocateProtocol", 2, EFI_NOT_FOUND);   // the next two calls, whoever makes them
//   P.Calls().AddHook("GetVariable", [](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
//     if (C.Name == u"Setup") return EFI_DEVICE_ERROR;
//     return std::nullopt;                                       // the platform answers
//   });
//
// A scripted call returns the status without running the service: outputs
// stay as the caller left them. Scripts count every caller, the platform's
// own calls through the tables included (Platform::InstallProtocol goes
// through InstallProtocolInterface). Scripts and the log outlive a reset.
//
// The machine can also lose power right after a service did its work:
//
//   P.Calls().PowerLossAfter("SetVariable", 3);   // the third SetVariable that succeeds ends the boot
//
// The boot then ends as a cold reset nobody asked for, the way the HTTP
// server's power loss ends one: Platform::Resets() does not list it, the
// boot's record does.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

struct ServiceCall {
  unsigned Boot;                  // Platform boot index of the call
  std::string Agent;              // "platform", the image being loaded, or the step running
  std::string Service;            // the slot's name: "LocateProtocol", "GetVariable", ...
  std::optional<EFI_GUID> Guid;   // the protocol, vendor GUID, event group or table GUID the call names
  std::u16string Name;            // the variable name, for the variable services
  EFI_STATUS Status = EFI_SUCCESS;  // what the caller got; EFI_SUCCESS for services without a status
  bool Returned = false;          // false while running, and for calls that ended in a fault or a reset
  bool Scripted = false;          // answered by a script, not by the platform
};

class ServiceLog {
 public:
  using Hook = std::function<std::optional<EFI_STATUS>(const ServiceCall &)>;

  // ----- Scripts ------------------------------------------------------------
  // The next Count calls of Service return Status. Service must name a boot
  // or runtime service that returns an EFI_STATUS (a PlatformFault otherwise,
  // so a misspelt name cannot pass unnoticed).
  void FailNext(const std::string &Service, unsigned Count, EFI_STATUS Status);
  // Asked at every call of Service (after FailNext scripts are used up): a
  // status answers the call, std::nullopt lets the platform answer. Returns
  // an id for RemoveHook. Hooks of one service are asked in the order added.
  unsigned AddHook(const std::string &Service, Hook Answer);
  void RemoveHook(unsigned Id);
  void ClearScripts();

  // ----- Power loss -----------------------------------------------------------
  // The machine loses power right after the Nth call of Service from now on
  // that the platform carried out with EFI_SUCCESS and that Counts accepts
  // (every call when it is empty): the call's work is done, then a
  // ResetException (cold, EFI_SUCCESS, no data) leaves the caller. Once only;
  // a scripted answer, a failed call and a service without a status never
  // count. N 0 is a PlatformFault, as is a Service no script could name.
  using CallFilter = std::function<bool(const ServiceCall &)>;
  void PowerLossAfter(const std::string &Service, unsigned N, CallFilter Counts = {});
  // The armed power loss has happened (and is used up).
  bool PowerLost() const { return PowerLost_; }
  // Calls counted so far towards the armed power loss.
  unsigned PowerLossCounted() const { return PowerLossCounted_; }

  // ----- The log --------------------------------------------------------------
  const std::vector<ServiceCall> &All() const { return Calls_; }
  // A position in the log, for the queries below (it stays valid across Clear).
  std::size_t Mark() const { return Base_ + Calls_.size(); }
  // The calls of Service (every service when empty) from Mark on.
  std::vector<ServiceCall> Of(const std::string &Service, std::size_t From = 0) const;
  std::size_t Count(const std::string &Service, std::size_t From = 0) const { return Of(Service, From).size(); }
  void Clear() {
    Base_ += Calls_.size();
    Calls_.clear();
  }

  // ----- For the trampolines --------------------------------------------------
  // Records a call as it starts and returns its position.
  std::size_t Begin(const char *Service, unsigned Boot, const std::string &Agent, std::optional<EFI_GUID> Guid = {},
                    std::u16string Name = {});
  // The scripted answer for the call at Position, if a script takes it (the
  // call is then finished with that status).
  std::optional<EFI_STATUS> Scripted(std::size_t Position);
  // Notes the status the call returned and hands it back.
  EFI_STATUS Finish(std::size_t Position, EFI_STATUS Status);

 private:
  struct Failure {
    std::string Service;
    unsigned Remaining;
    EFI_STATUS Status;
  };
  struct HookEntry {
    unsigned Id;
    std::string Service;
    Hook Answer;
  };

  ServiceCall *At(std::size_t Position);

  std::vector<ServiceCall> Calls_;
  std::size_t Base_ = 0;  // calls cleared before the first one kept
  std::vector<Failure> Failures_;
  std::vector<HookEntry> Hooks_;
  unsigned NextHookId_ = 0;
  std::string PowerLossService_;  // empty: no power loss armed
  unsigned PowerLossAt_ = 0;
  unsigned PowerLossCounted_ = 0;
  CallFilter PowerLossCounts_;
  bool PowerLost_ = false;
};

}  // namespace sim
