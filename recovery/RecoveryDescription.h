// The description of a recovery boot: the feature name followed by a suffix
// that names the kind (" HTTPS", " PBA", " WinRe", or "WinRe" for the local
// targets the controller is told of).
#pragma once

#include "uefi/Base.h"

namespace recovery {

inline constexpr const CHAR16 *kFeatureName = u"Kelvane";
inline constexpr UINTN kDescriptionCharacters = 100;

// Writes the feature name and Suffix into Destination (a field of 100
// characters). The size rule counts both halves twice and three more: with
// n characters in all, 2n + 3 must not exceed 100.
// @retval EFI_INVALID_PARAMETER  Destination is NULL.
// @retval EFI_BUFFER_TOO_SMALL   the size rule fails (Destination untouched).
// @retval other                  the first failing copy or append.
EFI_STATUS BuildRecoveryDescription(const CHAR16 *Suffix, CHAR16 *Destination);

}  // namespace recovery
