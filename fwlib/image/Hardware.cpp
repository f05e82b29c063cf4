// The firmware back end of fwlib/Hardware.h: real loads and instructions.
#include "fwlib/Hardware.h"

UINT8 MmioRead8(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT8 *>(PhysicalAddress); }
UINT16 MmioRead16(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT16 *>(PhysicalAddress); }
UINT32 MmioRead32(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT32 *>(PhysicalAddress); }

namespace fwlib::detail {
VOID CpuidStep(UINT32 Index, UINT32 SubIndex, UINT32 (&Registers)[4]) {
  __asm__ __volatile__("cpuid"
                       : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]), "=d"(Registers[3])
                       : "a"(Index), "c"(SubIndex));
}

// The carry flag says whether the value is random; written as bytes so that
// no rdrnd target feature is needed to assemble it.
BOOLEAN RdRand32Step(UINT32 *Rand) {
  UINT32 Value = 0;
  UINT8 Ok = 0;
  __asm__ __volatile__(".byte 0x0f, 0xc7, 0xf0\n\tsetc %1" : "=a"(Value), "=qm"(Ok) : : "cc");
  if (Ok != 0) *Rand = Value;
  return Ok != 0 ? TRUE : FALSE;
}
}  // namespace fwlib::detail
