// The EFI_LOAD_OPTION codec: round trip, every strict refusal, and walks over
// truncated and mutated bytes that must never read past the data (each case
// sits in a buffer of exactly its size, so ASan sees any over-read).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LibPlatform.h"
#include "LoadOptionTestData.h"
#include "fwlib/BaseString.h"
#include "fwlib/BootManagerLib.h"
#include "fwlib/DevicePathLib.h"

namespace {

using fwlibtest::LoadOptionBytes;
using fwlibtest::SamplePath;

// Seven bytes, so not a whole number of CHAR16: the UTF-16 text "/R" with its NUL, then one odd
// byte. A codec that treated optional data as a string would lose or round off the 0xAA.
const std::vector<UINT8> kOptional = {'/', 0, 'R', 0, 0, 0, 0xAA};

TEST(LoadOptionCodec, EncodesTheLayoutAndDecodesItBack) {
  fwlibtest::LibPlatform Platform;
  const auto Path = SamplePath();
  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, 3, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Kelvane HTTPS",
                                               reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                               kOptional.data(), static_cast<UINT32>(kOptional.size())),
            EFI_SUCCESS);
  const auto Expected = LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Kelvane HTTPS", Path, kOptional);
  ASSERT_EQ(fwlib::LoadOptionBytesSize(&Option), Expected.size());

  std::vector<UINT8> Bytes(Expected.size());
  // One byte short on purpose. The refused call replaces Size with the size needed, and the next
  // call passes that value back as the buffer's capacity, so the two calls must stay in this
  // order.
  UINTN Size = Bytes.size() - 1;
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Bytes.data(), &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Expected.size());
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Bytes.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes, Expected);

  EFI_BOOT_MANAGER_LOAD_OPTION Decoded;
  ASSERT_EQ(fwlib::LoadOptionFromBytes(Bytes.data(), Bytes.size(), 3, LoadOptionTypeBoot, &Decoded), EFI_SUCCESS);
  EXPECT_EQ(Decoded.OptionNumber, 3u);
  EXPECT_EQ(Decoded.OptionType, LoadOptionTypeBoot);
  EXPECT_EQ(Decoded.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(std::u16string(Decoded.Description), u"Kelvane HTTPS");
  EXPECT_TRUE(CompareDevicePaths(Decoded.FilePath, Option.FilePath));
  ASSERT_EQ(Decoded.OptionalDataSize, kOptional.size());
  EXPECT_EQ(std::vector<UINT8>(Decoded.OptionalData, Decoded.OptionalData + Decoded.OptionalDataSize), kOptional);
  // The encoded bytes hold no GUID and the call passes none, so the decoder has to fill this field
  // in by itself.
  EXPECT_TRUE(Decoded.VendorGuid == gEfiGlobalVariableGuid);
  // Both options own pool blocks. They must be freed before Platform goes out of scope, because
  // its destructor fails the test for any block still outstanding.
  EfiBootManagerFreeLoadOption(&Decoded);
  EfiBootManagerFreeLoadOption(&Option);
}

TEST(LoadOptionCodec, MissingDescriptionEncodesAsEmptyString) {
  const auto Path = SamplePath();
  // Zero-initialised, so Description is NULL and there is no optional data; only the path is then
  // filled in.
  EFI_BOOT_MANAGER_LOAD_OPTION Option{};
  Option.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
  std::vector<UINT8> Bytes(64);
  UINTN Size = Bytes.size();
  ASSERT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Bytes.data(), &Size), EFI_SUCCESS);
  // On success Size holds the bytes written. Cutting the 64-byte buffer down to it lets the
  // comparison below check the length as well as the content.
  Bytes.resize(Size);
  EXPECT_EQ(Bytes, LoadOptionBytes(0, u"", Path, {}));
}

TEST(LoadOptionCodec, RefusesOptionsItCannotEncode) {
  const auto Path = SamplePath();
  auto *Good = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
  // A PCI node whose length field is 0. A walk that stepped by that length would never leave the
  // node.
  std::vector<UINT8> Broken = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0};
  EFI_BOOT_MANAGER_LOAD_OPTION Option{};
  UINTN Size = 256;
  UINT8 Buffer[256];
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Buffer, &Size), EFI_INVALID_PARAMETER);  // no path
  Option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken.data());
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Buffer, &Size), EFI_INVALID_PARAMETER);
  // Each step repairs the previous fault before adding the next, so every refusal has a single
  // cause. Description stays NULL throughout, which the encoder accepts.
  Option.FilePath = Good;
  Option.OptionalDataSize = 4;  // with no data
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Buffer, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(nullptr, Buffer, &Size), EFI_INVALID_PARAMETER);
  Option.OptionalDataSize = 0;
  EXPECT_EQ(fwlib::EncodeLoadOptionBytes(&Option, Buffer, nullptr), EFI_INVALID_PARAMETER);
}

