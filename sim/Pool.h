// The boot-services pool with accounting: every block is recorded with its
// allocation order, size and memory type, so a test can assert that nothing
// leaked except what was handed over, and can make the Nth allocation fail.
#pragma once

#include <functional>
#include <string>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

class PoolStore {
 public:
  struct Block {
    UINT64 Serial;          // 1 for the first allocation of the boot, then up
    void *Address;
    std::size_t Size;
    EFI_MEMORY_TYPE Type;
    bool HandedOver;        // ownership passed on (e.g. to the PCI bus driver)
    std::string Agent;      // who was running when it was allocated (an image, a step, "platform")
  };

  PoolStore() = default;
  ~PoolStore();
  PoolStore(const PoolStore &) = delete;
  PoolStore &operator=(const PoolStore &) = delete;

  // AllocatePool: EFI_INVALID_PARAMETER for a NULL Buffer or a memory type a
  // pool cannot have (conventional, persistent, unaccepted, or between the
  // last defined type and the OEM range); EFI_OUT_OF_RESOURCES when a failure
  // was scheduled for this allocation. New blocks are filled with 0xAF so that
  // a driver reading memory it never wrote shows up.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  // Names the agent each new block is noted with (the platform's "who is running").
  void SetAgentSource(std::function<std::string()> Source) { AgentSource_ = std::move(Source); }

  // FreePool: EFI_INVALID_PARAMETER for NULL; a pointer that is not the start
  // of a live block (never allocated, already freed, or inside a block) is a
  // PlatformFault. Freed blocks are filled with 0xDF and kept until the boot
  // ends, so a later use reads garbage instead of someone else's data.
  EFI_STATUS Free(VOID *Buffer);

  // Allocation failure injection: the Nth allocation from now (1 = the next)
  // fails; FailAllocationsFrom makes that one and every later one fail.
  void FailAllocation(unsigned N);
  void FailAllocationsFrom(unsigned N);
  void ClearFailures();

  // Live blocks in allocation order; Outstanding leaves out the handed-over
  // ones ("nothing leaked except what is handed over").
  std::vector<Block> Outstanding() const;
  std::vector<Block> Live() const;
  // Marks a live block as handed over; PlatformFault if Address is not one.
  void HandOver(const void *Address);
  // The live block starting at Address, if any.
  std::optional<Block> Find(const void *Address) const;
  bool IsLive(const void *Address) const { return Find(Address).has_value(); }

  UINT64 AllocationCount() const { return Serial_; }  // attempts this boot, failed ones included
  UINT64 FailedCount() const { return Failed_; }

  // Drops every block and the failure schedule (a new boot: the previous
  // boot's memory is gone; a test schedules failures for the boot it runs).
  void Reset();

 private:
  // What an address is, for fault messages that read the same in every run
  // (block serials and offsets, never host addresses).
  std::string Describe(const void *Address) const;

  std::map<const void *, Block> Live_;
  std::vector<Block> Quarantine_;  // freed blocks, kept so a second free is recognised
  UINT64 Serial_ = 0;
  UINT64 Failed_ = 0;
  std::vector<UINT64> FailAt_;        // absolute serials that fail
  std::optional<UINT64> FailFrom_;    // every serial from this one fails
  std::function<std::string()> AgentSource_;
};

}  // namespace sim
