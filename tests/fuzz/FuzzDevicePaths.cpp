// Device paths from outside: a load-file handle's path and the target path
// through the node walk that binds the progress callback, and a path (or
// path text) through the support library's size, copy and text conversions.
#include "fwlib/DevicePathLib.h"
#include "fwlib/MemoryAllocation.h"
#include "recovery/HttpProgress.h"
#include "tests/fuzz/FuzzSupport.h"

// Input: a mode byte, then two length-prefixed paths (the handle's, the
// target's); mode bit 0 reads the rest as UTF-16 path text instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  P.StartBoot();
  const UINT8 Mode = In.U8();
  const fuzz::Bytes Handle = In.Piece();
  const fuzz::Bytes Target = In.Piece();
  fuzz::Run([&] {
    // The walk stays within each path's own bytes, whatever they hold.
    recovery::HttpBootPathMatches(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Handle.data()), Handle.size(),
                                  reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Target.data()), Target.size());
    for (const fuzz::Bytes *B : {&Handle, &Target}) {
      const auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B->data());
      if (B->size() < END_DEVICE_PATH_LENGTH || !IsDevicePathValid(Path, B->size())) continue;
      if (GetDevicePathSize(Path) > B->size()) fuzz::Finding("a valid path measured past its bytes");
      EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
      if (Copy != nullptr && !CompareDevicePaths(Copy, Path)) fuzz::Finding("a copy differs from its path");
      for (BOOLEAN DisplayOnly : {FALSE, TRUE}) {
        CHAR16 *Text = ConvertDevicePathToText(Path, DisplayOnly, FALSE);
        if (Text != nullptr) {
          EFI_DEVICE_PATH_PROTOCOL *Back = ConvertTextToDevicePath(Text);
          FreePool(Back);
        }
        FreePool(Text);
      }
      EFI_DEVICE_PATH_PROTOCOL *Both = AppendDevicePath(Path, Copy);
      FreePool(Both);
      FreePool(Copy);
    }
    if (Mode & 1) {
      fuzz::Bytes Raw = In.Rest();
      std::vector<CHAR16> Text(Raw.size() / 2 + 1, 0);
      if (Raw.size() >= 2) std::memcpy(Text.data(), Raw.data(), Raw.size() / 2 * 2);
      EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Text.data());
      if (Path != nullptr) {
        CHAR16 *Again = ConvertDevicePathToText(Path, FALSE, FALSE);
        FreePool(Again);
      }
      FreePool(Path);
      EFI_DEVICE_PATH_PROTOCOL *Node = ConvertTextToDeviceNode(Text.data());
      FreePool(Node);
    }
  });
  fuzz::ExpectNoLeak(P);
  return 0;
}
