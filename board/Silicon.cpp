/*
 * Reads identification registers through memory-mapped PCI configuration space and CPUID, and
 * reduces them to the yes/no answers that the predicates at the end give. The hub revision is kept
 * in gModulePreset once read; the other reads go to the hardware on each call.
 */
#include "board/Silicon.h"

#include "board/ModuleState.h"
#include "fwlib/Hardware.h"
#include "uefi/Protocol/Pci.h"

namespace board {

UINT8 ReadHubRevision() {
  if (gModulePreset.HubRevision == kNotReadYet) gModulePreset.HubRevision = MmioRead8(kHubRevisionRegister);
  return gModulePreset.HubRevision;
}

UINT32 ReadProcessorSignature() {
  UINT32 Eax = 0;
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  return Eax & kProcessorSignatureMask;
}

UINT8 ReadHostBridgeByte() { return MmioRead8(kHostBridgeByteRegister); }

BOOLEAN ReadHostBridgeBit() { return (MmioRead32(kHostBridgeRegister) & kHostBridgeBit) != 0 ? TRUE : FALSE; }

UINT16 ReadHubDeviceId() { return static_cast<UINT16>(MmioRead16(kHubDeviceIdRegister) & kHubDeviceIdMask); }

BOOLEAN ProbeRootPort(UINT8 Index) {
  UINTN Device = 0;
  UINTN Function = 0;
  // A port that cannot be located has nothing to probe: the answer is no.
  if (EFI_ERROR(hub::GetHubPortDevFn(gModulePreset.Hub, Index, &Device, &Function))) return FALSE;
  // A missing function reads as all ones, so without this test the probe bit below would look set
  // on an absent port.
  if (MmioRead16(Bus0ConfigAddress(Device, Function, PCI_VENDOR_ID_OFFSET)) == PCI_INVALID_VENDOR_ID) return FALSE;
  return (MmioRead16(Bus0ConfigAddress(Device, Function, kRootPortProbeRegister)) & kRootPortProbeBit) != 0 ? TRUE : FALSE;
}

bool ProcessorSignatureMatches() { return ReadProcessorSignature() == kOverrideProcessorSignature; }

bool HostBridgeByteMatches() { return ReadHostBridgeByte() == kOverrideHostBridgeByte; }

bool HubRevisionAtLeast1() { return ReadHubRevision() >= 1; }

}  // namespace board
