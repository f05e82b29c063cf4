// What the recovery bench's EFI images share: a line straight to COM1 (the
// test platform runs as a Driver#### before the consoles are connected, the
// recovery images after ExitBootServices), the current Secure Boot state, and
// ExitBootServices with a fresh memory map.
#pragma once

#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "tests/qemu/facts/Uart.h"
#include "uefi/Uefi.h"

namespace recovery_qemu {

// Formats like AsciiSPrint into a line of at most 639 characters (device
// paths with a URI are long) and writes it to COM1.
template <class... Args>
VOID SerialLine(fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  CHAR8 Line[640];
  AsciiSPrint(Line, sizeof(Line), Format, Arguments...);
  ovmf_facts::UartWrite(Line);
  ovmf_facts::UartWrite("\n");
}

// The one-byte global variable "SecureBoot", or 0xFF when it cannot be read.
inline UINT8 SecureBootNow() {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  if (EFI_ERROR(gRT->GetVariable(u"SecureBoot", &gEfiGlobalVariableGuid, nullptr, &Size, &Value))) return 0xFF;
  return Value;
}

// GetMemoryMap and ExitBootServices for this image, tried again when the map
// changed in between. The map buffer is taken from the pool before the first
// attempt and is never freed (freeing would change the map).
inline EFI_STATUS ExitBootServicesNow() {
  UINTN Capacity = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&Capacity, nullptr, &Key, &DescriptorSize, &Version);
  Capacity += 16 * (DescriptorSize != 0 ? DescriptorSize : 48);
  VOID *Map = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiLoaderData, Capacity, &Map);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Attempt = 0; Attempt < 4; ++Attempt) {
    UINTN Size = Capacity;
    Status = gBS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &Key, &DescriptorSize, &Version);
    if (EFI_ERROR(Status)) return Status;
    Status = gBS->ExitBootServices(gImageHandle, Key);
    if (Status != EFI_INVALID_PARAMETER) return Status;
  }
  return Status;
}

}  // namespace recovery_qemu
