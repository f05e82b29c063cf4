/*
 * Answers reads of PCI configuration space, hub registers, CPUID and RDRAND from tables filled
 * beforehand. MMIO reads pass through Count, which validates and counts them, and then ByteAt,
 * which picks the configuration window or the hub pages by address. Absent PCI functions and unset
 * hub registers read as all ones, while an address outside both ranges faults. The ConfigSpace
 * getters share ReadByte with the MMIO path but leave the read counters alone.
 */
#include "sim/HardwareModel.h"

#include <cstdio>

#include "sim/Faults.h"

namespace sim {

namespace {
std::string Hex(UINT64 Value) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// AddFunction calls this before it makes a key, so stored keys are in range. Present and
// RemoveFunction skip it, and an impossible location simply matches nothing there.
void CheckLocation(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function) {
  if (RootBridge >= ConfigSpace::kRootBridges || Bus > 255 || Device > 31 || Function > 7)
    Fault("PCI location " + std::to_string(RootBridge) + "/" + std::to_string(Bus) + ":" + std::to_string(Device) + "." +
          std::to_string(Function) + " does not exist");
}
}  // namespace

// ----- ConfigSpace -----------------------------------------------------------

void ConfigSpace::AddFunction(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function) {
  CheckLocation(RootBridge, Bus, Device, Function);
  auto &Slot = Functions_[Key{RootBridge, Bus, Device, Function}];
  // A function that already exists keeps its registers, so adding it again loses nothing.
  if (!Slot) Slot = std::make_unique<Registers>(Registers{});
}

void ConfigSpace::RemoveFunction(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function) {
  Functions_.erase(Key{RootBridge, Bus, Device, Function});
}

bool ConfigSpace::Present(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function) const {
  return Functions_.count(Key{RootBridge, Bus, Device, Function}) != 0;
}

// Creates the function when it is missing, so writing any register also makes the device present.
// The check covers the last byte: a 4-byte write at 0xFFC ends exactly at 4096 and passes, one at
// 0xFFD faults.
ConfigSpace::Registers &ConfigSpace::Function(unsigned RootBridge, unsigned Bus, unsigned Device, unsigned Function,
                                              unsigned Register, unsigned Width) {
  if (Register + Width > 4096) Fault("PCI configuration register " + Hex(Register) + " is past the 4 KiB space");
  AddFunction(RootBridge, Bus, Device, Function);
  return *Functions_[Key{RootBridge, Bus, Device, Function}];
}

void ConfigSpace::Set8On(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register, UINT8 Value) {
  Function(R, Bus, Device, Fn, Register, 1)[Register] = Value;
}

void ConfigSpace::Set16On(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register, UINT16 Value) {
  auto &Regs = Function(R, Bus, Device, Fn, Register, 2);
  // Bytes are stored little-endian: 0x1234 puts 0x34 at Register and 0x12 after it.
  for (unsigned I = 0; I < 2; ++I) Regs[Register + I] = static_cast<UINT8>(Value >> (8 * I));
}

void ConfigSpace::Set32On(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register, UINT32 Value) {
  auto &Regs = Function(R, Bus, Device, Fn, Register, 4);
  for (unsigned I = 0; I < 4; ++I) Regs[Register + I] = static_cast<UINT8>(Value >> (8 * I));
}

UINT8 ConfigSpace::Get8(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register) const {
  return ReadByte(Address(R, Bus, Device, Fn, Register));
}

UINT16 ConfigSpace::Get16(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register) const {
  return static_cast<UINT16>(Get8(R, Bus, Device, Fn, Register) | Get8(R, Bus, Device, Fn, Register + 1) << 8);
}

UINT32 ConfigSpace::Get32(unsigned R, unsigned Bus, unsigned Device, unsigned Fn, unsigned Register) const {
  return static_cast<UINT32>(Get16(R, Bus, Device, Fn, Register)) | static_cast<UINT32>(Get16(R, Bus, Device, Fn, Register + 2)) << 16;
}

// Undoes the window layout: within a root bridge's stride, the bus starts at bit 20, the device at
// bit 15, the function at bit 12, and the low 12 bits are the register. Offset 0xFB044 is
// therefore bus 0, device 31, function 3, register 0x44. Address must lie in the window, or the
// subtraction wraps; ByteAt tests that first.
UINT8 ConfigSpace::ReadByte(UINT64 Address) const {
  UINT64 Offset = Address - kWindowBase;
  unsigned R = static_cast<unsigned>(Offset / kRootBridgeStride);
  Offset %= kRootBridgeStride;
  Key K{R, static_cast<unsigned>(Offset >> 20), static_cast<unsigned>((Offset >> 15) & 31), static_cast<unsigned>((Offset >> 12) & 7)};
  auto It = Functions_.find(K);
  if (It == Functions_.end()) return 0xFF;
  return (*It->second)[Offset & 0xFFF];
}

// ----- HardwareModel ---------------------------------------------------------

HardwareModel::HardwareModel() {
  // A family 6 processor (signature 0x000906EA) until a test says otherwise.
  SetCpuid(1, 0x000906EA, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF);
}

// ByteAt rounds an address down to a multiple of 4 before its lookup, so only a value stored at
// such an address can be read back.
void HardwareModel::SetHubRegister(UINT8 PortId, UINT32 Offset, UINT32 Value) {
  if (Offset + 4 > kHubPageStride) Fault("hub register offset " + Hex(Offset) + " is past its 64 KiB page");
  HubRegisters_[HubRegisterAddress(PortId, Offset)] = Value;
}

void HardwareModel::SetCpuid(UINT32 Leaf, UINT32 Eax, UINT32 Ebx, UINT32 Ecx, UINT32 Edx) {
  // This entry answers for every sub-leaf that has no entry of its own from SetCpuidEx.
  Cpuid_[{Leaf, kAnySubLeaf}] = {Eax, Ebx, Ecx, Edx};
}

void HardwareModel::SetCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 Eax, UINT32 Ebx, UINT32 Ecx, UINT32 Edx) {
  Cpuid_[{Leaf, SubLeaf}] = {Eax, Ebx, Ecx, Edx};
}

