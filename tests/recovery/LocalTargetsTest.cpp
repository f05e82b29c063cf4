// Local recovery targets on simulated storage: the pre-boot application table,
// the Windows recovery volumes (media, both files, sizes, paths good and
// malformed, a full list), the file check itself, the description rule, and
// every allocation failed in turn with nothing leaked and every file closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/LocalTargets.h"
#include "recovery/RecoveryDescription.h"
#include "sim/Faults.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "sim/Storage.h"

namespace {

// Both constants keep the full path from the volume root. The sample volumes hold files under
// these names, and the expected device-path texts end in the second one, so a change here moves
// both the fixture and the expectation.
const std::u16string kBcd = u"\\EFI\\Microsoft\\Recovery\\BCD";
const std::u16string kBootMgr = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";

// The text of DiskPartitionPath(Port, Partition) as the display-only form
// writes it, worked out from the node bytes.
std::string DiskText(unsigned Port, unsigned Partition) {
  // The start block depends on the partition number alone: partition 1 gives 0x800, partition 3
  // gives 0x1800.
  const unsigned Start = 0x800 * Partition;
  char Buffer[160];
  // The partition number is printed twice, once in decimal after HD( and once as the last byte of
  // the GUID's first group, so partition 3 reads 1E5A3C03. That keeps the texts of two partitions
  // on one disk apart.
  std::snprintf(Buffer, sizeof(Buffer),
                "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x%X,0xFFFF,0x0)/HD(%u,GPT,1E5A3C%02X-2D4B-114F-9A0B-525400123456,0x%X,0x32000)",
                Port, Partition, Partition, Start);
  return Buffer;
}

// A 408-byte entry laid out by hand: type at 0, description length at 4 and
// text at 6 (100 bytes), path length at 106 and text at 108 (300 bytes).
std::vector<UINT8> EntryBytes(UINT32 Type, const std::string &Description, const std::string &Path) {
  // The zero fill supplies both terminators and the unused tail of each text, so a comparison with
  // this result holds only for an entry that was zero before it was written. Lengths are not
  // checked here: callers keep the description within 99 characters and the path within 299.
  std::vector<UINT8> B(408, 0);
  B[0] = static_cast<UINT8>(Type);
  B[4] = static_cast<UINT8>(Description.size());
  std::memcpy(&B[6], Description.data(), Description.size());
  // The path length needs both bytes, low one first: 299 is 0x012B, stored as 0x2B, 0x01.
  // Descriptions here are far shorter than 256, so one byte is enough for theirs.
  B[106] = static_cast<UINT8>(Path.size());
  B[107] = static_cast<UINT8>(Path.size() >> 8);
  std::memcpy(&B[108], Path.data(), Path.size());
  return B;
}

// Comparing raw bytes covers length fields, terminators and leftovers that a string comparison
// would miss. It also pins the size of the entry, since the expected vectors are 408 bytes long.
std::vector<UINT8> BytesOf(const recovery::BootTargetEntry &Entry) {
  auto *B = reinterpret_cast<const UINT8 *>(&Entry);
  return std::vector<UINT8>(B, B + sizeof(Entry));
}

// The BCD comes first and the boot manager second. The case table below relies on that order when
// it changes Files[0] or Files[1].
sim::StorageVolume WindowsVolume(UINT16 Port, UINT32 Partition) {
  return {sim::DiskPartitionPath(Port, Partition), {{kBcd, 28672}, {kBootMgr, 1566720}}};
}

// One machine with storage; nothing may stay allocated or open when it goes.
struct Machine {
  // P is declared before Disks because Disks is built on it, and members are destroyed in reverse,
  // so the platform outlives the storage.
  sim::Platform P;
  sim::Storage Disks{P};
  // Zeroed at the start, which is what makes the entries comparable with EntryBytes.
  recovery::BootTargetEntry Entries[recovery::kMaxBootTargets] = {};

