// The platform description sections every platform has: drivers, boots,
// steps, platform protocols, variables, PCDs, HOBs and hardware; and the
// steps and protocols of the core platform.
#include <sstream>

#include "sim/Text.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

// The prefix stays lower case because it is written as text, while the digits come out upper case:
// 4092 gives 0xFFC and 0 gives 0x0. HubRegisters also builds its State keys from this, so two
// different numbers must never give the same text.
std::string Hex(UINT64 V) {
  std::ostringstream S;
  S << "0x" << std::uppercase << std::hex << V;
  return S.str();
}

// NV+BS, ["NV", "BS"] or a number.
UINT32 Attributes(const Node &Value) {
  static const std::pair<const char *, UINT32> kNames[] = {
      {"NV", EFI_VARIABLE_NON_VOLATILE}, {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS}, {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
      {"APPEND", EFI_VARIABLE_APPEND_WRITE}};
  // Turns one name into its bit. At is the node that gets the blame: the element itself in a list,
  // the whole value in the "+" form. No return follows the Fail call, so the lambda relies on Fail
  // not coming back.
  auto One = [&](const Node &At, const std::string &Name) {
    for (auto &[N, Bit] : kNames)
      if (Name == N) return Bit;
    At.Fail("unknown attribute \"" + Name + "\" (NV, BS, RT, APPEND, or a number)");
  };
  // The bits are OR-ed, so a name given twice counts once, and an empty list gives 0.
  if (Value.IsList()) {
    UINT32 Bits = 0;
    for (const Node &A : Value.List()) Bits |= One(A, A.Text());
    return Bits;
  }
  // A leading letter selects the "+" form; other text, the empty string included, goes on to
  // Number below. "NV+BS" splits into NV (1) and BS (2) and gives 3. Blanks are not stripped, so
  // "NV + BS" fails on the name "NV ". The cast is needed because isalpha is undefined for
  // negative char values.
  if (Value.IsText() && !Value.Text().empty() && std::isalpha(static_cast<unsigned char>(Value.Text()[0]))) {
    UINT32 Bits = 0;
    std::stringstream Parts(Value.Text());
    for (std::string Name; std::getline(Parts, Name, '+');) Bits |= One(Value, Name);
    return Bits;
  }
  // A number is limited to 32 bits but not checked against the names above, so bits without a name
  // pass through.
  return static_cast<UINT32>(Value.Number(0xFFFFFFFF));
}

// Compares the name exactly, upper and lower case included. Pcds branches on the result: Pointer
// takes bytes, Bool a flag and the rest a number.
sim::PcdType PcdTypeOf(const Node &Value) {
  static const std::pair<const char *, sim::PcdType> kTypes[] = {
      {"UINT8", sim::PcdType::Uint8},   {"UINT16", sim::PcdType::Uint16}, {"UINT32", sim::PcdType::Uint32},
      {"UINT64", sim::PcdType::Uint64}, {"BOOLEAN", sim::PcdType::Bool},  {"VOID*", sim::PcdType::Pointer}};
  const std::string Name = Value.Text();
  for (auto &[N, T] : kTypes)
    if (Name == N) return T;
  Value.Fail("unknown PCD type \"" + Name + "\" (UINT8, UINT16, UINT32, UINT64, BOOLEAN, VOID*)");
}

// Records that Place states Thing; a second place stating it is refused.
void State(Scenario &S, const std::string &Thing, const Node &Place) {
  // emplace leaves an existing entry alone, so the map keeps the path of the first place and the
  // message can name both. The key is plain text: two places clash only if they build exactly the
  // same string.
  auto [It, New] = S.Stated.emplace(Thing, Place.Path());
  if (!New) Place.Fail(Thing + " is already given by " + It->second);
}

void Description(const Node &Section, Scenario &S) { S.Description = Section.Text(); }

void Drivers(const Node &Section, Scenario &S) {
  // Gives the optional a value even when the list is empty, so an empty list names no image at
  // all, which differs from leaving the section out.
  S.Drivers.emplace();
  for (const Node &D : Section.List()) {
    const std::string Name = D.Text();
    // Checked while the description is read, so a misspelt name is reported at its own place in
    // the list. The order is kept, and a repeated name is not refused here.
    if (!FindDriverImage(Name)) D.Fail("no driver image \"" + Name + "\" (platform-sim --list shows the linked ones)");
    S.Drivers->push_back(Name);
  }
}

void Boots(const Node &Section, Scenario &S) {
  // The object form must give a count. The plain form is the count alone and leaves UntilNoReset
  // as it is.
  if (Section.IsObject()) {
    const Object Boots = Section.Members({"count", "until-no-reset"});
    const Node Count = Boots.Required("count");
    S.Boots = static_cast<unsigned>(Count.Number(1000));
    // Number is given only an upper limit, so zero needs this check of its own.
    if (S.Boots == 0) Count.Fail("at least 1");
    S.UntilNoReset = Boots.Flag("until-no-reset", false);
  } else {
    S.Boots = static_cast<unsigned>(Section.Number(1000));
    if (S.Boots == 0) Section.Fail("at least 1");
  }
}

void Steps(const Node &Section, Scenario &S) {
  const std::vector<Node> Items = Section.List();
  // The first item decides the form of the whole list. ["end-of-dxe", "reset"] becomes one entry
  // of S.Steps; [["end-of-dxe"], ["reset"]] becomes two, one per boot. Mixed lists are refused, in
  // Read when a step comes first and in the last loop when a list does. An empty list takes the
  // single form and adds one entry without steps.
  const bool PerBoot = !Items.empty() && Items[0].IsList();
  auto Read = [&](const std::vector<Node> &Entries) {
    std::vector<sim::Step> Out;
    for (const Node &E : Entries) {
      if (E.IsList()) E.Fail("a list of steps inside a list of single steps (one list per boot, or steps only)");
      // The step's parameters are read and checked now, through the maker registered under its
      // name; only the function the maker returns waits for the boot.
      Out.push_back(Parts().MakeStep(E, S));
    }
    return Out;
  };
  if (!PerBoot) {
    S.Steps.push_back(Read(Items));
    return;
  }
  for (const Node &Boot : Items) {
    if (!Boot.IsList()) Boot.Fail("expected the list of one boot's steps (steps[0] is one), found " + Boot.Value().dump());
    S.Steps.push_back(Read(Boot.List()));
  }
}

void Protocols(const Node &Section, Scenario &S) {
  // Each entry goes to the handler registered for its name, such as pcd-database below, and that
  // handler decides which values it accepts.
  for (auto &[Name, Config] : Section.Entries().All()) Parts().EnableProtocol(Name, Config, S);
}

void Variables(const Node &Section, Scenario &S) {
  for (const Node &V : Section.List()) {
    const Object Var = V.Members({"name", "guid", "attributes", "data"});
    const Node NameNode = Var.Required("name");
    const std::u16string Name = NameNode.Text16();
    if (Name.empty()) NameNode.Fail("an empty name");
    const EFI_GUID Guid = Var.Required("guid").Guid();
    const UINT32 Attr = Attributes(Var.Required("attributes"));
    const std::vector<UINT8> Data = Var.Required("data").Bytes();
    // Claimed before anything is queued, so a variable given twice never gets as far as Finish.
    // The key is built from name and GUID, and the hot-plug platform looks up the same key to
    // learn whether a variable is given whole here.
    State(S, VariableThing(Name, Guid), V);
    S.Setup.push_back("variable " + sim::Utf8(Name) + " " + sim::GuidName(Guid) + " " + sim::AttributesText(Attr) + ", " +
                      std::to_string(Data.size()) + " bytes");
    sim::Platform *Machine = &S.Machine;
    // Nothing is stored yet; the work is queued on Finish. The closure copies the values because
    // the locals of this loop are gone when it runs, and it keeps the machine by pointer.
    S.Finish.push_back([Machine, Name, Guid, Attr, Data] {
      // The NV bit picks the path: "NV+BS" (3) is preset once, while "BS" (2) goes into a boot
      // hook that presets it again.
      if (Attr & EFI_VARIABLE_NON_VOLATILE) {
        Machine->Variables().Preset(Name, Guid, Attr, Data);
      } else {
        // Volatile variables are the platform's doing at every boot.
        Machine->OnBoot([Name, Guid, Attr, Data](sim::Platform &P) { P.Variables().Preset(Name, Guid, Attr, Data); });
      }
    });
  }
}

void Pcds(const Node &Section, Scenario &S) {
  for (const Node &T : Section.List()) {
    const Object Pcd = T.Members({"token", "type", "value", "max-size", "name"});
    const Node TokenNode = Pcd.Required("token");
    const UINTN Token = TokenNode.Number();
    if (Token == 0) TokenNode.Fail("token 0 is reserved");
    const sim::PcdType Type = PcdTypeOf(Pcd.Required("type"));
    const std::string Name = Pcd.Has("name") ? Pcd.Required("name").Text() : std::string();
    State(S, PcdThing(Token), T);
    sim::Platform *Machine = &S.Machine;
    if (Type == sim::PcdType::Pointer) {
      const std::vector<UINT8> Value = Pcd.Has("value") ? Pcd.Required("value").Bytes() : std::vector<UINT8>{};
      // Without max-size the length of the value is the maximum, so a value of two bytes gives 2.
      // Without a value the PCD starts empty.
      const UINTN Max = Pcd.Number("max-size", ~UINT64(0), Value.size());
      // This can only be true when "value" is present, as a missing one has size 0, so Required
      // finds a node to blame.
      if (Value.size() > Max) Pcd.Required("value").Fail("larger than max-size " + std::to_string(Max));
      S.Setup.push_back("PCD " + std::to_string(Token) + " VOID* max " + std::to_string(Max) + " = " + sim::HexBytes(Value));
      S.Finish.push_back([Machine, Token, Max, Value, Name] { Machine->Pcd().DeclarePtr(Token, Max, Value, Name); });
      continue;
    }
    if (Pcd.Has("max-size")) Pcd.Required("max-size").Fail("only a VOID* PCD has a max-size");
    UINT64 Value = 0;
    if (const auto V = Pcd.Optional("value")) {
      const UINTN Size = sim::PcdTypeSize(Type);
      // The limit is the largest number of the type's width: UINT16 has size 2, so (1 << 16) - 1 =
      // 65535. An 8-byte type gets all ones directly, because shifting a 64-bit number by 64 is
      // undefined. A BOOLEAN has to be a flag and is stored as 1 or 0.
      Value = Type == sim::PcdType::Bool ? (V->Flag() ? 1 : 0) : V->Number(Size < 8 ? (UINT64(1) << (8 * Size)) - 1 : ~UINT64(0));
    }
    S.Setup.push_back("PCD " + std::to_string(Token) + " " + sim::PcdTypeName(Type) + " = " + Hex(Value));
    S.Finish.push_back([Machine, Token, Type, Value, Name] { Machine->Pcd().Declare(Token, Type, Value, Name); });
  }
  // A database declared again starts from the declared values.
  sim::Platform *Machine = &S.Machine;
  // Queued behind the declarations above, so it relies on Finish running in the order it was
  // filled. It stands outside the loop and is queued once for the section.
  S.Finish.push_back([Machine] { Machine->Pcd().Reset(); });
}

void Hobs(const Node &Section, Scenario &S) {
  for (const Node &H : Section.List()) {
    // The member "raw" alone selects this form; Members then leaves no room for "guid" or "data"
    // beside it.
    if (H.IsObject() && H.Value().contains("raw")) {
      const auto Bytes = H.Members({"raw"}).Required("raw").Bytes();
      // HOBs go to the machine at once and in list order, not through Finish as variables and PCDs
      // do. They are not passed to State either, so the same GUID may be listed more than once.
      S.Machine.Hobs().AddRawHob(Bytes);
      S.Setup.push_back("raw HOB bytes " + sim::HexBytes(Bytes));
      continue;
    }
    const Object Hob = H.Members({"guid", "data"});
    const EFI_GUID Guid = Hob.Required("guid").Guid();
    const auto Data = Hob.Required("data").Bytes();
    S.Machine.Hobs().AddGuidHob(Guid, Data);
    S.Setup.push_back("GUID HOB " + sim::GuidName(Guid) + ", " + std::to_string(Data.size()) + " bytes");
  }
}

void PciConfigRegisters(const Node &List, Scenario &S) {
  sim::ConfigSpace &Config = S.Machine.Hardware().PciConfig();
  for (const Node &R : List.List()) {
    const Object Reg = R.Members({"root-bridge", "bus", "device", "function", "register", "width", "value"});
    const unsigned Root = static_cast<unsigned>(Reg.Number("root-bridge", 1, 0));
    const unsigned Bus = static_cast<unsigned>(Reg.Number("bus", 255));
    const unsigned Dev = static_cast<unsigned>(Reg.Number("device", 31));
    const unsigned Fn = static_cast<unsigned>(Reg.Number("function", 7));
    const unsigned Offset = static_cast<unsigned>(Reg.Number("register", 0xFFF));
    const UINT64 Width = Reg.Number("width", 32, 32);
    if (Width != 8 && Width != 16 && Width != 32) Reg.Required("width").Fail("8, 16 or 32");
    // Width counts bits, Offset bytes. A 32-bit register at 0xFFC ends at 4092 + 4 = 4096 and
    // fits; at 0xFFE it is refused, as 4094 is not a multiple of 4. The width check must come
    // first, since a width below 8 would divide by zero here.
    if (Offset % (Width / 8) != 0 || Offset + Width / 8 > 4096)
      Reg.Required("register").Fail("a " + std::to_string(Width) + "-bit register is aligned and inside the 4 KiB of a function");
    const UINT64 V = Reg.Number("value", Width == 32 ? 0xFFFFFFFF : (UINT64(1) << Width) - 1);
    // Each byte is claimed on its own, so registers of different widths cannot overlap: a 16-bit
    // one at 0x10 claims 0x10 and 0x11, and an 8-bit one at 0x11 is then refused.
    for (unsigned B = 0; B < Width / 8; ++B) State(S, PciRegisterThing(Root, Bus, Dev, Fn, Offset + B), R);
    S.Setup.push_back("PCI " + std::to_string(Root) + "/" + std::to_string(Bus) + ":" + std::to_string(Dev) + "." +
                      std::to_string(Fn) + " register " + Hex(Offset) + " = " + Hex(V));
    // Config refers to an object of the machine and not to a local, so the captured reference
    // stays usable after this function returns. Everything else is copied.
    S.Finish.push_back([&Config, Root, Bus, Dev, Fn, Offset, Width, V] {
      if (Width == 8) Config.Set8On(Root, Bus, Dev, Fn, Offset, static_cast<UINT8>(V));
      else if (Width == 16) Config.Set16On(Root, Bus, Dev, Fn, Offset, static_cast<UINT16>(V));
      else Config.Set32On(Root, Bus, Dev, Fn, Offset, static_cast<UINT32>(V));
    });
  }
}

void HubRegisters(const Node &List, Scenario &S) {
  sim::HardwareModel &Hw = S.Machine.Hardware();
  for (const Node &R : List.List()) {
    const Object Reg = R.Members({"port-id", "offset", "value"});
    const UINT8 Port = static_cast<UINT8>(Reg.Number("port-id", 0xFF));
    // An omitted offset is 0. 0xFFFC is the last multiple of 4 below 64 KiB, so an aligned
    // register ends inside that range.
    const UINT32 Offset = static_cast<UINT32>(Reg.Number("offset", 0xFFFC, 0));
    if (Offset % 4 != 0) Reg.Required("offset").Fail("a 32-bit register sits at a multiple of 4");
    const UINT32 V = static_cast<UINT32>(Reg.Number("value", 0xFFFFFFFF));
    // Port and offset together form the key, so two ports may have a register at the same offset.
    State(S, "hub register " + Hex(Port) + "/" + Hex(Offset), R);
    S.Setup.push_back("hub port " + Hex(Port) + " register " + Hex(Offset) + " = " + Hex(V));
    S.Finish.push_back([&Hw, Port, Offset, V] { Hw.SetHubRegister(Port, Offset, V); });
  }
}

void CpuidLeaves(const Node &List, Scenario &S) {
  sim::HardwareModel &Hw = S.Machine.Hardware();
  for (const Node &R : List.List()) {
    const Object Leaf = R.Members({"leaf", "subleaf", "eax", "ebx", "ecx", "edx"});
    const UINT32 Number = static_cast<UINT32>(Leaf.Number("leaf", 0xFFFFFFFF));
    // A register the entry leaves out becomes 0.
    auto Reg = [&](const char *Name) { return static_cast<UINT32>(Leaf.Number(Name, 0xFFFFFFFF, 0)); };
    const UINT32 Eax = Reg("eax"), Ebx = Reg("ebx"), Ecx = Reg("ecx"), Edx = Reg("edx");
    if (const auto Sub = Leaf.Optional("subleaf")) {
      const UINT32 SubLeaf = static_cast<UINT32>(Sub->Number(0xFFFFFFFF));
      // The key with a sub-leaf differs from the key without one, so a leaf may have a plain entry
      // and one for each sub-leaf. Only an exact repeat is refused.
      State(S, CpuidThing(Number) + " sub-leaf " + std::to_string(SubLeaf), R);
      S.Finish.push_back([&Hw, Number, SubLeaf, Eax, Ebx, Ecx, Edx] { Hw.SetCpuidEx(Number, SubLeaf, Eax, Ebx, Ecx, Edx); });
    } else {
      State(S, CpuidThing(Number), R);
      S.Finish.push_back([&Hw, Number, Eax, Ebx, Ecx, Edx] { Hw.SetCpuid(Number, Eax, Ebx, Ecx, Edx); });
    }
    S.Setup.push_back("CPUID leaf " + Hex(Number) + " EAX " + Hex(Eax));
  }
}

void Hardware(const Node &Section, Scenario &S) {
  // This local hides the registry function of the same name inside Hardware. The parts are handled
  // in the order of the lines below, whatever their order in the file.
  const Object Parts = Section.Members({"pci-config", "hub-registers", "cpuid", "rdrand"});
  if (const auto L = Parts.Optional("pci-config")) PciConfigRegisters(*L, S);
  if (const auto L = Parts.Optional("hub-registers")) HubRegisters(*L, S);
  if (const auto L = Parts.Optional("cpuid")) CpuidLeaves(*L, S);
  if (const auto L = Parts.Optional("rdrand")) {
    sim::HardwareModel &Hw = S.Machine.Hardware();
    const std::vector<Node> Results = L->List();
    for (const Node &R : Results) {
      // A null is queued as an empty result, which stays distinct from the number 0. The results
      // are queued directly and in list order.
      if (R.IsNull()) Hw.QueueRdRand(std::nullopt);
      else Hw.QueueRdRand(static_cast<UINT32>(R.Number(0xFFFFFFFF)));
    }
    S.Setup.push_back("RDRAND scripted with " + std::to_string(Results.size()) + " results");
  }
}

}  // namespace

