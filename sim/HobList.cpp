/*
 * Assembles a hand-off block list as one contiguous buffer. The adding and setting operations
 * store bytes or flags and end in Changed_, which marks the list dirty and then runs the hook.
 * Build lays the buffer out later, when Address or Size is asked for a dirty list, so a hook that
 * asks for the address already gets the new list.
 */
#include "sim/HobList.h"

#include <cstring>

#include "sim/Faults.h"
#include "uefi/Hob.h"

namespace sim {

namespace {
constexpr UINTN kMaxHobLength = 0xFFF8;  // the length field is 16 bits and a multiple of 8
}

HobListBuilder::HobListBuilder() = default;

void HobListBuilder::AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data) {
  // Header and data are rounded up together: 5 data bytes give (24 + 5 + 7) & ~7 = 32, leaving 3
  // zero bytes at the end.
  UINTN Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~UINTN(7);
  if (Length > kMaxHobLength) Fault("a GUID HOB of " + std::to_string(Data.size()) + " data bytes does not fit a HOB length");
  std::vector<UINT8> Hob(Length, 0);
  EFI_HOB_GUID_TYPE Header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), 0}, Name};
  std::memcpy(Hob.data(), &Header, sizeof(Header));
  if (!Data.empty()) std::memcpy(Hob.data() + sizeof(Header), Data.data(), Data.size());
  Hobs_.push_back(std::move(Hob));
  Changed_();
}

void HobListBuilder::AddRawHob(const std::vector<UINT8> &Bytes) {
  Hobs_.push_back(Bytes);
  Changed_();
}

void HobListBuilder::Clear() {
  Hobs_.clear();
  OmitEnd_ = false;
  BootMode_ = 0;
  Changed_();
}

void HobListBuilder::Build() {
  UINTN Size = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (auto &H : Hobs_) Size += H.size();
  if (!OmitEnd_) Size += sizeof(EFI_HOB_GENERIC_HEADER);
  // Rebuilt in fresh storage, so that a list someone still holds from before
  // the change is not rewritten under them.
  std::vector<UINT64> Memory((Size + 7) / 8, 0);
  auto *Bytes = reinterpret_cast<UINT8 *>(Memory.data());
  EFI_HOB_HANDOFF_INFO_TABLE Phit{};
  Phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit.BootMode = BootMode_;
  // Points at the end HOB itself, not past it; when that HOB is omitted, it is the end of the
  // bytes laid out.
  Phit.EfiEndOfHobList = reinterpret_cast<UINT64>(Bytes) + Size - (OmitEnd_ ? 0 : sizeof(EFI_HOB_GENERIC_HEADER));
  std::memcpy(Bytes, &Phit, sizeof(Phit));
  UINTN Offset = sizeof(Phit);
  for (auto &H : Hobs_) {
    if (!H.empty()) std::memcpy(Bytes + Offset, H.data(), H.size());
    Offset += H.size();
  }
  if (!OmitEnd_) {
    EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(Bytes + Offset, &End, sizeof(End));
  }
  Memory_.swap(Memory);
  // The swap left the previous build in Memory; moving the vector keeps its heap block, so older
  // pointers stay valid.
  Retired_.push_back(std::move(Memory));
  Size_ = Size;
  Dirty_ = false;
}

const VOID *HobListBuilder::Address() {
  if (Dirty_) Build();
  return Memory_.data();
}

UINTN HobListBuilder::Size() {
  if (Dirty_) Build();
  return Size_;
}

}  // namespace sim
