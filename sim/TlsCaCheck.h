// What the platform's HTTP driver does with "TlsCaCertificate" when it sets
// up TLS for an https request: read the variable, check every signature list,
// and hand each certificate to the TLS driver. A test or scenario asks it
// whether an HTTPS session would start with the variable as it stands.
//
// The platform's side is stated here on its own: the signature-list layout
// (28-byte header: type, list size at 16, header size at 20, entry size at
// 24; entries of owner GUID and data) and the certificate's outer DER shape.
#pragma once

#include <string>
#include <vector>

#include "sim/Variables.h"

namespace sim {

struct TlsCaConfiguration {
  // EFI_SUCCESS: the session's TLS configuration would take Certificates.
  // EFI_NOT_FOUND: no variable (the HTTP driver of 202211 fails the request);
  // EFI_UNSUPPORTED: a list of another type than X.509;
  // EFI_INVALID_PARAMETER: a list out of shape, or no certificate at all;
  // EFI_ABORTED: certificate bytes the TLS driver cannot parse.
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::vector<UINT8>> Certificates;   // in variable order
  std::string Reason;                             // empty on success
};

TlsCaConfiguration ConfigureTlsCa(const VariableStore &Store);

// The bytes as the TLS driver's certificate parser takes them: one DER
// SEQUENCE spanning them exactly, of a SEQUENCE, a SEQUENCE and a BIT STRING.
bool ParsesAsDerCertificate(const std::vector<UINT8> &Bytes);

}  // namespace sim
