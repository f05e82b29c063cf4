/*
 * Builds the CPUID and RDRAND helpers on single-instruction steps supplied by a back end, adding
 * retries, optional outputs and a feature test. GetRandomNumber32 asks CPUID first and only then
 * reaches AsmRdRand32.
 */
#include "fwlib/Hardware.h"

BOOLEAN AsmRdRand32(UINT32 *Rand) {
  if (Rand == nullptr) return FALSE;
  // Attempts write to a local, so a failed one cannot touch the caller's variable.
  UINT32 Value = 0;
  // RDRAND may briefly run out of entropy; a few attempts ride that out.
  for (UINTN Attempt = 0; Attempt < fwlib::kRdRandRetryLimit; ++Attempt) {
    if (fwlib::detail::RdRand32Step(&Value)) {
      *Rand = Value;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN GetRandomNumber32(UINT32 *Rand) {
  if (Rand == nullptr) return FALSE;
  UINT32 Ecx = 0;
  AsmCpuid(fwlib::kCpuidVersionInfo, nullptr, nullptr, &Ecx, nullptr);
  if ((Ecx & fwlib::kCpuidEcxRdRand) == 0) return FALSE;
  return AsmRdRand32(Rand);
}

UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // The step fills four registers at once, so null output pointers are dealt with afterwards.
  UINT32 Registers[4] = {0, 0, 0, 0};
  fwlib::detail::CpuidStep(Index, SubIndex, Registers);
  if (Eax != nullptr) *Eax = Registers[0];
  if (Ebx != nullptr) *Ebx = Registers[1];
  if (Ecx != nullptr) *Ecx = Registers[2];
  if (Edx != nullptr) *Edx = Registers[3];
  return Index;
}

UINT32 AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}
