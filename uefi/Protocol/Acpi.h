// ACPI resource descriptors as the PCI interfaces pass them: the QWORD
// address-space descriptor and the end tag, both packed and at any address.
#pragma once

#include "uefi/Base.h"

// Descriptor tags (the first byte of each descriptor).
inline constexpr UINT8 ACPI_IO_PORT_DESCRIPTOR = 0x47;
inline constexpr UINT8 ACPI_32_BIT_FIXED_MEMORY_RANGE_DESCRIPTOR = 0x86;
inline constexpr UINT8 ACPI_DWORD_ADDRESS_SPACE_DESCRIPTOR = 0x87;
inline constexpr UINT8 ACPI_WORD_ADDRESS_SPACE_DESCRIPTOR = 0x88;
inline constexpr UINT8 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR = 0x8A;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_DESCRIPTOR = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
inline constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;

// ResType of an address-space descriptor.
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0x00;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_IO = 0x01;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_BUS = 0x02;

// SpecificFlag of a memory descriptor.
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_NON_CACHEABLE = 0x00;
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE = 0x02;
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_WRITE_COMBINING = 0x04;
inline constexpr UINT8 EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE = 0x06;

#pragma pack(push, 1)

// For a memory window AddrSpaceGranularity (32 or 64) selects the window
// width; as padding, AddrRangeMax carries the alignment mask (2^n - 1) and
// AddrLen the size (for bus numbers: the number of buses).
struct EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;
  UINT16 Len;  // bytes after Desc and Len: 0x2B
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};

struct EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;
  UINT8 Checksum;
};

#pragma pack(pop)

static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(__builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, Len) == 1 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType) == 3 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, GenFlag) == 4 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, SpecificFlag) == 5 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrSpaceGranularity) == 6 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin) == 14 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMax) == 22 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrTranslationOffset) == 30 &&
              __builtin_offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrLen) == 38);
static_assert(alignof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 1 && alignof(EFI_ACPI_END_TAG_DESCRIPTOR) == 1);
static_assert(sizeof(EFI_ACPI_END_TAG_DESCRIPTOR) == 2);

// The Len field of a QWORD descriptor: everything after the three header bytes.
inline constexpr UINT16 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH =
    static_cast<UINT16>(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3);
static_assert(ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH == 0x2B);
