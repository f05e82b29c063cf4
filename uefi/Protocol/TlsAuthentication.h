// The variables through which the HTTP driver configures TLS: the CA
// certificates it trusts and an optional cipher list.
#pragma once

#include "uefi/Base.h"

// TlsCaCertificate holds EFI_SIGNATURE_LISTs of X.509 certificates; the HTTP
// driver reads it afresh for every new HTTP child's first https request.
inline constexpr EFI_GUID gEfiTlsCaCertificateGuid = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
inline constexpr CHAR16 EFI_TLS_CA_CERTIFICATE_VARIABLE[] = u"TlsCaCertificate";

inline constexpr EFI_GUID gEdkiiHttpTlsCipherListGuid = EfiGuid("46DDB415-5244-49C7-9374-F0E298E7D386");
inline constexpr CHAR16 EDKII_HTTP_TLS_CIPHER_LIST_VARIABLE[] = u"HttpTlsCipherList";
