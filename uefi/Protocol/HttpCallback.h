// EDK II's HTTP notification protocol: HttpDxe calls every installed instance
// for every HTTP child's connection steps; it can observe but not veto.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEdkiiHttpCallbackProtocolGuid = EfiGuid("611114F1-A37B-4468-A436-5BDDA16AA240");

enum EDKII_HTTP_CALLBACK_EVENT : UINT32 {
  HttpEventDns,                // after DNS resolution of the URL's host (not for a literal address)
  HttpEventConnectTcp,         // after the TCP connect was issued (not completed)
  HttpEventTlsConnectSession,  // after the TLS handshake
  HttpEventInitSession,        // after the whole session set-up, TLS configuration included
  // 2022.11 firmware never sends this one; it first appears in 2024.02.
  HttpEventTlsConfigured
};
static_assert(HttpEventInitSession == 3 && HttpEventTlsConfigured == 4);

struct EDKII_HTTP_CALLBACK_PROTOCOL {
  VOID(EFIAPI *Callback)(EDKII_HTTP_CALLBACK_PROTOCOL *This, EDKII_HTTP_CALLBACK_EVENT Event, EFI_STATUS EventStatus);
};
static_assert(sizeof(EDKII_HTTP_CALLBACK_PROTOCOL) == 8);
EFI_BIND_PROTOCOL_GUID(EDKII_HTTP_CALLBACK_PROTOCOL, gEdkiiHttpCallbackProtocolGuid);
