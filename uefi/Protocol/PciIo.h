// The PCI I/O protocol the PCI bus driver installs on every PCI function.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

// Gives drivers a typed view of the function table through which they reach one PCI function. A
// driver calls through the table with the instance as This, picks an access size with the width
// enum, and names a BAR plus an offset for memory or I/O, or just an offset for configuration
// space. DMA goes through Map before the device is started and Unmap after it finishes. Member
// order and sizes are a binary contract with the firmware, which the asserts pin.
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = EfiGuid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");

// Values run in groups of four, so the low two bits give the element size as 1 << (Width & 3):
// EfiPciIoWidthFifoUint16 is 5, 5 & 3 is 1, hence 2 bytes. The Fifo group keeps the device address
// fixed while the buffer advances; the Fill group does the reverse.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};
static_assert(EfiPciIoWidthFifoUint8 == 4 && EfiPciIoWidthFillUint8 == 8 && EfiPciIoWidthMaximum == 12);

// Directions are seen from the device: a bus-master read means the device reads system memory, as
// when it transmits.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// Declared ahead because the function types below take a This pointer before the struct is
// complete.
struct EFI_PCI_IO_PROTOCOL;

// Repeats a read until (value & Mask) == Value or Delay, in 100 ns units, runs out; Result
// receives the last value read.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                             UINT8 BarIndex, UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                             UINT64 Delay, UINT64 *Result);
// Read and Write share the type, so Buffer is in or out by direction.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
// Offset is into this function's configuration space.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                        UINT32 Offset, UINTN Count, VOID *Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 16);

// Kept apart from the memory and I/O pair because a configuration access has no BAR index and
// takes a 32-bit offset.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 16);

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is in and out: the mapping may cover less than was asked, so the caller must
  // check it and transfer the rest separately. Mapping is the token Unmap needs later.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *HostAddress,
                          UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, VOID **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  // Result matters for the Get and Supported operations; the others act on the Attributes
  // argument.
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports, VOID **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex, UINT64 *Offset,
                                       UINT64 *Length);
  UINT64 RomSize;
  VOID *RomImage;
};
// Two polls (16), three access pairs (48), ten function pointers (80) and the ROM size and pointer
// (16) add up to 160.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 8 && __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Io) == 32 && __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 56 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 64 && __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Map) == 72 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 104 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 120 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 136 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144 &&
              __builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 152);
EFI_BIND_PROTOCOL_GUID(EFI_PCI_IO_PROTOCOL, gEfiPciIoProtocolGuid);