// Name becomes the suffix of the generated test's name, so it must be unique in the table and use
// only letters, digits and underscores.
struct RefusalCase {
  const char *Name;
  std::vector<UINT8> Bytes;
};

// Size must not exceed the current length, since resize would then append zero bytes instead of
// cutting.
std::vector<UINT8> Truncated(std::vector<UINT8> Bytes, size_t Size) {
  Bytes.resize(Size);
  return Bytes;
}

// The path's end node lies past FilePathListLength, though inside the data.
std::vector<UINT8> PathPastItsLength() {
  // The stated length is 4 less than the real path, exactly the size of an end node. The length
  // still fits inside the data, so a plain bounds check passes and only a walk of the nodes can
  // refuse it.
  return LoadOptionBytes(1, u"K", SamplePath(), {0xFF, 0x7F, 0, 0, 0, 0}, static_cast<int>(SamplePath().size()) - 4);
}

// The fixed header takes 6 bytes: 4 of attributes, 2 of FilePathListLength. "Kelvane" fills the
// next 14, so its terminator sits at offsets 20 and 21; cutting to 20 bytes removes it whole,
// cutting to 21 leaves half. List lengths 0 and 3 are below the 4-byte node header, and the path
// size plus 1 reaches one byte past data that has no optional part. The last path is one complete
// 6-byte node with nothing after it.
const RefusalCase kRefusals[] = {
    {"Empty", {}},
    {"HeaderOnly", Truncated(LoadOptionBytes(1, u"", SamplePath(), {}), 6)},
    {"OddByteAfterHeader", Truncated(LoadOptionBytes(1, u"", SamplePath(), {}), 7)},
    {"DescriptionWithoutTerminator", Truncated(LoadOptionBytes(1, u"Kelvane", SamplePath(), {}), 6 + 14)},
    {"DescriptionTerminatorHalfInside", Truncated(LoadOptionBytes(1, u"Kelvane", SamplePath(), {}), 6 + 15)},
    {"FilePathListLengthZero", LoadOptionBytes(1, u"K", SamplePath(), {}, 0)},
    {"FilePathListLengthBelowANode", LoadOptionBytes(1, u"K", SamplePath(), {}, 3)},
    {"FilePathListLengthPastTheData", LoadOptionBytes(1, u"K", SamplePath(), {}, static_cast<int>(SamplePath().size()) + 1)},
    {"FilePathListLengthHuge", LoadOptionBytes(1, u"K", SamplePath(), {}, 0xFFFF)},
    {"PathRunsPastFilePathListLength", PathPastItsLength()},
    {"PathWithZeroLengthNode", LoadOptionBytes(1, u"K", {1, 1, 0, 0, 0x7F, 0xFF, 4, 0}, {})},
    {"PathWithoutEndNode", LoadOptionBytes(1, u"K", {1, 1, 6, 0, 0, 0x1C}, {})},
};

void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class LoadOptionRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LoadOptionRefusal, IsInvalidParameter) {
  // The copy matters: a vector shortened by resize keeps its old allocation, and an over-read into
  // that slack could go unnoticed.
  const std::vector<UINT8> Exact(GetParam().Bytes);
  fwlib::LoadOptionLayout Layout{};
  // data() of an empty vector may be NULL. Passing some valid address instead makes the size of 0
  // the reason for the refusal, not the pointer.
  EXPECT_EQ(fwlib::ParseLoadOptionBytes(Exact.empty() ? reinterpret_cast<const VOID *>(&Layout) : Exact.data(),
                                        Exact.size(), &Layout),
            EFI_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOptionRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase> &Info) { return std::string(Info.param.Name); });

