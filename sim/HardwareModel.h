// The simulated hardware the drivers read directly: the memory-mapped PCI
// configuration window, the controller hub's private register pages, CPUID
// and RDRAND. Every read is counted (per address and in total), so a test can
// assert that a cache hit reads no register. A read outside the mapped
// regions, or of a CPUID leaf nobody set, is a PlatformFault.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "fwlib/host/HardwareBackend.h"
#include "uefi/Uefi.h"

namespace sim {

// Configuration space of every present PCI function, by root bridge, bus,
// device and function. An absent function reads all ones. Platform parts
// (e.g. a topology builder) write it with the Set operations; the drivers
// only read it through the window.
class ConfigSpace {
 public:
  static constexpr UINT64 kWindowBase = 0xC0000000;
  static constexpr UINT64 kRootBridgeStride = 0x10000000;
  static constexpr unsigned kRootBridges = 2;

  // Address of a register in the window (root bridge R at base + R x 256 MiB).
  static constexpr UINT64 Address(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register) {
    return kWindowBase + RootBridge * kRootBridgeStride + (UINT64(Bus) << 20) + (UINT64(Device) << 15) + (UINT64(Function) << 12) + Register;
  }

  // Makes a function present (all registers zero) if it is not yet.
  void AddFunction(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function);
  void RemoveFunction(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function);
  bool Present(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function) const;

  // Register writes; each makes the function present. Root bridge 0 unless
  // given by the *On forms. A write past register 0xFFF is a PlatformFault.
  void Set8(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT8 Value) { Set8On(0, Bus, Device, Function, Register, Value); }
  void Set16(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT16 Value) { Set16On(0, Bus, Device, Function, Register, Value); }
  void Set32(unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT32 Value) { Set32On(0, Bus, Device, Function, Register, Value); }
  void Set8On(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT8 Value);
  void Set16On(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT16 Value);
  void Set32On(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register, UINT32 Value);

  // Register reads for platform parts and tests (not counted).
  UINT8 Get8(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register) const;
  UINT16 Get16(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register) const;
  UINT32 Get32(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register) const;

  // Whether Address lies in the window, and the byte there (all ones when absent).
  static bool InWindow(UINT64 Address) { return Address >= kWindowBase && Address < kWindowBase + kRootBridges * kRootBridgeStride; }
  UINT8 ReadByte(UINT64 Address) const;

  void Clear() { Functions_.clear(); }

 private:
  using Key = std::tuple<unsigned, unsigned, unsigned, unsigned>;
  using Registers = std::array<UINT8, 4096>;
  Registers &Function(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Width);
  std::map<Key, std::unique_ptr<Registers>> Functions_;
};

class HardwareModel final : public fwlib::host::HardwareBackend {
 public:
  static constexpr UINT64 kHubPagesBase = 0xFD000000;
  static constexpr UINT64 kHubPageStride = 0x10000;
  static constexpr UINT64 kHubPagesEnd = 0xFE000000;

  HardwareModel();

  ConfigSpace &PciConfig() { return Config_; }
  const ConfigSpace &PciConfig() const { return Config_; }

  // The 32-bit register at Offset of the hub's private page of a port id; an
  // unset register in the hub range reads all ones.
  void SetHubRegister(UINT8 PortId, UINT32 Offset, UINT32 Value);
  static constexpr UINT64 HubRegisterAddress(UINT8 PortId, UINT32 Offset) { return kHubPagesBase + PortId * kHubPageStride + Offset; }

  // CPUID: leaf 1 is set by default (a family 6 processor); any other leaf
  // must be set before a driver asks for it. SetCpuid answers every sub-leaf,
  // SetCpuidEx one sub-leaf (it wins over SetCpuid).
  void SetCpuid(UINT32 Leaf, UINT32 Eax, UINT32 Ebx, UINT32 Ecx, UINT32 Edx);
  void SetCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 Eax, UINT32 Ebx, UINT32 Ecx, UINT32 Edx);

  // RDRAND faults (#UD) unless CPUID leaf 1 has ECX bit 30 set, as the
  // default processor does.
  // RDRAND: scripted results are used first, in order (std::nullopt = the
  // instruction reports failure); then a fixed pseudo-random sequence.
  void QueueRdRand(std::optional<UINT32> Result) { RdRand_.push_back(Result); }
  void FailRdRand(unsigned Times);
  void ClearRdRand() { RdRand_.clear(); }

  // The back end of fwlib/Hardware.h. Each load counts one read at Address;
  // a load outside the window and the hub pages is a PlatformFault.
  UINT8 MmioRead8(UINT64 Address) override;
  UINT16 MmioRead16(UINT64 Address) override;
  UINT32 MmioRead32(UINT64 Address) override;
  void Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) override;
  bool RdRand32(UINT32 *Value) override;

  // Read accounting: reads at one address (by the width-sized access that
  // started there), all reads, CPUID and RDRAND executions.
  UINT64 ReadCount(UINT64 Address) const;
  UINT64 TotalReads() const { return TotalReads_; }
  UINT64 CpuidCount() const { return CpuidCount_; }
  UINT64 RdRandCount() const { return RdRandCount_; }
  void ResetCounters();

 private:
  UINT8 ByteAt(UINT64 Address) const;
  void Count(UINT64 Address, unsigned Width);

  ConfigSpace Config_;
  std::map<UINT64, UINT32> HubRegisters_;
  static constexpr UINT64 kAnySubLeaf = 0x100000000ULL;
  std::map<std::pair<UINT32, UINT64>, std::array<UINT32, 4>> Cpuid_;
  std::deque<std::optional<UINT32>> RdRand_;
  UINT64 RdRandState_ = 0x2545F4914F6CDD1DULL;
  std::map<UINT64, UINT64> Reads_;
  UINT64 TotalReads_ = 0;
  UINT64 CpuidCount_ = 0;
  UINT64 RdRandCount_ = 0;
};

}  // namespace sim
