// Text straight to the first serial port (COM1, I/O port 0x3F8), for a probe
// that goes on printing after ExitBootServices took the console away. The
// firmware has already set the port up; QEMU's serial goes to the harness.
#pragma once

#include "fwlib/Print.h"
#include "uefi/Uefi.h"

namespace ovmf_facts {

inline constexpr UINT16 kCom1 = 0x3F8;
inline constexpr UINT16 kLineStatus = kCom1 + 5;
inline constexpr UINT8 kTransmitterEmpty = 0x20;

inline VOID OutByte(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

inline UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// Writes Text, each "\n" as "\r\n"; a port that never drains is given a
// bounded wait per byte rather than a hang.
inline VOID UartWrite(const CHAR8 *Text) {
  for (; *Text != 0; ++Text) {
    if (*Text == '\n') {
      for (UINTN Spin = 0; Spin < 100000 && (InByte(kLineStatus) & kTransmitterEmpty) == 0; ++Spin) {
      }
      OutByte(kCom1, '\r');
    }
    for (UINTN Spin = 0; Spin < 100000 && (InByte(kLineStatus) & kTransmitterEmpty) == 0; ++Spin) {
    }
    OutByte(kCom1, static_cast<UINT8>(*Text));
  }
}

// Formats like AsciiSPrint (a line of at most 255 characters) and writes it.
template <class... Args>
VOID UartPrint(fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  CHAR8 Line[256];
  AsciiSPrint(Line, sizeof(Line), Format, Arguments...);
  UartWrite(Line);
}

}  // namespace ovmf_facts
