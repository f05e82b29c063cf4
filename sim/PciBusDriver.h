// A model of the platform's PCI bus driver as it uses the hot-plug
// initialisation protocol (EDK II PciBusDxe with hot-plug support): it locates
// the protocol at the start of enumeration, takes the root controller list
// once, scans every root bridge depth-first twice, asks GetResourcePadding for
// every hot-plug bridge it meets (root ports, then the hot-plug downstream
// ports of switches below them) with its own device path and EFI_PCI_ADDRESS,
// initialises each listed controller it finds with an event and waits for the
// event between the scans, checks that every answer is a well-formed
// descriptor list in a pool buffer, frees it, and reports the padding it
// would reserve per bridge.
//
// Where EDK II's behaviour matters it is followed: an error from the padding
// call of the bus scan ends the enumeration of that root bridge; an
// initialisation event still unsignalled after the first scan ends it with
// EFI_TIMEOUT; an answer is kept only with status EFI_SUCCESS and state
// INITIALIZED|ENABLED; memory descriptors count only with SpecificFlag 0 or 6
// and granularity 32 or 64; list entries match bridges by exact device path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/PciHierarchy.h"
#include "sim/Platform.h"
#include "uefi/Protocol/PciHotPlugInit.h"

namespace sim {

struct PaddingWindow {
  UINT64 Length = 0;
  UINT64 AlignmentMask = 0;
  bool operator==(const PaddingWindow &) const = default;
};

// What the bus driver keeps for one hot-plug bridge.
struct BridgePadding {
  PciLocation At;
  std::string Path;          // device-path text of the bus driver's own path
  UINT64 PciAddress = 0;     // as passed (EFI_PCI_ADDRESS, register 0)
  bool RootHpc = false;      // its path equals an entry of the root controller list
  EFI_STATUS Status = EFI_SUCCESS;  // of the last padding call
  EFI_HPC_STATE State = 0;
  UINT32 Attributes = 0;
  bool Kept = false;         // SUCCESS with state INITIALIZED|ENABLED
  unsigned Calls = 0;
  std::vector<UINT8> Answer; // the bytes of the last answer, up to and including its end tag
  // The padding as the bus driver applies it (zero when not kept).
  UINT64 BusNumbers = 0;
  PaddingWindow Io, Mem32, Mem64, PMem32, PMem64;
};

struct PciEnumeration {
  bool ProtocolFound = false;
  EFI_STATUS RootHpcListStatus = EFI_NOT_FOUND;
  std::vector<std::string> RootHpcList;   // HpcDevicePath text of each entry
  std::vector<BridgePadding> Bridges;     // hot-plug bridges in the order first met
  std::map<unsigned, EFI_STATUS> RootBridges;  // EFI_SUCCESS, or what ended its enumeration
  std::vector<std::string> Problems;      // malformed answers, answers that changed, unsignalled events

  const BridgePadding *Find(const PciLocation &At) const;
};

class PciBusDriver {
 public:
  explicit PciBusDriver(Platform &P) : Platform_(P) {}

  // Runs one enumeration of every present root bridge (0 and 1) in the
  // current boot.
  PciEnumeration Enumerate();

  // The boot-loop step "pci-enumeration": runs Enumerate and keeps the result.
  Step EnumerationStep();
  const std::optional<PciEnumeration> &Last() const { return Last_; }

 private:
  struct Scan;
  Platform &Platform_;
  std::optional<PciEnumeration> Last_;
};

// The report the simulator prints: the root controller list, then per bridge
// the bus numbers, memory, prefetchable memory and I/O the bus driver reserves.
std::string FormatPciEnumeration(const PciEnumeration &E);

}  // namespace sim
