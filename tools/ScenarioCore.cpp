// The platform description sections every platform has: drivers, boots,
// steps, platform protocols, variables, PCDs, HOBs and hardware; and the
// steps and protocols of the core platform.
#include <sstream>

#include "sim/Text.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

namespace {

std::string Hex(UINT64 V) {
  std::ostringstream S;
  S << "0x" << std::uppercase << std::hex << V;
  return S.str();
}

UINT32 Attributes(const Json &Value, const std::string &What) {
  static const std::pair<const char *, UINT32> kNames[] = {
      {"NV", EFI_VARIABLE_NON_VOLATILE}, {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS}, {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
      {"APPEND", EFI_VARIABLE_APPEND_WRITE}};
  auto One = [&](const std::string &Name) {
    for (auto &[N, Bit] : kNames)
      if (Name == N) return Bit;
    throw ScenarioError(What + ": unknown attribute \"" + Name + "\" (NV, BS, RT, APPEND or a number)");
  };
  if (Value.is_array()) {
    UINT32 Bits = 0;
    for (auto &A : Value) {
      if (!A.is_string()) throw ScenarioError(What + ": attribute names are strings");
      Bits |= One(A.get<std::string>());
    }
    return Bits;
  }
  if (Value.is_string() && !Value.get<std::string>().empty() && std::isalpha(static_cast<unsigned char>(Value.get<std::string>()[0]))) {
    UINT32 Bits = 0;
    std::stringstream Parts(Value.get<std::string>());
    for (std::string Name; std::getline(Parts, Name, '+');) Bits |= One(Name);
    return Bits;
  }
  return static_cast<UINT32>(JsonNumber(Value, What));
}

sim::PcdType PcdTypeOf(const std::string &Name, const std::string &What) {
  static const std::pair<const char *, sim::PcdType> kTypes[] = {
      {"UINT8", sim::PcdType::Uint8},   {"UINT16", sim::PcdType::Uint16}, {"UINT32", sim::PcdType::Uint32},
      {"UINT64", sim::PcdType::Uint64}, {"BOOLEAN", sim::PcdType::Bool},  {"VOID*", sim::PcdType::Pointer}};
  for (auto &[N, T] : kTypes)
    if (Name == N) return T;
  throw ScenarioError(What + ": unknown PCD type \"" + Name + "\" (UINT8, UINT16, UINT32, UINT64, BOOLEAN, VOID*)");
}

void Drivers(const Json &Section, Scenario &S) {
  if (!Section.is_array()) throw ScenarioError("drivers: a list of driver names");
  for (auto &D : Section) {
    if (!D.is_string()) throw ScenarioError("drivers: a list of driver names");
    std::string Name = D.get<std::string>();
    if (!FindDriverImage(Name)) throw ScenarioError("drivers: no driver image \"" + Name + "\" (platform-sim --list)");
    S.Drivers.push_back(Name);
  }
}

void Boots(const Json &Section, Scenario &S) {
  if (Section.is_object()) {
    S.Boots = static_cast<unsigned>(JsonNumber(JsonField(Section, "count", "boots"), "boots.count"));
    if (Section.contains("until-no-reset")) S.UntilNoReset = Section["until-no-reset"].get<bool>();
  } else {
    S.Boots = static_cast<unsigned>(JsonNumber(Section, "boots"));
  }
  if (S.Boots == 0 || S.Boots > 1000) throw ScenarioError("boots: between 1 and 1000");
}

void Steps(const Json &Section, Scenario &S) {
  if (!Section.is_array()) throw ScenarioError("steps: a list of steps, or a list of such lists (one per boot)");
  bool PerBoot = !Section.empty() && Section[0].is_array();
  auto List = [&](const Json &Entries) {
    std::vector<sim::Step> Out;
    for (auto &E : Entries) Out.push_back(Parts().MakeStep(E, S));
    return Out;
  };
  if (PerBoot) {
    for (auto &Boot : Section) {
      if (!Boot.is_array()) throw ScenarioError("steps: every per-boot entry is a list");
      S.Steps.push_back(List(Boot));
    }
  } else {
    S.Steps.push_back(List(Section));
  }
}

void Protocols(const Json &Section, Scenario &S) {
  if (!Section.is_object()) throw ScenarioError("protocols: an object of protocol name to true, false or a configuration");
  for (auto &[Name, Config] : Section.items()) Parts().EnableProtocol(Name, Config, S);
}

void Variables(const Json &Section, Scenario &S) {
  if (!Section.is_array()) throw ScenarioError("variables: a list of variables");
  for (auto &V : Section) {
    std::string What = "variables[" + (V.contains("name") ? V["name"].dump() : std::string("?")) + "]";
    std::u16string Name = JsonText16(JsonField(V, "name", What), What + ".name");
    EFI_GUID Guid = JsonGuid(JsonField(V, "guid", What), What + ".guid");
    UINT32 Attr = Attributes(JsonField(V, "attributes", What), What + ".attributes");
    std::vector<UINT8> Data = JsonBytes(JsonField(V, "data", What), What + ".data");
    if (Name.empty()) throw ScenarioError(What + ": empty name");
    if (Attr & EFI_VARIABLE_NON_VOLATILE) {
      S.Machine.Variables().Preset(Name, Guid, Attr, Data);
    } else {
      // Volatile variables are the platform's doing at every boot.
      S.Machine.OnBoot([Name, Guid, Attr, Data](sim::Platform &P) { P.Variables().Preset(Name, Guid, Attr, Data); });
    }
    S.Setup.push_back("variable " + sim::Utf8(Name) + " " + sim::GuidName(Guid) + " " + sim::AttributesText(Attr) + ", " +
                      std::to_string(Data.size()) + " bytes");
  }
}

void Pcds(const Json &Section, Scenario &S) {
  if (!Section.is_array()) throw ScenarioError("pcds: a list of tokens");
  for (auto &T : Section) {
    std::string What = "pcds[" + (T.contains("token") ? T["token"].dump() : std::string("?")) + "]";
    UINTN Token = JsonNumber(JsonField(T, "token", What), What + ".token");
    sim::PcdType Type = PcdTypeOf(JsonField(T, "type", What).get<std::string>(), What + ".type");
    std::string Name = T.contains("name") ? T["name"].get<std::string>() : std::string();
    if (Token == 0) throw ScenarioError(What + ": token 0 is reserved");
    if (Type == sim::PcdType::Pointer) {
      std::vector<UINT8> Value = T.contains("value") ? JsonBytes(T["value"], What + ".value") : std::vector<UINT8>{};
      UINTN Max = T.contains("max-size") ? JsonNumber(T["max-size"], What + ".max-size") : Value.size();
      if (Value.size() > Max) throw ScenarioError(What + ": value is larger than max-size");
      S.Machine.Pcd().DeclarePtr(Token, Max, Value, Name);
      S.Setup.push_back("PCD " + std::to_string(Token) + " VOID* max " + std::to_string(Max) + " = " + sim::HexBytes(Value));
    } else {
      UINT64 Value = T.contains("value") ? JsonNumber(T["value"], What + ".value") : 0;
      UINTN Size = sim::PcdTypeSize(Type);
      if (Size < 8 && (Value >> (8 * Size)) != 0) throw ScenarioError(What + ": value does not fit " + sim::PcdTypeName(Type));
      S.Machine.Pcd().Declare(Token, Type, Value, Name);
      S.Setup.push_back("PCD " + std::to_string(Token) + " " + sim::PcdTypeName(Type) + " = " + Hex(Value));
    }
  }
  // A database redeclared mid-boot starts from these values now.
  S.Machine.Pcd().Reset();
}

void Hobs(const Json &Section, Scenario &S) {
  if (!Section.is_array()) throw ScenarioError("hobs: a list of HOBs");
  for (auto &H : Section) {
    if (H.contains("raw")) {
      auto Bytes = JsonBytes(H["raw"], "hobs.raw");
      S.Machine.Hobs().AddRawHob(Bytes);
      S.Setup.push_back("raw HOB bytes " + sim::HexBytes(Bytes));
      continue;
    }
    EFI_GUID Guid = JsonGuid(JsonField(H, "guid", "hobs[]"), "hobs[].guid");
    auto Data = JsonBytes(JsonField(H, "data", "hobs[]"), "hobs[].data");
    S.Machine.Hobs().AddGuidHob(Guid, Data);
    S.Setup.push_back("GUID HOB " + sim::GuidName(Guid) + ", " + std::to_string(Data.size()) + " bytes");
  }
}

void Hardware(const Json &Section, Scenario &S) {
  if (!Section.is_object()) throw ScenarioError("hardware: an object");
  sim::HardwareModel &Hw = S.Machine.Hardware();
  for (auto &[Key, Value] : Section.items()) {
    if (!Value.is_array()) throw ScenarioError("hardware." + Key + ": a list");
    if (Key == "pci-config") {
      for (auto &R : Value) {
        std::string What = "hardware.pci-config[]";
        unsigned Root = R.contains("root-bridge") ? static_cast<unsigned>(JsonNumber(R["root-bridge"], What)) : 0;
        unsigned Bus = static_cast<unsigned>(JsonNumber(JsonField(R, "bus", What), What + ".bus"));
        unsigned Dev = static_cast<unsigned>(JsonNumber(JsonField(R, "device", What), What + ".device"));
        unsigned Fn = static_cast<unsigned>(JsonNumber(JsonField(R, "function", What), What + ".function"));
        unsigned Reg = static_cast<unsigned>(JsonNumber(JsonField(R, "register", What), What + ".register"));
        UINT64 Width = R.contains("width") ? JsonNumber(R["width"], What + ".width") : 32;
        UINT64 V = JsonNumber(JsonField(R, "value", What), What + ".value");
        if (Root > 1 || Bus > 255 || Dev > 31 || Fn > 7 || Reg + Width / 8 > 4096)
          throw ScenarioError(What + ": location out of range");
        if (Width == 8 && V <= 0xFF) Hw.PciConfig().Set8On(Root, Bus, Dev, Fn, Reg, static_cast<UINT8>(V));
        else if (Width == 16 && V <= 0xFFFF) Hw.PciConfig().Set16On(Root, Bus, Dev, Fn, Reg, static_cast<UINT16>(V));
        else if (Width == 32 && V <= 0xFFFFFFFF) Hw.PciConfig().Set32On(Root, Bus, Dev, Fn, Reg, static_cast<UINT32>(V));
        else throw ScenarioError(What + ": width 8, 16 or 32 and a value that fits it");
        S.Setup.push_back("PCI " + std::to_string(Root) + "/" + std::to_string(Bus) + ":" + std::to_string(Dev) + "." +
                          std::to_string(Fn) + " register " + Hex(Reg) + " = " + Hex(V));
      }
    } else if (Key == "hub-registers") {
      for (auto &R : Value) {
        std::string What = "hardware.hub-registers[]";
        UINT64 Port = JsonNumber(JsonField(R, "port-id", What), What + ".port-id");
        UINT64 Offset = R.contains("offset") ? JsonNumber(R["offset"], What + ".offset") : 0;
        UINT64 V = JsonNumber(JsonField(R, "value", What), What + ".value");
        if (Port > 0xFF || Offset > 0xFFFC || V > 0xFFFFFFFF) throw ScenarioError(What + ": out of range");
        Hw.SetHubRegister(static_cast<UINT8>(Port), static_cast<UINT32>(Offset), static_cast<UINT32>(V));
        S.Setup.push_back("hub port " + Hex(Port) + " register " + Hex(Offset) + " = " + Hex(V));
      }
    } else if (Key == "cpuid") {
      for (auto &R : Value) {
        std::string What = "hardware.cpuid[]";
        auto Reg = [&](const char *Name) { return R.contains(Name) ? static_cast<UINT32>(JsonNumber(R[Name], What)) : 0u; };
        UINT32 Leaf = static_cast<UINT32>(JsonNumber(JsonField(R, "leaf", What), What + ".leaf"));
        if (R.contains("subleaf"))
          Hw.SetCpuidEx(Leaf, static_cast<UINT32>(JsonNumber(R["subleaf"], What)), Reg("eax"), Reg("ebx"), Reg("ecx"), Reg("edx"));
        else
          Hw.SetCpuid(Leaf, Reg("eax"), Reg("ebx"), Reg("ecx"), Reg("edx"));
        S.Setup.push_back("CPUID leaf " + Hex(Leaf) + " EAX " + Hex(Reg("eax")));
      }
    } else if (Key == "rdrand") {
      for (auto &R : Value) {
        if (R.is_null()) Hw.QueueRdRand(std::nullopt);
        else Hw.QueueRdRand(static_cast<UINT32>(JsonNumber(R, "hardware.rdrand[]")));
      }
      S.Setup.push_back("RDRAND scripted with " + std::to_string(Value.size()) + " results");
    } else {
      throw ScenarioError("hardware: unknown part \"" + Key + "\" (pci-config, hub-registers, cpuid, rdrand)");
    }
  }
}

EFI_RESET_TYPE ResetType(const std::string &Name) {
  if (Name == "cold") return EfiResetCold;
  if (Name == "warm") return EfiResetWarm;
  if (Name == "shutdown") return EfiResetShutdown;
  throw ScenarioError("reset: type is cold, warm or shutdown, not \"" + Name + "\"");
}

}  // namespace

// Registered first, so that a description's sections are read in this order.
void RegisterCoreScenarioParts(Registry &R) {
  R.AddSection("description", "one line saying what the platform is", [](const Json &V, Scenario &S) {
    S.Description = V.get<std::string>();
  });
  R.AddSection("drivers", "driver images to load, in order (default: every image of the simulator)", Drivers);
  R.AddSection("boots", "number of boots, or {\"count\": N, \"until-no-reset\": true}", Boots);
  R.AddSection("protocols", "platform protocols to provide: {\"name\": true | false | {config}}", Protocols);
  R.AddSection("variables", "UEFI variables present at power-on (volatile ones at every boot)", Variables);
  R.AddSection("pcds", "dynamic PCD tokens: token, type, value (VOID*: max-size, hex value)", Pcds);
  R.AddSection("hobs", "GUID HOBs ({\"guid\", \"data\"}) or raw HOB bytes ({\"raw\"})", Hobs);
  R.AddSection("hardware", "pci-config, hub-registers, cpuid, rdrand", Hardware);
  R.AddSection("steps", "the platform steps of every boot (or one list per boot)", Steps);

  R.AddStep("end-of-dxe", "the boot manager signals EndOfDxe; global-variable writes are checked from then on",
            [](const Json &, Scenario &) { return sim::EndOfDxeStep().Run; });
  R.AddStep("ready-to-boot", "signals the ReadyToBoot group (EfiSignalEventReadyToBoot)", [](const Json &, Scenario &) {
    return [](sim::Platform &P) { P.SignalReadyToBoot(); };
  });
  R.AddStep("exit-boot-services", "a loaded image calls ExitBootServices", [](const Json &, Scenario &) {
    return sim::ExitBootServicesStep().Run;
  });
  R.AddStep("signal-event-group", "signals the event group {\"guid\"}", [](const Json &A, Scenario &) {
    EFI_GUID Group = JsonGuid(JsonField(A, "guid", "signal-event-group"), "signal-event-group.guid");
    return [Group](sim::Platform &P) { P.SignalEventGroup(Group); };
  });
  R.AddStep("console-message", "the boot manager writes {\"text\"} to the console", [](const Json &A, Scenario &) {
    std::u16string Text = JsonText16(JsonField(A, "text", "console-message"), "console-message.text") + u"\r\n";
    return [Text](sim::Platform &P) { P.SystemTable()->ConOut->OutputString(P.SystemTable()->ConOut, Text.c_str()); };
  });
  R.AddStep("reset", "the platform resets ({\"type\": cold | warm | shutdown})", [](const Json &A, Scenario &) {
    EFI_RESET_TYPE Type = A.contains("type") ? ResetType(A["type"].get<std::string>()) : EfiResetCold;
    return [Type](sim::Platform &P) { P.RuntimeServices()->ResetSystem(Type, EFI_SUCCESS, 0, nullptr); };
  });

  R.AddProtocol("pcd-database", "PCD_PROTOCOL and the PCD information protocols (on by default)",
                [](const Json &Config, Scenario &S) {
                  if (!Config.is_boolean()) throw ScenarioError("protocols.pcd-database: true or false");
                  S.Machine.Pcd().SetProtocolInstalled(Config.get<bool>());
                  // The boot being prepared already has it; take it away now too.
                  if (!Config.get<bool>()) S.Machine.StartBoot();
                  S.Setup.push_back(std::string("PCD database ") + (Config.get<bool>() ? "present" : "absent"));
                });
}

}  // namespace platform_sim