// Registered first, so that a description's sections are read in this order.
void RegisterCoreScenarioParts(Registry &R) {
  R.AddSection("description", "one line saying what the platform is", Description);
  R.AddSection("drivers", "driver images to load, in order (default: every image of the simulator)", Drivers);
  R.AddSection("boots", "number of boots, or {\"count\": N, \"until-no-reset\": true}", Boots);
  R.AddSection("protocols", "platform protocols to provide: {\"name\": true | false | {config}}", Protocols);
  R.AddSection("variables", "UEFI variables present at power-on (volatile ones at every boot)", Variables);
  R.AddSection("pcds", "dynamic PCD tokens: token, type, value (VOID*: max-size, hex value)", Pcds);
  R.AddSection("hobs", "GUID HOBs ({\"guid\", \"data\"}) or raw HOB bytes ({\"raw\"})", Hobs);
  R.AddSection("hardware", "pci-config, hub-registers, cpuid, rdrand", Hardware);
  // Last of the core sections: the step makers receive the scenario and so find in it what the
  // sections above have put there.
  R.AddSection("steps", "the platform steps of every boot (or one list per boot)", Steps);

  // Called for the check alone: these steps accept no member besides their name. The makers
  // capture it by value because they are kept after this function returns.
  auto Bare = [](const Node &A) { A.Members({"step"}); };
  R.AddStep("end-of-dxe", "the boot manager signals EndOfDxe; global-variable writes are checked from then on",
            [Bare](const Node &A, Scenario &) {
              Bare(A);
              return sim::EndOfDxeStep().Run;
            });
  R.AddStep("ready-to-boot", "signals the ReadyToBoot group (EfiSignalEventReadyToBoot)", [Bare](const Node &A, Scenario &) {
    Bare(A);
    // The outer function runs while the description is read, this inner one when a boot reaches
    // the step.
    return std::function<void(sim::Platform &)>([](sim::Platform &P) { P.SignalReadyToBoot(); });
  });
  R.AddStep("exit-boot-services", "a loaded image calls ExitBootServices", [Bare](const Node &A, Scenario &) {
    Bare(A);
    return sim::ExitBootServicesStep().Run;
  });
  R.AddStep("signal-event-group", "signals the event group {\"guid\"}", [](const Node &A, Scenario &) {
    // A malformed GUID fails here, before any boot; the running step uses only the copy.
    const EFI_GUID Group = A.Members({"step", "guid"}).Required("guid").Guid();
    return std::function<void(sim::Platform &)>([Group](sim::Platform &P) { P.SignalEventGroup(Group); });
  });
  R.AddStep("console-message", "the boot manager writes {\"text\"} to the console", [](const Node &A, Scenario &) {
    // Both characters are needed: on a UEFI console a line feed alone moves down without going
    // back to the first column.
    const std::u16string Text = A.Members({"step", "text"}).Required("text").Text16() + u"\r\n";
    return std::function<void(sim::Platform &)>([Text](sim::Platform &P) {
      // Fetched each time the step runs, because the pointer depends on how far the boot has come.
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = P.SystemTable()->ConOut;
      // ExitBootServices takes the console away (the system table's pointer is NULL).
      if (Out == nullptr) sim::Fault("console-message: there is no console after ExitBootServices");
      Out->OutputString(Out, Text.c_str());
    });
  });
  R.AddStep("reset", "the platform resets ({\"type\": cold | warm | shutdown})", [](const Node &A, Scenario &) {
    const auto Type = A.Members({"step", "type"}).Optional("type");
    // An unknown type is refused while reading. Without a type the reset is cold.
    const EFI_RESET_TYPE Reset = Type ? ResetNamed(*Type) : EfiResetCold;
    // The call goes through the runtime services table, as it would from a loaded image, so it
    // reaches whatever ResetSystem entry the table holds at that moment.
    return std::function<void(sim::Platform &)>(
        [Reset](sim::Platform &P) { P.RuntimeServices()->ResetSystem(Reset, EFI_SUCCESS, 0, nullptr); });
  });

  R.AddProtocol("pcd-database", "PCD_PROTOCOL and the PCD information protocols (on by default)",
                [](const Node &Config, Scenario &S) {
                  const bool On = Config.Flag();
                  // Has to come before StartBoot below, so that the boot prepared anew already
                  // follows this setting.
                  S.Machine.Pcd().SetProtocolInstalled(On);
                  // The boot being prepared already has it; take it away now too.
                  if (!On) S.Machine.StartBoot();
                  S.Setup.push_back(std::string("PCD database ") + (On ? "present" : "absent"));
                });
}

}  // namespace platform_sim
