// Text helpers of the simulated platform and its tools: GUID and status names,
// UCS-2 and UTF-8 conversion, hex dumps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

// Registry format, upper case: 8BE4DF61-93CA-11D2-AA0D-00E098032B8C.
std::string GuidText(const EFI_GUID &Guid);

// Parses the registry format (either case); false on malformed text.
bool ParseGuid(std::string_view Text, EFI_GUID &Guid);

// The name a GUID is known by ("gEfiGlobalVariableGuid", "PCD_PROTOCOL"), or
// its registry text when nobody named it. Platform parts add their own names.
std::string GuidName(const EFI_GUID &Guid);
void NameGuid(const EFI_GUID &Guid, const std::string &Name);

// "EFI_NOT_FOUND", "EFI_SUCCESS", or the hexadecimal value for unknown codes.
std::string StatusText(EFI_STATUS Status);

// UCS-2 to UTF-8 (surrogates passed through as code points) and back.
std::string Utf8(std::u16string_view Text);
std::u16string Utf16(std::string_view Text);

// Upper-case hexadecimal without separators; and its inverse (false on odd
// length or a non-hex character; spaces are ignored).
std::string HexBytes(const std::vector<UINT8> &Bytes);
bool ParseHexBytes(std::string_view Text, std::vector<UINT8> &Bytes);

// Variable attributes as "NV+BS+RT" (unknown bits in hexadecimal, "0" for none).
std::string AttributesText(UINT32 Attributes);

// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and the table headers use.
UINT32 Crc32(const void *Data, std::size_t Size);

}  // namespace sim
