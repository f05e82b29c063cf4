// Hardware access: memory-mapped loads, CPUID, RDRAND (EDK II IoLib/BaseLib).
//
// The image back end (fwlib/image) executes the loads and instructions; the
// host back end (fwlib/host) forwards them to the simulated hardware that the
// simulator installs (fwlib/host/HardwareBackend.h), and stops the process
// loudly when none is installed.
#pragma once

#include "uefi/Base.h"

// One volatile load of the given width at PhysicalAddress (identity-mapped).
UINT8 MmioRead8(UINT64 PhysicalAddress);
UINT16 MmioRead16(UINT64 PhysicalAddress);
UINT32 MmioRead32(UINT64 PhysicalAddress);

// CPUID leaf Index (sub-leaf 0); each register pointer is optional. Returns Index.
UINT32 AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// CPUID leaf Index, sub-leaf SubIndex. Returns Index.
UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

namespace fwlib {
// RDRAND attempts before AsmRdRand32 gives up (EDK II's RDRAND_RETRY_LIMIT).
inline constexpr UINTN kRdRandRetryLimit = 10;
}  // namespace fwlib

// A 32-bit random number from RDRAND into *Rand: TRUE on success; FALSE when
// Rand is NULL or kRdRandRetryLimit attempts all found no entropy (*Rand is
// then left unchanged).
BOOLEAN AsmRdRand32(UINT32 *Rand);

// A 32-bit random number into *Rand, as EDK II's RngLib gives it: FALSE
// without asking RDRAND when the processor has none (CPUID leaf 1, ECX bit
// 30: executing it there would fault), else what AsmRdRand32 answers.
BOOLEAN GetRandomNumber32(UINT32 *Rand);

namespace fwlib {
inline constexpr UINT32 kCpuidVersionInfo = 1;
inline constexpr UINT32 kCpuidEcxRdRand = 1u << 30;
}  // namespace fwlib

namespace fwlib::detail {
// One RDRAND attempt: the back end's part of AsmRdRand32.
BOOLEAN RdRand32Step(UINT32 *Rand);
// One CPUID instruction: EAX, EBX, ECX, EDX into Registers[0..3].
VOID CpuidStep(UINT32 Index, UINT32 SubIndex, UINT32 (&Registers)[4]);
}  // namespace fwlib::detail
