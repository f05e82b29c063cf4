// Small peers for the boot manager and loader tests: a load-file handle that
// serves a file and records every call, and helpers that state nodes, paths
// and boot options as bytes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "sim/BootImages.h"
#include "sim/BootManager.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadOption.h"

namespace simtest {

inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr sim::MacAddress kMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

inline std::vector<UINT8> UriNode(const std::string &Uri) {
  std::vector<UINT8> N(4 + Uri.size(), 0);
  N[0] = MESSAGING_DEVICE_PATH, N[1] = MSG_URI_DP;
  for (std::size_t I = 0; I < Uri.size(); ++I) N[4 + I] = static_cast<UINT8>(Uri[I]);
  N[2] = static_cast<UINT8>(N.size());
  N[3] = static_cast<UINT8>(N.size() >> 8);
  return N;
}
inline std::vector<UINT8> DnsNode() {
  std::vector<UINT8> N(5 + 16, 0);
  N[0] = MESSAGING_DEVICE_PATH, N[1] = MSG_DNS_DP, N[2] = static_cast<UINT8>(N.size());
  N[5] = 192, N[6] = 168, N[7] = 1, N[8] = 1;
  return N;
}
inline std::vector<UINT8> FilePathNode(const std::u16string &Name) {
  std::vector<UINT8> N{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  for (char16_t C : Name) N.push_back(static_cast<UINT8>(C)), N.push_back(static_cast<UINT8>(C >> 8));
  N.push_back(0), N.push_back(0);
  N[2] = static_cast<UINT8>(N.size());
  return N;
}
// The all-zero IPv4 node with a station address, as HTTP boot leaves it after DHCP.
inline std::vector<UINT8> LeasedIpv4Node() {
  std::vector<UINT8> N = sim::ZeroIpNode(sim::IpVersion::V4);
  N[4] = 10, N[5] = 0, N[6] = 2, N[7] = 15;
  N[16] = 6;
  return N;
}
inline std::vector<UINT8> NodesOf(const std::vector<UINT8> &Path) { return std::vector<UINT8>(Path.begin(), Path.end() - 4); }

// The HTTP boot child of NIC 0:3.0 before DHCP, and an option that names a URI behind it.
inline std::vector<UINT8> ChildPath() { return sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V4); }
inline std::vector<UINT8> HttpOptionPath(const std::string &Uri = "http://192.168.1.1/boot.efi") {
  return sim::PathOf({sim::PciNodePath(3, 0), sim::MacNode(kMac), sim::ZeroIpNode(sim::IpVersion::V4), UriNode(Uri)});
}

// A load-file handle with a device path, installed at every boot.
struct FakeLoadFile {
  struct Call {
    std::vector<UINT8> FilePath;
    UINTN SizeIn;
    bool WithBuffer;
  };
  EFI_LOAD_FILE_PROTOCOL Protocol{Serve};  // first: This points here
  std::vector<UINT8> Path;
  std::vector<UINT8> Body;
  EFI_STATUS BufferStatus = EFI_SUCCESS;  // what the call with a buffer answers
  // A path reinstalled on the handle at the first call (HTTP boot's path after its DHCP).
  std::vector<UINT8> PathAfterFirstCall;
  std::vector<Call> Calls;
  EFI_HANDLE Handle = nullptr;

  FakeLoadFile(sim::Platform &P, std::vector<UINT8> DevicePath, std::vector<UINT8> File)
      : Path(std::move(DevicePath)), Body(std::move(File)) {
    P.OnBoot([this](sim::Platform &M) {
      Handle = M.InstallProtocol(gEfiLoadFileProtocolGuid, &Protocol);
      M.InstallProtocol(gEfiDevicePathProtocolGuid, Path.data(), Handle);
    });
  }
  static EFI_STATUS EFIAPI Serve(EFI_LOAD_FILE_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                 UINTN *Size, VOID *Buffer) {
    auto *Self = reinterpret_cast<FakeLoadFile *>(This);
    auto Bytes = reinterpret_cast<const UINT8 *>(FilePath);
    Self->Calls.push_back({std::vector<UINT8>(Bytes, Bytes + sim::DevicePathSizeOf(FilePath)), *Size, Buffer != nullptr});
    if (!BootPolicy) return EFI_UNSUPPORTED;
    if (Self->Calls.size() == 1 && !Self->PathAfterFirstCall.empty())
      gBS->ReinstallProtocolInterface(Self->Handle, &gEfiDevicePathProtocolGuid, Self->Path.data(), Self->PathAfterFirstCall.data());
    if (*Size < Self->Body.size() || Buffer == nullptr) {
      *Size = Self->Body.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (EFI_ERROR(Self->BufferStatus)) return Self->BufferStatus;
    std::memcpy(Buffer, Self->Body.data(), Self->Body.size());
    *Size = Self->Body.size();
    return EFI_SUCCESS;
  }
};

inline std::u16string OptionName(UINT16 N) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "Boot%04X", N);
  return std::u16string(Text, Text + 8);
}
inline void PresetOption(sim::Platform &P, UINT16 Number, const std::u16string &Description, const std::vector<UINT8> &Path,
                         UINT32 Attributes = LOAD_OPTION_ACTIVE, const std::vector<UINT8> &Optional = {}) {
  P.Variables().Preset(OptionName(Number), gEfiGlobalVariableGuid, kNvBsRt,
                       sim::LoadOptionBytes(Attributes, Description, Path, Optional));
}
inline void PresetOrder(sim::Platform &P, const std::vector<UINT16> &Order) {
  std::vector<UINT8> B;
  for (UINT16 N : Order) B.push_back(static_cast<UINT8>(N)), B.push_back(static_cast<UINT8>(N >> 8));
  P.Variables().Preset(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, B);
}
inline std::vector<UINT8> U16(UINT16 V) { return {static_cast<UINT8>(V), static_cast<UINT8>(V >> 8)}; }

}  // namespace simtest
