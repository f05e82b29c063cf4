// The PI marker protocol the PCI bus driver installs when enumeration is done.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiPciEnumerationCompleteProtocolGuid = EfiGuid("30CFE3E7-3DE1-4586-BE20-DEABA1B3B793");

// The protocol has no members and is installed with a NULL interface; the
// type exists so that the GUID binds to something.
struct EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL {};
EFI_BIND_PROTOCOL_GUID(EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL, gEfiPciEnumerationCompleteProtocolGuid);
