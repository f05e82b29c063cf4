// The host back end of fwlib/Hardware.h: forwards to the simulated hardware.
#include <cstdio>
#include <cstdlib>

#include "fwlib/Hardware.h"
#include "fwlib/host/HardwareBackend.h"

namespace {

constinit fwlib::host::HardwareBackend *gBackend = nullptr;

// Firmware code touched hardware that no test or simulator provides: a
// silent value would hide that, so stop here and say what was attempted.
fwlib::host::HardwareBackend &Backend(const char *Operation, UINT64 Argument) {
  if (gBackend == nullptr) {
    std::fprintf(stderr, "fwlib: %s(0x%llx) with no simulated hardware installed (fwlib::host::SetHardwareBackend)\n",
                 Operation, static_cast<unsigned long long>(Argument));
    std::abort();
  }
  return *gBackend;
}

}  // namespace

namespace fwlib::host {
HardwareBackend *SetHardwareBackend(HardwareBackend *NewBackend) {
  HardwareBackend *Previous = gBackend;
  gBackend = NewBackend;
  return Previous;
}
HardwareBackend *GetHardwareBackend() { return gBackend; }
}  // namespace fwlib::host

UINT8 MmioRead8(UINT64 PhysicalAddress) { return Backend("MmioRead8", PhysicalAddress).MmioRead8(PhysicalAddress); }
UINT16 MmioRead16(UINT64 PhysicalAddress) { return Backend("MmioRead16", PhysicalAddress).MmioRead16(PhysicalAddress); }
UINT32 MmioRead32(UINT64 PhysicalAddress) { return Backend("MmioRead32", PhysicalAddress).MmioRead32(PhysicalAddress); }

UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A = 0, B = 0, C = 0, D = 0;
  Backend("AsmCpuid", Index).Cpuid(Index, SubIndex, &A, &B, &C, &D);
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
  return Index;
}

UINT32 AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

namespace fwlib::detail {
BOOLEAN RdRand32Step(UINT32 *Rand) { return Backend("AsmRdRand32", 0).RdRand32(Rand) ? TRUE : FALSE; }
}  // namespace fwlib::detail
