// The hot-plug driver's platform inputs, all fuzzed: the three setup
// variables, the two policy containers and their blocks, the discrete
// padding protocol's data, the three GUID HOBs, and a PCI topology of root
// ports, switches, bridges, endpoints, capability chains and raw register
// bytes. One boot loads the driver and enumerates the buses through it.
#include <optional>

#include "hotplug/HotPlugPaddingDxe.h"
#include "hotplug/ModuleState.h"
#include "sim/HotPlugInputs.h"
#include "sim/PciBusDriver.h"
#include "sim/PciHierarchy.h"
#include "sim/PciHotPlugPlatform.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace in = sim::hotplug_inputs;

// Fuzz bytes are spent in a fixed order to fill the driver's inputs and build a PCI topology, and
// then one boot runs over the result. A mask read first decides which inputs exist, but the bytes
// of an absent one are consumed all the same, so flipping a mask bit does not shift the pieces
// after it. Faults while building end the run quietly, whereas the boot itself goes through the
// fuzz harness. The last GUID here differs from the two port configuration blocks, so containers
// can also carry a foreign block.
const EFI_GUID kBlockGuids[] = {in::processorportconfig::Guid, in::integratedportconfig::Guid,
                                EfiGuid("00000000-1111-2222-3333-444444444444")};

std::optional<fuzz::Bytes> MaybePiece(fuzz::Input &In, bool Present) {
  fuzz::Bytes B = In.Piece();
  if (!Present) return std::nullopt;
  return B;
}

// The low two bits of Shape give zero to three blocks, 0x10 replaces the total size and 0x20 the
// block count. Presence is tested last, after the bytes have been read.
std::optional<sim::ConfigBlockContainer> MaybeContainer(fuzz::Input &In, bool Present) {
  const UINT8 Shape = In.U8();
  sim::ConfigBlockContainer C;
  for (unsigned I = 0, N = Shape % 4; I < N; ++I) {
    const EFI_GUID &Guid = kBlockGuids[In.U8() % 3];
    fuzz::Bytes Body = In.Piece();
    // A block has room for at least 28 bytes, so a shorter piece fills only its front.
    auto &Block = C.AddBlock(Guid, std::max<size_t>(Body.size(), 28));
    if (!Body.empty()) std::copy(Body.begin(), Body.end(), Block.begin());
  }
  // A total size may cut the container short; one past its bytes would be
  // the producer lying about its own memory, which no reader can check.
  size_t Built = in::container::FirstBlock;
  for (const auto &B : C.Blocks) Built += B.Bytes.size();
  // The remainder runs from 0 to Built inclusive: with 100 bytes built, the stated size is 0 to
  // 100.
  if (Shape & 0x10) C.TotalSizeOverride = static_cast<UINT16>(In.U16() % (Built + 1));
  // Unlike the size, the count is not bounded, so it may promise more blocks than the container
  // holds.
  if (Shape & 0x20) C.BlockCountOverride = In.U16();
  if (!Present) return std::nullopt;
  return C;
}

// The remainders keep device and function within PCI's 32 and 8. Braces evaluate from left to
// right, so the bytes are used in the order written.
sim::PciLocation Location(fuzz::Input &In) {
  return {0, static_cast<unsigned>(In.U8() % 16), static_cast<unsigned>(In.U8() % 32),
          static_cast<unsigned>(In.U8() % 8)};
}

