// Little-endian reads from byte buffers of platform data, at any alignment.
#pragma once

#include "uefi/Base.h"

namespace hotplug {

constexpr UINT16 ReadU16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }
constexpr UINT32 ReadU32(const UINT8 *Bytes) {
  return static_cast<UINT32>(Bytes[0]) | (static_cast<UINT32>(Bytes[1]) << 8) | (static_cast<UINT32>(Bytes[2]) << 16) |
         (static_cast<UINT32>(Bytes[3]) << 24);
}

}  // namespace hotplug
