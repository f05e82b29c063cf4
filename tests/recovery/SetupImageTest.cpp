// "ZentorSetup" read back as the recovery driver sees it: the image is zero
// wherever the variable does not reach, and all zero after a refused read.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/SetupVariables.h"
#include "recovery/SetupImage.h"
#include "sim/Platform.h"

namespace {

using Bytes = std::vector<UINT8>;

// A variable of Size bytes: 0x5A everywhere, the four switches (47 to 50) on
// where the variable reaches them.
Bytes SetupOf(std::size_t Size) {
  Bytes B(Size, 0x5A);
  for (std::size_t I = 47; I <= 50 && I < Size; ++I) B[I] = 1;
  return B;
}

struct ReadCase {
  const char *Name;
  std::optional<Bytes> Variable;
  EFI_STATUS FailRead;          // EFI_SUCCESS: the store answers as it holds
  EFI_STATUS Status;
  Bytes Image;                  // the 54 bytes the caller holds afterwards
};

TEST(ZentorSetup, ReadsIntoAZeroFilledImage) {
  const Bytes Zero(54, 0);
  Bytes Short51 = SetupOf(51);
  Short51.resize(54, 0);
  Bytes Short48 = SetupOf(48);
  Short48.resize(54, 0);
  const std::vector<ReadCase> Cases = {
      {"the whole image", SetupOf(54), EFI_SUCCESS, EFI_SUCCESS, SetupOf(54)},
      {"51 bytes reach every switch", SetupOf(51), EFI_SUCCESS, EFI_SUCCESS, Short51},
      {"48 bytes leave three switches off", SetupOf(48), EFI_SUCCESS, EFI_SUCCESS, Short48},
      {"no variable", std::nullopt, EFI_SUCCESS, EFI_NOT_FOUND, Zero},
      {"one byte too large", SetupOf(55), EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, Zero},
      {"the read fails", SetupOf(54), EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, Zero},
  };
  for (const ReadCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::Platform P;
    if (Case.Variable) P.Variables().Preset(u"ZentorSetup", platform::gZentorSetupVariableGuid, 7, *Case.Variable);
    if (Case.FailRead != EFI_SUCCESS) P.Calls().FailNext("GetVariable", 1, Case.FailRead);
    recovery::ZentorSetupImage Image;
    std::fill(std::begin(Image.Bytes), std::end(Image.Bytes), 0xEE);   // what the stack held before
    EXPECT_EQ(recovery::ReadZentorSetup(&Image), Case.Status);
    EXPECT_EQ(Bytes(std::begin(Image.Bytes), std::end(Image.Bytes)), Case.Image);
  }
}

TEST(ZentorSetup, ASwitchIsOnOnlyAtOne) {
  recovery::ZentorSetupImage Image{};
  Image.Bytes[recovery::kHttpsBootEnabledOffset] = 1;
  Image.Bytes[recovery::kPbaBootEnabledOffset] = 2;
  Image.Bytes[recovery::kWinReBootEnabledOffset] = 0xFF;
  EXPECT_TRUE(recovery::SetupSwitchOn(Image, 47));
  EXPECT_FALSE(recovery::SetupSwitchOn(Image, 48));
  EXPECT_FALSE(recovery::SetupSwitchOn(Image, 49));
  EXPECT_FALSE(recovery::SetupSwitchOn(Image, 50));
  EXPECT_EQ(recovery::ReadZentorSetup(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
