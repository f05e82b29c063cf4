/*
 * Hands out host memory as pool blocks and keeps accounts of it. Allocate records a block in Live_
 * under its address; Free fills it and moves the record to Quarantine_. The memory goes back to
 * the host only in Reset, which the destructor also runs, so an address is not used twice within a
 * boot and a second free can be recognised. Serial_ numbers the attempts, and the failure schedule
 * is stored as absolute serials compared with it.
 */
#include "sim/Pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/Faults.h"

namespace sim {

namespace {
constexpr UINT8 kFreshFill = 0xAF;
constexpr UINT8 kFreedFill = 0xDF;
constexpr UINT32 kOemMin = 0x70000000;
}  // namespace

std::string PoolStore::Describe(const void *Address) const {
  const auto *Byte = static_cast<const UINT8 *>(Address);
  for (const auto &[Start, B] : Live_) {
    const auto *First = static_cast<const UINT8 *>(B.Address);
    if (Byte > First && Byte < First + B.Size)
      return "byte " + std::to_string(Byte - First) + " of pool block " + std::to_string(B.Serial);
  }
  for (auto It = Quarantine_.rbegin(); It != Quarantine_.rend(); ++It)
    if (It->Address == Address) return "pool block " + std::to_string(It->Serial);
  return Address == nullptr ? "NULL" : "an address outside every pool block";
}

PoolStore::~PoolStore() { Reset(); }

EFI_STATUS PoolStore::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  // The DXE core refuses these types for pool before it counts anything.
  UINT32 T = Type;
  // Refused types return before Serial_ moves, so they do not shift scheduled failures: 0x6FFFFFFF
  // is refused here, 0x70000000 goes on.
  if ((T >= EfiMaxMemoryType && T < kOemMin) || T == EfiConventionalMemory || T == EfiPersistentMemory ||
      T == EfiUnacceptedMemoryType)
    return EFI_INVALID_PARAMETER;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Serial = ++Serial_;
  bool Fail = std::find(FailAt_.begin(), FailAt_.end(), Serial) != FailAt_.end() || (FailFrom_ && Serial >= *FailFrom_);
  // A request above 2^40 bytes is refused like a scheduled failure, without asking the host.
  if (Fail || Size > (UINTN(1) << 40)) {
    ++Failed_;
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // At least one byte so that every block has a distinct address.
  void *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) Fault("the host ran out of memory for a pool block of " + std::to_string(Size) + " bytes");
  std::memset(Memory, kFreshFill, Size == 0 ? 1 : Size);
  Live_[Memory] = Block{Serial, Memory, Size, Type, false, AgentSource_ ? AgentSource_() : std::string()};
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS PoolStore::Free(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Live_.find(Buffer);
  if (It == Live_.end()) {
    bool Quarantined = std::any_of(Quarantine_.begin(), Quarantine_.end(), [&](const Block &B) { return B.Address == Buffer; });
    // Fault must not return: the lines below dereference It, which is the end iterator here.
    Fault("BootServices.FreePool: " + Describe(Buffer) +
          (Quarantined ? " was already freed" : " is not the start of a pool block"));
  }
  std::memset(Buffer, kFreedFill, It->second.Size == 0 ? 1 : It->second.Size);
  // Copy the record before the erase, which invalidates It.
  Quarantine_.push_back(It->second);
  Live_.erase(It);
  return EFI_SUCCESS;
}

void PoolStore::FailAllocation(unsigned N) {
  if (N == 0) Fault("FailAllocation counts from 1 (the next allocation)");
  // With Serial_ at 5, N = 1 stores 6: the next attempt fails and the one after it, 7, succeeds.
  // Passed entries can stay, since serials only grow until Reset clears both.
  FailAt_.push_back(Serial_ + N);
}

void PoolStore::FailAllocationsFrom(unsigned N) {
  if (N == 0) Fault("FailAllocationsFrom counts from 1 (the next allocation)");
  FailFrom_ = Serial_ + N;
}

void PoolStore::ClearFailures() {
  FailAt_.clear();
  FailFrom_.reset();
}

std::vector<PoolStore::Block> PoolStore::Live() const {
  std::vector<Block> Blocks;
  for (auto &[Address, B] : Live_) Blocks.push_back(B);
  // The map is ordered by address, so allocation order has to be restored by serial.
  std::sort(Blocks.begin(), Blocks.end(), [](const Block &A, const Block &B) { return A.Serial < B.Serial; });
  return Blocks;
}

std::vector<PoolStore::Block> PoolStore::Outstanding() const {
  std::vector<Block> Blocks = Live();
  std::erase_if(Blocks, [](const Block &B) { return B.HandedOver; });
  return Blocks;
}

void PoolStore::HandOver(const void *Address) {
  auto It = Live_.find(Address);
  if (It == Live_.end()) Fault("HandOver: " + Describe(Address) + " is not a live pool block");
  It->second.HandedOver = true;
}

std::optional<PoolStore::Block> PoolStore::Find(const void *Address) const {
  auto It = Live_.find(Address);
  if (It == Live_.end()) return std::nullopt;
  return It->second;
}

void PoolStore::Reset() {
  // Handed-over blocks are still in Live_ and are freed here too.
  for (auto &[Address, B] : Live_) std::free(B.Address);
  for (const Block &B : Quarantine_) std::free(B.Address);
  Live_.clear();
  Quarantine_.clear();
  Serial_ = 0;
  Failed_ = 0;
  // The schedule holds absolute serials, which would hit the wrong allocations once Serial_
  // restarts at 0.
  ClearFailures();
}

}  // namespace sim
