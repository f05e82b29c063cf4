// The simulated platform as the library's tests use it: a sim::Platform that
// also fails the test when the library leaves pool blocks behind, short forms
// for the boot manager's variables, and the one variable fault the simulated
// store does not produce by itself (a read that fails for a device reason).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace fwlibtest {

inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class LibPlatform : public sim::Platform {
 public:
  LibPlatform() = default;
  // Whatever the library allocated during the test must be back in the pool.
  ~LibPlatform() {
    const auto Leaked = Pool().Outstanding();
    EXPECT_TRUE(Leaked.empty()) << Leaked.size() << " pool block(s) leaked, the first of " << Leaked.front().Size
                                << " bytes (allocation " << Leaked.front().Serial << ")";
  }

  // ----- Variables ---------------------------------------------------------
  void SetVar(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data) {
    Variables().Preset(Name, Guid, Attributes, std::move(Data));
  }
  bool HasVar(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    return Variables().Get(Name, Guid).has_value();
  }
  std::vector<UINT8> Var(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    auto Found = Variables().Get(Name, Guid);
    return Found ? Found->Data : std::vector<UINT8>{};
  }
  UINT32 VarAttributes(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) {
    auto Found = Variables().Get(Name, Guid);
    return Found ? Found->Attributes : 0;
  }
  void SetBootOrder(const std::vector<UINT16> &Numbers) {
    std::vector<UINT8> Bytes(Numbers.size() * 2);
    if (!Bytes.empty()) std::memcpy(Bytes.data(), Numbers.data(), Bytes.size());
    SetVar(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes);
  }
  std::vector<UINT16> BootOrder() {
    const auto Bytes = Var(u"BootOrder");
    std::vector<UINT16> Numbers(Bytes.size() / 2);
    if (!Numbers.empty()) std::memcpy(Numbers.data(), Bytes.data(), Numbers.size() * 2);
    return Numbers;
  }
  // The names of the SetVariable calls the library made, refused ones included.
  std::vector<std::u16string> WrittenNames() {
    std::vector<std::u16string> Names;
    for (const auto &Write : Variables().Log()) Names.push_back(Write.Name);
    return Names;
  }

  // Bytes the non-volatile store holds now, as QueryVariableInfo reports them.
  UINT64 NonVolatileBytesInUse() {
    UINT64 Maximum = 0, Remaining = 0, MaximumVariable = 0;
    EXPECT_EQ(Variables().QueryVariableInfo(kNvBsRt, &Maximum, &Remaining, &MaximumVariable), EFI_SUCCESS);
    return Maximum - Remaining;
  }
  // A nearly full store: from now on it takes Spare bytes more than it holds.
  void LimitNonVolatileStore(UINT64 Spare) {
    Variables().SetCapacity(static_cast<UINTN>(NonVolatileBytesInUse() + Spare), 0);
  }
};

// While it lives, GetVariable of one variable answers Status instead of
// reading it (a store that cannot read that variable just now), and every
// other read goes on to the simulated store. A script on the platform's
// service-call log, removed at the end.
class GetVariableFault {
 public:
  GetVariableFault(sim::Platform &Platform, std::u16string Name, EFI_STATUS Status) : Platform_(Platform) {
    Hook_ = Platform_.Calls().AddHook("GetVariable",
                                      [Name = std::move(Name), Status](const sim::ServiceCall &Call) -> std::optional<EFI_STATUS> {
                                        if (Call.Name == Name) return Status;
                                        return std::nullopt;
                                      });
  }
  ~GetVariableFault() { Platform_.Calls().RemoveHook(Hook_); }
  GetVariableFault(const GetVariableFault &) = delete;
  GetVariableFault &operator=(const GetVariableFault &) = delete;

 private:
  sim::Platform &Platform_;
  unsigned Hook_;
};

}  // namespace fwlibtest
