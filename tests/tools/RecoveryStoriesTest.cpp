// The recovery scenarios of platform-sim as a user reads them: each named
// scenario is run whole and its story's lines are found in the order the
// report prints them (boot by boot: the boot manager, the HTTP boot, the
// console, the controller, Secure Boot, the variables written, the end).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformSimRun.h"

using namespace platform_sim_test;

namespace {

// Each line found after the one before it; a line prefixed "!" must not
// appear between the line before it and the line after it.
void ExpectInOrder(const std::string &Scenario, const std::string &Out, const std::vector<std::string> &Lines) {
  std::size_t At = 0;
  std::vector<std::string> Absent;
  for (const std::string &Line : Lines) {
    if (!Line.empty() && Line[0] == '!') {
      Absent.push_back(Line.substr(1));
      continue;
    }
    const std::size_t Found = Out.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << Scenario << ": not found after offset " << At << ":\n" << Line << "\n---\n" << Out;
    for (const std::string &Missing : Absent)
      EXPECT_EQ(Out.substr(At, Found - At).find(Missing), std::string::npos)
          << Scenario << ": before \"" << Line << "\": " << Missing;
    Absent.clear();
    At = Found + Line.size();
  }
  for (const std::string &Missing : Absent)
    EXPECT_EQ(Out.find(Missing, At), std::string::npos) << Scenario << ": at the end: " << Missing;
}

struct Story {
  const char *Scenario;
  std::vector<std::string> Lines;
};

void PrintTo(const Story &S, std::ostream *Out) { *Out << S.Scenario; }

const std::string kHttpsUri = "https://recovery.example.com/recovery.efi";
const std::string kDisk =
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,0x800,0x32000)";

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> Parts) {
  std::vector<std::string> All;
  for (const auto &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// Boot A of every HTTPS story with Secure Boot on: the note, the switch off, a cold reset.
const std::vector<std::string> kSuspends = {
    "\nBoot 1\n", "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n",
    "    KelvaneBootSettings 6F31FBCB-C924-496F-83C6-8FA4F5DC799D NV+BS 2 bytes -> EFI_SUCCESS (created) 0001\n",
    "    SecureBootEnable gEfiSecureBootEnableDisableGuid NV+BS 1 bytes -> EFI_SUCCESS (replaced)\n      0: 01 -> 00\n",
    "  ended: reset cold (EFI_SUCCESS)\n"};

// Boot B of a failed HTTPS recovery up to the download: the option first in
// BootOrder and its load.
const std::vector<std::string> kFailedDownloadStarts = {
    "\nBoot 2\n", "    BdsDxe: loading Boot0000 \"Kelvane HTTPS\"",
    "    BdsDxe: failed to load Boot0000 \"Kelvane HTTPS\" from PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/"
    "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(https://recovery.example.com/recovery.efi): Not Found\n",
    "!BdsDxe: loading Boot0001", "  HTTP boot:\n"};

// Boot B after a failed download: the boot manager goes on to the disk's
// option with Secure Boot suspended; its ReadyToBoot makes the driver send
// 0x1FFFF and reset warm before the option loads. Boot C (the request gone)
// restores Secure Boot; boot D removes the option and the trust anchors and
// boots the disk.
const std::vector<std::string> kFailedThenRestored = {
    "  controller: boot state 0x1FFFF\n", "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n",
    "    BootCurrent gEfiGlobalVariableGuid BS+RT 2 bytes -> EFI_SUCCESS (created) 0000\n",
    "    BootCurrent gEfiGlobalVariableGuid BS+RT 2 bytes -> EFI_SUCCESS (replaced)\n      0: 00 -> 01\n",
    "!Boot0000 gEfiGlobalVariableGuid 0 0 bytes", "  ended: reset warm (EFI_SUCCESS)\n",

    "\nBoot 3\n", "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n",
    "    SecureBootEnable gEfiSecureBootEnableDisableGuid NV+BS 1 bytes -> EFI_SUCCESS (replaced)\n      0: 00 -> 01\n",
    "  ended: reset cold (EFI_SUCCESS)\n",

    "\nBoot 4\n", "    BdsDxe: starting Boot0001 \"debian\"", "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n",
    "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n",
    "    TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS 0 bytes -> EFI_SUCCESS (deleted)\n",
    "  ended: reset shutdown (EFI_SUCCESS)\n",
    "  BootOrder: Boot0001\n  KelvaneBootSettings: 0000\n  TlsCaCertificate owners: none (no variable)\n"};

const Story kStories[] = {
    // Boot A suspends and resets cold, boot B fetches, provisions, creates
    // the option at the head of BootOrder and downloads, boot C resumes
    // Secure Boot, boot D is clean. The session is set up for the HEAD and
    // for the GET: the driver reports (5, 3) at each.
    {"recovery-https",
     {"  storage volume 1: " + kDisk + ", 1 file, media present; \\EFI\\debian\\shimx64.efi 4096 bytes "
      "(signed os-loader, shuts down image)\n",
      "  recovery platform: boot-options record boot 1 1610000011BEC2000000100000, boot 2 1610000011BEC2000000100000, "
      "boot 3 on 1610000011BE00000000000000, installed at the start of the boot; firmware HOB bytes 12/20 0x4/0x4, "
      "word 28 0x400, PCD 563 = 0\n",
      "  secure boot: platform key enrolled, SecureBootEnable created as 1, unsigned images refused with EFI_ACCESS_DENIED\n",
      "  boot option Boot0001 \"debian\": " + kDisk + "/\\EFI\\debian\\shimx64.efi\n  BootOrder: Boot0001\n",
      "  HTTP server: 1 DHCP offers, 1 DNS servers, server CA of 283 bytes; " + kHttpsUri + " answers 200\n",
      "\nBoot 1\n", "    boot manager: FetchRemoteBootParameters(1610000011BEC2000000100000)\n",
      "!ProcessRecoveryRequest", "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n",
      "    KelvaneBootSettings 6F31FBCB-C924-496F-83C6-8FA4F5DC799D NV+BS 2 bytes -> EFI_SUCCESS (created) 0001\n",
      "    SecureBootEnable gEfiSecureBootEnableDisableGuid NV+BS 1 bytes -> EFI_SUCCESS (replaced)\n      0: 01 -> 00\n",
      "  ended: reset cold (EFI_SUCCESS)\n",

      "\nBoot 2\n", "    boot manager: ProcessRecoveryRequest returned EFI_SUCCESS\n",
      "    BdsDxe: loading Boot0000 \"Kelvane HTTPS\" from PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/"
      "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri(" + kHttpsUri + ")\n",
      "    BdsDxe: starting Boot0000 \"Kelvane HTTPS\"", "!Boot0001",
      "  HTTP boot:\n", "    callback: the instance on the child\n", "    HEAD " + kHttpsUri + "\n",
      "    event Dns EFI_SUCCESS\n    event ConnectTcp EFI_SUCCESS\n    event TlsConnectSession EFI_SUCCESS\n",
      "    GET " + kHttpsUri + "\n", "    body 2048 bytes\n    body 2048 bytes\n    body 1904 bytes\n",
      "    LoadFile -> EFI_SUCCESS, size 6000\n",
      "  console:\n", "    |   URI: " + kHttpsUri + "\n", "    |   File Size: 6000 Bytes\n",
      // The driver rewrites the progress in place: a carriage return before each.
      "    | \r  Downloading...34%\r  Downloading...68%\r  Downloading...100%\n",
      "  controller: event (5, 0, 0) parameter fetch finished\n  controller: boot state 0x1\n"
      "  controller: trust anchor 0 request: 283 bytes\n  controller: trust anchor 1 request: 11 bytes, last\n"
      "  controller: event (5, 1, 2) boot option created: HTTPS\n  controller: boot state 0x0\n"
      "  controller: event (5, 5, 0) recovery boot starting\n  controller: event (5, 2, 0) DNS lookup succeeded\n"
      "  controller: event (5, 3, 0) HTTP session set up\n  controller: event (5, 3, 0) HTTP session set up\n"
      "  controller: event (5, 4, 0) download complete\n  controller: event (5, 6, 0) handing over to the loaded image\n",
      "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n",
      "    TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS 327 bytes -> EFI_SUCCESS (created)\n",
      "    BootOrder gEfiGlobalVariableGuid NV+BS+RT 4 bytes -> EFI_SUCCESS (replaced)\n      size 2 -> 4\n"
      "      0: 01 -> 00\n      2: (new) 0100\n",
      "    Boot0000 gEfiGlobalVariableGuid NV+BS+RT 165 bytes -> EFI_SUCCESS (created)\n",
      "    BootCurrent gEfiGlobalVariableGuid BS+RT 2 bytes -> EFI_SUCCESS (created) 0000\n",
      // The loader's ExitBootServices: the option and the trust anchors go.
      // The option's variable goes before its number leaves BootOrder (a power
      // loss between the two leaves no option that BootOrder misses); the
      // library's own delete after that finds nothing.
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n"
      "    BootOrder gEfiGlobalVariableGuid NV+BS+RT 2 bytes -> EFI_SUCCESS (replaced)\n",
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_NOT_FOUND (refused)\n",
      "    TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS 0 bytes -> EFI_SUCCESS (deleted)\n",
      "    KelvaneBootSettings 6F31FBCB-C924-496F-83C6-8FA4F5DC799D NV+BS 2 bytes -> EFI_SUCCESS (replaced)\n      0: 01 -> 00\n",
      "  ended: reset cold (EFI_SUCCESS)\n",

      "\nBoot 3\n", "    boot manager: FetchRemoteBootParameters(1610000011BE00000000000000)\n",
      "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n",
      "    SecureBootEnable gEfiSecureBootEnableDisableGuid NV+BS 1 bytes -> EFI_SUCCESS (replaced)\n      0: 00 -> 01\n",
      "    KelvaneBootSettings 6F31FBCB-C924-496F-83C6-8FA4F5DC799D NV+BS 2 bytes -> EFI_SUCCESS (replaced)\n      1: 01 -> 00\n",
      "  ended: reset cold (EFI_SUCCESS)\n",

      "\nBoot 4\n", "    BdsDxe: loading Boot0001 \"debian\" from " + kDisk + "/\\EFI\\debian\\shimx64.efi\n",
      "  controller: capability read 0x1F\n", "  controller: target list: 1 entry: PBA \"OEM PBA\" \\OemPba.efi, result 0\n",
      "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n", "!KelvaneBootSettings", "!Boot0000",
      "  ended: reset shutdown (EFI_SUCCESS)\n",

      "\nBoot options and recovery state after the last boot:\n",
      "  Boot0001 \"debian\": " + kDisk + "/\\EFI\\debian\\shimx64.efi\n  BootOrder: Boot0001\n"
      "  KelvaneBootSettings: 0000\n  TlsCaCertificate owners: none (no variable)\n"
      "  variable writes in the run: 17 (16 stored, 1 refused)\n"}},

    {"recovery-https-404",
     Join({kSuspends, kFailedDownloadStarts,
           {"    response 404 (1 header fields)\n", "    LoadFile -> EFI_HTTP_ERROR\n", "    |   Client Error: 404 Not Found\n",
            "    |   Error: Could not retrieve NBP file size from HTTP server.\n",
            "  controller: event (5, 5, 0) recovery boot starting\n  controller: event (5, 2, 0) DNS lookup succeeded\n"
            "  controller: event (5, 3, 0) HTTP session set up\n  controller: event (3, 8, 0) failure: HTTP 404 Not Found\n",
            "!download complete"},
           kFailedThenRestored})},
    // The controller gives one CA, not the one the server's certificate chains to.
    {"recovery-https-tls",
     Join({kSuspends, kFailedDownloadStarts,
           {"    TLS: the server's CA is not among the 1 configured certificates\n    event TlsConnectSession EFI_ABORTED\n",
            "    LoadFile -> EFI_ABORTED\n", "    |   Error: Remote boot cancelled.\n",
            "  controller: trust anchor 0 request: 11 bytes, last\n",
            "  controller: event (5, 2, 0) DNS lookup succeeded\n  controller: event (3, 5, 0) failure: TLS session\n"
            "  controller: event (3, 3, 0) failure: HTTP session set-up\n",
            "!HTTP session set up"},
           kFailedThenRestored})},
    // The HTTP boot driver does not follow the redirect; the mirror is never asked.
    {"recovery-https-redirect",
     Join({kSuspends, kFailedDownloadStarts,
           {"    response 302 (2 header fields)\n", "!GET https://mirror.example.com", "    LoadFile -> EFI_HTTP_ERROR\n",
            "    |   HTTP ERROR: Resource Redirected.\n    |   New Location: https://mirror.example.com/recovery.efi\n",
            "  controller: event (5, 3, 0) HTTP session set up\n", "!download complete"},
           kFailedThenRestored})},

    // The power goes after two of three blocks: the option, the trust
    // anchors and the suspension are stored; boot C restores Secure Boot,
    // boot D removes the rest.
    {"recovery-https-power-loss",
     Join({kSuspends,
           {"\nBoot 2\n", "    BdsDxe: loading Boot0000 \"Kelvane HTTPS\"", "!BdsDxe: starting",
            "  tried Boot0000 \"Kelvane HTTPS\": the boot ended before the image was loaded\n",
            "    body 2048 bytes\n    body 2048 bytes\n    power lost after 2 body blocks\n",
            "    | \r  Downloading...34%\r  Downloading...68%\n",
            "  controller: event (5, 3, 0) HTTP session set up\n", "!download complete", "!boot state 0x1FFFF",
            "    Boot0000 gEfiGlobalVariableGuid NV+BS+RT 165 bytes -> EFI_SUCCESS (created)\n",
            "    KelvaneBootSettings 6F31FBCB-C924-496F-83C6-8FA4F5DC799D NV+BS 2 bytes -> EFI_SUCCESS (replaced)\n      0: 00 -> 01\n",
            "!(deleted)", "  ended: power lost (the machine starts again cold)\n"},
           {kFailedThenRestored.begin() + 6, kFailedThenRestored.end()}})},

    // Secure Boot kept on: no suspension, the download at once, and the
    // loader's refusal of the unsigned image reported as the failure event;
    // the boot manager goes on to the disk without a reset.
    {"recovery-https-unsigned",
     {"\nBoot 1\n", "    boot manager: FetchRemoteBootParameters(1610000011BEC2000200100000)\n",
      "    BdsDxe: failed to load Boot0000 \"Kelvane HTTPS\"", ": Access Denied\n",
      "    BdsDxe: starting Boot0001 \"debian\"",
      "  tried Boot0000 \"Kelvane HTTPS\": resolved by load file (wide match), load EFI_ACCESS_DENIED\n",
      "  tried Boot0001 \"debian\": resolved by file system, load EFI_SUCCESS, image os-loader\n",
      "    body 1904 bytes\n", "  controller: event (5, 4, 0) download complete\n  controller: event (3, 7, 0) failure: image refused\n",
      "!boot state 0x1FFFF", "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n", "!SecureBootEnable gEfi",
      // The option's variable goes before its number leaves BootOrder (a power
      // loss between the two leaves no option that BootOrder misses); the
      // library's own delete after that finds nothing.
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n"
      "    BootOrder gEfiGlobalVariableGuid NV+BS+RT 2 bytes -> EFI_SUCCESS (replaced)\n",
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_NOT_FOUND (refused)\n",
      "    TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS 0 bytes -> EFI_SUCCESS (deleted)\n",
      "  ended: reset shutdown (EFI_SUCCESS)\n", "  BootOrder: Boot0001\n  KelvaneBootSettings: 0000\n"}},
    // 0xC3 with WinRE parameters: the option carries the BCD's optional
    // data and the controller's record after it; it boots from the disk and
    // is gone before the next boot.
    {"recovery-winre",
     {"\nBoot 1\n", "    BdsDxe: starting Boot0000 \"Kelvane WinRe\" from " + kDisk + "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi\n",
      "  tried Boot0000 \"Kelvane WinRe\": resolved by file system, load EFI_SUCCESS, image os-loader, optional data "
      "2F005200650063006F00760065007200790042004300440000002000\n",
      "!Boot0001", "  controller: event (5, 1, 8) boot option created: WinRE\n  controller: boot state 0x0\n"
      "  controller: event (5, 5, 0) recovery boot starting\n  controller: event (5, 6, 0) handing over to the loaded image\n",
      "  secure boot at the start: SecureBoot 1, SecureBootEnable 1\n", "!SecureBootEnable gEfi",
      "    Boot0000 gEfiGlobalVariableGuid NV+BS+RT 206 bytes -> EFI_SUCCESS (created)\n",
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n", "  ended: reset cold (EFI_SUCCESS)\n",
      "\nBoot 2\n", "  tried Boot0001 \"debian\": resolved by file system", "  ended: reset shutdown (EFI_SUCCESS)\n",
      "  BootOrder: Boot0001\n  KelvaneBootSettings: 0000\n"}},
    // 0xC3 with PBA parameters: the short-form path is found on the USB stick.
    {"recovery-pba",
     {"\nBoot 1\n", "    BdsDxe: starting Boot0000 \"Kelvane PBA\" from \\OemPba.efi\n",
      "  tried Boot0000 \"Kelvane PBA\": resolved by file system, load EFI_SUCCESS, image os-loader\n", "!Boot0001",
      "  controller: event (5, 1, 4) boot option created: pre-boot application\n",
      "  controller: event (5, 6, 0) handing over to the loaded image\n",
      "    Boot0000 gEfiGlobalVariableGuid NV+BS+RT 62 bytes -> EFI_SUCCESS (created)\n",
      "    Boot0000 gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n", "  ended: reset cold (EFI_SUCCESS)\n",
      "\nBoot 2\n", "  tried Boot0001 \"debian\"", "  ended: reset shutdown (EFI_SUCCESS)\n", "  BootOrder: Boot0001\n"}},
    // Secure Boot off: no option, the failure state, and the disk boots.
    {"recovery-pba-secure-boot-off",
     {"  secure boot: platform key enrolled, SecureBootEnable 0", "\nBoot 1\n", "!Kelvane PBA",
      "  tried Boot0001 \"debian\": resolved by file system, load EFI_SUCCESS, image os-loader\n",
      "  controller: boot state 0x1\n  controller: boot state 0x1FFFF\n", "!boot option created",
      "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n", "!Boot0000",
      "  ended: reset shutdown (EFI_SUCCESS)\n", "  BootOrder: Boot0001\n  KelvaneBootSettings: none\n"}},
    // What scripts/simulate.sh shows: the hot-plug and board drivers as
    // before, every boot, and the remote HTTPS recovery from boot A to D.
    {"default",
     {"\nBoot 1\n  image HotPlugPaddingDxe: EFI_SUCCESS\n  image BoardConfigDxe: EFI_SUCCESS\n  image KelvaneBootDxe: EFI_SUCCESS\n",
      "    SecureBootEnable gEfiSecureBootEnableDisableGuid NV+BS 1 bytes -> EFI_SUCCESS (replaced)\n      0: 01 -> 00\n",
      "  PCI enumeration: padding reserved behind each hot-plug bridge\n", "  ended: reset cold (EFI_SUCCESS)\n",
      "\nBoot 2\n", "  tried Boot0000 \"Kelvane HTTPS\": resolved by load file (wide match), load EFI_SUCCESS, image os-loader\n",
      "    |   File Size: 6000 Bytes\n", "  controller: event (5, 4, 0) download complete\n",
      "    SetBool 503 = 0x1 -> EFI_SUCCESS\n", "  PCI enumeration: padding reserved behind each hot-plug bridge\n",
      "  ended: reset cold (EFI_SUCCESS)\n", "\nBoot 3\n", "  ended: reset cold (EFI_SUCCESS)\n", "\nBoot 4\n",
      "  tried Boot0001 \"debian\": resolved by file system, load EFI_SUCCESS, image os-loader\n",
      "  PCI enumeration: padding reserved behind each hot-plug bridge\n", "  ended: reset shutdown (EFI_SUCCESS)\n",
      "  BootOrder: Boot0001\n  KelvaneBootSettings: 0000\n  TlsCaCertificate owners: none (no variable)\n"}},
    // No request: the capabilities and the target list, PBA first, then the
    // two volumes that hold both Windows files (the second disk has no BCD).
    {"recovery-idle",
     {"\nBoot 1\n", "  tried Boot0001 \"debian\"", "  controller: capability read 0x1F\n",
      "  controller: target list: 3 entries: PBA \"OEM PBA\" \\OemPba.efi, WinRe \"KelvaneWinRe\" " + kDisk +
          "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi, WinRe \"KelvaneWinRe\" PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/"
          "HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,0x800,0x3B000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi, result 0\n",
      "!boot state", "  variables written:\n    BootCurrent", "!KelvaneBootSettings 6F", "  ended: reset shutdown (EFI_SUCCESS)\n"}},
};

class RecoveryStory : public ::testing::TestWithParam<Story> {};

TEST_P(RecoveryStory, PrintsTheStoryInOrder) {
  const Story &S = GetParam();
  const RunResult R = RunScenario(S.Scenario);
  ASSERT_EQ(R.Status, 0) << R.Out << R.Err;
  ExpectInOrder(S.Scenario, R.Out, S.Lines);
}

INSTANTIATE_TEST_SUITE_P(PlatformSim, RecoveryStory, ::testing::ValuesIn(kStories),
                         [](const ::testing::TestParamInfo<Story> &Info) {
                           std::string Name;
                           for (const char *C = Info.param.Scenario; *C; ++C)
                             if (std::isalnum(static_cast<unsigned char>(*C))) Name += *C;
                           return Name;
                         });

// The boot parts one at a time, on a small machine: the recovery driver, a
// disk with an operating system loader, and what each case adds.
TEST(PlatformSim, RecoveryPlatformPartsAsDescribed) {
  struct Case {
    const char *Name;
    std::string Sections;     // members added to the description
    std::string BootOptions;  // members added to its "boot-options"
    std::vector<std::string> Lines;
  };
  // Next: members added to the machine's "boot-options".
  const auto Description = [](const std::string &Sections, const std::string &Next) {
    return R"({"drivers": ["KelvaneBootDxe"],
      "variables": [{"name": "ZentorSetup", "guid": "5432122D-D034-49D2-A6DE-65A829EB4C74", "attributes": "NV+BS",
                     "data": ")" + std::string(94, '0') + R"(01010101000000"}],
      "mgmt-controller": {},
      "storage": {"volumes": [{"sata-port": 0, "files": [
        {"path": "\\EFI\\BOOT\\BOOTX64.EFI", "image": {"behaviour": "os-loader", "reset": "none", "signed": false}},
        {"path": "\\EFI\\BOOT\\OTHER.EFI", "image": {"behaviour": "returns", "status": "EFI_LOAD_ERROR"}}]}]},
      "boot-options": {"options": [{"number": 1, "description": "disk", "path": {"volume": 1, "file": "\\EFI\\BOOT\\BOOTX64.EFI"}},
                                   {"number": 2, "description": "other", "path": {"volume": 1, "file": "\\EFI\\BOOT\\OTHER.EFI"},
                                    "optional-data": "AABB"}],
                       "boot-order": [1])" + Next + R"(},
      "boots": 1, )" + Sections + "}";
  };
  const std::string Idle = R"("boot-options-record": [{"special-command": 0}])";
  const Case kCases[] = {
      {"RecordInstalledByTheStep",
       R"("recovery-platform": {)" + Idle + R"(, "install": "by-step"}, "steps": ["install-boot-options-record", "boot-manager"])", "",
       {"installed by the step install-boot-options-record;", "    boot manager: FetchRemoteBootParameters(1610000011BE00000000000000)\n",
        "    boot manager: ProcessRecoveryRequest returned EFI_SUCCESS\n", "  controller: target list: "}},
      {"RecordNeverInstalled", R"("recovery-platform": {)" + Idle + R"(, "install": "by-step"}, "steps": ["boot-manager"])", "",
       {"    boot manager: no boot-options record, FetchRemoteBootParameters not called\n",
        "    boot manager: ProcessRecoveryRequest()\n", "!FetchRemoteBootParameters("}},
      {"NoRecordThisBoot", R"("recovery-platform": {"boot-options-record": [null]}, "steps": ["boot-manager"])", "",
       {"boot-options record boot 1 none", "    boot manager: no boot-options record, FetchRemoteBootParameters not called\n"}},
      {"NoFirmwareHob", R"("recovery-platform": {"firmware-hob": false}, "steps": ["boot-manager"])", "",
       {"; no firmware HOB, PCD 563 = 0, PCD 389 FALSE (no network section)\n", "  image KelvaneBootDxe: EFI_UNSUPPORTED\n",
        "    boot manager: no KelvaneBootProtocol\n", "!controller: ", "  tried Boot0001 \"disk\""}},
      // Secure Boot on: the unsigned loader on the disk is refused by the
      // policy of its origin, and the walk ends with no bootable option.
      {"UnsignedRefusedOnFixedMedia",
       R"("recovery-platform": {)" + Idle + R"(}, "secure-boot": {}, "steps": ["boot-manager"])", "",
       {"  tried Boot0001 \"disk\": resolved by file system, load EFI_ACCESS_DENIED\n", "  ended: steps done, still in boot services\n"}},
      {"UnsignedDeferredOnFixedMedia",
       R"("recovery-platform": {)" + Idle + R"(}, "secure-boot": {"refusal": {"fixed-media": "EFI_SECURITY_VIOLATION"}},
           "steps": ["boot-manager"])", "",
       {", unsigned images from fixed-media: EFI_SECURITY_VIOLATION\n",
        "  tried Boot0001 \"disk\": resolved by file system, load EFI_SECURITY_VIOLATION\n"}},
      {"SecureBootSwitchedOff",
       R"("recovery-platform": {)" + Idle + R"(}, "secure-boot": {"switch": 0}, "steps": ["boot-manager"])", "",
       {"  tried Boot0001 \"disk\": resolved by file system, load EFI_SUCCESS, start EFI_SUCCESS, image os-loader, boot services ended\n",
        "  secure boot at the start: SecureBoot 0, SecureBootEnable 0\n", "  ended: boot services exited\n"}},
      // BootNext first, deleted before it runs, its optional data given to the image.
      {"BootNextFirst",
       R"("recovery-platform": {)" + Idle + R"(}, "steps": ["boot-manager"])", R"(, "boot-next": 2)",
       {"  BootNext: Boot0002\n",
        "  tried Boot0002 \"other\" (BootNext): resolved by file system, load EFI_SUCCESS, start EFI_LOAD_ERROR, image returns, "
        "optional data AABB\n",
        "  tried Boot0001 \"disk\": resolved by file system, load EFI_SUCCESS, start EFI_SUCCESS, image os-loader, boot services ended\n",
        "    BootNext gEfiGlobalVariableGuid 0 0 bytes -> EFI_SUCCESS (deleted)\n"}},
  };
  for (const Case &C : kCases) {
    const std::string Text = Description(C.Sections, C.BootOptions);
    const RunResult R = RunDescription(Text);
    ASSERT_EQ(R.Status, 0) << C.Name << ": " << R.Out << R.Err;
    ExpectInOrder(C.Name, R.Out, C.Lines);
  }
}

}  // namespace
