// The PCI root-bridge I/O protocol: configuration, memory and I/O access below
// one root bridge, addressed by EFI_PCI_ADDRESS.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"
#include "uefi/Protocol/Pci.h"

// Describes the function table for reaching everything below one root bridge, before or without a
// per-function protocol. Memory and I/O calls take a plain bus address, while configuration calls
// pack bus, device, function and register into the same UINT64 parameter. DMA follows the same
// Map, transfer, Unmap order as for a single function. The asserts hold the layout to what the
// firmware built, so members can't be moved or resized.
inline constexpr EFI_GUID gEfiPciRootBridgeIoProtocolGuid = EfiGuid("2F707EBB-4A1A-11D4-9A38-0090273FC14D");

// Numbered like the PCI I/O widths, but a distinct type, so C++ rejects passing one for the other
// without a cast.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};
static_assert(EfiPciWidthFifoUint8 == 4 && EfiPciWidthFillUint8 == 8 && EfiPciWidthMaximum == 12);

// The 64 variants are for devices that can address memory above 4 GiB; with the first three, Map
// may have to use a buffer below that limit.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
};

// The configuration address as a structure; the same eight bytes as the
// UINT64 that EFI_PCI_ADDRESS() builds.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS {
  // Lowest byte first matches little-endian order: EFI_PCI_ADDRESS(1, 2, 3, 0x34) is 0x01020334,
  // stored as 34 03 02 01, so Register reads 0x34 and Bus reads 1.
  UINT8 Register;
  UINT8 Function;
  UINT8 Device;
  UINT8 Bus;
  // Nonzero for registers from 0x100 up, with Register left 0: register 0x100 puts 0x100 here.
  // When this is 0, the Register byte selects the register.
  UINT32 ExtendedRegister;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS) == 8);
static_assert(__builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, Bus) == 3 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS, ExtendedRegister) == 4);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

// There is no BAR index as in the per-function protocol, so Address must already include the base
// of the device's window.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                         UINT64 Address, UINT64 Mask, UINT64 Value,
                                                                         UINT64 Delay, UINT64 *Result);
// Read and Write share the type, so Buffer is in or out by direction.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                                                    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                    UINT64 Address, UINTN Count, VOID *Buffer);

// One pair type serves memory, I/O and configuration space, since all three pass their location as
// a single UINT64.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS) == 16);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;  // Address is an EFI_PCI_ADDRESS
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                              UINT64 DestAddress, UINT64 SrcAddress, UINTN Count);
  // The byte count can come back smaller than requested, so program the device with the returned
  // count and DeviceAddress, never with HostAddress. Each successful mapping must be released
  // through Unmap.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                          VOID *HostAddress, UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID *Mapping);
  // Pages counts 4 KiB units, and FreeBuffer must be given the same count and address.
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                     EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports, UINT64 *Attributes);
  // ResourceBase and ResourceLength are in and out, since the range actually changed may be larger
  // than the one requested.
  EFI_STATUS(EFIAPI *SetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 Attributes, UINT64 *ResourceBase,
                                    UINT64 *ResourceLength);
  // Resources: ACPI address-space descriptors ended by an end tag, owned by
  // the protocol.
  EFI_STATUS(EFIAPI *Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources);
  // Bus numbers repeat between segments, so an EFI_PCI_ADDRESS identifies a function only together
  // with this number.
  UINT32 SegmentNumber;
};
// SegmentNumber ends at 148; pointer alignment pads the struct to 152.
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);
static_assert(__builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, PollMem) == 8 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem) == 24 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Io) == 40 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 56 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci.Write) == 64 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, CopyMem) == 72 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Map) == 80 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Flush) == 112 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, GetAttributes) == 120 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 136 &&
              __builtin_offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144);
EFI_BIND_PROTOCOL_GUID(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, gEfiPciRootBridgeIoProtocolGuid);