void BuildTopology(fuzz::Input &In, sim::PciHierarchy &Pci, sim::HardwareModel &Hw) {
  const UINT8 Ops = In.U8() % 24;
  for (UINT8 Op = 0; Op < Ops; ++Op) {
    switch (In.U8() % 7) {
      case 0: {
        const unsigned Index = In.U8() % 24, Secondary = In.U8();
        const UINT8 Flags = In.U8();
        // Bit 1 of Flags decides whether another byte is read or -1 is passed.
        Pci.AddHubRootPort(Index, Secondary, Flags & 1, Flags & 2 ? In.U8() : -1);
        break;
      }
      case 1: {
        const sim::PciLocation At = Location(In);
        const unsigned Secondary = In.U8();
        Pci.AddRootPort(At, Secondary, In.U8() & 1, In.U8());
        break;
      }
      case 2: {
        const sim::PciLocation At = Location(In);
        const unsigned Internal = In.U8();
        std::vector<sim::DownstreamPort> Down(In.U8() % 5);
        for (auto &D : Down) D = {static_cast<unsigned>(In.U8() % 32), In.U8(), static_cast<bool>(In.U8() & 1)};
        Pci.AddSwitch(At, Internal, Down);
        break;
      }
      case 3: {
        const sim::PciLocation At = Location(In);
        Pci.AddEndpoint(At, In.U8(), In.U8());
        break;
      }
      case 4: {
        const sim::PciLocation At = Location(In);
        sim::BridgeLayout L;
        L.PortType = In.U8() % 16;
        L.SecondaryBus = In.U8();
        const UINT8 Flags = In.U8();
        L.HotPlugSlot = Flags & 1;
        L.PciExpress = !(Flags & 2);
        L.PortNumber = In.U8();
        // Gives 0x40 to 0xEF, which stays above the standard configuration header.
        L.CapabilityOffset = static_cast<UINT8>(0x40 + (In.U8() % 0xB0));
        Pci.AddBridge(At, L);
        break;
      }
      case 5: {
        const sim::PciLocation At = Location(In);
        std::vector<std::pair<UINT8, UINT8>> Chain(In.U8() % 6);
        // Offsets are unrestricted, so entries may overlap, repeat or point into the header.
        for (auto &[Offset, Id] : Chain) {
          Offset = In.U8();
          Id = In.U8();
        }
        // The chain's bytes are already consumed here, but the byte choosing its end is read only
        // if the function exists.
        if (Hw.PciConfig().Present(0, At.Bus, At.Device, At.Function))
          Pci.SetCapabilityChain(At, Chain, static_cast<sim::CapabilityEnd>(In.U8() % 3));
        break;
      }
      case 6: {
        const sim::PciLocation At = Location(In);
        const UINT8 Register = In.U8(), Value = In.U8();
        // Any register can be hit, including header fields that earlier operations set up.
        if (Hw.PciConfig().Present(0, At.Bus, At.Device, At.Function))
          Hw.PciConfig().Set8(At.Bus, At.Device, At.Function, Register, Value);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  // Module state outlives a single input, so it is cleared before the run as well as after it. The
  // early return below relies on this, since it skips the reset at the end.
  hotplug::ResetModuleState();
  sim::Platform P;
  sim::PciHierarchy Pci{P.Hardware()};
  sim::HotPlugPlatform Hp;
  sim::PciBusDriver Bus{P};
  const UINT16 Present = In.U16();
  try {
    Hp.Setup = MaybePiece(In, Present & 0x001);
    Hp.SaSetup = MaybePiece(In, Present & 0x002);
    Hp.SovelSetup = MaybePiece(In, Present & 0x004);
    Hp.ProcessorPortPolicy = MaybeContainer(In, Present & 0x008);
    Hp.IntegratedPortPolicy = MaybeContainer(In, Present & 0x010);
    Hp.DiscreteHpcPadding = MaybePiece(In, Present & 0x020);
    Hp.IntegratedPortMapHob = MaybePiece(In, Present & 0x040);
    Hp.IntegratedPortPresenceHob = MaybePiece(In, Present & 0x080);
    Hp.DiscreteHpcHob = MaybePiece(In, Present & 0x100);
    if (Present & 0x200) Pci.AddHub(In.U16());
    BuildTopology(In, Pci, P.Hardware());
    // Comes after all inputs are filled in, and inside the try block because installing may fault
    // as well.
    Hp.Install(P);
  } catch (const sim::PlatformFault &) {
    return 0;   // a topology the simulator cannot build, not the driver's doing
  }
  fuzz::Run([&] {
    // The driver is loaded before the enumeration step, so the bus walk can call on it.
    P.Boot({{"HotPlugPaddingDxe", hotplug::HotPlugPaddingEntry, hotplug::ResetModuleState}}, {Bus.EnumerationStep()});
  });
  hotplug::ResetModuleState();
  return 0;
}