TEST(LoadOptionCodec, EveryTruncationIsRefusedOrKeepsLessOptionalData) {
  const auto Full = LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Kelvane WinRe", SamplePath(), kOptional);
  // Here the description takes 13 characters and a NUL, 28 bytes, so optional data starts at 34
  // plus the path size. Every shorter cut damages a required part; the eight sizes from here to
  // the full length keep 0 to 7 optional bytes.
  const UINTN OptionalAt = Full.size() - kOptional.size();
  for (UINTN Size = 0; Size <= Full.size(); ++Size) {
    std::vector<UINT8> Exact(Full.begin(), Full.begin() + Size);
    fwlib::LoadOptionLayout Layout{};
    const EFI_STATUS Status = fwlib::ParseLoadOptionBytes(Size != 0 ? Exact.data() : Full.data(), Size, &Layout);
    if (Size < OptionalAt) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << "size " << Size;
    } else {
      // Stops the test on failure, because the layout checks below mean nothing after a refusal.
      ASSERT_EQ(Status, EFI_SUCCESS) << "size " << Size;
      EXPECT_EQ(Layout.OptionalDataOffset, OptionalAt);
      EXPECT_EQ(Layout.OptionalDataSize, Size - OptionalAt);
    }
  }
}

TEST(LoadOptionCodec, MutatedBytesNeverLeadOutsideTheData) {
  // A fixed pseudo-random sequence, so a failure reproduces.
  UINT64 State = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator: a state that starts nonzero never becomes zero, so the sequence cannot
  // get stuck.
  auto Next = [&State] {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  };
  const auto Seed = LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Kelvane", SamplePath(), kOptional);
  unsigned Accepted = 0;
  for (int Round = 0; Round < 20000; ++Round) {
    std::vector<UINT8> Bytes(Seed);
    const int Mutations = 1 + static_cast<int>(Next() % 4);
    // C++17 evaluates the right side of an assignment first, so the new value is drawn before the
    // index. Splitting or reordering the draws changes every later round.
    for (int M = 0; M < Mutations; ++M) Bytes[Next() % Bytes.size()] = static_cast<UINT8>(Next());
    // The + 1 lets the full length come up too, so some rounds are mutated without being cut.
    Bytes.resize(Next() % (Bytes.size() + 1));
    std::vector<UINT8> Exact(Bytes);
    fwlib::LoadOptionLayout Layout{};
    // A refusal is a fine outcome for damaged bytes; such rounds only check that parsing stayed
    // inside the buffer.
    if (Exact.empty() || fwlib::ParseLoadOptionBytes(Exact.data(), Exact.size(), &Layout) != EFI_SUCCESS) continue;
    ++Accepted;
    // What is accepted describes only bytes inside the data.
    ASSERT_EQ(Layout.DescriptionOffset + Layout.DescriptionSize, Layout.FilePathOffset);
    ASSERT_EQ(Layout.FilePathOffset + Layout.FilePathListLength, Layout.OptionalDataOffset);
    // With the two sums above, this makes the three parts adjoin and end exactly at the last byte.
    // For the unchanged seed the description covers 6 to 21 and the path starts at 22.
    ASSERT_EQ(Layout.OptionalDataOffset + Layout.OptionalDataSize, Exact.size());
    ASSERT_GE(Layout.FilePathListLength, 4u);
    ASSERT_TRUE(IsDevicePathValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Exact.data() + Layout.FilePathOffset),
                                  Layout.FilePathListLength));
  }
  // If everything were refused, the checks in the loop would never run and the test would pass
  // without proving anything.
  EXPECT_GT(Accepted, 0u) << "the mutations should leave some options intact";
}

TEST(LoadOptionCodec, DecodingKeepsTheWholeFilePathList) {
  fwlibtest::LibPlatform Platform;
  // Two device paths in the list: the first is the target, both are kept.
  auto List = SamplePath(0x1C);
  const auto SecondPath = SamplePath(0x02);
  List.insert(List.end(), SecondPath.begin(), SecondPath.end());
  const auto Bytes = LoadOptionBytes(1, u"K", List, {});
  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  ASSERT_EQ(fwlib::LoadOptionFromBytes(Bytes.data(), Bytes.size(), 1, LoadOptionTypeBoot, &Option), EFI_SUCCESS);
  // Compares both paths, so it holds only if the decoder copied FilePathListLength bytes and did
  // not stop at the first end node.
  EXPECT_EQ(std::memcmp(Option.FilePath, List.data(), List.size()), 0);
  // GetDevicePathSize stops at the first end node, so it gives the size of the target path and not
  // of the whole list kept behind FilePath.
  EXPECT_EQ(GetDevicePathSize(Option.FilePath), SamplePath().size());
  EXPECT_EQ(Option.OptionalData, nullptr);
  EXPECT_EQ(Option.OptionalDataSize, 0u);
  EfiBootManagerFreeLoadOption(&Option);
}

