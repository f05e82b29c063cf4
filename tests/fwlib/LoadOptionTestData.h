// A load option as the tests build it, byte by byte.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace fwlibtest {

// PciRoot(0x0)/Pci(0x1C,0x0) and its end node: 22 bytes.
inline std::vector<UINT8> SamplePath(UINT8 Device = 0x1C) {
  return {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
          HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, Device,
          END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

// The EFI_LOAD_OPTION bytes, with FilePathListLength taken from the path
// unless given.
inline std::vector<UINT8> LoadOptionBytes(UINT32 Attributes, const std::u16string &Description,
                                          const std::vector<UINT8> &Path, const std::vector<UINT8> &Optional,
                                          int FilePathListLength = -1) {
  std::vector<UINT8> Bytes(6);
  const UINT16 Length = static_cast<UINT16>(FilePathListLength >= 0 ? FilePathListLength : static_cast<int>(Path.size()));
  std::memcpy(Bytes.data(), &Attributes, 4);
  std::memcpy(Bytes.data() + 4, &Length, 2);
  for (char16_t C : Description) {
    Bytes.push_back(static_cast<UINT8>(C));
    Bytes.push_back(static_cast<UINT8>(C >> 8));
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
  Bytes.insert(Bytes.end(), Path.begin(), Path.end());
  Bytes.insert(Bytes.end(), Optional.begin(), Optional.end());
  return Bytes;
}

}  // namespace fwlibtest
