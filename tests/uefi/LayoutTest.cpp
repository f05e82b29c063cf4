// The layouts are checked by the static_asserts in the headers, all compiled
// here together; these tests check what a static_assert cannot: the bytes in
// memory of GUIDs, encodings and descriptors against their published form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/Acpi.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/File.h"
#include "uefi/Protocol/Http.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Pci.h"
#include "uefi/Protocol/PciEnumerationComplete.h"
#include "uefi/Protocol/PciHotPlugInit.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/ServiceBinding.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/StatusCode.h"
#include "uefi/Protocol/TlsAuthentication.h"
#include "uefi/Protocol/WifiProfileSync.h"
#include "uefi/Protocol/WirelessMacConnectionII.h"

namespace {

// Registry text to memory bytes, independently of EfiGuid: the first three
// fields little-endian, the last eight bytes as written.
std::vector<UINT8> RegistryBytes(const char *Text) {
  unsigned Data1 = 0, Data2 = 0, Data3 = 0, Tail[8] = {};
  // The widths split the fourth group, such as 8242, into two %2x bytes, 82 and 42, because it
  // belongs to the tail that keeps its written order, while the second and third groups are each
  // one 16-bit number.
  int Fields = std::sscanf(Text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &Data1, &Data2, &Data3, &Tail[0], &Tail[1],
                           &Tail[2], &Tail[3], &Tail[4], &Tail[5], &Tail[6], &Tail[7]);
  // Eleven conversions make a whole GUID: three head fields and eight tail bytes. The check is an
  // EXPECT because the ASSERT macros do not compile in a function that returns a value; a bad text
  // is reported and the function goes on.
  EXPECT_EQ(Fields, 11) << Text;
  std::vector<UINT8> Bytes;
  // Shifting takes the lowest byte first, whatever the byte order of the host: 0x7A59B29B gives
  // 9B, B2, 59, 7A.
  for (int I = 0; I < 4; ++I) Bytes.push_back(static_cast<UINT8>(Data1 >> (8 * I)));
  for (int I = 0; I < 2; ++I) Bytes.push_back(static_cast<UINT8>(Data2 >> (8 * I)));
  for (int I = 0; I < 2; ++I) Bytes.push_back(static_cast<UINT8>(Data3 >> (8 * I)));
  for (unsigned Byte : Tail) Bytes.push_back(static_cast<UINT8>(Byte));
  return Bytes;
}

// Copies the GUID as it lies in memory, so the result depends on the field order and padding of
// EFI_GUID and on the byte order of the machine running the test. RegistryBytes never looks at
// EFI_GUID, which is what makes comparing the two meaningful.
std::vector<UINT8> MemoryBytes(const EFI_GUID &Guid) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(&Guid);
  return std::vector<UINT8>(Start, Start + sizeof(Guid));
}

// Name appears only in failure messages; Guid is what the headers define, and Registry is the text
// it must agree with.
struct GuidCase {
  const char *Name;
  const EFI_GUID &Guid;
  const char *Registry;
};

