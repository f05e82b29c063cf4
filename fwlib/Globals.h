// The service table pointers every driver uses, and the image entry glue.
#pragma once

#include "uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

namespace fwlib {

typedef EFI_STATUS(EFIAPI *DriverEntryPoint)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Keeps the table pointers and drops every library cache (PCD protocol, HOB
// list, device-path protocols), as a freshly loaded image starts with none.
void LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// What the image's entry point does: initialise the library, then run the
// driver's entry and return its status.
EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, DriverEntryPoint Entry);

}  // namespace fwlib
