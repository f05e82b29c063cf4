// HOB walks: found, bounded by the list, by short or looping HOBs, and the
// "too short counts as absent" data lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LibPlatform.h"
#include "fwlib/Globals.h"
#include "fwlib/HobLib.h"

namespace {

constexpr EFI_GUID kWanted = EfiGuid("1B0FB9BF-699D-4FDD-A7C3-2546681BF63B");
constexpr EFI_GUID kOther = EfiGuid("AA0E8BC1-DABC-46B0-A844-37B8169B2BEA");

// Builds a HOB list in an 8-byte aligned buffer.
class HobBuilder {
 public:
  HobBuilder &Phit() {
    const size_t At = Bytes_.size();
    Raw(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), std::vector<UINT8>(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) - 8));
    PhitAt_ = At;
    return *this;
  }
  HobBuilder &Guid(const EFI_GUID &Name, std::vector<UINT8> Data) {
    std::vector<UINT8> Body(sizeof(EFI_GUID));
    std::memcpy(Body.data(), &Name, sizeof(Name));
    Body.insert(Body.end(), Data.begin(), Data.end());
    while ((Body.size() + 8) % 8 != 0) Body.push_back(0);
    return Raw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Body.size() + 8), Body);
  }
  // A header claiming Length, followed by Body whatever Length says.
  HobBuilder &Raw(UINT16 Type, UINT16 Length, std::vector<UINT8> Body) {
    const size_t At = Bytes_.size();
    Bytes_.resize(At + 8 + Body.size(), 0);
    std::memcpy(&Bytes_[At], &Type, 2);
    std::memcpy(&Bytes_[At + 2], &Length, 2);
    if (!Body.empty()) std::memcpy(&Bytes_[At + 8], Body.data(), Body.size());
    return *this;
  }
  HobBuilder &End() { return Raw(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, {}); }
  // The finished list; the PHIT (if any) announces its end-of-list HOB at EndHob.
  UINT8 *Build(size_t EndHob = SIZE_MAX) {
    Storage_.assign(Bytes_.size() / 8 + 1, 0);
    UINT8 *List = reinterpret_cast<UINT8 *>(Storage_.data());
    std::memcpy(List, Bytes_.data(), Bytes_.size());
    if (PhitAt_ != SIZE_MAX) {
      const UINT64 EndAddress = reinterpret_cast<UINT64>(List) + (EndHob != SIZE_MAX ? EndHob : Bytes_.size() - 8);
      std::memcpy(List + PhitAt_ + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &EndAddress, 8);
    }
    return List;
  }
  size_t Size() const { return Bytes_.size(); }

 private:
  std::vector<UINT8> Bytes_;
  std::vector<UINT64> Storage_;
  size_t PhitAt_ = SIZE_MAX;
};

TEST(HobWalk, FindsTheFirstGuidHobOfAName) {
  HobBuilder Hobs;
  Hobs.Phit().Guid(kOther, {9}).Guid(kWanted, {1, 2, 3}).Guid(kWanted, {4}).End();
  const UINT8 *List = Hobs.Build();
  const VOID *First = fwlib::FindHob(List, nullptr, EFI_HOB_TYPE_GUID_EXTENSION, &kWanted);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(static_cast<const UINT8 *>(GET_GUID_HOB_DATA(First))[0], 1);
  // Rounded up to 8: the three bytes carry five pad bytes.
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(First), 8u);
  const VOID *Second = fwlib::FindHob(static_cast<const UINT8 *>(First) + 32, nullptr, EFI_HOB_TYPE_GUID_EXTENSION, &kWanted);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(static_cast<const UINT8 *>(GET_GUID_HOB_DATA(Second))[0], 4);
  EXPECT_EQ(fwlib::FindHob(List, nullptr, EFI_HOB_TYPE_CPU, nullptr), nullptr);
  EXPECT_EQ(fwlib::FindHob(List, nullptr, EFI_HOB_TYPE_HANDOFF, nullptr), List);
}

struct BrokenList {
  const char *Name;
  void (*Add)(HobBuilder &);
};

// Each list hides the wanted HOB behind something that must end the walk.
const BrokenList kBrokenLists[] = {
    {"ZeroLengthHobWouldLoopForever", [](HobBuilder &H) { H.Raw(EFI_HOB_TYPE_MEMORY_POOL, 0, std::vector<UINT8>(8)); }},
    {"LengthShorterThanHeader", [](HobBuilder &H) { H.Raw(EFI_HOB_TYPE_MEMORY_POOL, 4, std::vector<UINT8>(8)); }},
    {"GuidHobShorterThanItsHeader", [](HobBuilder &H) { H.Raw(EFI_HOB_TYPE_GUID_EXTENSION, 16, std::vector<UINT8>(8)); }},
    {"EndOfListComesFirst", [](HobBuilder &H) { H.End(); }},
};

void PrintTo(const BrokenList &Case, std::ostream *Out) { *Out << Case.Name; }

class HobWalkStops : public testing::TestWithParam<BrokenList> {};

