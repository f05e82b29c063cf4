// The firmware back end of fwlib/Hardware.h: real loads and instructions.
#include "fwlib/Hardware.h"

UINT8 MmioRead8(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT8 *>(PhysicalAddress); }
UINT16 MmioRead16(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT16 *>(PhysicalAddress); }
UINT32 MmioRead32(UINT64 PhysicalAddress) { return *reinterpret_cast<volatile UINT32 *>(PhysicalAddress); }

UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A = 0, B = 0, C = 0, D = 0;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Index), "c"(SubIndex));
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
