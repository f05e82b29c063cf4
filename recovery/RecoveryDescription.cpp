// The description of a recovery boot.
#include "recovery/RecoveryDescription.h"

#include "fwlib/BaseString.h"

namespace recovery {

EFI_STATUS BuildRecoveryDescription(const CHAR16 *Suffix, CHAR16 *Destination) {
  if (Destination == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Characters = StrLen(Suffix) + StrLen(kFeatureName);
  // " HTTPS" gives 7 + 6 = 13 characters and a bound of 29; a suffix may have at most 41, as 48 in
  // all give 99.
  const UINTN Bound = 2 * Characters + 3;
  if (Bound > kDescriptionCharacters) return EFI_BUFFER_TOO_SMALL;
  // Bound exceeds Characters + 1, so both halves and the terminator fit.
  EFI_STATUS Status = StrCpyS(Destination, Bound, kFeatureName);
  if (EFI_ERROR(Status)) return Status;
  return StrCatS(Destination, Bound, Suffix);
}

}  // namespace recovery
