/*
 * Converts the simulator's values to readable text and, for GUIDs, hex bytes and UTF-8, back
 * again. The functions stand alone except for the GUID names: GuidName and NameGuid share one
 * table, built on first use, and an unnamed GUID falls back to GuidText. ParseGuid and
 * ParseHexBytes both decode digits through HexValue and work on a local result, so the caller's
 * output changes only on success. Fault also lives here and turns a message into the exception
 * that stops a simulated call.
 */
#include "sim/Text.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "sim/Faults.h"
#include "uefi/Pcd.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/File.h"
#include "uefi/Protocol/Http.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PciEnumerationComplete.h"
#include "uefi/Protocol/PciHotPlugInit.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/Protocol/StatusCode.h"
#include "uefi/Protocol/TlsAuthentication.h"
#include "uefi/Protocol/WifiProfileSync.h"
#include "uefi/Protocol/WirelessMacConnectionII.h"

namespace sim {

// Does not return. Code after a call to this is not reached, and callers use it in place of an
// error status.
void Fault(const std::string &What) { throw PlatformFault(What); }

std::string GuidText(const EFI_GUID &Guid) {
  // 32 digits, 4 dashes and the terminating NUL make 37.
  char Text[37];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2, Guid.Data3,
                Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                Guid.Data4[7]);
  return Text;
}

namespace {

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Reads a fixed number of digits, most significant first: "1F" gives 1, then 1 * 16 + 15 = 31. It
// does no bounds check, so the caller must know that Start + Digits lies within Text. After a
// false return Value holds only the digits read so far.
bool HexField(std::string_view Text, std::size_t Start, std::size_t Digits, UINT64 &Value) {
  Value = 0;
  for (std::size_t I = 0; I < Digits; ++I) {
    int D = HexValue(Text[Start + I]);
    if (D < 0) return false;
    Value = (Value << 4) | static_cast<UINT64>(D);
  }
  return true;
}

// Orders GUIDs by their raw bytes. The order means nothing by itself, but the map needs a
// consistent one, and the 16 bytes have no padding, so two GUIDs compare as equal exactly when all
// their fields are.
struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const { return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0; }
};

