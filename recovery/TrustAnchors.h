// The CA certificates trusted for an HTTPS recovery boot: fetched from the
// management controller, added to "TlsCaCertificate" as X.509 signature
// lists under owner GUIDs of this driver, and removed again afterwards.
#pragma once

#include "uefi/Base.h"

namespace recovery {

// Owner GUID i marks certificate number i (0 to 3).
inline constexpr EFI_GUID TrustAnchorOwnerGuids[4] = {
    EfiGuid("F575F8B1-C4A8-4571-BAB0-135DBB09DBFF"),
    EfiGuid("352791B0-2931-4E4E-91F8-0BB4DA6EC76A"),
    EfiGuid("F021CB20-FE1B-4FEC-8A2E-73774D180C38"),
    EfiGuid("B801E82A-B794-4F56-BC15-B07812BC5732"),
};

// Asks the controller for trust anchors 0 to 3 in turn and appends each to
// "TlsCaCertificate" as a list of its own, until the controller marks one as
// the last. EFI_SUCCESS when the last written certificate was stored, else
// the first failure; what was stored before it stays.
EFI_STATUS ProvisionTlsCaCertificates();

// Removes the first entry of OwnerGuid from "TlsCaCertificate" (its whole
// list when it is the list's only entry). The write's status after a removal;
// EFI_SUCCESS without such an entry; EFI_VOLUME_CORRUPTED, with nothing
// written, when any list is out of shape (too short for its header, running
// past the data, entries below 16 bytes, not a whole number of entries); the
// read's error; EFI_OUT_OF_RESOURCES without a buffer.
EFI_STATUS RemoveOwnedTlsCaCertificate(const EFI_GUID *OwnerGuid);

}  // namespace recovery