void HardwareModel::FailRdRand(unsigned Times) {
  // Each empty entry makes one RdRand32 call return false. After FailRdRand(2) on an empty queue,
  // two calls fail and the third succeeds.
  for (unsigned I = 0; I < Times; ++I) RdRand_.push_back(std::nullopt);
}

UINT8 HardwareModel::ByteAt(UINT64 Address) const {
  if (ConfigSpace::InWindow(Address)) return Config_.ReadByte(Address);
  if (Address >= kHubPagesBase && Address < kHubPagesEnd) {
    auto It = HubRegisters_.find(Address & ~UINT64(3));
    UINT32 Value = It == HubRegisters_.end() ? 0xFFFFFFFF : It->second;
    // Picks one byte of the little-endian register: with 0x11223344, an address ending in binary
    // 10 shifts by 16 and gives 0x22.
    return static_cast<UINT8>(Value >> (8 * (Address & 3)));
  }
  Fault("MMIO read of unmapped address " + Hex(Address));
}

void HardwareModel::Count(UINT64 Address, unsigned Width) {
  // Checked before counting: a read that faults leaves the counters alone.
  ByteAt(Address);
  // Testing the last byte as well catches a read that starts in a mapped range and runs out of it.
  ByteAt(Address + Width - 1);
  // A read counts once, under its starting address, whatever its width.
  ++Reads_[Address];
  ++TotalReads_;
}

UINT8 HardwareModel::MmioRead8(UINT64 Address) {
  Count(Address, 1);
  return ByteAt(Address);
}

UINT16 HardwareModel::MmioRead16(UINT64 Address) {
  Count(Address, 2);
  return static_cast<UINT16>(ByteAt(Address) | ByteAt(Address + 1) << 8);
}

UINT32 HardwareModel::MmioRead32(UINT64 Address) {
  Count(Address, 4);
  UINT32 Value = 0;
  // ByteAt is used rather than MmioRead8, which would count each byte as a further read.
  for (unsigned I = 0; I < 4; ++I) Value |= static_cast<UINT32>(ByteAt(Address + I)) << (8 * I);
  return Value;
}

void HardwareModel::Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  auto It = Cpuid_.find({Leaf, SubLeaf});
  // An exact sub-leaf entry wins over the general one. A leaf with neither faults before the
  // counter moves.
  if (It == Cpuid_.end()) It = Cpuid_.find({Leaf, kAnySubLeaf});
  if (It == Cpuid_.end()) Fault("CPUID leaf " + Hex(Leaf) + " sub-leaf " + Hex(SubLeaf) + " is not simulated");
  ++CpuidCount_;
  // Callers may pass null for registers they do not need.
  if (Eax) *Eax = It->second[0];
  if (Ebx) *Ebx = It->second[1];
  if (Ecx) *Ecx = It->second[2];
  if (Edx) *Edx = It->second[3];
}

bool HardwareModel::RdRand32(UINT32 *Value) {
  // A processor without the instruction raises #UD (QEMU's default CPU under
  // TCG does, and OVMF then stops in its exception handler).
  auto Leaf1 = Cpuid_.find({1, 0});
  // The lookup goes to the table directly, so this check does not add to CpuidCount_.
  if (Leaf1 == Cpuid_.end()) Leaf1 = Cpuid_.find({1, kAnySubLeaf});
  if (Leaf1 == Cpuid_.end() || (Leaf1->second[2] & (1u << 30)) == 0)
    Fault("RDRAND on a processor whose CPUID leaf 1 has no RDRAND (ECX bit 30): #UD, invalid opcode");
  // Failed attempts count too.
  ++RdRandCount_;
  if (!RdRand_.empty()) {
    std::optional<UINT32> Next = RdRand_.front();
    RdRand_.pop_front();
    // *Value is left untouched on failure. Queued entries do not advance the generator, so
    // scripted failures leave the later numbers unchanged.
    if (!Next) return false;
    *Value = *Next;
    return true;
  }
  // xorshift64*: a fixed sequence, so runs repeat exactly.
  RdRandState_ ^= RdRandState_ >> 12;
  // The state must never be zero: shifts and XORs would keep it there and every result would be 0.
  RdRandState_ ^= RdRandState_ << 25;
  RdRandState_ ^= RdRandState_ >> 27;
  *Value = static_cast<UINT32>((RdRandState_ * 0x2545F4914F6CDD1DULL) >> 32);
  return true;
}

UINT64 HardwareModel::ReadCount(UINT64 Address) const {
  auto It = Reads_.find(Address);
  return It == Reads_.end() ? 0 : It->second;
}

// Clears just the counters. Registers, CPUID entries, queued RDRAND results and the generator
// state carry on.
void HardwareModel::ResetCounters() {
  Reads_.clear();
  TotalReads_ = 0;
  CpuidCount_ = 0;
  RdRandCount_ = 0;
}

}  // namespace sim
