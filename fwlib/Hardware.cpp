#include "fwlib/Hardware.h"

BOOLEAN AsmRdRand32(UINT32 *Rand) {
  if (Rand == nullptr) return FALSE;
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