// Protocols go through kProtocolGuid, so a protocol bound to the wrong GUID
// fails here as well as a mistyped constant.
const GuidCase kGuids[] = {
    {"HTTP service binding", kProtocolGuid<EFI_HTTP_SERVICE_BINDING_PROTOCOL>, "BDC8E6AF-D9BC-4379-A72A-E0C4E75DAE1C"},
    {"HTTP", kProtocolGuid<EFI_HTTP_PROTOCOL>, "7A59B29B-910B-4171-8242-A85A0DF25B5B"},
    {"HTTP boot callback", kProtocolGuid<EFI_HTTP_BOOT_CALLBACK_PROTOCOL>, "BA23B311-343D-11E6-9185-5820B1D65299"},
    {"EDK II HTTP callback", kProtocolGuid<EDKII_HTTP_CALLBACK_PROTOCOL>, "611114F1-A37B-4468-A436-5BDDA16AA240"},
    {"RSC handler", kProtocolGuid<EFI_RSC_HANDLER_PROTOCOL>, "86212936-0E76-41C8-A03A-2AF2FC1C39E2"},
    {"status code runtime", kProtocolGuid<EFI_STATUS_CODE_PROTOCOL>, "D2B2B828-0826-48A7-B3DF-983C006024F0"},
    {"status code specific data", gEfiStatusCodeSpecificDataGuid, "335984BD-E805-409A-B8F8-D27ECE5FF7A6"},
    {"BdsDxe caller id", gBdsDxeFileGuid, "6D33944A-EC75-4855-A54D-809C75241F6C"},
    {"Wi-Fi profile sync", kProtocolGuid<EDKII_WIFI_PROFILE_SYNC_PROTOCOL>, "399A2B8A-C267-44AA-9AB4-30588CD22DCC"},
    {"wireless MAC connection II", kProtocolGuid<EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL>,
     "1B0FB9BF-699D-4FDD-A7C3-2546681BF63B"},
    {"PCI hot-plug init", kProtocolGuid<EFI_PCI_HOT_PLUG_INIT_PROTOCOL>, "AA0E8BC1-DABC-46B0-A844-37B8169B2BEA"},
    {"PCI I/O", kProtocolGuid<EFI_PCI_IO_PROTOCOL>, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {"PCI root bridge I/O", kProtocolGuid<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL>, "2F707EBB-4A1A-11D4-9A38-0090273FC14D"},
    {"PCI enumeration complete", kProtocolGuid<EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL>,
     "30CFE3E7-3DE1-4586-BE20-DEABA1B3B793"},
    {"load file", kProtocolGuid<EFI_LOAD_FILE_PROTOCOL>, "56EC3091-954C-11D2-8E3F-00A0C969723B"},
    {"simple file system", kProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {"file info", gEfiFileInfoGuid, "09576E92-6D3F-11D2-8E39-00A0C969723B"},
    {"block I/O", kProtocolGuid<EFI_BLOCK_IO_PROTOCOL>, "964E5B21-6459-11D2-8E39-00A0C969723B"},
    {"X.509 certificate", gEfiCertX509Guid, "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"},
    {"SHA-256 hash", gEfiCertSha256Guid, "C1C41626-504C-4092-ACA9-41F936934328"},
    {"image security database", gEfiImageSecurityDatabaseGuid, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
    {"TLS CA certificate", gEfiTlsCaCertificateGuid, "FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE"},
    {"HTTP TLS cipher list", gEdkiiHttpTlsCipherListGuid, "46DDB415-5244-49C7-9374-F0E298E7D386"},
    {"global variable", gEfiGlobalVariableGuid, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"loaded image", kProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
};

// A new GUID is covered only once it has a row in kGuids. The checks are EXPECTs, so one wrong
// constant does not stop the later rows from being compared.
TEST(UefiGuids, EveryConstantHasItsRegistryBytes) {
  for (const GuidCase &Case : kGuids) EXPECT_EQ(MemoryBytes(Case.Guid), RegistryBytes(Case.Registry)) << Case.Name;
}

// Catches one value pasted under two names. Rows are told apart by address, not by value, so a row
// is skipped only against itself, and a duplicate pair is reported twice, once in each order.
TEST(UefiGuids, EveryConstantIsDistinct) {
  for (const GuidCase &A : kGuids)
    for (const GuidCase &B : kGuids)
      if (&A != &B) {
        EXPECT_FALSE(A.Guid == B.Guid) << A.Name << " and " << B.Name;
      }
}

// Spelt out once, so that the independent parser above is checked too.
TEST(UefiGuids, MemoryOrderIsLittleEndianHeadThenTailAsWritten) {
  // From 7A59B29B-910B-4171-8242-A85A0DF25B5B the head fields reverse to 9B B2 59 7A, 0B 91 and 71
  // 41, while the tail stays 82 42 A8 5A 0D F2 5B 5B.
  const std::vector<UINT8> Http = {0x9B, 0xB2, 0x59, 0x7A, 0x0B, 0x91, 0x71, 0x41,
                                   0x82, 0x42, 0xA8, 0x5A, 0x0D, 0xF2, 0x5B, 0x5B};
  const std::vector<UINT8> HotPlug = {0xC1, 0x8B, 0x0E, 0xAA, 0xBC, 0xDA, 0xB0, 0x46,
                                      0xA8, 0x44, 0x37, 0xB8, 0x16, 0x9B, 0x2B, 0xEA};
  EXPECT_EQ(MemoryBytes(gEfiHttpProtocolGuid), Http);
  EXPECT_EQ(MemoryBytes(gEfiPciHotPlugInitProtocolGuid), HotPlug);
  EXPECT_EQ(RegistryBytes("7A59B29B-910B-4171-8242-A85A0DF25B5B"), Http);
}

// The HTTP status enumeration is ordered by history, not by code, so each
// value is checked against its published number.
TEST(UefiHttp, StatusCodesHaveTheirPublishedValues) {
  struct Row {
    EFI_HTTP_STATUS_CODE Code;
    UINT32 Value;
  };
  // The values run without a gap from 0 to 41, so an enumerator added or dropped in the middle
  // shifts every later one. 308 is the telling case: it comes last as 41, after 505 at 40, and not
  // between 307 at 16 and 400 at 17.
  const Row Rows[] = {
      {HTTP_STATUS_UNSUPPORTED_STATUS, 0}, {HTTP_STATUS_100_CONTINUE, 1},
      {HTTP_STATUS_101_SWITCHING_PROTOCOLS, 2}, {HTTP_STATUS_200_OK, 3},
      {HTTP_STATUS_201_CREATED, 4}, {HTTP_STATUS_202_ACCEPTED, 5},
      {HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION, 6}, {HTTP_STATUS_204_NO_CONTENT, 7},
      {HTTP_STATUS_205_RESET_CONTENT, 8}, {HTTP_STATUS_206_PARTIAL_CONTENT, 9},
      {HTTP_STATUS_300_MULTIPLE_CHOICES, 10}, {HTTP_STATUS_301_MOVED_PERMANENTLY, 11},
      {HTTP_STATUS_302_FOUND, 12}, {HTTP_STATUS_303_SEE_OTHER, 13},
      {HTTP_STATUS_304_NOT_MODIFIED, 14}, {HTTP_STATUS_305_USE_PROXY, 15},
      {HTTP_STATUS_307_TEMPORARY_REDIRECT, 16}, {HTTP_STATUS_400_BAD_REQUEST, 17},
      {HTTP_STATUS_401_UNAUTHORIZED, 18}, {HTTP_STATUS_402_PAYMENT_REQUIRED, 19},
      {HTTP_STATUS_403_FORBIDDEN, 20}, {HTTP_STATUS_404_NOT_FOUND, 21},
      {HTTP_STATUS_405_METHOD_NOT_ALLOWED, 22}, {HTTP_STATUS_406_NOT_ACCEPTABLE, 23},
      {HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED, 24}, {HTTP_STATUS_408_REQUEST_TIME_OUT, 25},
      {HTTP_STATUS_409_CONFLICT, 26}, {HTTP_STATUS_410_GONE, 27},
      {HTTP_STATUS_411_LENGTH_REQUIRED, 28}, {HTTP_STATUS_412_PRECONDITION_FAILED, 29},
      {HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE, 30}, {HTTP_STATUS_414_REQUEST_URI_TOO_LARGE, 31},
      {HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE, 32}, {HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED, 33},
      {HTTP_STATUS_417_EXPECTATION_FAILED, 34}, {HTTP_STATUS_500_INTERNAL_SERVER_ERROR, 35},
      {HTTP_STATUS_501_NOT_IMPLEMENTED, 36}, {HTTP_STATUS_502_BAD_GATEWAY, 37},
      {HTTP_STATUS_503_SERVICE_UNAVAILABLE, 38}, {HTTP_STATUS_504_GATEWAY_TIME_OUT, 39},
      {HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED, 40}, {HTTP_STATUS_308_PERMANENT_REDIRECT, 41},
  };
  for (const Row &R : Rows) EXPECT_EQ(static_cast<UINT32>(R.Code), R.Value);
}

// The integer encoding and the structure form of a configuration address are
// the same eight bytes, extended registers included.
TEST(UefiPci, AddressEncodingMatchesTheRootBridgeAddressStructure) {
  struct Case {
    UINT8 Bus, Device, Function;
    UINT32 Register;
  };
  // The cases sit on the edges: the highest device and function (31 and 7) with register 0xFF, the
  // first extended register 0x100, and 0xFFC, the last aligned dword of the 4 KiB configuration
  // space. Buses 0x80 and 0xFF set the top bit of their byte, which would expose a sign extension
  // into the upper four bytes.
  const Case Cases[] = {{0, 0, 0, 0}, {0, 28, 4, 0x19}, {0xFF, 31, 7, 0xFF}, {3, 0, 0, 0x100}, {0x80, 2, 1, 0xFFC}};
  for (const Case &C : Cases) {
    // The braces zero every field. The register number goes into only one of two fields below, so
    // the other must already be 0 for the eight-byte comparison to hold.
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS Expected{};
    Expected.Bus = C.Bus;
    Expected.Device = C.Device;
    Expected.Function = C.Function;
    // From 0x100 on the number goes whole into ExtendedRegister and Register stays 0; it is not
    // split into a low and a high part.
    if (C.Register < 0x100)
      Expected.Register = static_cast<UINT8>(C.Register);
    else
      Expected.ExtendedRegister = C.Register;
    UINT64 Encoded = EFI_PCI_ADDRESS(C.Bus, C.Device, C.Function, C.Register);
    EXPECT_EQ(std::memcmp(&Encoded, &Expected, sizeof(Encoded)), 0)
        << "bus " << int(C.Bus) << " device " << int(C.Device) << " function " << int(C.Function) << " register "
        << C.Register;
  }
}

// A padding list as the PCI bus driver parses it: a 64-bit prefetchable 1 MiB
// window followed directly by the end tag, byte for byte.
TEST(UefiAcpi, PaddingDescriptorAndEndTagBytes) {
  // The 46 bytes of the descriptor and 2 of the end tag make the 48 of Expected. GenFlag,
  // AddrRangeMin and AddrTranslationOffset are not assigned below and owe their zeros to this
  // initializer.
  UINT8 Buffer[sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR)] = {};
  auto *Descriptor = reinterpret_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR *>(Buffer);
  Descriptor->Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  // The length leaves out the Desc byte and the two bytes of Len itself: 46 - 3 = 43, the 0x2B in
  // Expected.
  Descriptor->Len = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH;
  Descriptor->ResType = ACPI_ADDRESS_SPACE_TYPE_MEM;
  Descriptor->SpecificFlag = EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE;
  Descriptor->AddrSpaceGranularity = 64;
  // In a padding list this field carries an alignment mask, not an end address: 0x100000 - 1 =
  // 0xFFFFF asks for 1 MiB alignment, the same as the size of the window.
  Descriptor->AddrRangeMax = 0xFFFFF;
  Descriptor->AddrLen = 0x100000;
  // sizeof(*Descriptor) must be exactly 46, with no padding at its end, or the tag would not
  // follow directly and a parser that steps by Len + 3 would miss it.
  auto *End = reinterpret_cast<EFI_ACPI_END_TAG_DESCRIPTOR *>(Buffer + sizeof(*Descriptor));
  End->Desc = ACPI_END_TAG_DESCRIPTOR;
  // ACPI takes a zero checksum in an end tag as valid, so none is computed.
  End->Checksum = 0;

  const UINT8 Expected[48] = {
      0x8A, 0x2B, 0x00, 0x00, 0x00, 0x06,                          // Desc, Len, ResType, GenFlag, SpecificFlag
      0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // AddrSpaceGranularity
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // AddrRangeMin
      0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,              // AddrRangeMax: alignment mask
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // AddrTranslationOffset
      0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,              // AddrLen
      0x79, 0x00};                                                 // end tag
  EXPECT_EQ(std::memcmp(Buffer, Expected, sizeof(Expected)), 0);
}

}  // namespace
