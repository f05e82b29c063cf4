// The HOB list the PEI phase would hand over: the PHIT first, the platform's
// HOBs in the order they were added, the end HOB last. Part of the machine
// description (it survives resets); installed as the gEfiHobListGuid
// configuration table at every boot and whenever it changes.
#pragma once

#include <functional>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

class HobListBuilder {
 public:
  HobListBuilder();

  // A GUID HOB with this data; the length is rounded up to a multiple of 8
  // with zero pad bytes, as the PEI core does.
  void AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data);
  // Bytes placed verbatim between the PHIT and the end HOB (malformed HOBs
  // for tests: a zero length, a length past the end, a missing end...).
  void AddRawHob(const std::vector<UINT8> &Bytes);
  // Leaves out the end HOB (the list then ends where the buffer ends).
  void OmitEndHob(bool Omit) { OmitEnd_ = Omit; Changed_(); }
  void SetBootMode(UINT32 BootMode) { BootMode_ = BootMode; Changed_(); }
  void Clear();

  // The list in memory, 8-byte aligned and stable until the next change.
  const VOID *Address();
  UINTN Size();
  bool Changed() const { return Dirty_; }

  // Called after every change (the platform reinstalls the configuration
  // table, so a HOB added in the middle of a boot is visible at once).
  void SetChangeHook(std::function<void()> Hook) { ChangeHook_ = std::move(Hook); }

 private:
  void Build();
  std::vector<std::vector<UINT8>> Hobs_;
  std::vector<UINT64> Memory_;
  std::vector<std::vector<UINT64>> Retired_;  // earlier builds, kept readable
  UINTN Size_ = 0;
  UINT32 BootMode_ = 0;
  bool OmitEnd_ = false;
  bool Dirty_ = true;
  std::function<void()> ChangeHook_;
  void Changed_() {
    Dirty_ = true;
    if (ChangeHook_) ChangeHook_();
  }
};

}  // namespace sim
