// What the OVMF fact probes share: status names for their console lines and
// the TPL a caller runs at.
#pragma once

#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "uefi/Uefi.h"

namespace ovmf_facts {

// A status as its short name ("SUCCESS", "INVALID_PARAMETER"...) or, for one
// the probes do not expect, its value in hex.
class StatusText {
 public:
  explicit StatusText(EFI_STATUS Status) {
    const CHAR16 *Name = Known(Status);
    if (Name != nullptr)
      UnicodeSPrint(Text_, sizeof(Text_), u"%s", Name);
    else
      UnicodeSPrint(Text_, sizeof(Text_), u"0x%lX", Status);
  }
  const CHAR16 *Text() const { return Text_; }

 private:
  static const CHAR16 *Known(EFI_STATUS Status) {
    switch (Status) {
      case EFI_SUCCESS: return u"SUCCESS";
      case EFI_INVALID_PARAMETER: return u"INVALID_PARAMETER";
      case EFI_UNSUPPORTED: return u"UNSUPPORTED";
      case EFI_BUFFER_TOO_SMALL: return u"BUFFER_TOO_SMALL";
      case EFI_WRITE_PROTECTED: return u"WRITE_PROTECTED";
      case EFI_OUT_OF_RESOURCES: return u"OUT_OF_RESOURCES";
      case EFI_NOT_FOUND: return u"NOT_FOUND";
      case EFI_ACCESS_DENIED: return u"ACCESS_DENIED";
      case EFI_ABORTED: return u"ABORTED";
      case EFI_ALREADY_STARTED: return u"ALREADY_STARTED";
      case EFI_LOAD_ERROR: return u"LOAD_ERROR";
      default: return nullptr;
    }
  }
  CHAR16 Text_[24] = {};
};

// The current TPL: raising to TPL_HIGH_LEVEL returns it, and restoring it
// puts it back. Boot services only.
inline EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

}  // namespace ovmf_facts
