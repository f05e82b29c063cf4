// "ZentorSetup" as the recovery driver reads it: the setup user interface's
// switches for the kinds of recovery boot, read afresh by each call that
// needs them and handed on by value.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"

namespace recovery {

// Reads "ZentorSetup" into Image, which is zero-filled first: a shorter
// variable leaves the bytes it does not reach (the four switches among them)
// at 0, that is, disabled.
// @retval EFI_INVALID_PARAMETER  Image is NULL.
// @retval EFI_BUFFER_TOO_SMALL   the variable is larger than the image; Image stays zero.
// @retval other                  the read's status (EFI_NOT_FOUND without the variable).
EFI_STATUS ReadZentorSetup(ZentorSetupImage *Image);

// Whether the switch at Offset (one of the four of BootRecords.h) is on: 1, no other value.
inline bool SetupSwitchOn(const ZentorSetupImage &Image, UINTN Offset) { return Image.Bytes[Offset] == 1; }

}  // namespace recovery
