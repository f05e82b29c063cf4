// Signature lists (the content of db, dbx, dbt and TlsCaCertificate) and the
// certificate-type GUIDs.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiCertX509Guid = EfiGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
inline constexpr EFI_GUID gEfiCertSha256Guid = EfiGuid("C1C41626-504C-4092-ACA9-41F936934328");

// Vendor GUID of the image security databases.
inline constexpr EFI_GUID gEfiImageSecurityDatabaseGuid = EfiGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
inline constexpr CHAR16 EFI_IMAGE_SECURITY_DATABASE[] = u"db";
inline constexpr CHAR16 EFI_IMAGE_SECURITY_DATABASE1[] = u"dbx";
inline constexpr CHAR16 EFI_IMAGE_SECURITY_DATABASE2[] = u"dbt";

#pragma pack(push, 1)

// A list of equal-size entries: the header, SignatureHeaderSize bytes of
// type-specific header, then (SignatureListSize - 28 - SignatureHeaderSize) /
// SignatureSize entries. SignatureListSize covers the whole list.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};

// One entry: the owner, then SignatureSize - 16 bytes of data (for X.509 the
// DER certificate).
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
};

#pragma pack(pop)

static_assert(sizeof(EFI_SIGNATURE_LIST) == 28 && alignof(EFI_SIGNATURE_LIST) == 1);
static_assert(__builtin_offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16 &&
              __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20 &&
              __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(__builtin_offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16 && alignof(EFI_SIGNATURE_DATA) == 1);

// Bytes of an entry before its data.
inline constexpr UINT32 EFI_SIGNATURE_DATA_HEADER_SIZE = __builtin_offsetof(EFI_SIGNATURE_DATA, SignatureData);
