// One check of the probe driver: its verdict and a short detail, printed as
//   PROBE <name>: PASS <detail>
//   PROBE <name>: FAIL <detail>
// so that the harness can match every check's line on the serial console.
#pragma once

#include "fwlib/Print.h"
#include "uefi/Uefi.h"

namespace qemu_probe {

class Check {
 public:
  explicit Check(const CHAR8 *Name) : Name_(Name) {}

  // Marks the check failed at Step with the status a service returned; only
  // the first failure is kept. Returns false so a check can `return C.Fail(...)`.
  bool Fail(const CHAR16 *Step, EFI_STATUS Status) {
    if (!Failed_) {
      Failed_ = true;
      UnicodeSPrint(Detail_, sizeof(Detail_), u"%s (status 0x%lX)", Step, Status);
    }
    return false;
  }

  // Marks the check failed at Step when Condition does not hold; returns Condition.
  bool Expect(bool Condition, const CHAR16 *Step) {
    if (!Condition && !Failed_) {
      Failed_ = true;
      UnicodeSPrint(Detail_, sizeof(Detail_), u"%s", Step);
    }
    return Condition;
  }

  // Sets the detail a passing check prints.
  template <class... Args>
  void Detail(fwlib::UnicodeFormat<Args...> Format, const Args &...Arguments) {
    if (!Failed_) UnicodeSPrint(Detail_, sizeof(Detail_), Format, Arguments...);
  }

  bool Passed() const { return !Failed_; }
  const CHAR8 *Name() const { return Name_; }
  const CHAR16 *DetailText() const { return Detail_; }

  // Prints the check's line and returns its verdict.
  bool Report() const {
    Print(u"PROBE %a: %a %s\r\n", Name_, Failed_ ? "FAIL" : "PASS", static_cast<const CHAR16 *>(Detail_));
    return !Failed_;
  }

 private:
  const CHAR8 *Name_;
  bool Failed_ = false;
  CHAR16 Detail_[200] = {};
};

}  // namespace qemu_probe
