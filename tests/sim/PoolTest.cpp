// Pool accounting: leaks show, handed-over blocks do not, scheduled
// allocations fail, bad frees fail the test.
#include <gtest/gtest.h>

#include "sim/Platform.h"

namespace {

TEST(Pool, OutstandingListsLiveBlocksInOrderExceptHandedOverOnes) {
  sim::Platform P;
  VOID *A = nullptr, *B = nullptr, *C = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 16, &A), EFI_SUCCESS);
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 32, &B), EFI_SUCCESS);
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiRuntimeServicesData, 8, &C), EFI_SUCCESS);
  P.BootServices()->FreePool(A);
  // Handing over only takes the block off the leak list. C stays live, which is why Live reports
  // two blocks (B and C) while Outstanding reports B alone.
  P.Pool().HandOver(C);
  auto Leaks = P.Pool().Outstanding();
  ASSERT_EQ(Leaks.size(), 1u);
  EXPECT_EQ(Leaks[0].Address, B);
  EXPECT_EQ(Leaks[0].Size, 32u);
  // Serials count allocations from 1, and freeing A does not renumber B.
  EXPECT_EQ(Leaks[0].Serial, 2u);
  EXPECT_EQ(P.Pool().Live().size(), 2u);
  EXPECT_EQ(P.Pool().Find(C)->Type, EfiRuntimeServicesData);
}

TEST(Pool, TheNthAllocationFailsAndSoDoLaterOnesWhenAsked) {
  sim::Platform P;
  VOID *Block = nullptr;
  // The count starts at this call: with 2, the next allocation succeeds, the one after it fails,
  // and the third works again.
  P.Pool().FailAllocation(2);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_SUCCESS);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_OUT_OF_RESOURCES);
  // Block still held the first allocation's address, so null here shows that the failing call
  // cleared the output.
  EXPECT_EQ(Block, nullptr);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_SUCCESS);
  // Counting starts afresh, so 1 means the very next allocation, although three were already
  // requested. Unlike FailAllocation, the failure then persists.
  P.Pool().FailAllocationsFrom(1);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_OUT_OF_RESOURCES);
  // Services that allocate on a caller's behalf fail the same way.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(P.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_OUT_OF_RESOURCES);
}

TEST(Pool, InvalidMemoryTypesAreRefused) {
  sim::Platform P;
  VOID *Block = nullptr;
  // 0x6FFFFFFF and 0x70000000 sit on the two sides of a boundary: the first is the last refused
  // value, the second opens the range left to OEM types. The loop runs over UINT32 because some of
  // these values have no enumerator.
  for (UINT32 Type : {UINT32(EfiConventionalMemory), UINT32(EfiPersistentMemory), UINT32(EfiMaxMemoryType), 0x6FFFFFFFu})
    EXPECT_EQ(P.BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(Type), 4, &Block), EFI_INVALID_PARAMETER) << Type;
  EXPECT_EQ(P.BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x70000000), 4, &Block), EFI_SUCCESS);
}

TEST(Pool, AllocatingOrFreeingAboveTplNotifyFailsLoudly) {
  sim::Platform P;
  VOID *Block = nullptr;
  EFI_TPL Old = P.BootServices()->RaiseTPL(TPL_NOTIFY);
  // TPL_NOTIFY is the highest level at which the pool still answers, so this succeeds and also
  // supplies the block for the refused free below.
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  P.BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  VOID *Other = nullptr;
  EXPECT_THROW(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Other), sim::PlatformFault);
  EXPECT_THROW(P.BootServices()->FreePool(Block), sim::PlatformFault);
  // Levels are restored in the reverse order of the raises. The free that follows succeeds only
  // because the faulting one left the block live.
  P.BootServices()->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(P.BootServices()->FreePool(Block), EFI_SUCCESS);
  P.BootServices()->RestoreTPL(Old);
}

// The faults name blocks by their serial, never by a host address, so a run
// that faults prints the same text every time.
std::string FreeFault(sim::Platform &P, VOID *Buffer) {
  // The fault text is returned so that callers can compare it whole. A free that does not fault
  // yields "no fault", which then shows up as a plain string mismatch.
  try {
    P.BootServices()->FreePool(Buffer);
  } catch (const sim::PlatformFault &F) {
    return F.what();
  }
  return "no fault";
}

TEST(Pool, FreeingWhatIsNotALiveBlockFailsLoudly) {
  sim::Platform P;
  VOID *Block = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  // Taken while the block is live, so the expected texts below do not depend on how many
  // allocations came before.
  const std::string Serial = std::to_string(P.Pool().Find(Block)->Serial);
  EXPECT_EQ(FreeFault(P, static_cast<UINT8 *>(Block) + 1),
            "BootServices.FreePool: byte 1 of pool block " + Serial + " is not the start of a pool block");
  // The faulting free at byte 1 released nothing, so the true start address can still be freed.
  EXPECT_EQ(P.BootServices()->FreePool(Block), EFI_SUCCESS);
  // A freed block is remembered with its serial, which lets a second free be told apart from a
  // foreign address such as the stack variable below.
  EXPECT_EQ(FreeFault(P, Block), "BootServices.FreePool: pool block " + Serial + " was already freed");
  int Stack = 0;
  EXPECT_EQ(FreeFault(P, &Stack),
            "BootServices.FreePool: an address outside every pool block is not the start of a pool block");
}

}  // namespace