  // The body runs while P and Disks still exist, so it can question both. In the table tests the
  // machine is declared after SCOPED_TRACE and therefore goes first, so a leak is reported with
  // the name of its case.
  ~Machine() {
    const auto Leaked = P.Pool().Outstanding();
    EXPECT_TRUE(Leaked.empty()) << Leaked.size() << " pool block(s) leaked";
    const auto Open = Disks.OpenFiles();
    EXPECT_TRUE(Open.empty()) << Open.size() << " file(s) left open";
  }
  // Tests that need storage add their volumes first and call this afterwards.
  void Boot() { P.StartBoot(); }
  // Volumes are numbered in the order they were added. The opening of the root counts too, so a
  // volume searched to the end gives 3.
  std::size_t OpensOnVolume(std::size_t Volume) const {
    std::size_t N = 0;
    for (const auto &O : Disks.Opens()) N += O.Volume == Volume;
    return N;
  }
};

// ----- Pre-boot applications -----------------------------------------------------

TEST(LocalTargets, OemPbaTableHoldsOnePairAndItsEnd) {
  EXPECT_EQ(std::u16string(recovery::OemPbaTable[0].Description), u"OEM PBA");
  EXPECT_EQ(std::u16string(recovery::OemPbaTable[0].Path), u"\\OemPba.efi");
  // A pair of null pointers ends the table, so a walk over it needs no separate count.
  EXPECT_EQ(recovery::OemPbaTable[1].Description, nullptr);
  EXPECT_EQ(recovery::OemPbaTable[1].Path, nullptr);
}

// No volume is added and the machine is not booted, so this target has to be listed without any
// storage. An entry is appended at index Count, which then grows by one.
TEST(LocalTargets, OemPbaEntriesByCount) {
  struct Case {
    const char *Name;
    UINT16 Count;
    EFI_STATUS Expected;
    UINT16 CountAfter;
  };
  // The two sides of the limit are 9, where the last slot is taken and the count becomes 10, and
  // 10, where nothing fits. A count of 11 is refused and left at 11, not pulled back to 10.
  const Case Cases[] = {
      {"empty list", 0, EFI_SUCCESS, 1},
      {"last free slot", 9, EFI_SUCCESS, 10},
      {"full list", 10, EFI_BUFFER_TOO_SMALL, 10},
      {"count beyond the list", 11, EFI_BUFFER_TOO_SMALL, 11},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Machine M;
    // A fill other than zero shows any stray write, including a write of zeros.
    std::memset(M.Entries, 0xEE, sizeof(M.Entries));
    UINT16 Count = C.Count;
    EXPECT_EQ(recovery::DiscoverOemPbaTargets(M.Entries, &Count), C.Expected);
    EXPECT_EQ(Count, C.CountAfter);
    // All ten entries are checked, so a successful call that also touches a neighbour fails, and
    // so does a refused call that writes anything.
    for (UINT16 I = 0; I < recovery::kMaxBootTargets; ++I) {
      if (C.Expected == EFI_SUCCESS && I == C.Count) {
        // Type 1, length 7, "OEM PBA", length 11, "\OemPba.efi"; the texts'
        // terminators written, the bytes behind them as they were.
        auto Expected = std::vector<UINT8>(408, 0xEE);
        // These 14 bytes are the type in four, the length in two, seven characters and a
        // terminator. From byte 14 up to the path length at 106 the fill must survive.
        const UINT8 Head[] = {0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 'O', 'E', 'M', ' ', 'P', 'B', 'A', 0x00};
        std::memcpy(Expected.data(), Head, sizeof(Head));
        const UINT8 Path[] = {0x0B, 0x00, '\\', 'O', 'e', 'm', 'P', 'b', 'a', '.', 'e', 'f', 'i', 0x00};
        std::memcpy(&Expected[106], Path, sizeof(Path));
        EXPECT_EQ(BytesOf(M.Entries[I]), Expected);
      } else {
        EXPECT_EQ(BytesOf(M.Entries[I]), std::vector<UINT8>(408, 0xEE)) << "entry " << I << " written";
      }
    }
  }
}

TEST(LocalTargets, NullCountIsRefused) {
  Machine M;
  // A volume that would qualify is present, so the empty list of opens at the end shows the null
  // count was refused before the search began.
  M.Disks.AddVolume(WindowsVolume(0, 1));
  M.Boot();
  EXPECT_EQ(recovery::DiscoverOemPbaTargets(M.Entries, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(M.Disks.Opens().empty());
}

// ----- Windows recovery volumes --------------------------------------------------

struct WinReCase {
  const char *Name;
  std::vector<sim::StorageVolume> Volumes;
  // The number of texts is also the expected count, so an empty list means that no volume of the
  // case qualifies.
  std::vector<std::string> Paths;  // the device-path texts expected, in order
};

// Most cases start from a volume that would be listed and change one property, so a failing case
// points at that property.
std::vector<WinReCase> WinReCases() {
  auto NoBcd = WindowsVolume(0, 1);
  NoBcd.Files = {{kBootMgr, 1566720}};
  auto EmptyBcd = WindowsVolume(0, 1);
  // The file still exists here. Unlike the case with no BCD at all, this one needs the size to be
  // looked at.
  EmptyBcd.Files[0].Size = 0;
  auto NoBootMgr = WindowsVolume(0, 1);
  NoBootMgr.Files = {{kBcd, 28672}};
  auto EmptyBootMgr = WindowsVolume(0, 1);
  EmptyBootMgr.Files[1].Size = 0;
  auto NoMedia = WindowsVolume(1, 1);
  NoMedia.Removable = true;
  NoMedia.MediaPresent = false;
  auto RemovableWithMedia = WindowsVolume(1, 1);
  RemovableWithMedia.Removable = true;
  auto NoBlockIo = WindowsVolume(0, 1);
  NoBlockIo.HasBlockIo = false;
  auto WontOpen = WindowsVolume(0, 1);
  WontOpen.OpenVolumeStatus = EFI_VOLUME_CORRUPTED;
  auto NoPath = WindowsVolume(0, 1);
  NoPath.Path.clear();
  auto BadInfo = WindowsVolume(0, 1);
  // Files[0] is the BCD, so opening it works and the failure comes from the information query that
  // follows.
  BadInfo.Files[0].InfoStatus = EFI_DEVICE_ERROR;
  // FAT names are matched without regard to case.
  auto LowerCase = WindowsVolume(0, 2);
  // The expected text for this volume still has the spelling of kBootMgr: the entry shows the name
  // that was asked for, not the one stored on the disk. A boot manager of one byte is enough.
  LowerCase.Files = {{u"\\efi\\microsoft\\recovery\\bcd", 28672}, {u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI", 1}};
  // Files in another folder are not the ones asked for.
  auto WrongFolder = WindowsVolume(0, 1);
  WrongFolder.Files = {{u"\\EFI\\Microsoft\\BCD", 28672}, {kBootMgr, 1566720}};
  // Malformed paths: a node of Length 0, one shorter than its header, one
  // running past the end node's place, and no end node at all.
  auto Sound = sim::DiskPartitionPath(0, 1);
  auto ZeroLength = WindowsVolume(0, 1);
  ZeroLength.Path = Sound;
  // A node starts with type, subtype and a two-byte length, low byte first, so + 2 reaches the
  // length. The Sata node begins at 12 + 6 = 18 and its length is at 20. With length 0, a walk
  // that adds the length to its position would stay on this node for ever.
  ZeroLength.Path[12 + 6 + 2] = 0;  // the Sata node (after PciRoot's 12 and Pci's 6 bytes)
  auto ShortNode = WindowsVolume(0, 1);
  ShortNode.Path = Sound;
  // The header alone takes 4 bytes, so a length of 2 would put the next node inside this one's
  // header.
  ShortNode.Path[12 + 6 + 2] = 2;
  auto PastEnd = WindowsVolume(0, 1);
  PastEnd.Path = Sound;
  // The Sata node is 10 bytes long, so the HD node begins at 28 and its length is at 30. 240 bytes
  // from there reach well past the end of the path.
  PastEnd.Path[12 + 6 + 10 + 2] = 0xF0;  // the HD node claims 240 bytes
  auto NoEnd = WindowsVolume(0, 1);
  // The path keeps its total size, so what is tested is the absent end marker and not a shorter
  // buffer.
  NoEnd.Path.assign(Sound.begin(), Sound.end() - 4);
  NoEnd.Path.insert(NoEnd.Path.end(), 4, 0);  // four zero bytes where the end node was

  // The file path is a node of its own, and the text form puts a slash before each further node.
  // Hence "/" directly followed by the backslash of the file name.
  const std::string One = DiskText(0, 1) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
  return {
      {"one disk, both files", {WindowsVolume(0, 1)}, {One}},
      {"boot manager without BCD", {NoBcd}, {}},
      {"BCD of size 0", {EmptyBcd}, {}},
      {"BCD without boot manager", {NoBootMgr}, {}},
      {"boot manager of size 0", {EmptyBootMgr}, {}},
      {"removable drive without medium", {NoMedia}, {}},
      {"removable drive with medium", {RemovableWithMedia}, {DiskText(1, 1) + "/" + std::string("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}},
      {"no block I/O", {NoBlockIo}, {}},
      {"volume does not open", {WontOpen}, {}},
      {"no device path", {NoPath}, {}},
      {"file information fails", {BadInfo}, {}},
      {"names in other case", {LowerCase}, {DiskText(0, 2) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
      {"BCD in another folder", {WrongFolder}, {}},
      {"zero-length node", {ZeroLength}, {}},
      {"node shorter than its header", {ShortNode}, {}},
      {"node running past the path", {PastEnd}, {}},
      {"no end node", {NoEnd}, {}},
      {"two volumes in handle order", {WindowsVolume(2, 3), WindowsVolume(0, 1)},
       {DiskText(2, 3) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi", One}},
      {"skipped volumes between", {NoMedia, WindowsVolume(0, 1), ZeroLength, NoBcd}, {One}},
      {"no file system at all", {}, {}},
  };
}

TEST(LocalTargets, WinReVolumeTable) {
  for (const auto &C : WinReCases()) {
    SCOPED_TRACE(C.Name);
    Machine M;
    for (const auto &V : C.Volumes) M.Disks.AddVolume(V);
    M.Boot();
    UINT16 Count = 0;
    // Finding volumes but none that qualifies is still a success with a count of 0. The error is
    // kept for a machine that has no file system handle at all.
    const EFI_STATUS Expected = C.Volumes.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;  // no handle to search
    EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), Expected);
    // Fatal, because with a wrong count the comparisons by index below would say nothing useful.
    ASSERT_EQ(Count, C.Paths.size());
    for (std::size_t I = 0; I < C.Paths.size(); ++I) {
      EXPECT_EQ(BytesOf(M.Entries[I]), EntryBytes(2, "KelvaneWinRe", C.Paths[I])) << "entry " << I;
    }
    // Skipped volumes must leave no half-written entry behind the last one listed.
    for (std::size_t I = C.Paths.size(); I < recovery::kMaxBootTargets; ++I) {
      EXPECT_EQ(BytesOf(M.Entries[I]), std::vector<UINT8>(408, 0)) << "entry " << I;
    }
  }
}

TEST(LocalTargets, VolumeWithoutMediumIsSkippedBeforeAnyOpen) {
  Machine M;
  auto NoMedia = WindowsVolume(1, 1);
  NoMedia.Removable = true;
  NoMedia.MediaPresent = false;
  M.Disks.AddVolume(NoMedia);
  M.Disks.AddVolume(WindowsVolume(0, 1));
  M.Boot();
  UINT16 Count = 0;
  EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1);
  // Not even the root is opened, so the medium has to be checked before OpenVolume.
  EXPECT_EQ(M.OpensOnVolume(0), 0u);
  // The second volume: its root, then the BCD, then the boot manager.
  ASSERT_EQ(M.OpensOnVolume(1), 3u);
  // The first volume added no opens, so index 0 of the whole list is the second volume's root and
  // these two are its files.
  EXPECT_EQ(M.Disks.Opens()[1].Path, kBcd);
  EXPECT_EQ(M.Disks.Opens()[2].Path, kBootMgr);
}

TEST(LocalTargets, MissingBcdStopsBeforeTheBootManager) {
  Machine M;
  auto NoBcd = WindowsVolume(0, 1);
  NoBcd.Files = {{kBootMgr, 1566720}};
  M.Disks.AddVolume(NoBcd);
  M.Boot();
  UINT16 Count = 0;
  EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_SUCCESS);
  // Two opens are the root and the attempt at the BCD. A third would mean that the boot manager
  // was looked for although the volume was already ruled out.
  ASSERT_EQ(M.Disks.Opens().size(), 2u);
  EXPECT_EQ(M.Disks.Opens()[1].Path, kBcd);
}

// With a start of 9 the first volume takes the last slot and the second finds the list full; with
// 10 the first one already does. Both return the same error, but the entry listed before the list
// filled up stays valid and counted.
TEST(LocalTargets, FullListKeepsCountAndEntries) {
  for (UINT16 Start : {UINT16{9}, UINT16{10}}) {
    SCOPED_TRACE(Start);
    Machine M;
    M.Disks.AddVolume(WindowsVolume(0, 1));
    M.Disks.AddVolume(WindowsVolume(0, 2));
    M.Boot();
    // The caller's list is zero-filled; the entries before Start are marked.
    std::memset(M.Entries, 0xEE, 9 * sizeof(M.Entries[0]));
    // With a start of 10 the last entry counts as used and is marked as well. With 9 it stays
    // zero, since it is compared with EntryBytes after being filled.
    if (Start == 10) std::memset(&M.Entries[9], 0xEE, sizeof(M.Entries[9]));
    UINT16 Count = Start;
    EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Count, 10);
    for (UINT16 I = 0; I < 9; ++I) EXPECT_EQ(BytesOf(M.Entries[I]), std::vector<UINT8>(408, 0xEE)) << "entry " << I;
    if (Start == 9) {
      EXPECT_EQ(BytesOf(M.Entries[9]), EntryBytes(2, "KelvaneWinRe", DiskText(0, 1) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    } else {
      EXPECT_EQ(BytesOf(M.Entries[9]), std::vector<UINT8>(408, 0xEE));
    }
  }
}

// Both searches share one list and one count, and the second appends behind the first. Calling
// them in the other order would swap the entries.
TEST(LocalTargets, PreBootApplicationFirstThenRecoveryEnvironment) {
  Machine M;
  M.Disks.AddVolume(WindowsVolume(0, 1));
  M.Boot();
  UINT16 Count = 0;
  EXPECT_EQ(recovery::DiscoverOemPbaTargets(M.Entries, &Count), EFI_SUCCESS);
  EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2);
  EXPECT_EQ(BytesOf(M.Entries[0]), EntryBytes(1, "OEM PBA", "\\OemPba.efi"));
  EXPECT_EQ(BytesOf(M.Entries[1]), EntryBytes(2, "KelvaneWinRe", DiskText(0, 1) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
}

// A volume path whose text is longer than the 299 characters the path buffer
// keeps: the entry holds the first 299 characters and says 299.
TEST(LocalTargets, LongPathIsCutAt299Characters) {
  // This first piece brings the PciRoot node with it, so the bridges added next must come without
  // theirs.
  std::vector<std::vector<UINT8>> Nodes = {sim::PciNodePath(0x1F, 0x2)};
  auto Bridge = sim::PciNodePath(0x1C, 0x4);
  // The root node takes the first 12 bytes. Left in, it would put another PciRoot into the text
  // for every bridge.
  const std::vector<UINT8> PciOnly(Bridge.begin() + 12, Bridge.end());  // Pci(0x4,0x1C) without its root
  for (int I = 0; I < 20; ++I) Nodes.push_back(PciOnly);
  Nodes.push_back(sim::HardDriveNode(1, 0x800, 0x32000));
  Machine M;
  auto V = WindowsVolume(0, 1);
  V.Path = sim::PathOf(Nodes);
  M.Disks.AddVolume(V);
  M.Boot();
  std::string Text = "PciRoot(0x0)/Pci(0x1F,0x2)";
  // The first part has 26 characters and each bridge adds 14, so 20 bridges make 306 and the limit
  // falls inside the last one: 26 + 19 x 14 = 292, leaving 7 characters, "/Pci(0x". The hard drive
  // and the file name are lost entirely.
  for (int I = 0; I < 20; ++I) Text += "/Pci(0x1C,0x4)";
  Text += "/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,0x800,0x32000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
  ASSERT_GT(Text.size(), 299u);
  UINT16 Count = 0;
  EXPECT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1);
  EXPECT_EQ(BytesOf(M.Entries[0]), EntryBytes(2, "KelvaneWinRe", Text.substr(0, 299)));
}

// ----- The file check ---------------------------------------------------------------

TEST(LocalTargets, IsFilePresentTable) {
  struct Case {
    const char *Name;
    std::u16string Asked;
    EFI_STATUS Expected;
    BOOLEAN Present;
  };
  // The status tells whether the question could be answered, Present what the answer is. An empty
  // file and a directory are both answered with success and FALSE, while a missing file keeps its
  // error.
  const Case Cases[] = {
      {"file with bytes", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", EFI_SUCCESS, TRUE},
      {"one byte", u"\\One.bin", EFI_SUCCESS, TRUE},
      {"empty file", u"\\Empty.bin", EFI_SUCCESS, FALSE},
      {"missing file", u"\\Missing.bin", EFI_NOT_FOUND, FALSE},
      {"directory", u"\\EFI\\Microsoft", EFI_SUCCESS, FALSE},
      {"information refused", u"\\Broken.bin", EFI_DEVICE_ERROR, FALSE},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Machine M;
    // "\EFI\Microsoft" is not listed as a file; it exists as a directory because the boot
    // manager's path runs through it. The third value of the last file is the status its
    // information query returns.
    M.Disks.AddVolume({sim::DiskPartitionPath(0, 1),
                       {{kBootMgr, 1566720}, {u"\\One.bin", 1}, {u"\\Empty.bin", 0}, {u"\\Broken.bin", 9, EFI_DEVICE_ERROR}}});
    M.Boot();
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    ASSERT_EQ(M.P.BootServices()->HandleProtocol(M.Disks.Handles()[0], &gEfiSimpleFileSystemProtocolGuid,
                                                 reinterpret_cast<VOID **>(&Fs)),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr;
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
    // Starts as TRUE so that the FALSE expected in the failing cases must have been written by the
    // call.
    BOOLEAN Present = TRUE;
    EXPECT_EQ(recovery::IsFilePresent(Root, reinterpret_cast<const CHAR16 *>(C.Asked.c_str()), &Present), C.Expected);
    EXPECT_EQ(Present, C.Present);
    // The check closes the file it opened but not the root, which belongs to the caller. The root
    // has to be closed below before the machine goes, or its destructor reports it.
    EXPECT_EQ(M.Disks.OpenFiles().size(), 1u) << "only the root stays open";
    Root->Close(Root);
  }
}

// A file system that answers the size query wrongly: with success, or with a
// size below the record's 80 fixed bytes. The check reads no size from it and
// still closes the file.
struct OddFile {
  EFI_FILE_PROTOCOL Protocol = {};
  EFI_STATUS SizeStatus = EFI_SUCCESS;
  UINTN SizeAnswer = 0;
  unsigned Opens = 0, Closes = 0, InfoCalls = 0;
  // The protocol members are plain function pointers and cannot carry an object, so they reach it
  // through this pointer. It names the object built last, so two must not be in use at once.
  static OddFile *Self;

  // Three members are filled in and the rest stay null, so the check can use nothing but Open,
  // Close and GetInfo on this file.
  OddFile() {
    Self = this;
    Protocol.Open = Open;
    Protocol.Close = Close;
    Protocol.GetInfo = GetInfo;
  }
  // The opened file is the same protocol as the directory, so both kinds of call end up in one set
  // of counters.
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New, const CHAR16 *, UINT64, UINT64) {
    ++Self->Opens;
    *New = &Self->Protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *) {
    ++Self->Closes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *Size, VOID *) {
    ++Self->InfoCalls;
    *Size = Self->SizeAnswer;
    return Self->SizeStatus;
  }
};
OddFile *OddFile::Self = nullptr;

TEST(LocalTargets, IsFilePresentWithAnOddSizeAnswer) {
  struct Case {
    const char *Name;
    EFI_STATUS SizeStatus;
    UINTN SizeAnswer;
    EFI_STATUS Expected;
  };
  // A query without a buffer should answer EFI_BUFFER_TOO_SMALL and a size of at least 80. Success
  // or a size of 79 becomes EFI_DEVICE_ERROR, while any other failure is handed on as it came.
  const Case Cases[] = {
      {"size query succeeds", EFI_SUCCESS, 0, EFI_DEVICE_ERROR},
      {"size below the fixed part", EFI_BUFFER_TOO_SMALL, 79, EFI_DEVICE_ERROR},
      {"size query fails", EFI_MEDIA_CHANGED, 0, EFI_MEDIA_CHANGED},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Machine M;
    OddFile F;
    F.SizeStatus = C.SizeStatus;
    F.SizeAnswer = C.SizeAnswer;
    BOOLEAN Present = TRUE;
    EXPECT_EQ(recovery::IsFilePresent(&F.Protocol, u"\\A.bin", &Present), C.Expected);
    EXPECT_FALSE(Present);
    // One call is the size query alone: after an odd answer no buffer is filled from it.
    EXPECT_EQ(F.InfoCalls, 1u);
    EXPECT_EQ(F.Closes, F.Opens);
  }
}

// ----- Every allocation failed in turn ---------------------------------------------

TEST(LocalTargets, EveryAllocationFailedInTurn) {
  auto Describe = [](Machine &M) {
    M.Disks.AddVolume(WindowsVolume(0, 1));
    M.Disks.AddVolume(WindowsVolume(0, 2));
  };
  UINT64 Allocations = 0;
  {
    // A run without failures counts the allocations, so the loop below can fail each of them. The
    // inner scope ends this machine, with its leak check, before the others are built.
    Machine M;
    Describe(M);
    M.Boot();
    // Taken after Boot so that only allocations made by the search are counted.
    const UINT64 Before = M.P.Pool().AllocationCount();
    UINT16 Count = 0;
    ASSERT_EQ(recovery::DiscoverWinReTargets(M.Entries, &Count), EFI_SUCCESS);
    ASSERT_EQ(Count, 2);
    Allocations = M.P.Pool().AllocationCount() - Before;
  }
  // The handle buffer, then per volume two file records and the path text.
  ASSERT_EQ(Allocations, 7u);
  for (unsigned N = 1; N <= Allocations; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " fails");
    Machine M;
    Describe(M);
    M.Boot();
    // Set after Boot for the same reason, so that 1 stands for the handle buffer.
    M.P.Pool().FailAllocation(N);
    UINT16 Count = 0;
    const EFI_STATUS Status = recovery::DiscoverWinReTargets(M.Entries, &Count);
    if (N == 1) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Count, 0);
      EXPECT_TRUE(M.Disks.Opens().empty());
    } else {
      // The volume whose allocation failed is skipped, the other one listed.
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Count, 1);
      // Allocations 2 to 4 belong to the first volume and 5 to 7 to the second. If number 4 fails,
      // partition 2 is listed; if number 5 fails, partition 1. Either way the survivor is entry 0,
      // with no gap before it.
      const unsigned Listed = N <= 4 ? 2 : 1;
      EXPECT_EQ(BytesOf(M.Entries[0]),
                EntryBytes(2, "KelvaneWinRe", DiskText(0, Listed) + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
    }
  }
}

// ----- The simulated storage as the driver meets it --------------------------------

struct Volume {
  Machine M;
  EFI_FILE_PROTOCOL *Root = nullptr;

  // Checks in here are EXPECT because the fatal ASSERT forms return from the function and cannot
  // be used in a constructor.
  explicit Volume(std::vector<sim::StorageFile> Files) {
    M.Disks.AddVolume({sim::DiskPartitionPath(0, 1), std::move(Files)});
    M.Boot();
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    EXPECT_EQ(M.P.BootServices()->HandleProtocol(M.Disks.Handles()[0], &gEfiSimpleFileSystemProtocolGuid,
                                                 reinterpret_cast<VOID **>(&Fs)),
              EFI_SUCCESS);
    EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  }
  // Starts from the root unless another handle is given. A failed open is expected to leave the
  // null pointer, so callers that go on to use the file check it first. Each handle returned, and
  // Root itself, must be closed by the test, or the machine's destructor reports it.
  EFI_FILE_PROTOCOL *Open(const char16_t *Name, EFI_STATUS Expected = EFI_SUCCESS, EFI_FILE_PROTOCOL *From = nullptr) {
    EFI_FILE_PROTOCOL *File = nullptr;
    From = From != nullptr ? From : Root;
    EXPECT_EQ(From->Open(From, &File, reinterpret_cast<const CHAR16 *>(Name), EFI_FILE_MODE_READ, 0), Expected);
    return File;
  }
};

// The file information of "\EFI\Boot\BOOTX64.EFI" (4097 bytes) laid out by
// hand: sizes at 0, 8 and 16, three times at 24, 40 and 56, the attribute at
// 72, the name from 80 with its terminator.
TEST(Storage, FileInformationLayoutAndSmallBuffer) {
  Volume V({{u"\\EFI\\Boot\\BOOTX64.EFI", 4097}});
  EFI_FILE_PROTOCOL *File = V.Open(u"\\efi\\boot\\bootx64.efi");
  ASSERT_NE(File, nullptr);
  // The name has 11 characters and a terminator of two bytes each: 80 + 24 = 104.
  const UINTN Needed = 80 + 2 * (11 + 1);
  // No buffer, room for the fixed part without the name, and one byte short of enough (103).
  for (UINTN Given : {UINTN{0}, UINTN{80}, Needed - 1}) {
    UINTN Size = Given;
    // The extra byte lies behind the size given to the call and shows a write past it.
    std::vector<UINT8> Small(Given + 1, 0xEE);
    EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Given ? Small.data() : nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, Needed);
    EXPECT_EQ(Small, std::vector<UINT8>(Given + 1, 0xEE)) << "a buffer too small is not written";
  }
  // The buffer has 112 bytes, so the call must bring the size down to 104 and leave the last 8
  // alone.
  std::vector<UINT8> Info(Needed + 8, 0xEE);
  UINTN Size = Info.size();
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, Needed);
  const UINT8 Time[16] = {0xEA, 0x07, 12, 24, 10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0, 0};
  std::vector<UINT8> Expected = {
      Needed, 0, 0, 0, 0, 0, 0, 0,           // Size
      0x01, 0x10, 0, 0, 0, 0, 0, 0,          // FileSize 4097
      0x00, 0x20, 0, 0, 0, 0, 0, 0,          // PhysicalSize, two clusters
  };
  for (int I = 0; I < 3; ++I) Expected.insert(Expected.end(), Time, Time + 16);
  const UINT8 Archive[8] = {0x20, 0, 0, 0, 0, 0, 0, 0};
  Expected.insert(Expected.end(), Archive, Archive + 8);
  // The file was opened in lower case, yet the record gives the name as it is stored, two bytes a
  // character.
  for (char C : std::string("BOOTX64.EFI")) Expected.insert(Expected.end(), {static_cast<UINT8>(C), 0});
  Expected.insert(Expected.end(), {0, 0});
  Expected.insert(Expected.end(), 8, 0xEE);
  EXPECT_EQ(Info, Expected);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  V.Root->Close(V.Root);
}

TEST(Storage, OpenNamesReadAndLeftOpenFiles) {
  Volume V({{u"\\EFI\\Boot\\BOOTX64.EFI", 5}});
  V.Open(u"\\EFI\\Boot\\Missing.efi", EFI_NOT_FOUND);
  V.Open(u"\\EFI\\Boo", EFI_NOT_FOUND);  // no part of a name matches
  EFI_FILE_PROTOCOL *Dir = V.Open(u"\\EFI\\Boot");
  ASSERT_NE(Dir, nullptr);
  // Starting in \EFI\Boot, ".." leads to \EFI, "Boot" back down, "." stays there, and the file
  // name matches in spite of its case.
  EFI_FILE_PROTOCOL *File = V.Open(u"..\\Boot\\.\\bootx64.EFI", EFI_SUCCESS, Dir);  // relative to the directory
  ASSERT_NE(File, nullptr);
  V.Open(u"bootx64.efi", EFI_NOT_FOUND, File);  // a file is no directory to start from
  UINT8 Bytes[8] = {};
  UINTN Size = sizeof(Bytes);
  EXPECT_EQ(File->Read(File, &Size, Bytes), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  // The simulated content counts up from 0, so the bytes also show that the read began at the
  // start of the file.
  EXPECT_EQ(std::vector<UINT8>(Bytes, Bytes + 5), (std::vector<UINT8>{0, 1, 2, 3, 4}));
  // The read replaced the size with 5, so it is set again. Otherwise the second call would ask for
  // less than the buffer holds.
  Size = sizeof(Bytes);
  EXPECT_EQ(File->Read(File, &Size, Bytes), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u) << "at the end a read gives nothing";
  // Three handles open: the root, the directory and the file.
  ASSERT_EQ(V.M.Disks.OpenFiles().size(), 3u);
  EXPECT_EQ(V.M.Disks.OpenFiles()[2].Path, u"\\EFI\\Boot\\BOOTX64.EFI");
  File->Close(File);
  // A closed handle raises a fault and does not return a status, so a second close in the driver
  // code cannot pass unnoticed.
  EXPECT_THROW(File->Close(File), sim::PlatformFault);
  EXPECT_THROW(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Bytes), sim::PlatformFault);
  Dir->Close(Dir);
  V.Root->Close(V.Root);
}

// Operations outside the simulation throw, so code that begins to use one fails loudly and does
// not carry on with an invented answer.
TEST(Storage, MembersNotSimulatedFault) {
  Volume V({{u"\\A.bin", 1}});
  EFI_FILE_PROTOCOL *F = V.Root;
  UINTN Size = 1;
  UINT8 Byte = 0;
  UINT64 Position = 0;
  EFI_FILE_PROTOCOL *New = nullptr;
  EXPECT_THROW(F->Write(F, &Size, &Byte), sim::PlatformFault);
  EXPECT_THROW(F->Delete(F), sim::PlatformFault);
  EXPECT_THROW(F->GetPosition(F, &Position), sim::PlatformFault);
  EXPECT_THROW(F->SetPosition(F, 0), sim::PlatformFault);
  EXPECT_THROW(F->SetInfo(F, &gEfiFileInfoGuid, 1, &Byte), sim::PlatformFault);
  EXPECT_THROW(F->Flush(F), sim::PlatformFault);
  EXPECT_THROW(F->Read(F, &Size, &Byte), sim::PlatformFault);  // a directory's entries
  EXPECT_THROW(F->Open(F, &New, u"\\A.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), sim::PlatformFault);
  // A valid GUID, but not the one for file information, which is the only kind the other tests ask
  // for.
  const EFI_GUID Other = EfiGuid("09576E93-6D3F-11D2-8E39-00A0C969723B");
  EXPECT_THROW(F->GetInfo(F, &Other, &Size, &Byte), sim::PlatformFault);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  ASSERT_EQ(V.M.P.BootServices()->HandleProtocol(V.M.Disks.Handles()[0], &gEfiBlockIoProtocolGuid,
                                                 reinterpret_cast<VOID **>(&BlockIo)),
            EFI_SUCCESS);
  // The media record can be read although reading blocks is not simulated.
  EXPECT_TRUE(BlockIo->Media->MediaPresent);
  EXPECT_THROW(BlockIo->ReadBlocks(BlockIo, 1, 0, 512, &Byte), sim::PlatformFault);
  V.Root->Close(V.Root);
}

// ----- The description ----------------------------------------------------------

TEST(RecoveryDescription, SizeRuleAndResult) {
  struct Case {
    const char *Name;
    std::u16string Suffix;
    EFI_STATUS Expected;
    std::u16string Result;  // empty: the destination keeps its bytes
  };
  // The fixed part "Kelvane" has 7 characters, so these suffixes give 48 and 49. Twice the length
  // plus 3 is odd, so 99 and 101 are the closest values on either side of the limit of 100.
  const std::u16string Forty1(41, u'x'), Forty2(42, u'x');
  const Case Cases[] = {
      {"local target suffix", u"WinRe", EFI_SUCCESS, u"KelvaneWinRe"},
      {"option suffix", u" HTTPS", EFI_SUCCESS, u"Kelvane HTTPS"},
      {"empty suffix", u"", EFI_SUCCESS, u"Kelvane"},
      {"41 characters: 2 x 48 + 3 = 99", Forty1, EFI_SUCCESS, u"Kelvane" + Forty1},
      {"42 characters: 2 x 49 + 3 = 101", Forty2, EFI_BUFFER_TOO_SMALL, u""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    CHAR16 Field[100];
    // A marker in all 100 elements makes it visible whether a refused call wrote anything.
    for (auto &Ch : Field) Ch = 0xEEEE;
    EXPECT_EQ(recovery::BuildRecoveryDescription(reinterpret_cast<const CHAR16 *>(C.Suffix.c_str()), Field), C.Expected);
    if (C.Result.empty()) {
      for (auto Ch : Field) EXPECT_EQ(Ch, 0xEEEE);
    } else {
      // The string is read up to its terminator, so equality also shows that the terminator
      // directly follows the text.
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Field)), C.Result);
    }
  }
  EXPECT_EQ(recovery::BuildRecoveryDescription(u"WinRe", nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