// A static inside the function is built at the first call and then shared, so names added through
// NameGuid last for the rest of the run. Returned by reference because NameGuid writes to it.
std::map<EFI_GUID, std::string, GuidLess> &GuidNames() {
  static std::map<EFI_GUID, std::string, GuidLess> Names = {
      {gEfiGlobalVariableGuid, "gEfiGlobalVariableGuid"},
      {gEfiHobListGuid, "gEfiHobListGuid"},
      {gEfiEventReadyToBootGuid, "ReadyToBoot"},
      {gEfiEventAfterReadyToBootGuid, "AfterReadyToBoot"},
      {gEfiEventExitBootServicesGuid, "ExitBootServices"},
      {gEfiEventBeforeExitBootServicesGuid, "BeforeExitBootServices"},
      {gEfiEventVirtualAddressChangeGuid, "VirtualAddressChange"},
      {gEfiEventMemoryMapChangeGuid, "MemoryMapChange"},
      {gEfiEndOfDxeEventGroupGuid, "EndOfDxe"},
      {gEfiEventDxeDispatchGuid, "DxeDispatch"},
      {gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
      {gEfiDevicePathToTextProtocolGuid, "EFI_DEVICE_PATH_TO_TEXT_PROTOCOL"},
      {gEfiDevicePathFromTextProtocolGuid, "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL"},
      {gPcdProtocolGuid, "PCD_PROTOCOL"},
      {gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"},
      {gGetPcdInfoProtocolGuid, "GET_PCD_INFO_PROTOCOL"},
      {gEfiGetPcdInfoProtocolGuid, "EFI_GET_PCD_INFO_PROTOCOL"},
      {gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
      {gEfiSimpleTextInProtocolGuid, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL"},
      {gEfiSimpleTextOutProtocolGuid, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL"},
      {gEfiBlockIoProtocolGuid, "EFI_BLOCK_IO_PROTOCOL"},
      {gEfiFileInfoGuid, "EFI_FILE_INFO_ID"},
      {gEfiHttpServiceBindingProtocolGuid, "EFI_HTTP_SERVICE_BINDING_PROTOCOL"},
      {gEfiHttpProtocolGuid, "EFI_HTTP_PROTOCOL"},
      {gEfiHttpBootCallbackProtocolGuid, "EFI_HTTP_BOOT_CALLBACK_PROTOCOL"},
      {gEdkiiHttpCallbackProtocolGuid, "EDKII_HTTP_CALLBACK_PROTOCOL"},
      {gEfiCertX509Guid, "EFI_CERT_X509_GUID"},
      {gEfiCertSha256Guid, "EFI_CERT_SHA256_GUID"},
      {gEfiImageSecurityDatabaseGuid, "EFI_IMAGE_SECURITY_DATABASE_GUID"},
      {gEfiLoadFileProtocolGuid, "EFI_LOAD_FILE_PROTOCOL"},
      {gEfiPciEnumerationCompleteProtocolGuid, "EFI_PCI_ENUMERATION_COMPLETE_PROTOCOL"},
      {gEfiPciHotPlugInitProtocolGuid, "EFI_PCI_HOT_PLUG_INIT_PROTOCOL"},
      {gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
      {gEfiPciRootBridgeIoProtocolGuid, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
      {gEfiRscHandlerProtocolGuid, "EFI_RSC_HANDLER_PROTOCOL"},
      {gEfiSimpleFileSystemProtocolGuid, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL"},
      {gEfiStatusCodeSpecificDataGuid, "EFI_STATUS_CODE_SPECIFIC_DATA_GUID"},
      {gBdsDxeFileGuid, "BdsDxe"},
      {gEfiStatusCodeRuntimeProtocolGuid, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
      {gEfiTlsCaCertificateGuid, "EFI_TLS_CA_CERTIFICATE_GUID"},
      {gEdkiiHttpTlsCipherListGuid, "HttpTlsCipherList"},
      {gEdkiiWifiProfileSyncProtocolGuid, "EDKII_WIFI_PROFILE_SYNC_PROTOCOL"},
      {gEfiWiFi2ProtocolGuid, "EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL"},
  };
  return Names;
}

}  // namespace

bool ParseGuid(std::string_view Text, EFI_GUID &Guid) {
  // The length test comes first because the indexing here and in HexField is unchecked. The dashes
  // at 8, 13, 18 and 23 leave digit groups starting at 0, 9, 14, 19 and 24.
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return false;
  UINT64 A, B, C, D;
  if (!HexField(Text, 0, 8, A) || !HexField(Text, 9, 4, B) || !HexField(Text, 14, 4, C)) return false;
  EFI_GUID Result{static_cast<UINT32>(A), static_cast<UINT16>(B), static_cast<UINT16>(C), {}};
  for (int I = 0; I < 2; ++I) {
    if (!HexField(Text, 19 + 2 * I, 2, D)) return false;
    Result.Data4[I] = static_cast<UINT8>(D);
  }
  // The last group fills Data4[2] to Data4[7]; I = 5 reads characters 34 and 35, the end of the
  // text.
  for (int I = 0; I < 6; ++I) {
    if (!HexField(Text, 24 + 2 * I, 2, D)) return false;
    Result.Data4[2 + I] = static_cast<UINT8>(D);
  }
  Guid = Result;
  return true;
}

std::string GuidName(const EFI_GUID &Guid) {
  auto &Names = GuidNames();
  auto It = Names.find(Guid);
  return It == Names.end() ? GuidText(Guid) : It->second;
}

// Adds a name or replaces the present one, built-in names included.
void NameGuid(const EFI_GUID &Guid, const std::string &Name) { GuidNames()[Guid] = Name; }

std::string StatusText(EFI_STATUS Status) {
  // The index is the status code without its error bit, so the order must not change:
  // EFI_NOT_FOUND is code 14 and sits at index 14. The null entries keep the place of codes
  // without a name, and 0 is one because success is no error.
  static const char *const Errors[] = {
      nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", nullptr,
      nullptr, "EFI_END_OF_FILE", "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA", "EFI_IP_ADDRESS_CONFLICT",
      "EFI_HTTP_ERROR"};
  static const char *const Warnings[] = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                         "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL", "EFI_WARN_STALE_DATA",
                                         "EFI_WARN_FILE_SYSTEM", "EFI_WARN_RESET_REQUIRED"};
  UINT64 Code = Status & ~kEfiErrorBit;
  // The error bit picks the table, so the same low number can mean an error or a warning. Codes
  // past the end of a table, and null entries, fall through to the hexadecimal form, which shows
  // the whole status with its error bit.
  if (EFI_ERROR(Status)) {
    if (Code < sizeof(Errors) / sizeof(Errors[0]) && Errors[Code]) return Errors[Code];
  } else if (Code < sizeof(Warnings) / sizeof(Warnings[0])) {
    return Warnings[Code];
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Status));
  return Text;
}

std::string Utf8(std::u16string_view Text) {
  std::string Out;
  // Each unit is encoded by itself into one, two or three bytes. 0xE9 takes two: 0xC0 | 3 and 0x80
  // | 0x29, giving C3 A9. The halves of a surrogate pair are not joined, so each becomes three
  // bytes.
  for (char16_t C : Text) {
    UINT32 V = C;
    if (V < 0x80) {
      Out += static_cast<char>(V);
    } else if (V < 0x800) {
      Out += static_cast<char>(0xC0 | (V >> 6));
      Out += static_cast<char>(0x80 | (V & 0x3F));
    } else {
      Out += static_cast<char>(0xE0 | (V >> 12));
      Out += static_cast<char>(0x80 | ((V >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (V & 0x3F));
    }
  }
  return Out;
}

std::u16string Utf16(std::string_view Text) {
  std::u16string Out;
  // The lead byte gives the first bits and the number of bytes to follow: C3 A9 starts with 3,
  // then 3 << 6 | 0x29 = 0xE9. Nothing is rejected: a byte from 0x80 to 0xBF in lead position
  // stands for its own value.
  for (std::size_t I = 0; I < Text.size();) {
    auto B = static_cast<unsigned char>(Text[I]);
    UINT32 V = B;
    std::size_t Extra = 0;
    if (B >= 0xF0) {
      V = B & 0x07;
      Extra = 3;
    } else if (B >= 0xE0) {
      V = B & 0x0F;
      Extra = 2;
    } else if (B >= 0xC0) {
      V = B & 0x1F;
      Extra = 1;
    }
    ++I;
    for (std::size_t K = 0; K < Extra && I < Text.size(); ++K, ++I) V = (V << 6) | (static_cast<unsigned char>(Text[I]) & 0x3F);
    // UCS-2 has no room above the basic plane.
    Out += V > 0xFFFF ? u'?' : static_cast<char16_t>(V);
  }
  return Out;
}

std::string HexBytes(const std::vector<UINT8> &Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (UINT8 B : Bytes) {
    Out += Digits[B >> 4];
    Out += Digits[B & 15];
  }
  return Out;
}

bool ParseHexBytes(std::string_view Text, std::vector<UINT8> &Bytes) {
  std::vector<UINT8> Out;
  // The first digit of a pair waiting for its second, or -1 when none is. Spaces, tabs and
  // newlines are skipped even between the two, so "A B" gives the single byte 0xAB.
  int High = -1;
  for (char C : Text) {
    if (C == ' ' || C == '\t' || C == '\n') continue;
    int D = HexValue(C);
    if (D < 0) return false;
    if (High < 0) {
      High = D;
    } else {
      Out.push_back(static_cast<UINT8>(High << 4 | D));
      High = -1;
    }
  }
  // A digit left without a partner means an odd count. Empty text passes and gives no bytes.
  if (High >= 0) return false;
  Bytes = std::move(Out);
  return true;
}

std::string AttributesText(UINT32 Attributes) {
  static const std::pair<UINT32, const char *> kBits[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                                                          {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                                                          {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                                                          {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                                                          {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
                                                          {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
                                                          {EFI_VARIABLE_APPEND_WRITE, "APPEND"}};
  std::string Text;
  // Loses each bit that gets a name, so what remains is unknown and is printed as one number. 0x87
  // becomes "NV+BS+RT+0x80".
  UINT32 Rest = Attributes;
  for (auto &[Bit, Name] : kBits) {
    if (Attributes & Bit) {
      Text += (Text.empty() ? "" : "+") + std::string(Name);
      Rest &= ~Bit;
    }
  }
  if (Rest) {
    char Hex[16];
    std::snprintf(Hex, sizeof(Hex), "0x%X", Rest);
    Text += (Text.empty() ? "" : "+") + std::string(Hex);
  }
  return Text.empty() ? "0" : Text;
}

}  // namespace sim
