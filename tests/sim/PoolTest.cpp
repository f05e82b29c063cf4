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
  P.Pool().HandOver(C);
  auto Leaks = P.Pool().Outstanding();
  ASSERT_EQ(Leaks.size(), 1u);
  EXPECT_EQ(Leaks[0].Address, B);
  EXPECT_EQ(Leaks[0].Size, 32u);
  EXPECT_EQ(Leaks[0].Serial, 2u);
  EXPECT_EQ(P.Pool().Live().size(), 2u);
  EXPECT_EQ(P.Pool().Find(C)->Type, EfiRuntimeServicesData);
}

TEST(Pool, TheNthAllocationFailsAndSoDoLaterOnesWhenAsked) {
  sim::Platform P;
  VOID *Block = nullptr;
  P.Pool().FailAllocation(2);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_SUCCESS);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Block, nullptr);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 4, &Block), EFI_SUCCESS);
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
  for (UINT32 Type : {UINT32(EfiConventionalMemory), UINT32(EfiPersistentMemory), UINT32(EfiMaxMemoryType), 0x6FFFFFFFu})
    EXPECT_EQ(P.BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(Type), 4, &Block), EFI_INVALID_PARAMETER) << Type;
  EXPECT_EQ(P.BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x70000000), 4, &Block), EFI_SUCCESS);
}

TEST(Pool, AllocatingOrFreeingAboveTplNotifyFailsLoudly) {
  sim::Platform P;
  VOID *Block = nullptr;
  EFI_TPL Old = P.BootServices()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  P.BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  VOID *Other = nullptr;
  EXPECT_THROW(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Other), sim::PlatformFault);
  EXPECT_THROW(P.BootServices()->FreePool(Block), sim::PlatformFault);
  P.BootServices()->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(P.BootServices()->FreePool(Block), EFI_SUCCESS);
  P.BootServices()->RestoreTPL(Old);
}

TEST(Pool, FreeingWhatIsNotALiveBlockFailsLoudly) {
  sim::Platform P;
  VOID *Block = nullptr;
  ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_THROW(P.BootServices()->FreePool(static_cast<UINT8 *>(Block) + 1), sim::PlatformFault);
  EXPECT_EQ(P.BootServices()->FreePool(Block), EFI_SUCCESS);
  try {
    P.BootServices()->FreePool(Block);
    FAIL() << "a double free passed";
  } catch (const sim::PlatformFault &F) {
    EXPECT_NE(std::string(F.what()).find("already freed"), std::string::npos) << F.what();
  }
  int Stack = 0;
  EXPECT_THROW(P.BootServices()->FreePool(&Stack), sim::PlatformFault);
}

}  // namespace
