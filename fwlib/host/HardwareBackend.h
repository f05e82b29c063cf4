// Host only: the simulated hardware behind fwlib/Hardware.h.
//
// The simulator installs one back end; every MmioRead*, AsmCpuid(Ex) and
// RDRAND attempt of firmware code running on the host is forwarded to it.
// Without one, any such call prints what was attempted and aborts.
#pragma once

#include "uefi/Base.h"

namespace fwlib::host {

struct HardwareBackend {
  virtual UINT8 MmioRead8(UINT64 PhysicalAddress) = 0;
  virtual UINT16 MmioRead16(UINT64 PhysicalAddress) = 0;
  virtual UINT32 MmioRead32(UINT64 PhysicalAddress) = 0;
  // CPUID with EAX = Index and ECX = SubIndex.
  virtual void Cpuid(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) = 0;
  // One RDRAND attempt: true with *Value set, or false (no entropy this time);
  // AsmRdRand32 retries up to fwlib::kRdRandRetryLimit times.
  virtual bool RdRand32(UINT32 *Value) = 0;

 protected:
  ~HardwareBackend() = default;
};

// Installs Backend (nullptr removes it); returns the one installed before.
HardwareBackend *SetHardwareBackend(HardwareBackend *Backend);

// The installed back end, or nullptr.
HardwareBackend *GetHardwareBackend();

}  // namespace fwlib::host
