// What the platform hands the hot-plug padding driver, byte by byte, as the
// platform's own producers lay it out: the three setup variables, the two
// policy protocols (configuration-block containers) and their blocks, the
// data-only discrete padding protocol and the three GUID HOBs. The simulated
// platform writes every fixture through these tables and never through the
// driver's, so a driver that reads a wrong offset disagrees with its platform.
//
// Offsets count from the start of a variable's data, of a configuration block
// (its header included), of a protocol interface, or of a GUID HOB's data
// (the bytes after the 24-byte EFI_HOB_GUID_TYPE header).
#pragma once

#include <cstddef>

#include "platform/SetupVariables.h"
#include "uefi/Base.h"

namespace sim::hotplug_inputs {

// ---------------------------------------------------------------------------
// Setup variables, as large as the setup user interface writes them.
// ---------------------------------------------------------------------------

// "Setup": the override switches and the enables of the overridden controllers.
namespace setup {
inline constexpr std::size_t Size = 3224;
inline constexpr std::size_t DiscreteOverride = 1946;    // 1 = discrete-controller override on
inline constexpr std::size_t IntegratedOverride = 1947;  // 1 = integrated-port override on
inline constexpr std::size_t DiscreteEnabled = 1959;     // + k, k = 0, 1: 1 = discrete controller k enabled
inline constexpr std::size_t IntegratedEnabled = 1997;   // + i, i = 0..3: 1 = integrated port i enabled
inline constexpr std::size_t OverridesAllowed = 2472;    // 1 = overrides allowed (both need it)
}  // namespace setup

// "SaSetup": the padding of the processor root ports, one entry per function f.
namespace sasetup {
inline constexpr std::size_t Size = 1400;
inline constexpr unsigned Entries = 4;                    // f = 0..3
inline constexpr std::size_t BusCount = 101;              // + f
inline constexpr std::size_t MemMiB = 105;                // + 2f, u16
inline constexpr std::size_t IoKiB = 113;                 // + f
inline constexpr std::size_t PrefetchableAbove4G = 126;  // 1 = the prefetchable window may be 64-bit
}  // namespace sasetup

// "SovelSetup": which controller-hub root ports are hot-plug controllers
// (by hub port index i) and their padding (by Link Capabilities port number
// p + 1).
namespace sovelsetup {
inline constexpr std::size_t Size = 2061;
inline constexpr std::size_t HotPlugPort = 591;  // + i, i = 0..23: nonzero = port i is a hot-plug controller
inline constexpr unsigned HotPlugPorts = 24;
inline constexpr unsigned PaddingEntries = 28;   // p = 0..27
inline constexpr std::size_t BusCount = 1311;    // + p
inline constexpr std::size_t MemMiB = 1339;      // + 2p, u16
inline constexpr std::size_t IoKiB = 1395;       // + p
}  // namespace sovelsetup

// ---------------------------------------------------------------------------
// Configuration-block containers: the interfaces of the two policy protocols.
// ---------------------------------------------------------------------------
namespace container {
inline constexpr std::size_t TotalSize = 2;    // u16, the whole container
inline constexpr std::size_t BlockCount = 30;  // u16
inline constexpr std::size_t FirstBlock = 36;  // blocks follow each other from here
// In each block:
inline constexpr std::size_t BlockSize = 2;    // u16, the whole block with its header
inline constexpr std::size_t BlockGuid = 8;    // 16 bytes
inline constexpr std::size_t BlockHeaderSize = 24;
}  // namespace container

// The processor-port policy and its block ProcessorPortConfig.
inline constexpr EFI_GUID gProcessorPortPolicyGuid = EfiGuid("C6AA1F27-5597-4802-9F63-D62836598635");
namespace processorportconfig {
inline constexpr EFI_GUID Guid = EfiGuid("1ED2D6F1-A9D2-476E-8E74-ADD95B051082");
inline constexpr std::size_t HotPlugPort = 32;  // + i, i = 0..3: nonzero = processor root port i is a hot-plug controller
inline constexpr unsigned Ports = 4;
inline constexpr std::size_t Size = 36;
}  // namespace processorportconfig

// The record both override sources hold, one per controller.
namespace overriderecord {
inline constexpr std::size_t Size = 8;
inline constexpr std::size_t BusCount = 0;
inline constexpr std::size_t MemAlignBits = 1;
inline constexpr std::size_t MemMiB = 2;  // u16
inline constexpr std::size_t PMemMiB = 4;  // u16
inline constexpr std::size_t PMemAlignBits = 6;
// Byte 7 is not the driver's.
}  // namespace overriderecord

// The integrated-port policy and its block IntegratedPortConfig.
inline constexpr EFI_GUID gIntegratedPortPolicyGuid = EfiGuid("B0563C42-28EA-40E6-9984-D5BFF8B04056");
namespace integratedportconfig {
inline constexpr EFI_GUID Guid = EfiGuid("196BF9E3-20D7-4B7B-89F9-31C27208C9B9");
inline constexpr std::size_t Overrides = 36;  // record i at 36 + 8i, i = 0..3
inline constexpr unsigned Records = 4;
inline constexpr std::size_t Size = 68;
}  // namespace integratedportconfig

// DiscreteHpcPaddingProtocol: an interface that is data only.
namespace discretepadding {
inline constexpr EFI_GUID Guid = EfiGuid("714AEDBD-FBF6-4CF9-B5C7-B93ABD21E0CD");
inline constexpr std::size_t Overrides = 16;  // record k at 16 + 8k, k = 0, 1
inline constexpr unsigned Records = 2;
inline constexpr std::size_t Size = 32;
}  // namespace discretepadding

// ---------------------------------------------------------------------------
// GUID HOBs (offsets into the data).
// ---------------------------------------------------------------------------

// IntegratedPortMapHob: the function and enable byte of each integrated port.
namespace portmaphob {
inline constexpr EFI_GUID Guid = EfiGuid("455702CE-4ADB-45D9-8B27-F7B0D9798AE0");
inline constexpr std::size_t Flags = 0;      // bit 0 = map valid
inline constexpr UINT8 MapValid = 0x01;
inline constexpr std::size_t FunctionMap = 20;  // u32, port i's function in bits 3i..3i+2
inline constexpr std::size_t Enabled = 24;      // + i, i = 0..3: nonzero = port i enabled
inline constexpr unsigned Ports = 4;
inline constexpr std::size_t Size = 28;
}  // namespace portmaphob

// IntegratedPortPresenceHob: four 4-byte records; the first byte of record i
// nonzero = integrated port i present.
namespace presencehob {
inline constexpr EFI_GUID Guid = EfiGuid("74A81EAA-033C-4783-BE2B-848574A697B7");
inline constexpr std::size_t RecordSize = 4;
inline constexpr unsigned Records = 4;
inline constexpr std::size_t Size = 16;
}  // namespace presencehob

// DiscreteHpcHob: two 32-byte records, one per discrete hot-plug controller.
namespace discretehob {
inline constexpr EFI_GUID Guid = EfiGuid("C2D628A1-DD7A-4865-A8EC-8961F357F863");
inline constexpr std::size_t FirstRecord = 8;  // record k at 8 + 32k
inline constexpr std::size_t RecordSize = 32;
inline constexpr unsigned Records = 2;
inline constexpr std::size_t Valid = 0;           // 1 = valid
inline constexpr std::size_t Kind = 1;            // root port it hangs on: 1 controller hub, 2 processor
inline constexpr std::size_t RootPortNumber = 2;  // that root port's number, counted from 1
inline constexpr std::size_t Size = 72;
inline constexpr UINT8 KindHubRootPort = 1;
inline constexpr UINT8 KindProcessorRootPort = 2;
}  // namespace discretehob

}  // namespace sim::hotplug_inputs