TEST_P(HobWalkStops, BeforeReachingAnythingBehind) {
  HobBuilder Hobs;
  Hobs.Phit();
  GetParam().Add(Hobs);
  Hobs.Guid(kWanted, {1}).End();
  const UINT8 *List = Hobs.Build();
  EXPECT_EQ(fwlib::FindHob(List, nullptr, EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
  EXPECT_EQ(fwlib::FindHob(List, List + Hobs.Size(), EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, HobWalkStops, testing::ValuesIn(kBrokenLists),
                         [](const testing::TestParamInfo<BrokenList> &Info) { return std::string(Info.param.Name); });

TEST(HobWalk, NeverReadsPastTheGivenEnd) {
  // A list without an end HOB, in a buffer exactly its size: the walk stops
  // at the buffer end (ASan would see a read past it).
  HobBuilder Hobs;
  Hobs.Guid(kOther, {1});
  std::vector<UINT8> Exact(Hobs.Size());
  std::memcpy(Exact.data(), Hobs.Build(), Exact.size());
  EXPECT_EQ(fwlib::FindHob(Exact.data(), Exact.data() + Exact.size(), EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
  // A HOB whose length runs past the end is not returned.
  HobBuilder Long;
  Long.Guid(kWanted, {1, 2, 3, 4, 5, 6, 7, 8});
  const UINT8 *List = Long.Build();
  EXPECT_EQ(fwlib::FindHob(List, List + Long.Size() - 8, EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
  EXPECT_NE(fwlib::FindHob(List, List + Long.Size(), EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
}

TEST(HobWalk, CountCapStopsAnEndlessList) {
  // More HOBs than the cap, and the wanted one behind them all.
  HobBuilder Hobs;
  for (UINTN I = 0; I < fwlib::kMaxHobCount; ++I) Hobs.Raw(EFI_HOB_TYPE_UNUSED, 8, {});
  Hobs.Guid(kWanted, {1}).End();
  const UINT8 *List = Hobs.Build();
  EXPECT_EQ(fwlib::FindHob(List, nullptr, EFI_HOB_TYPE_GUID_EXTENSION, &kWanted), nullptr);
}

TEST(HobLib, ListFromTheConfigurationTableAndThePhitBound) {
  fwlibtest::LibPlatform Platform;
  // A platform that has no HOB list (yet).
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);

  // Adding HOBs installs the list; the earlier miss was not kept.
  Platform.Hobs().AddGuidHob(kOther, {7});
  Platform.Hobs().AddGuidHob(kWanted, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const VOID *List = Platform.Hobs().Address();
  ASSERT_EQ(GetHobList(), List);
  const VOID *Hob = GetFirstGuidHob(&kWanted);
  ASSERT_NE(Hob, nullptr);
  EXPECT_EQ(GetNextGuidHob(&kWanted, static_cast<const UINT8 *>(Hob) + 8), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), List);

  UINTN Size = 0;
  const UINT8 *Data = static_cast<const UINT8 *>(fwlib::GetFirstGuidHobData(&kWanted, 12, &Size));
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Size, 16u);
  EXPECT_EQ(Data[11], 12);
  // Too short for the bytes a caller reads: absent.
  EXPECT_EQ(fwlib::GetFirstGuidHobData(&kWanted, 17, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
}

TEST(HobLib, PhitEndOfListBoundsTheWalk) {
  fwlibtest::LibPlatform Platform;
  HobBuilder Hobs;
  // The PHIT announces the end right after the first GUID HOB; the wanted one
  // lies beyond it and is not part of the list. The platform's own list always
  // announces its real end, so this one is installed in its place.
  Hobs.Phit().Guid(kOther, {7}).Guid(kWanted, {1}).End();
  UINT8 *List = Hobs.Build(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 32);
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, List), EFI_SUCCESS);
  EXPECT_NE(GetFirstGuidHob(&kOther), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
}

TEST(HobLib, ListWithoutItsEndHobEndsWhereThePhitSays) {
  fwlibtest::LibPlatform Platform;
  // The PHIT announces an end-of-list HOB just past the buffer, where nothing
  // is: the walk ends there without reading it (ASan watches the buffer end).
  Platform.Hobs().AddGuidHob(kWanted, {1, 2, 3});
  Platform.Hobs().OmitEndHob(true);
  ASSERT_EQ(GetHobList(), Platform.Hobs().Address());
  EXPECT_NE(GetFirstGuidHob(&kWanted), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kOther), nullptr);
}

// The list found is kept for the image, and dropped when an image enters
// again, which then finds the list of its own boot.
TEST(HobLib, ListIsKeptUntilTheNextImageEntry) {
  fwlibtest::LibPlatform Platform;
  Platform.Hobs().AddGuidHob(kWanted, {1});
  ASSERT_EQ(GetHobList(), Platform.Hobs().Address());
  HobBuilder Hobs;
  Hobs.Phit().Guid(kOther, {7}).End();
  UINT8 *List = Hobs.Build();
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiHobListGuid, List), EFI_SUCCESS);
  EXPECT_EQ(GetHobList(), Platform.Hobs().Address());
  fwlib::LibInitialize(gImageHandle, gST);
  EXPECT_EQ(GetHobList(), List);
  EXPECT_NE(GetFirstGuidHob(&kOther), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kWanted), nullptr);
}

}  // namespace
