// The PCD database: set rules of the EDK II DXE PCD driver, the set log,
// loud faults for reads that are undefined in real firmware.
#include <gtest/gtest.h>

#include "sim/Platform.h"

namespace {

using sim::PcdDatabase;
using sim::PcdType;

TEST(Pcd, SetOfAnotherWidthIsRefusedLoggedAndLeavesTheValue) {
  sim::Platform P;
  P.Pcd().Declare(279, PcdType::Uint8, 3);
  P.Pcd().Declare(280, PcdType::Bool, 0);
  PCD_PROTOCOL *Pcd = P.Find<PCD_PROTOCOL>();
  ASSERT_NE(Pcd, nullptr);
  // Token 279 is one byte wide and Set16 offers two, so the set is refused before anything is
  // stored and the next read still gives 3.
  EXPECT_EQ(Pcd->Set16(279, 0x1234), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pcd->Get8(279), 3);
  EXPECT_EQ(Pcd->Set8(279, 7), EFI_SUCCESS);
  // Only the datum size is compared, so a one-byte set reaches a BOOLEAN.
  EXPECT_EQ(Pcd->Set8(280, 1), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetBool(280), TRUE);
  const auto &Log = P.Pcd().Log();
  // Three entries for the three sets, the refused one included; the Get8 and GetBool calls made in
  // between add none.
  ASSERT_EQ(Log.size(), 3u);
  EXPECT_EQ(Log[0].Token, 279u);
  EXPECT_EQ(Log[0].Used, PcdDatabase::Width::Set16);
  EXPECT_EQ(Log[0].Value, 0x1234u);
  EXPECT_EQ(Log[0].Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Log[1].Status, EFI_SUCCESS);
  EXPECT_EQ(P.Pcd().Value(279), 7u);
}

TEST(Pcd, SetPtrAboveTheMaximumReportsTheMaximum) {
  sim::Platform P;
  P.Pcd().DeclarePtr(513, 4, {1, 2});
  PCD_PROTOCOL *Pcd = P.Find<PCD_PROTOCOL>();
  UINT8 Data[6] = {9, 9, 9, 9, 9, 9};
  UINTN Size = sizeof(Data);
  EXPECT_EQ(Pcd->SetPtr(513, &Size, Data), EFI_INVALID_PARAMETER);
  // Size goes in as 6 and comes back as 4, the declared maximum, while the stored bytes stay {1,
  // 2}.
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(P.Pcd().PtrValue(513), (std::vector<UINT8>{1, 2}));
  // Size is both input and output, so it has to be set again after the refused call overwrote it.
  // Three bytes fit under the maximum of 4, and GetSize then follows the stored length rather than
  // the maximum.
  Size = 3;
  EXPECT_EQ(Pcd->SetPtr(513, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Pcd->GetSize(513), 3u);
  EXPECT_EQ(static_cast<UINT8 *>(Pcd->GetPtr(513))[2], 9);
  // The log keeps all six bytes that were offered, not cut to the maximum of 4.
  EXPECT_EQ(P.Pcd().Log().front().Bytes.size(), 6u);
}

TEST(Pcd, ReadsThatRealFirmwareLeavesUndefinedFailLoudly) {
  sim::Platform P;
  P.Pcd().Declare(10, PcdType::Uint32, 1);
  PCD_PROTOCOL *Pcd = P.Find<PCD_PROTOCOL>();
  EXPECT_THROW(Pcd->Get32(11), sim::PlatformFault);
  // The token exists but is declared as Uint32, so a two-byte read faults instead of returning
  // half of the value.
  EXPECT_THROW(Pcd->Get16(10), sim::PlatformFault);
  EXPECT_THROW(Pcd->Get8Ex(&gPcdProtocolGuid, 10), sim::PlatformFault);
}

TEST(Pcd, ValuesReturnToTheDeclarationAtEveryBootAndTheProtocolCanBeAbsent) {
  sim::Platform P;
  P.Pcd().Declare(10, PcdType::Uint32, 1);
  P.Find<PCD_PROTOCOL>()->Set32(10, 5);
  P.Pcd().SetProtocolInstalled(false);
  P.StartBoot();
  // Value reads the database directly, so it still works in a boot without the protocol. The 5 set
  // earlier is gone and the declared 1 is back.
  EXPECT_EQ(P.Pcd().Value(10), 1u);
  EXPECT_EQ(P.Find<PCD_PROTOCOL>(), nullptr);
  EXPECT_EQ(P.Find<EFI_GET_PCD_INFO_PROTOCOL>(), nullptr);
}

TEST(Pcd, InfoProtocolReportsTypeSizeAndSku) {
  sim::Platform P;
  P.Pcd().Declare(20, PcdType::Uint16, 1, "PcdBoardId");
  P.Pcd().SetSku(3);
  auto *Info = P.Find<EFI_GET_PCD_INFO_PROTOCOL>();
  ASSERT_NE(Info, nullptr);
  EFI_PCD_INFO Out{};
  EXPECT_EQ(Info->GetInfo(nullptr, 20, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out.PcdType, EFI_PCD_TYPE_16);
  EXPECT_EQ(Out.PcdSize, 2u);
  EXPECT_STREQ(Out.PcdName, "PcdBoardId");
  // An undeclared token is an ordinary status here, unlike the value getters, which throw for one.
  EXPECT_EQ(Info->GetInfo(nullptr, 21, &Out), EFI_NOT_FOUND);
  EXPECT_EQ(Info->GetSku(), 3u);
}

}  // namespace
