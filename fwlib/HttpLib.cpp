/*
 * Looks up an HTTP header by name with a linear scan and returns a pointer into the caller's
 * array, not a copy.
 */
#include "fwlib/HttpLib.h"

#include "fwlib/BaseString.h"

EFI_HTTP_HEADER *HttpFindHeader(UINTN HeaderCount, EFI_HTTP_HEADER *Headers, const CHAR8 *FieldName) {
  if (Headers == nullptr || FieldName == nullptr) return nullptr;
  for (UINTN Index = 0; Index < HeaderCount; ++Index) {
    if (Headers[Index].FieldName != nullptr && AsciiStriCmp(Headers[Index].FieldName, FieldName) == 0) return &Headers[Index];
  }
  return nullptr;
}
