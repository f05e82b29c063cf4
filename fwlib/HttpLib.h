// HTTP message helpers (EDK II HttpLib).
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/Http.h"

// The first header among Headers[0..HeaderCount) whose field name equals
// FieldName without regard to ASCII letter case; NULL when there is none, or
// for NULL Headers or FieldName. Headers with a NULL name are skipped.
EFI_HTTP_HEADER *HttpFindHeader(UINTN HeaderCount, EFI_HTTP_HEADER *Headers, const CHAR8 *FieldName);
