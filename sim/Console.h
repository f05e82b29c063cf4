// The console: ConOut and StdErr (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) captured
// as text, ConIn present but without keys.
#pragma once

#include <string>

#include "uefi/Uefi.h"

namespace sim {

class ConsoleCapture {
 public:
  ConsoleCapture();

  // Text written to ConOut / StdErr during this boot, as written (CR LF kept).
  const std::u16string &Text() const { return Out_.Text; }
  const std::u16string &ErrorText() const { return Err_.Text; }
  std::string Utf8() const;       // ConOut as UTF-8
  std::string ErrorUtf8() const;  // StdErr as UTF-8
  void Clear();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut() { return &Out_.Protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr() { return &Err_.Protocol; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn() { return &In_; }

  // The protocol's own state, for tests of attribute and cursor handling.
  const EFI_SIMPLE_TEXT_OUTPUT_MODE &OutMode() const { return Out_.Mode; }

  // Refuses any use after ExitBootServices (a PlatformFault).
  void SetEnded(bool Ended) { Ended_ = Ended; }
  bool Ended() const { return Ended_; }

  struct Output {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;  // first: This casts back to Output
    EFI_SIMPLE_TEXT_OUTPUT_MODE Mode;
    std::u16string Text;
    ConsoleCapture *Owner;
    const char *Name;
  };

 private:
  Output Out_;
  Output Err_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In_;
  bool Ended_ = false;
};

}  // namespace sim