TEST(LoadOptionCodec, DecodingOutOfMemoryLeavesNothing) {
  fwlibtest::LibPlatform Platform;
  const auto Bytes = LoadOptionBytes(1, u"Kelvane", SamplePath(), kOptional);
  // Description, path and optional data are all present, and each of the first three allocations
  // must be able to fail. From the second on, blocks already obtained have to be given back. A
  // decoder that allocated less often would succeed in the last round and fail the test.
  for (unsigned Nth = 1; Nth <= 3; ++Nth) {
    Platform.Pool().FailAllocation(Nth);
    EFI_BOOT_MANAGER_LOAD_OPTION Option;
    // A recognisable fill, so that a write to OptionNumber shows. The pointers are filled too, so
    // this option must not be passed to the free function.
    std::memset(&Option, 0x5A, sizeof(Option));
    EXPECT_EQ(fwlib::LoadOptionFromBytes(Bytes.data(), Bytes.size(), 1, LoadOptionTypeBoot, &Option), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Option.OptionNumber, 0x5A5A5A5A5A5A5A5AULL) << "the option is untouched";
    EXPECT_TRUE(Platform.Pool().Outstanding().empty());
  }
}

// Type and Number are compared only when Valid is true; refused names carry placeholders.
struct NameCase {
  const char16_t *Name;
  bool Valid;
  EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type;
  UINTN Number;
};

TEST(LoadOptionNames, FourUpperCaseHexDigits) {
  // The refused names cover a lower-case digit, three and five digits, a lower-case prefix, a
  // different variable that shares the prefix, no digits at all, and a character that is not
  // hexadecimal.
  const NameCase Cases[] = {
      {u"Boot0000", true, LoadOptionTypeBoot, 0},
      {u"Boot00AB", true, LoadOptionTypeBoot, 0xAB},
      {u"BootFFFF", true, LoadOptionTypeBoot, 0xFFFF},
      {u"Driver0010", true, LoadOptionTypeDriver, 0x10},
      {u"SysPrep0001", true, LoadOptionTypeSysPrep, 1},
      {u"PlatformRecovery0002", true, LoadOptionTypePlatformRecovery, 2},
      {u"Boot000a", false, LoadOptionTypeMax, 0},
      {u"Boot001", false, LoadOptionTypeMax, 0},
      {u"Boot00001", false, LoadOptionTypeMax, 0},
      {u"boot0001", false, LoadOptionTypeMax, 0},
      {u"BootOrder", false, LoadOptionTypeMax, 0},
      {u"Boot", false, LoadOptionTypeMax, 0},
      {u"Boot00G0", false, LoadOptionTypeMax, 0},
  };
  for (const auto &Case : Cases) {
    EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type = LoadOptionTypeMax;
    UINTN Number = 0;
    EXPECT_EQ(EfiBootManagerIsValidLoadOptionVariableName(Case.Name, &Type, &Number), Case.Valid ? TRUE : FALSE)
        << std::string(Case.Name, Case.Name + std::char_traits<char16_t>::length(Case.Name));
    if (!Case.Valid) continue;
    EXPECT_EQ(Type, Case.Type);
    EXPECT_EQ(Number, Case.Number);
    // Forming the name again from the parsed type and number must give the same text. The longest
    // case, PlatformRecovery0002, needs 21 characters with its NUL.
    CHAR16 Formed[fwlib::kLoadOptionVariableNameChars];
    ASSERT_EQ(fwlib::LoadOptionVariableName(Type, Number, Formed, fwlib::kLoadOptionVariableNameChars), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Formed), std::u16string(Case.Name));
  }
  CHAR16 Small[8];
  // "Boot0001" has 8 characters, so with its NUL it needs 9 and misses by one.
  EXPECT_EQ(fwlib::LoadOptionVariableName(LoadOptionTypeBoot, 1, Small, 8), EFI_BUFFER_TOO_SMALL);
  // 0x10000 does not fit in four hex digits. The buffer is too small as well, so this also fixes
  // the order: the number is judged before the space.
  EXPECT_EQ(fwlib::LoadOptionVariableName(LoadOptionTypeBoot, 0x10000, Small, 8), EFI_INVALID_PARAMETER);
}

}  // namespace
