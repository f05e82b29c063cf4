// The callback HttpBootDxe calls at each step of an HTTP boot, looked up on its
// own load-file child handle.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/Http.h"

inline constexpr EFI_GUID gEfiHttpBootCallbackProtocolGuid = EfiGuid("BA23B311-343D-11E6-9185-5820B1D65299");

enum EFI_HTTP_BOOT_CALLBACK_DATA_TYPE : UINT32 {
  HttpBootDhcp4,           // a DHCPv4 packet sent or received
  HttpBootDhcp6,           // a DHCPv6 packet sent or received
  HttpBootHttpRequest,     // an EFI_HTTP_MESSAGE about to be sent
  HttpBootHttpResponse,    // a received EFI_HTTP_MESSAGE, headers parsed
  HttpBootHttpEntityBody,  // one chunk of the entity body
  HttpBootHttpAuthInfo,    // a zeroed buffer to fill with credentials after 401/407
  HttpBootTypeMax
};
static_assert(HttpBootHttpEntityBody == 4 && HttpBootHttpAuthInfo == 5 && HttpBootTypeMax == 6);

// Returning anything but EFI_SUCCESS aborts the current step of the boot.
// Data is not const: for HttpBootHttpAuthInfo the callee fills it.
struct EFI_HTTP_BOOT_CALLBACK_PROTOCOL {
  EFI_STATUS(EFIAPI *Callback)(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *This, EFI_HTTP_BOOT_CALLBACK_DATA_TYPE DataType,
                               BOOLEAN Received, UINT32 DataLength, VOID *Data);
};
static_assert(sizeof(EFI_HTTP_BOOT_CALLBACK_PROTOCOL) == 8);
EFI_BIND_PROTOCOL_GUID(EFI_HTTP_BOOT_CALLBACK_PROTOCOL, gEfiHttpBootCallbackProtocolGuid);
