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

namespace fwlib::detail {
VOID CpuidStep(UINT32 Index, UINT32 SubIndex, UINT32 (&Registers)[4]) {
  Backend("AsmCpuid", Index).Cpuid(Index, SubIndex, &Registers[0], &Registers[1], &Registers[2], &Registers[3]);
}

BOOLEAN RdRand32Step(UINT32 *Rand) { return Backend("AsmRdRand32", 0).RdRand32(Rand) ? TRUE : FALSE; }
}  // namespace fwlib::detail
