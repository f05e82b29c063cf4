// platform-sim as a user runs it: each case writes a small description,
// runs the command and checks its exit status and what it printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "PlatformSimRun.h"

namespace fs = std::filesystem;
using namespace platform_sim_test;

namespace {

// The report after the summary of what the description set up.
std::string Boots(const std::string &Out) {
  // The needle has a newline on both sides, so it matches the heading as a whole line and neither
  // "Boot 1" inside a sentence nor "Boot 10". The result starts with that newline and runs to the
  // end of the output, later boots included.
  const auto At = Out.find("\nBoot 1\n");
  // Output without the heading gives an empty string, and two such outputs compare equal.
  // SectionsMeet therefore asserts the exit status of its runs before it compares what this
  // returns.
  return At == std::string::npos ? std::string() : Out.substr(At);
}

// ---------------------------------------------------------------------------
// Refusals: every bad description and command line exits 1 with one line
// that names the place.

struct Refusal {
  // Becomes the last part of the test's name through the lambda at INSTANTIATE_TEST_SUITE_P, so it
  // must be unique in kRefusals and made of letters, digits or underscores. googletest aborts at
  // registration when it is not.
  const char *Name;
  // A plain pointer, not a copy: the text must outlive the table. String literals do, and so do
  // the file-scope strings above the table whose c_str() some cases use; a temporary string would
  // leave the pointer dangling.
  const char *Json;  // nullptr: no file, only the arguments
  // With Json set, these stand before the file name, because RunDescription appends "case.json"
  // last: {"--family", "7"} runs as platform-sim --family 7 case.json. With Json null they are the
  // whole command line.
  std::vector<std::string> Arguments;
  // A message that ends in a space is compared as a prefix, any other as the complete error
  // output. So a case that lists only the start of a long "known" list has to keep its trailing
  // space, and a case meant to be exact must not end in one.
  const char *Message;  // what follows "platform-sim: ", the whole line
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refusal. Without it a failing case would be shown as the raw bytes of the struct instead of its
// name.
void PrintTo(const Refusal &R, std::ostream *Out) { *Out << R.Name; }

// Small platforms the cases start from.
#define HUB R"("hub": "0x7A88")"
// Like HUB, this is a bare member without the outer braces, joined to its neighbours by string
// literal concatenation: R"({)" BOARD R"(, "pcds": [])" reads {"board": {...}, "pcds": []}. The
// joined text is still one literal, which is why a table entry can hold it as a const char
// pointer.
#define BOARD R"("board": {"family": 2, "board-id": 27})"

// Two records of 8 + 1000 and 8 + 9 bytes: one byte past the record area.
const std::string kRecordsPastTheArea = R"({"mgmt-controller": {"parameters": {"records": [{"type": 10, "hex": ")" +
                                        std::string(2000, '0') + R"("}, {"type": 11, "hex": "001122334455667788"}]}}})";

// A boot file of 256 bytes and 64 DNS servers: one past what a DHCP option's
// length byte holds.
const std::string kBootFilePastItsOption =
    R"({"network": {}, "http-server": {"dhcp": {"boot-file": ")" + std::string(256, 'a') + R"("}}})";
// Built by a lambda that is called on the spot, so the string can be const and still come from a
// loop. An address takes 4 bytes: 63 servers make 252 bytes and fit under 255, while 64 make 256,
// so this is the smallest count that must be refused.
const std::string kDnsServersPastTheirOption = [] {
  std::string Servers;
  for (int I = 0; I < 64; ++I) Servers += std::string(I ? ", " : "") + R"("10.0.0.1")";
  // The empty "network" section has to be there: an "http-server" without one is refused for that
  // reason, as HttpServerWithoutNetwork shows, and the server count would go untested. The closing
  // text ends the list, "dhcp", "http-server" and the description, in that order.
  return R"({"network": {}, "http-server": {"dhcp": {"dns-servers": [)" + Servers + "]}}}";
}();

// Some entries hold c_str() of the strings defined above, so those definitions must stay ahead of
// the table. File-scope objects of one source file are initialised in the order they are written,
// and a table placed first would take pointers from strings not yet constructed. A case should
// carry a single mistake, because the test accepts one line of error output and a second mistake
// could be the one that gets reported.
const Refusal kRefusals[] = {
    // Typing mistakes, at every depth.
    {"UnknownSection", R"({"varibles": []})", {}, R"(unknown section "varibles" (platform-sim --list shows the known ones))"},
    {"UnknownTopologyPart", R"({"pci-topology": {"endpoint": ["3:0.0"]}})", {},
     "pci-topology.endpoint: unknown member (known: hub, hub-port-functions, hub-root-ports, root-ports, switches, endpoints)"},
    {"HotplugForHotPlug",
     R"({"pci-topology": {)" HUB R"(, "hub-root-ports": [{"index": 0, "secondary-bus": 1, "hotplug": true}]}})", {},
     "pci-topology.hub-root-ports[0].hotplug: unknown member (known: index, secondary-bus, hot-plug, port-number)"},
    {"MemAlignForMemAlignBits",
     R"({"hotplug-platform": {"integrated-port-overrides": [{"index": 0, "mem-mib": 128, "mem-align": 20}]}})", {},
     "hotplug-platform.integrated-port-overrides[0].mem-align: unknown member (known: index, bus-count, mem-align-bits, "
     "mem-mib, pmem-mib, pmem-align-bits)"},
    {"SwitchDownstreamPortMember",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}],
         "switches": [{"at": "1:0.0", "internal-bus": 2, "downstream": [{"device": 0, "secondary-bus": 3, "hot-plugg": true}]}]}})",
     {}, "pci-topology.switches[0].downstream[0].hot-plugg: unknown member (known: device, secondary-bus, hot-plug)"},
    {"IntegratedPortMapPortMember",
     R"({"hotplug-platform": {"integrated-port-map": {"valid": true, "ports": [{"function": 0, "enable": true}]}}})", {},
     "hotplug-platform.integrated-port-map.ports[0].enable: unknown member (known: function, enabled)"},
    {"IntegratedPortMapOfFivePorts",
     R"({"hotplug-platform": {"integrated-port-map": {"valid": true, "ports": [{"function": 0}, {"function": 1},
         {"function": 2}, {"function": 3}, {"function": 4}]}}})", {},
     "hotplug-platform.integrated-port-map.ports: the map has four integrated ports, not 5"},
    {"DiscreteHpcMember", R"({"hotplug-platform": {"discrete-hpcs": [{"index": 0, "kind": 1, "root-port": 5}]}})", {},
     "hotplug-platform.discrete-hpcs[0].root-port: unknown member (known: index, valid, kind, root-port-number, enabled)"},
    {"OverridesMember", R"({"hotplug-platform": {"overrides": {"discrete": true, "allow": true}}})", {},
     "hotplug-platform.overrides.allow: unknown member (known: discrete, integrated, allowed)"},
    {"VariableMember",
     R"({"variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attribute": "NV+BS", "data": "00"}]})",
     {}, "variables[0].attribute: unknown member (known: name, guid, attributes, data)"},
    {"PcdMember", R"({"pcds": [{"token": 279, "type": "UINT8", "val": 2}]})", {},
     "pcds[0].val: unknown member (known: token, type, value, max-size, name)"},
    {"HobMember", R"({"hobs": [{"guid": "12345678-1234-1234-1234-123456789ABC", "bytes": "00"}]})", {},
     "hobs[0].bytes: unknown member (known: guid, data)"},
    {"HardwarePart", R"({"hardware": {"cpuids": []}})", {},
     "hardware.cpuids: unknown member (known: pci-config, hub-registers, cpuid, rdrand)"},
    {"PciConfigMember", R"({"hardware": {"pci-config": [{"bus": 0, "device": 0, "function": 0, "reg": 4, "value": 1}]}})", {},
     "hardware.pci-config[0].reg: unknown member (known: root-bridge, bus, device, function, register, width, value)"},
    {"BootsMember", R"({"boots": {"count": 2, "until-no-rest": true}})", {},
     "boots.until-no-rest: unknown member (known: count, until-no-reset)"},
    {"BoardMember", R"({"board": {"familly": 2}})", {},
     "board.familly: unknown member (known: family, board-id, silicon-conditions)"},
    {"SiliconConditionMember", R"({"board": {"silicon-conditions": {"cpu": false}}})", {},
     "board.silicon-conditions.cpu: unknown member (known: processor, host-bridge, hub-revision)"},
    {"StepArgument", R"({"steps": [{"step": "console-message", "txt": "hello"}]})", {},
     "steps[0].txt: unknown member (known: step, text)"},
    {"StepArgumentOfALaterBoot", R"({"steps": [["ready-to-boot"], [{"step": "reset", "kind": "warm"}]]})", {},
     "steps[1][0].kind: unknown member (known: step, type)"},
    {"ArgumentOfABareStep", R"({"steps": [{"step": "pci-enumeration", "bus": 0}]})", {},
     "steps[0].bus: unknown member (known: step)"},
    {"UnknownStep", R"({"steps": ["pci-enumeration", "ready-2-boot"]})", {},
     R"(steps[1]: unknown step "ready-2-boot" (platform-sim --list shows the known ones))"},
    {"UnknownProtocol", R"({"protocols": {"pcd-databse": false}})", {},
     "protocols.pcd-databse: unknown platform protocol (platform-sim --list shows the known ones)"},
    {"UnknownDriver", R"({"drivers": ["BoardConfigDxe", "HotPlugPadingDxe"]})", {},
     R"(drivers[1]: no driver image "HotPlugPadingDxe" (platform-sim --list shows the linked ones))"},
    {"MemberGivenTwice",
     R"({"pci-topology": {)" HUB R"(, "hub-root-ports": [{"index": 0, "secondary-bus": 1, "hot-plug": true, "hot-plug": false}]}})",
     {}, R"(pci-topology.hub-root-ports[0]: member "hot-plug" is given twice)"},
    {"SectionGivenTwice", R"({"boots": 1, "boots": 2})", {}, R"(the description: member "boots" is given twice)"},

    // Types are what the form says, never coerced.
    {"ScalarForAList", R"({"hotplug-platform": {"hub-hot-plug-ports": 3}})", {},
     "hotplug-platform.hub-hot-plug-ports: expected a list, found 3"},
    {"ObjectForAList", R"({"pci-topology": {"endpoints": {"at": "3:0.0"}}})", {},
     R"(pci-topology.endpoints: expected a list, found {"at":"3:0.0"})"},
    {"BooleanForAnObject", R"({"hotplug-platform": {"integrated-port-map": true}})", {},
     "hotplug-platform.integrated-port-map: expected an object, found true"},
    {"TextForABoolean",
     R"({"pci-topology": {)" HUB R"(, "hub-port-functions": [{"index": 4, "function": 4}], "hub-root-ports": [
         {"index": 0, "secondary-bus": 1}, {"index": 4, "secondary-bus": 2}, {"index": 8, "secondary-bus": 3},
         {"index": 9, "secondary-bus": 4, "hot-plug": "yes"}]}})",
     {}, R"(pci-topology.hub-root-ports[3].hot-plug: expected true or false, found "yes")"},
    {"BooleanForANumber", R"({"boots": true})", {},
     R"(boots: expected a number (an integer, or a string "0x1F" or "31"), found true)"},
    {"FractionForANumber", R"({"hotplug-platform": {"prefetchable-above-4g": 1.5}})", {},
     R"(hotplug-platform.prefetchable-above-4g: expected a number (an integer, or a string "0x1F" or "31"), found 1.5)"},
    {"NegativeNumber", R"({"pcds": [{"token": -1, "type": "UINT8"}]})", {},
     "pcds[0].token: expected a number of 0 or more, found -1"},
    {"NumberAboveItsWidth", R"({"pcds": [{"token": 279, "type": "UINT8", "value": 256}]})", {},
     "pcds[0].value: at most 255, found 256"},
    {"NumberForABooleanPcd", R"({"pcds": [{"token": 516, "type": "BOOLEAN", "value": 1}]})", {},
     "pcds[0].value: expected true or false, found 1"},
    {"MaxSizeOfAFixedWidthPcd", R"({"pcds": [{"token": 279, "type": "UINT8", "max-size": 4}]})", {},
     "pcds[0].max-size: only a VOID* PCD has a max-size"},
    {"HubPortIndexOutOfRange", R"({"hotplug-platform": {"hub-hot-plug-ports": [0, 24]}})", {},
     "hotplug-platform.hub-hot-plug-ports[1]: at most 23, found 24"},
    {"TextForADescription", R"({"description": 5})", {}, "description: expected a string, found 5"},
    {"TextForADriverList", R"({"drivers": "BoardConfigDxe"})", {}, R"(drivers: expected a list, found "BoardConfigDxe")"},
    {"SingleStepAmongBootLists", R"({"steps": [["ready-to-boot"], "exit-boot-services"]})", {},
     R"(steps[1]: expected the list of one boot's steps (steps[0] is one), found "exit-boot-services")"},
    {"BadHexBytes",
     R"({"variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "NV+BS", "data": "0G"}]})",
     {}, R"(variables[0].data: expected hex bytes ("01 02FF"), found "0G")"},
    {"BadLocation", R"({"pci-topology": {"endpoints": ["0:32.0"]}})", {},
     R"(pci-topology.endpoints[0]: "0:32.0" is out of range (root bridge 0 or 1, bus 0-255, device 0-31, function 0-7))"},
    {"MissingMember", R"({"pci-topology": {"root-ports": [{"at": "0:1.0"}]}})", {},
     R"(pci-topology.root-ports[0]: missing member "secondary-bus")"},

    // Topologies that cannot exist.
    {"TwoFunctionsAtOneLocation",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}, {"at": "0:1.0", "secondary-bus": 2}]}})", {},
     "pci-topology.root-ports[1].at: a second function at 0:1.0 (pci-topology.root-ports[0].at is there)"},
    {"TwoHubRootPortsAtOneFunction",
     R"({"pci-topology": {)" HUB R"(, "hub-root-ports": [{"index": 0, "secondary-bus": 1}, {"index": 1, "secondary-bus": 2}]}})",
     {}, "pci-topology.hub-root-ports[1]: a second function at 0:28.0 (pci-topology.hub-root-ports[0] is there)"},
    {"EndpointOnTheHub", R"({"pci-topology": {)" HUB R"(, "endpoints": ["0:31.0"]}})", {},
     "pci-topology.endpoints[0]: a second function at 0:31.0 (pci-topology.hub is there)"},
    {"SwitchNoBridgeReaches",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}],
         "switches": [{"at": "4:0.0", "internal-bus": 5, "downstream": [{"device": 0, "secondary-bus": 6}]}]}})",
     {}, "pci-topology.switches[0].at: no bridge leads to bus 4 of 4:0.0 (no bridge has it as its secondary bus)"},
    {"EndpointNoBridgeReaches", R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}], "endpoints": ["2:0.0"]}})",
     {}, "pci-topology.endpoints[0]: no bridge leads to bus 2 of 2:0.0 (no bridge has it as its secondary bus)"},
    {"SecondaryBusNotAbove", R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 0}]}})", {},
     "pci-topology.root-ports[0].secondary-bus: secondary bus 0 is not above the bus of the bridge at 0:1.0"},
    {"DownstreamBusNotAbove",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}],
         "switches": [{"at": "1:0.0", "internal-bus": 3, "downstream": [{"device": 0, "secondary-bus": 2}]}]}})",
     {}, "pci-topology.switches[0].downstream[0].secondary-bus: secondary bus 2 is not above the bus of the bridge at 3:0.0"},
    {"TwoBridgesOneSecondaryBus",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}, {"at": "0:6.0", "secondary-bus": 1}]}})", {},
     "pci-topology.root-ports[1].secondary-bus: secondary bus 1 is already behind pci-topology.root-ports[0].secondary-bus"},
    {"SwitchPortOnAnotherBridgesBus",
     R"({"pci-topology": {"root-ports": [{"at": "0:1.0", "secondary-bus": 1}, {"at": "0:6.0", "secondary-bus": 3}],
         "switches": [{"at": "1:0.0", "internal-bus": 2, "downstream": [{"device": 0, "secondary-bus": 3}]}]}})",
     {}, "pci-topology.switches[0].downstream[0].secondary-bus: secondary bus 3 is already behind pci-topology.root-ports[1].secondary-bus"},
    {"HubRootPortsWithoutAHub", R"({"pci-topology": {"hub-root-ports": [{"index": 0, "secondary-bus": 1}]}})", {},
     R"(pci-topology.hub-root-ports: the hub's root ports need a "hub")"},
    {"HubRootPortTwice",
     R"({"pci-topology": {)" HUB R"(, "hub-port-functions": [{"index": 1, "function": 1}],
         "hub-root-ports": [{"index": 1, "secondary-bus": 1}, {"index": 1, "secondary-bus": 2}]}})",
     {}, "pci-topology.hub-root-ports[1]: hub root port 1 is already described by pci-topology.hub-root-ports[0]"},
    {"PaddingOfOnePortTwice",
     R"({"hotplug-platform": {"hub-port-padding": [{"port": 4, "bus-count": 8}, {"port": 4, "mem-mib": 32}]}})", {},
     "hotplug-platform.hub-port-padding[1]: hub port 4 is already described by hotplug-platform.hub-port-padding[0]"},

    // Sections that state the same thing.
    {"BoardFamilyAndItsPcd", R"({)" BOARD R"(, "pcds": [{"token": 279, "type": "UINT8", "value": 7}]})", {},
     "board.family: the board family is PCD 279, which pcds[0] declares too; state it in one place"},
    {"CommandLineBoardAndItsPcd", R"({"board": {}, "pcds": [{"token": 31, "type": "UINT16", "value": 12}]})", {"--board", "12"},
     "--board: the board board id is PCD 31, which pcds[0] declares too; state it in one place"},
    {"ProcessorConditionAndCpuid",
     R"({"board": {"silicon-conditions": true}, "hardware": {"cpuid": [{"leaf": 1, "eax": "0x000B06A2"}]}})", {},
     "board.silicon-conditions: the processor signature condition is decided by hardware.cpuid[0], which gives the "
     "CPUID leaf 1; state it in one place"},
    {"HostBridgeConditionAndItsRegister",
     R"({"board": {"silicon-conditions": {"host-bridge": false}},
         "hardware": {"pci-config": [{"bus": 0, "device": 0, "function": 0, "register": "0xFC", "width": 32, "value": 4}]}})",
     {},
     "board.silicon-conditions.host-bridge: the host-bridge byte condition is decided by hardware.pci-config[0], which "
     "gives the PCI 0/0:0.0 register 0xFC; state it in one place"},
    {"HubRevisionConditionAndItsRegister",
     R"({"board": {"silicon-conditions": false},
         "hardware": {"pci-config": [{"bus": 0, "device": 31, "function": 0, "register": 8, "width": 8, "value": 1}]}})",
     {},
     "board.silicon-conditions: the hub revision condition is decided by hardware.pci-config[0], which gives the "
     "PCI 0/0:31.0 register 0x8; state it in one place"},
    {"HotPlugSetupBytesAndAWholeSetup",
     R"({"variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "NV+BS+RT", "data": "00"}],
         "hotplug-platform": {"overrides": {"discrete": true, "integrated": true, "allowed": true}}})",
     {}, R"(hotplug-platform.overrides: writes bytes of "Setup", which variables[0] gives whole; describe the variable in one place)"},
    {"HotPlugSovelBytesAndAWholeSovelSetup",
     R"({"variables": [{"name": "SovelSetup", "guid": "4570B7F1-ADE8-4943-8DC3-406472842384", "attributes": "NV+BS+RT", "data": "00"}],
         "hotplug-platform": {"hub-port-padding": [{"port": 0, "bus-count": 4}]}})",
     {}, R"(hotplug-platform.hub-port-padding: writes bytes of "SovelSetup", which variables[0] gives whole; describe the variable in one place)"},
    {"OneVariableTwice",
     R"({"variables": [{"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "NV+BS", "data": "00"},
                       {"name": "Setup", "guid": "ec87d643-ebA4-4bb5-a1e5-3f3e36b20da9", "attributes": "NV+BS", "data": "01"}]})",
     {}, "variables[1]: variable Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 is already given by variables[0]"},
    {"OnePcdTwice", R"({"pcds": [{"token": 279, "type": "UINT8"}, {"token": "0x117", "type": "UINT16"}]})", {},
     "pcds[1]: PCD 279 is already given by pcds[0]"},
    {"OverlappingRegisters",
     R"({"hardware": {"pci-config": [{"bus": 0, "device": 31, "function": 0, "register": 0, "value": "0x7A888086"},
                                     {"bus": 0, "device": 31, "function": 0, "register": 2, "width": 16, "value": "0x7A80"}]}})",
     {}, "hardware.pci-config[1]: PCI 0/0:31.0 register 0x2 is already given by hardware.pci-config[0]"},

    // Command lines.
    // The recovery parts: the controller and the network stack.
    {"MgmtControllerMember", R"({"mgmt-controller": {"capabilities": 1}})", {},
     "mgmt-controller.capabilities: unknown member (known: mode, get-mode-status, capability-word, update-result, "
     "target-list-result, parameters, certificates, certificate-length, faults)"},
    {"MgmtMisbehaviourName", R"({"mgmt-controller": {"faults": {"0x21": "late"}}})", {},
     R"(mgmt-controller.faults.0x21: "late" is not a misbehaviour (known: none, send-fails, wrong-command, )"
     "wrong-sub-command, wrong-version, wrong-nonce, short-answer)"},
    {"MgmtMisbehaviourSubCommand", R"({"mgmt-controller": {"faults": {"0x30": "short-answer"}}})", {},
     "mgmt-controller.faults.0x30: no sub-command 0x30 (known: 0x16, 0x19, 0x20 to 0x24)"},
    {"MgmtGetModeStatusName", R"({"mgmt-controller": {"get-mode-status": "EFI_BROKEN"}})", {},
     R"(mgmt-controller.get-mode-status: "EFI_BROKEN" is not a status (known: )"},
    {"MgmtRecordTextAndHex", R"({"mgmt-controller": {"parameters": {"records": [{"type": 10, "text": "a", "hex": "00"}]}}})",
     {}, R"(mgmt-controller.parameters.records[0]: a record's value is "text" or "hex", one of them)"},
    {"MgmtRecordsPastTheArea",
     kRecordsPastTheArea.c_str(),
     {}, "mgmt-controller.parameters.records[1]: the records exceed the block's 1024-byte record area"},
    {"MgmtRecordMember", R"({"mgmt-controller": {"parameters": {"records": [{"type": 10, "value": "a"}]}}})", {},
     "mgmt-controller.parameters.records[0].value: unknown member (known: type, text, hex, length)"},
    {"MgmtCertificateFileMissing", R"({"mgmt-controller": {"certificates": [{"file": "ca.der"}]}})", {},
     R"(mgmt-controller.certificates[0].file: cannot read "ca.der" (relative to the description))"},
    {"MgmtFiveCertificates", R"({"mgmt-controller": {"certificates": ["00", "00", "00", "00", "00"]}})", {},
     "mgmt-controller.certificates: the controller holds trust anchors 0 to 3, not 5"},
    {"NetworkHttpBootWithPath",
     R"({"network": {"load-files": [{"http-boot": "ipv4", "device": 3, "mac": "525400123456", "path": null}]}})", {},
     R"(network.load-files[0]: a load-file handle is an "http-boot" child or a "path", one of them)"},
    {"NetworkIpVersion", R"({"network": {"load-files": [{"http-boot": "ipv5", "device": 3, "mac": "525400123456"}]}})", {},
     R"(network.load-files[0].http-boot: "ipv5" is not "ipv4" or "ipv6")"},
    {"NetworkMacLength", R"({"network": {"load-files": [{"http-boot": "ipv4", "device": 3, "mac": "5254001234"}]}})", {},
     "network.load-files[0].mac: a MAC address is 6 bytes, not 5"},
    {"NetworkPciFunctionMember", R"({"network": {"pci-functions": [{"device": 4, "class": 2, "subclass": 128}]}})", {},
     "network.pci-functions[0].subclass: unknown member (known: device, function, class, sub-class, children, mac)"},
    {"NetworkWirelessRecoveryStatedTwice",
     R"({"pcds": [{"token": 389, "type": "BOOLEAN", "value": true}], "network": {"wireless-recovery": false}})", {},
     "network.wireless-recovery: wireless recovery is PCD 389, which pcds[0] declares too; state it in one place"},
    {"NetworkPathWithoutEnd", R"({"network": {"load-files": [{"path": "0301"}]}})", {},
     "network.load-files[0].path: a path is whole nodes ending in the end node (7F FF 04 00)"},
    {"StoragePathNodeShorterThanItsHeader", R"({"storage": {"volumes": [{"path": "010102007FFF0400", "files": []}]}})", {},
     "storage.volumes[0].path: a path is whole nodes ending in the end node (7F FF 04 00)"},
    {"StoragePathBytesAfterTheEnd", R"({"storage": {"volumes": [{"path": "7FFF040001", "files": []}]}})", {},
     "storage.volumes[0].path: a path is whole nodes ending in the end node (7F FF 04 00)"},
    {"StorageFileTooLarge",
     R"({"storage": {"volumes": [{"sata-port": 1, "files": [{"path": "\\A.efi", "size": 16777217}]}]}})", {},
     "storage.volumes[0].files[0].size: at most 0x1000000, found 16777217"},
    {"StorageMember", R"({"storage": {"volumes": [{"sata-port": 1, "media": false}]}})", {},
     "storage.volumes[0].media: unknown member (known: path, sata-port, usb-port, partition, files, block-io, "
     "media-present, removable, open-volume-status)"},
    {"StorageTwoPathForms", R"({"storage": {"volumes": [{"sata-port": 1, "usb-port": 2}]}})", {},
     R"(storage.volumes[0]: a volume's path is "path", "sata-port" or "usb-port", one of them)"},
    {"StorageNoPath", R"({"storage": {"volumes": [{"files": []}]}})", {},
     R"(storage.volumes[0]: a volume's path is "path", "sata-port" or "usb-port", one of them)"},
    {"StoragePartitionWithPathBytes", R"({"storage": {"volumes": [{"path": null, "partition": 1}]}})", {},
     R"(storage.volumes[0]: "partition" belongs to a "sata-port" or "usb-port" volume)"},
    {"StoragePartitionZero", R"({"storage": {"volumes": [{"sata-port": 1, "partition": 0}]}})", {},
     "storage.volumes[0].partition: partitions are numbered from 1"},
    {"StorageMediaWithoutBlockIo", R"({"storage": {"volumes": [{"sata-port": 1, "block-io": false, "removable": true}]}})", {},
     R"(storage.volumes[0]: "media-present" and "removable" describe the block I/O media, which "block-io": false leaves out)"},
    {"StorageFileNotFromTheRoot", R"({"storage": {"volumes": [{"sata-port": 1, "files": [{"path": "EFI\\A.efi", "size": 1}]}]}})", {},
     R"(storage.volumes[0].files[0].path: a file's path starts at the root, with "\")"},
    {"StorageFileTwice",
     R"({"storage": {"volumes": [{"sata-port": 1, "files": [{"path": "\\A.efi", "size": 1}, {"path": "\\A.efi", "size": 2}]}]}})", {},
     "storage.volumes[0].files[1].path: this volume holds the file already"},
    {"StorageFileWithoutSize", R"({"storage": {"volumes": [{"sata-port": 1, "files": [{"path": "\\A.efi"}]}]}})", {},
     R"(storage.volumes[0].files[0]: missing member "size")"},
    {"StorageInfoStatusName",
     R"({"storage": {"volumes": [{"sata-port": 1, "files": [{"path": "\\A.efi", "size": 1, "get-info-status": "EFI_BAD"}]}]}})", {},
     R"(storage.volumes[0].files[0].get-info-status: "EFI_BAD" is not a status (known: )"},
    {"TargetListStepMember", R"({"steps": [{"step": "recovery-send-target-list", "wre": false}]})", {},
     "steps[0].wre: unknown member (known: step, pba, winre, mask)"},
    {"RecoverySituationName", R"({"steps": [{"step": "recovery-report-event", "situation": "dns-ok"}]})", {},
     R"(steps[0].situation: "dns-ok" is not a situation (known: parameter-fetch-finished, option-created-https, )"},
    {"RecoveryStepMember", R"({"steps": [{"step": "recovery-send-boot-state", "value": 1}]})", {},
     "steps[0].value: unknown member (known: step, state)"},
    // The boot parts of a whole recovery.
    {"RecoveryPlatformMember", R"({"recovery-platform": {"record": []}})", {},
     "recovery-platform.record: unknown member (known: boot-options-record, install, request-ends, firmware-hob, pcd-563)"},
    {"RequestEndsHow", R"({"recovery-platform": {"boot-options-record": [null], "request-ends": "never"}})", {},
     "recovery-platform.request-ends: \"when-heard\" (or leave it out: one record a boot), not \"never\""},
    {"BootOptionsRecordShort", R"({"recovery-platform": {"boot-options-record": [{"hex": "0102"}]}})", {},
     "recovery-platform.boot-options-record[0].hex: a boot-options record is 13 bytes, not 2"},
    {"RecordInstallTime", R"({"recovery-platform": {"install": "later"}})", {},
     R"(recovery-platform.install: "boot-start" or "by-step", not "later")"},
    {"FirmwareHobNotAnObject", R"({"recovery-platform": {"firmware-hob": 3}})", {},
     R"(recovery-platform.firmware-hob: the firmware HOB's fields {"byte-12", "byte-20", "word-28"}, true or false)"},
    {"SecureBootRefusalStatus", R"({"secure-boot": {"refusal": {"network": "EFI_NOT_FOUND"}}})", {},
     R"(secure-boot.refusal.network: "EFI_ACCESS_DENIED" or "EFI_SECURITY_VIOLATION", not "EFI_NOT_FOUND")"},
    {"BootOptionOnAVolumeNotDescribed",
     R"({"boot-options": {"options": [{"number": 1, "description": "x", "path": {"volume": 1, "file": "\\a.efi"}}]}})", {},
     "boot-options.options[0].path.volume: the storage section describes 0 volumes, numbered from 1"},
    {"BootOrderInTwoPlaces",
     R"({"variables": [{"name": "BootOrder", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "attributes": "NV+BS+RT", "data": "0100"}],
         "boot-options": {"boot-order": [1]}})", {},
     "boot-options.boot-order: variable BootOrder 8BE4DF61-93CA-11D2-AA0D-00E098032B8C is already given by variables[0]"},
    {"HttpServerWithoutNetwork", R"({"http-server": {}})", {},
     R"(http-server: the HTTP server answers the HTTP boot children of a "network" section)"},
    {"HttpChunkOfNoBytes",
     R"({"network": {}, "http-server": {"resources": [{"url": "http://a/b", "responses": [{"body": {"hex": "00"}, "chunks": [0]}]}]}})", {},
     "http-server.resources[0].responses[0].chunks[0]: a chunk holds at least one byte"},
    {"HttpChunksWithoutBody",
     R"({"network": {}, "http-server": {"resources": [{"url": "http://a/b", "responses": [{"code": 404, "chunks": [1]}]}]}})", {},
     R"(http-server.resources[0].responses[0]: "chunks" and "content-length" describe a "body")"},
    {"DhcpBootFilePastItsOption", kBootFilePastItsOption.c_str(), {},
     "http-server.dhcp.boot-file: a DHCP option holds at most 255 bytes of boot file"},
    {"DhcpDnsServersPastTheirOption", kDnsServersPastTheirOption.c_str(), {},
     "http-server.dhcp.dns-servers: a DHCP option holds at most 63 DNS servers"},
    {"DnsServerAddress", R"({"network": {}, "http-server": {"dhcp": {"dns-servers": ["1.2.3"]}}})", {},
     R"(http-server.dhcp.dns-servers[0]: "1.2.3" is no IPv4 address (a.b.c.d))"},
    {"ImageBehaviour", R"({"storage": {"volumes": [{"sata-port": 0, "files": [{"path": "\\a.efi", "image": {"behaviour": "boots"}}]}]}})", {},
     R"(storage.volumes[0].files[0].image.behaviour: "os-loader" or "returns", not "boots")"},
    {"ImageStatusOfALoader",
     R"({"storage": {"volumes": [{"sata-port": 0, "files": [{"path": "\\a.efi", "image": {"reset": "cold", "status": "EFI_SUCCESS"}}]}]}})", {},
     R"(storage.volumes[0].files[0].image.status: "status" belongs to a "returns" image)"},
    {"BootManagerStepMember", R"({"steps": [{"step": "boot-manager", "console": true}]})", {},
     "steps[0].console: unknown member (known: step, console-lines)"},
    {"FamilyOutOfRange", nullptr, {"--scenario", "board", "--family", "300"}, "--family: Value 300 not in range 0 to 255 (platform-sim --help)"},
    {"UnknownOption", nullptr, {"--famly", "7"}, "The following argument was not expected: --famly (platform-sim --help)"},
    {"FamilyWithoutABoard", R"({"boots": 1})", {"--family", "7"}, R"(--family: case.json describes no board (no "board" section))"},
    {"ScenarioAndFile", R"({"boots": 1})", {"--scenario", "board"}, "give either --scenario or a file, not both"},
    {"NotJson", R"({"boots": 1,})", {}, "case.json: not JSON: "},
};

// Holds no state of its own. Each case makes its own Workspace inside the test body, so the cases
// share no files and can run in any order.
class Refused : public ::testing::TestWithParam<Refusal> {};

// Runs the command once per entry of kRefusals and checks three things together: the exit status,
// a silent standard output, and the error line. Status 1 keeps a refused description apart from a
// platform fault, which ends with 2.
TEST_P(Refused, ExitsOneNamingThePlace) {
  const Refusal &Case = GetParam();
  // Json decides which helper runs. A null pointer must not reach RunDescription, whose parameter
  // is a std::string: building one from a null pointer is undefined.
  const RunResult R = Case.Json ? RunDescription(Case.Json, Case.Arguments) : [&] {
    Workspace W;
    // The folder is left empty, so a case with no file sees nothing but its arguments. W lives
    // until RunIn has read both output files back, and its destructor then removes the folder.
    return RunIn(W, Case.Arguments);
  }();
  // Both streams are added to the failure text, since a description that was accepted by mistake
  // shows what it did on standard output and not in the error line.
  EXPECT_EQ(R.Status, 1) << R.Out << R.Err;
  // The refusal has to come before the first line of the report. A description that is found bad
  // halfway through a run would already have printed its summary and fail here.
  EXPECT_EQ(R.Out, "") << "nothing runs";
  // One line: "platform-sim: " and the message (a message ending in a space:
  // the parser's own words follow).
  const std::string Expected = Case.Message;
  // back() needs a message that is not empty, so an entry of kRefusals must always give one.
  if (Expected.back() == ' ') {
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". Using find would also accept the message further along in the output.
    EXPECT_EQ(R.Err.rfind("platform-sim: " + Expected, 0), 0u) << R.Err;
  } else {
    // Compares the complete error output, newline included, so a second line or a trailing remark
    // fails the case as much as a wrong word does.
    EXPECT_EQ(R.Err, "platform-sim: " + Expected + "\n");
  }
}

// ValuesIn copies the entries, but the copies still point to the same texts, which live as long as
// the program. The lambda turns Name into the test's suffix, so one case can be picked with a
// filter such as PlatformSim/Refused.ExitsOneNamingThePlace/UnknownSection instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(PlatformSim, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &Info) { return std::string(Info.param.Name); });

// Stands apart from the refusals because asking for help is the opposite outcome: status 0 with
// the text on standard output, where a refusal gives status 1 and leaves that stream empty.
TEST(PlatformSim, HelpIsNoError) {
  Workspace W;
  const RunResult R = RunIn(W, {"--help"});
  EXPECT_EQ(R.Status, 0);
  // One option stands for the whole text. It shows that the option list was printed, while the
  // wording and layout of the help stay free to change.
  EXPECT_NE(R.Out.find("--full"), std::string::npos);
}

// A platform that faults under a driver (here the board driver reads a board
// PCD no section declared) exits 2, and the boot's report says it ended in
// the fault rather than at the end of its steps.
TEST(PlatformSim, AFaultEndsTheBootAndTheRunWithStatusTwo) {
  // The smallest description that is still accepted: no section is required, so the run gets as
  // far as booting with what platform-sim takes by default. This is what separates it from the
  // refusals, which stop before boot 1.
  const RunResult R = RunDescription("{}");
  EXPECT_EQ(R.Status, 2);
  // A fault still leaves a report. The boot's heading must be there although the run fails, so the
  // lines up to the fault are not lost.
  EXPECT_NE(R.Out.find("\nBoot 1\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("  ended: platform fault (the last line says what)\n"), std::string::npos) << R.Out;
  // A boot has one ending. This catches a report that names the fault and then also prints the
  // ending of a boot that got through its steps.
  EXPECT_EQ(R.Out.find("still in boot services"), std::string::npos) << R.Out;
  // The report goes to standard output and the fault itself to the error stream, as one exact
  // line. The token in it is 279, the PCD of the board family, which a description without a
  // "board" or "pcds" section leaves undeclared.
  EXPECT_EQ(R.Err, "platform-sim: platform fault: PCD_PROTOCOL.Get: token 279 is not declared\n");
}

// ---------------------------------------------------------------------------
// Sections that meet: the explicit value stands, and the board behaves as if
// the board section had said the same. Each pair must print the same boots,
// and differ from the board left alone (so that a part ignoring both would
// not pass).

struct SameBoard {
  // Serves as the test name's suffix in the second instantiation, under the same rules as in
  // Refusal: unique in its table, and letters, digits or underscores.
  const char *Name;
  // Needs an empty "board" section beside the other section's value. The board must be described
  // in both runs for their boots to be comparable; only the place that states the value differs.
  const char *Explicit;       // a description where another section states it
  const char *BoardSays;      // the same through the board section
  // Given to the BoardSays run alone. It lets a case state the value by command line options,
  // which override the board section; the Explicit run gets no arguments.
  std::vector<std::string> BoardArguments;
};

// The failure text names the case through this overload, which googletest looks up in the
// namespace of SameBoard.
void PrintTo(const SameBoard &C, std::ostream *Out) { *Out << C.Name; }

// Keeps the drivers and the steps equal in the three descriptions a case compares, so a difference
// in their boots can come only from the board's values. Like BOARD it is a member list without
// outer braces: the user adds "}" or a comma and more members after it.
#define BOARD_RUN R"("drivers": ["BoardConfigDxe"], "steps": ["pci-enumeration", "ready-to-boot", "exit-boot-services"])"

// The numbers follow the places the board section stands for: PCD 279 is the family and PCD 31 the
// board id, so the values 7 and 12 there match --family 7 --board 12. The other three give a
// register or CPUID value that misses the condition and pair it with false. They pair with false
// because a bare board section meets these conditions; a pair that stated the default would print
// the same boots as the board left alone and fail the last check.
const SameBoard kSameBoards[] = {
    {"FamilyAndBoardIdFromPcds",
     R"({"board": {}, "pcds": [{"token": 279, "type": "UINT8", "value": 7}, {"token": 31, "type": "UINT16", "value": 12}], )" BOARD_RUN "}",
     R"({"board": {}, )" BOARD_RUN "}", {"--family", "7", "--board", "12"}},
    {"ProcessorFromCpuid",
     R"({"board": {}, "hardware": {"cpuid": [{"leaf": 1, "eax": "0x000906A3"}]}, )" BOARD_RUN "}",
     R"({"board": {"silicon-conditions": {"processor": false}}, )" BOARD_RUN "}", {}},
    {"HostBridgeFromPciConfig",
     R"({"board": {}, "hardware": {"pci-config": [{"bus": 0, "device": 0, "function": 0, "register": "0xFC", "width": 8, "value": 0}]}, )" BOARD_RUN "}",
     R"({"board": {"silicon-conditions": {"host-bridge": false}}, )" BOARD_RUN "}", {}},
    {"HubRevisionFromPciConfig",
     R"({"board": {}, "hardware": {"pci-config": [{"bus": 0, "device": 31, "function": 0, "register": 8, "width": 8, "value": 0}]}, )" BOARD_RUN "}",
     R"({"board": {"silicon-conditions": {"hub-revision": false}}, )" BOARD_RUN "}", {}},
};

// Holds no state of its own, so a case depends on nothing but its three runs, each made in a
// folder of its own.
class SectionsMeet : public ::testing::TestWithParam<SameBoard> {};

// Three runs decide a case: the value stated elsewhere, the same value stated by the board, and
// the bare board. The first two have to agree and the third has to differ; agreement alone would
// also hold if the value were ignored in both places.
TEST_P(SectionsMeet, ExplicitValueStands) {
  const SameBoard &Case = GetParam();
  const RunResult Explicit = RunDescription(Case.Explicit);
  const RunResult Board = RunDescription(Case.BoardSays, Case.BoardArguments);
  // The same for every case, with neither a value nor arguments. It is run afresh each time
  // instead of being shared, which keeps a case runnable alone under a test filter.
  const RunResult Alone = RunDescription(R"({"board": {}, )" BOARD_RUN "}");
  // Assertions, not expectations: after a failed run the output may be empty or cut short, and the
  // comparisons below would then report a difference that says nothing about the board.
  ASSERT_EQ(Explicit.Status, 0) << Explicit.Err;
  ASSERT_EQ(Board.Status, 0) << Board.Err;
  ASSERT_EQ(Alone.Status, 0) << Alone.Err;
  // The comparison starts at the first boot because the summary before it names the section a
  // value comes from, and so differs between the two runs by design.
  EXPECT_EQ(Boots(Explicit.Out), Boots(Board.Out));
  // Guards the check above. With a value that has no effect the two boots would be equal for the
  // wrong reason, and this is the line that shows it.
  EXPECT_NE(Boots(Board.Out), Boots(Alone.Out)) << "the case does not change what the board driver does";
}

// Reuses the prefix PlatformSim, which is allowed because the suite is another one; the full names
// start with PlatformSim/SectionsMeet and do not collide with those of Refused.
INSTANTIATE_TEST_SUITE_P(PlatformSim, SectionsMeet, ::testing::ValuesIn(kSameBoards),
                         [](const ::testing::TestParamInfo<SameBoard> &Info) { return std::string(Info.param.Name); });

// The summary says where a value the board leaves to another section comes from.
TEST(PlatformSim, BoardSummaryNamesTheOtherSection) {
  // Mixes the possible sources in one line of the summary: the family comes from a PCD, the
  // processor signature from CPUID, the host-bridge condition from the board section, and the
  // board id and hub revision from the board's defaults. The empty step list keeps the run short,
  // as the summary does not depend on the steps.
  const RunResult R = RunDescription(
      R"({"board": {"silicon-conditions": {"host-bridge": false}}, "pcds": [{"token": 279, "type": "UINT8", "value": 7}],
          "hardware": {"cpuid": [{"leaf": 1, "eax": "0x000B06A2"}]}, "steps": []})");
  ASSERT_EQ(R.Status, 0) << R.Err;
  // One needle for the whole line, so the order of the parts is pinned as well. The index in
  // pcds[0] and hardware.cpuid[0] is the position in the description, and moving an entry in the
  // JSON above changes the expected text.
  EXPECT_NE(R.Out.find("  board: family from pcds[0], board id 27, processor signature from hardware.cpuid[0], host-bridge "
                       "byte misses its condition, hub revision meets its condition, PCDs declared in pcds: 279 (pcds[0])\n"),
            std::string::npos)
      << R.Out;
}

// "Setup" and "SetupVolatileData" given in variables are the ones the board
// driver finds: its writes start from them.
TEST(PlatformSim, BoardKeepsTheDescribedSetupVariables) {
  // Two hex digits make one byte, so 3224 bytes need 6448 digits. The length has to equal the 3224
  // bytes the driver writes back, or the line checked below would report another size.
  std::string Setup(3224 * 2, '0');
  // Replaces two digits, which is one byte: byte 0 becomes AA and the string keeps its length. A
  // marker at the very start is the easiest to find again, as the first dump line begins with it.
  Setup.replace(0, 2, "AA");
  // --full is needed here because the kept byte does not change. The short form lists changed
  // bytes only, so AA would not appear in it.
  const RunResult R = RunDescription(
      R"({"board": {}, )" BOARD_RUN R"(, "variables": [
          {"name": "Setup", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "NV+BS+RT", "data": ")" + Setup + R"("},
          {"name": "SetupVolatileData", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "BS", "data": "0102"}]})",
      {"--full"});
  // The exit status is checked first so that a refused description, for instance one with a wrong
  // number of digits, shows its error line instead of a search that finds nothing.
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The driver rewrote Setup from the described bytes (AA kept) ...
  EXPECT_NE(R.Out.find("    Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 NV+BS+RT 3224 bytes -> EFI_SUCCESS (replaced)\n      0000: AA"),
            std::string::npos)
      << R.Out;
  // ... and SetupVolatileData from the described 2 bytes, not the board's 109.
  const RunResult Changed = RunDescription(
      R"({"board": {}, )" BOARD_RUN R"(, "variables": [
          {"name": "SetupVolatileData", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "attributes": "BS", "data": "0102"}]})");
  // This second run leaves out --full and "Setup". The size change is a line of the short form,
  // and "Setup" then comes from the board section again, so the run shows one described variable
  // beside the board's own.
  ASSERT_EQ(Changed.Status, 0) << Changed.Err;
  // The step from 2 to 109 proves the starting point: had the described two bytes been ignored,
  // the driver would have found the board's 109 bytes and no size line would be printed.
  EXPECT_NE(Changed.Out.find("    SetupVolatileData EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 BS 109 bytes -> EFI_SUCCESS (replaced)\n"
                             "      size 2 -> 109\n"),
            std::string::npos)
      << Changed.Out;
}

// ---------------------------------------------------------------------------
// Output.

std::vector<std::string> NamedScenarios() {
  // The names come from the scenario folder, so a new .json file there joins the repeat test
  // without a change here. It then also has to meet that test's conditions, such as exit status 0.
  std::vector<std::string> Names;
  // Other files in the folder are passed over. The stem, "board" for board.json, is the name that
  // --scenario takes.
  for (const auto &E : fs::directory_iterator(PLATFORM_SIM_SCENARIO_DIR))
    if (E.path().extension() == ".json") Names.push_back(E.path().stem().string());
  // A directory is listed in no particular order. Sorting gives the same order on every machine,
  // so failures come in the same sequence.
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Two runs of one scenario have different process ids and different folders, so anything taken
// from either would show up as a difference. Being a loop over the scenarios inside one test, it
// reports failures with the scenario's name in the text and goes on to the next one.
TEST(PlatformSim, EveryNamedScenarioPrintsTheSameBytesTwice) {
  const auto Names = NamedScenarios();
  // Keeps the test from passing without work: with an empty folder, or one that holds other files,
  // the loops below would run zero times and check nothing.
  ASSERT_GE(Names.size(), 4u);
  for (const std::string &Name : Names) {
    // Both forms are compared because --full prints bytes that the short form leaves out, and a
    // value that changes from run to run could sit in just those.
    for (const std::vector<std::string> &Arguments : {std::vector<std::string>{}, std::vector<std::string>{"--full"}}) {
      const RunResult First = RunScenario(Name, Arguments);
      const RunResult Second = RunScenario(Name, Arguments);
      EXPECT_EQ(First.Status, 0) << Name << ": " << First.Err;
      EXPECT_EQ(First.Out, Second.Out) << Name << (Arguments.empty() ? "" : " --full");
      EXPECT_EQ(First.Err, Second.Err) << Name;
      // On 64-bit Linux the addresses of a position-independent program usually begin with 0x55.
      // The comparison above misses an address when both runs are loaded at the same place, as
      // without address randomisation, so it is looked for by its digits. The search is plain
      // text: a scenario that prints a harmless value such as 0x5512 fails here too.
      EXPECT_EQ(First.Out.find("0x55"), std::string::npos) << Name << ": a host address printed\n" << First.Out;
    }
  }
}

// PCD values that are host addresses print as what they point at.
TEST(PlatformSim, PcdAddressesPrintAsWhatTheyPointAt) {
  // The board scenario has the board driver publish addresses through 64-bit PCD writes. Printed
  // as numbers they would change between runs and break the comparison of two runs, which is why
  // the report puts a description in angle brackets in their place.
  const RunResult R = RunScenario("board");
  ASSERT_EQ(R.Status, 0) << R.Err;
  // Each needle runs from the indentation to the newline, so the token, the description and the
  // status are checked together. The 45 items and 2 records are stated again in
  // BoardScenarioReport; a change to what the driver publishes has to be made in both tests.
  for (const char *Line : {"    Set64 583 = <override list of Setup, 45 items> -> EFI_SUCCESS\n",
                           "    Set64 495 = <board entry table, 2 records> -> EFI_SUCCESS\n", "    Set64 513 = <board::QueryBoardId> -> EFI_SUCCESS\n",
                           "    Set64 534 = <buffer of PCD 32> -> EFI_SUCCESS\n"})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
}

// A write shows the bytes it changed; --full shows the variable whole.
TEST(PlatformSim, VariableWritesShowTheChangedBytesOrTheWhole) {
  // No drivers and no steps, so nothing can write to the variable. The run shows how a described
  // variable is listed when it still holds its first value.
  const std::string Description =
      R"({"drivers": [], "variables": [
           {"name": "Flags", "guid": "12345678-1234-1234-1234-123456789ABC", "attributes": "NV+BS", "data": "00112233"}],
          "steps": []})";
  const RunResult R = RunDescription(Description);
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The words in brackets stand where a changed variable has its list of changed bytes, so an
  // untouched variable is printed without its data.
  EXPECT_NE(R.Out.find("  Flags 12345678-1234-1234-1234-123456789ABC NV+BS 4 bytes (as at power-on)\n"), std::string::npos) << R.Out;

  // The board scenario: the driver's Setup write changes one byte, at 85,
  // beyond the first 32; --full prints all 3224 bytes, 32 to a line.
  const RunResult Changes = RunScenario("board");
  ASSERT_EQ(Changes.Status, 0) << Changes.Err;
  // The offset in a list of changes is decimal, while the offsets of the --full dump are
  // hexadecimal: byte 85 here is byte 0x55 there.
  EXPECT_NE(Changes.Out.find("    Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 NV+BS+RT 3224 bytes -> EFI_SUCCESS (replaced)\n"
                             "      85: 00 -> 70\n"),
            std::string::npos)
      << Changes.Out;
  // The same change appears a second time, with less indentation and no status, in the closing
  // list of what differs from power-on. The needle includes the spaces before "Setup" and before
  // the offset, which sets it apart from the line of the write.
  EXPECT_NE(Changes.Out.find("  Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 NV+BS+RT 3224 bytes\n    85: 00 -> 70\n"),
            std::string::npos)
      << "changed since power-on\n" << Changes.Out;
  const RunResult Full = RunScenario("board", {"--full"});
  ASSERT_EQ(Full.Status, 0) << Full.Err;
  // The dump line holding byte 85 starts at 64, or 0x40. Before it come 85 - 64 = 21 zero bytes,
  // then 70, then 10 more, which makes 21 + 1 + 10 = 32 bytes. The needle ends in the newline, so
  // the width of the line is checked along with its content.
  EXPECT_NE(Full.Out.find("      0040: " + std::string(2 * 21, '0') + "70" + std::string(2 * 10, '0') + "\n"), std::string::npos)
      << Full.Out;
  // 100 full lines cover 100 * 32 = 3200 bytes, or 0xC80, and leave 3224 - 3200 = 24. The last
  // line must stop there and not be filled up to 32.
  EXPECT_NE(Full.Out.find("      0C80: " + std::string(2 * 24, '0') + "\n"), std::string::npos) << "the last 24 of 3224 bytes";
}

// What the board driver published, as the board scenario reports it.
TEST(PlatformSim, BoardScenarioReport) {
  // Reads the part of the report that lists what was published, where the test above on PCD
  // addresses reads the single writes. Both take their text from the same scenario, so an edit to
  // board.json can touch either.
  const RunResult R = RunScenario("board");
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The first five needles are whole lines. The last ends after the GUID and a space, so it pins
  // that the variable is reported, not its attributes or size.
  for (const char *Line : {"  Setup (PCDs 583/584): 45 items\n", "  SovelSetup (PCDs 577/578): 20 items\n",
                           "  ZentorSetup (PCDs 575/576): not published\n", "Board entry table (PCDs 495/494): 2 records\n",
                           "    SetBool 503 = 0x1 -> EFI_SUCCESS\n", "    BoardInfoSetup 1E785E1A-8EC4-49E4-8275-FBBDEDED18E7 "})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
}

// The controller conversation and the recovery steps' answers, as the
// recovery scenarios print them: the conversation before the variables
// written, the steps' answers after them.
TEST(PlatformSim, RecoveryScenarioReports) {
  // Ties a scenario to pieces of its output. Keeping them in a table lets one loop run each
  // scenario once, however many pieces are looked for.
  struct Pinned {
    const char *Scenario;
    // A piece may span several lines, and then it also pins that they follow each other directly.
    // The pieces are searched for one by one from the start of the output, so their order in this
    // list is not checked; lines whose order matters have to share a piece.
    std::vector<const char *> Lines;
  };
  // The offsets of the trust anchor lists follow from the layout: a 28-byte list header, a 16-byte
  // owner, then the certificate. A certificate of 13 bytes makes 28 + 16 + 13 = 57, so list 2
  // starts at 57; 11 bytes add 55, giving 112; 20 add 64, giving 176; 283 add 327, giving 503; and
  // 18 add 62, which ends the variable at 565. Changing one certificate moves every later offset
  // and the total.
  const Pinned kCases[] = {
      {"recovery-messages",
       {"\nBoot 1\n  controller: capability read 0x1F\n  controller: boot state 0x0\n  controller: parameter block request\n"
        "  controller: trust anchor 0 request: 12 bytes\n  controller: trust anchor 1 request: 3 bytes, last\n"
        "  controller: trust anchor 2 request: no answer\n  controller: event (5, 0, 0) parameter fetch finished\n"
        "  controller: event (5, 1, 2) boot option created: HTTPS\n  controller: boot state 0x1\n",
        "\nBoot 2\n  controller: capability read 0x1F\n  controller: capability update 0x17, result 4\n"
        "  controller: event (3, 5, 0) failure: TLS session\n",
        "  controller: boot state 0x1FFFF\n  sync capabilities: EFI_INVALID_PARAMETER\n",
        "  fetch parameters: EFI_SUCCESS, boot type 0, path \"PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)\", 2 records\n"
        "  fetch trust anchor 0: EFI_SUCCESS, length 12\n  fetch trust anchor 1: EFI_INVALID_PARAMETER, length 3\n"
        "  fetch trust anchor 2: EFI_TIMEOUT\n"}},
      {"recovery-network",
       {"  connect: wireless controller, recursive\n"
        "  select network: EFI_SUCCESS, PciRoot(0x0)/Pci(0x4,0x0)/MAC(525400AABBCC,0x1)/"
        "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()\n"}},
      // Four 0x24 exchanges, each certificate a list of its own behind the
      // other owner's; the removal leaves that list byte for byte.
      {"recovery-trust-anchors",
       {"  variable TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS, 57 bytes\n",
        "    TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS+APPEND 55 bytes -> EFI_SUCCESS (appended)\n      size 57 -> 112\n"
        "      57: (new) A159C0A5E494A74A87B5AB155C2BF07237000000000000001B000000B1F875F5A8C47145BAB0135DBB09DBFF"
        "3009300030000303000102\n",
        "  controller: trust anchor 0 request: 11 bytes\n  controller: trust anchor 1 request: 20 bytes\n"
        "  controller: trust anchor 2 request: 283 bytes\n  controller: trust anchor 3 request: 18 bytes, last\n"
        "  variables written:\n",
        "  provision trust anchors: EFI_SUCCESS\n  TlsCaCertificate: 565 bytes\n"
        "    list 1 at 0: X.509, owner 11111111-2222-3333-4444-555555555555, certificate of 13 bytes\n"
        "    list 2 at 57: X.509, owner F575F8B1-C4A8-4571-BAB0-135DBB09DBFF, certificate of 11 bytes\n"
        "    list 3 at 112: X.509, owner 352791B0-2931-4E4E-91F8-0BB4DA6EC76A, certificate of 20 bytes\n"
        "    list 4 at 176: X.509, owner F021CB20-FE1B-4FEC-8A2E-73774D180C38, certificate of 283 bytes\n"
        "    list 5 at 503: X.509, owner B801E82A-B794-4F56-BC15-B07812BC5732, certificate of 18 bytes\n"
        "  HTTPS session: would start, 5 CA certificates\n",
        "  remove trust anchor 0 (owner F575F8B1-C4A8-4571-BAB0-135DBB09DBFF): EFI_SUCCESS\n"
        "  remove trust anchor 1 (owner 352791B0-2931-4E4E-91F8-0BB4DA6EC76A): EFI_SUCCESS\n"
        "  remove trust anchor 2 (owner F021CB20-FE1B-4FEC-8A2E-73774D180C38): EFI_SUCCESS\n"
        "  remove trust anchor 3 (owner B801E82A-B794-4F56-BC15-B07812BC5732): EFI_SUCCESS\n"
        "  TlsCaCertificate: 57 bytes\n"
        "    list 1 at 0: X.509, owner 11111111-2222-3333-4444-555555555555, certificate of 13 bytes\n"
        "  HTTPS session: would start, 1 CA certificate\n",
        "  TlsCaCertificate EFI_TLS_CA_CERTIFICATE_GUID NV+BS 57 bytes (as at power-on)\n"}},
      // The system partition and the USB stick hold both Windows files with
      // media present; the second disk lacks the BCD, the third has no media.
      {"recovery-targets",
       {"  storage volume 3: PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x2,0xFFFF,0x0)/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,"
        "0x800,0x32000), 2 files, media absent; ",
        "  storage volume 4: PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,0x800,"
        "0x3B000), 2 files, media present, removable; ",
        "\nBoot 1\n  controller: target list: 3 entries: PBA \"OEM PBA\" \\OemPba.efi, "
        "WinRe \"KelvaneWinRe\" PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,"
        "0x800,0x32000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi, "
        "WinRe \"KelvaneWinRe\" PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT,1E5A3C01-2D4B-114F-9A0B-525400123456,"
        "0x800,0x3B000)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi, result 0\n"
        "  discover PBA targets: EFI_SUCCESS\n  discover WinRE targets: EFI_SUCCESS\n  send target list: EFI_SUCCESS, 3 entries\n"
        "  files left open: none\n"}},
  };
  for (const Pinned &Case : kCases) {
    const RunResult R = RunScenario(Case.Scenario);
    // Leaves the whole test at the first scenario that fails, since the pieces of a failed run
    // would all be reported as not found and hide the error text.
    ASSERT_EQ(R.Status, 0) << Case.Scenario << ": " << R.Err;
    // The complete output is added to each failure, as a piece that differs in one character can
    // be compared only against what was really printed.
    for (const char *Line : Case.Lines) EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
  }
  // One provisioning run asks for each trust anchor once.
  const RunResult Anchors = RunScenario("recovery-trust-anchors");
  // Counts each line the controller printed, not just the trust anchor requests. Four therefore
  // means one request per anchor and no other message in that run.
  std::size_t Requests = 0;
  // The search goes on one character past the last match. Starting again at At would find the same
  // line for ever.
  for (auto At = Anchors.Out.find("  controller: "); At != std::string::npos; At = Anchors.Out.find("  controller: ", At + 1))
    ++Requests;
  EXPECT_EQ(Requests, 4u) << Anchors.Out;
  // Only the wireless function is connected: the wired one (class 2/0) is not.
  const RunResult Network = RunScenario("recovery-network");
  // The scenario has more than one network function, so the number of "connect" lines shows which
  // were left alone; the table above has already checked that the line names the wireless one.
  const auto First = Network.Out.find("  connect: ");
  // Has to be an assertion. Without any "connect" line First is npos, First + 1 wraps round to 0,
  // and the search below would find nothing from the start and pass.
  ASSERT_NE(First, std::string::npos) << Network.Out;
  EXPECT_EQ(Network.Out.find("  connect: ", First + 1), std::string::npos) << Network.Out;
}

// What the described controller and network do to the driver's routines:
// each misbehaviour and network shape, by the lines after the boot. A line
// prefixed "!" must not appear.
TEST(PlatformSim, RecoveryPeersAsDescribed) {
  // Each case boots its own small description with no drivers, so the recovery routines meet one
  // peculiarity at a time. The routines' errors are part of the expected text: the command itself
  // still exits with 0 when a step answers EFI_DEVICE_ERROR.
  struct Case {
    const char *Name;
    // A std::string, unlike the plain pointers in Refusal, because many cases are put together at
    // run time by the helpers below. It has to start with "{" and a member directly after it; the
    // loop relies on both.
    std::string Description;
    std::vector<std::string> Lines;
  };
  // A function of class 2 with sub-class 0x80 is what the routines take for the wireless
  // controller. It has no load-file handle in "load-files": the child is listed under the
  // function, so a handle appears only once the function has been connected.
  const std::string Wireless4 = R"("pci-functions": [{"device": 4, "class": 2, "sub-class": "0x80", "children": ["ipv4"]}])";
  // Differs from Wireless4 in the child alone, so the two cases that use them show that the IP
  // kind decides between EFI_SUCCESS and EFI_UNSUPPORTED.
  const std::string Wireless6 = R"("pci-functions": [{"device": 4, "class": 2, "sub-class": "0x80", "children": ["ipv6"]}])";
  // One volume and the target list without the pre-boot application.
  const auto Volume = [](const std::string &Shape, const std::string &Files) {
    // Shape is a list of members for the volume and may be empty, in which case no comma is
    // written; Files is the content of the list. Volume("\"sata-port\": 1", "") gives
    // {"sata-port": 1, "files": []}. With "pba" off, an entry in the target list can come only
    // from the volume.
    return R"({"mgmt-controller": {}, "storage": {"volumes": [{)" + Shape + (Shape.empty() ? "" : ", ") + R"("files": [)" +
           Files + R"(]}]}, "steps": [{"step": "recovery-send-target-list", "pba": false}]})";
  };
  // The two files that make a volume a recovery target. The doubled backslashes stay as written in
  // the raw string, and the JSON reader turns each pair into one. Other cases write a similar pair
  // with one property changed, such as a size of 0 or a failing GetInfo.
  const std::string Windows = R"({"path": "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "size": 4096}, )"
                              R"({"path": "\\EFI\\Microsoft\\Recovery\\BCD", "size": 512})";
  // Stops inside the path, after the port number, so the rest of the device path is not repeated
  // in each case. "1 entry" in front still pins that the volume was listed and that nothing else
  // was.
  const std::string WinReOnPort1 = "  controller: target list: 1 entry: WinRe \"KelvaneWinRe\" PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,";
  // A volume that does not qualify is no error: the list is sent all the same, with zero entries
  // and result 0.
  const std::string NoTarget = "  controller: target list: 0 entries, result 0\n";
  // "TlsCaCertificate" at power-on with one X.509 list of another owner whose
  // entry is Entry (16-byte owner, then the certificate).
  const auto Seeded = [](const std::string &ListSize, const std::string &EntrySize, const std::string &Entry,
                         const std::string &Steps) {
    // The sizes are passed as hex text in memory order, lowest byte first, because they go
    // straight into the variable's bytes. For a 3-byte certificate the entry is 16 + 3 = 19, or
    // "13000000", and the list 28 + 19 = 47, or "2F000000". They are parameters and not computed,
    // so that a case can state a size that does not fit: "FF000000" claims 255 bytes where 28 + 29
    // = 57 are present.
    return R"({"variables": [{"name": "TlsCaCertificate", "guid": "FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE", )"
           R"("attributes": "NV+BS", "data": "A159C0A5E494A74A87B5AB155C2BF072)" +
           ListSize + "00000000" + EntrySize + Entry + R"("}], "mgmt-controller": {}, "steps": )" + Steps + "}";
  };
  // Each field of this GUID repeats one digit. The first three fields are stored lowest byte
  // first, and with equal digits the stored bytes and the printed form read alike, so the value
  // can be compared by eye with 11111111-2222-3333-4444-555555555555.
  const std::string OtherOwner = "11111111222233334444555555555555";
  // A step's failure shows in three ways, and a case usually pins more than one: the controller
  // line, the step's status, and what must not follow. In SecondCertificateNotDer anchor 1 is
  // asked for and rejected, anchor 2 is never asked for, and the first certificate stays stored as
  // 28 + 16 + 11 = 55 bytes. In MaskWithoutThePbaBit the mask 29 is 31 less bit 1, so the PBA
  // discovery is left out while the WinRE one still runs.
  const Case kCases[] = {
      {"ControllerInModeOne", R"({"mgmt-controller": {"mode": 1}, "steps": ["recovery-sync-capabilities"]})",
       {"  sync capabilities: EFI_UNSUPPORTED\n", "!  controller: "}},
      {"GetModeFails", R"({"mgmt-controller": {"get-mode-status": "EFI_DEVICE_ERROR"}, "steps": ["recovery-sync-capabilities"]})",
       {"  sync capabilities: EFI_UNSUPPORTED\n", "!  controller: "}},
      {"BootStateSendFails",
       R"({"mgmt-controller": {"faults": {"0x19": "send-fails"}}, "steps": [{"step": "recovery-send-boot-state", "state": 1}]})",
       {"  controller: boot state 0x1 (send failed)\n", "  send boot state: EFI_DEVICE_ERROR\n"}},
      {"CapabilityAnswerWrongVersion",
       R"({"mgmt-controller": {"faults": {"0x21": "wrong-version"}}, "steps": ["recovery-sync-capabilities"]})",
       {"  controller: capability read 0x1F\n  sync capabilities: EFI_DEVICE_ERROR\n", "!capability update"}},
      {"SetupTurnsPbaOff",
       R"({"mgmt-controller": {"capability-word": 0}, "steps": [{"step": "recovery-sync-capabilities", "pba": false}]})",
       {"  controller: capability read 0x0\n  controller: capability update 0x1A, result 0\n  sync capabilities: EFI_SUCCESS\n"}},
      {"ParameterAnswerWrongNonce",
       R"({"mgmt-controller": {"parameters": {"boot-type": 2}, "faults": {"0x23": "wrong-nonce"}}, "steps": ["recovery-fetch-parameters"]})",
       {"  controller: parameter block request", "  fetch parameters: EFI_DEVICE_ERROR, boot type 0, path \"\", 0 records\n"}},
      {"ParameterBlockAsDescribed",
       R"({"mgmt-controller": {"parameters": {"boot-type": 2, "tlv-count": 7, "records": [{"type": 20, "hex": "00"}]}},
           "steps": ["recovery-fetch-parameters"]})",
       {"  fetch parameters: EFI_SUCCESS, boot type 2, path \"\", 7 records\n"}},
      {"ParameterRecordOfLengthZero",
       R"({"mgmt-controller": {"parameters": {"boot-type": 2, "records": [{"type": 20, "hex": ""}]}},
           "steps": ["recovery-fetch-parameters"]})",
       {"  fetch parameters: EFI_SUCCESS, boot type 2, path \"\", 1 records\n"}},
      {"CertificateLengthAboveTheArea",
       R"({"mgmt-controller": {"certificates": ["300A30003000030400010203"], "certificate-length": 4101},
           "steps": [{"step": "recovery-fetch-trust-anchor", "index": 0}]})",
       {"  fetch trust anchor 0: EFI_INVALID_PARAMETER, length 4101\n"}},
      {"CertificateAnswerWrongSubCommand",
       R"({"mgmt-controller": {"certificates": ["300A30003000030400010203"], "faults": {"0x24": "wrong-sub-command"}},
           "steps": [{"step": "recovery-fetch-trust-anchor", "index": 0}]})",
       {"  fetch trust anchor 0: EFI_DEVICE_ERROR\n"}},
      {"NoControllerDescribed", R"({"steps": ["recovery-sync-capabilities"]})", {"  sync capabilities: EFI_NOT_FOUND\n"}},
      {"WiredIpv4FirstConnectsNothing",
       R"({"network": {"load-files": [{"http-boot": "ipv4", "device": 3, "mac": "525400123456"}], )" + Wireless4 +
           R"(, "wireless-recovery": true}, "steps": ["recovery-select-network"]})",
       {"  select network: EFI_SUCCESS, PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/IPv4(", "!  connect: "}},
      {"PathlessHandleWiredOnly", R"({"network": {"load-files": [{"path": null}]}, "steps": ["recovery-select-network"]})",
       {"  select network: EFI_NOT_FOUND, no path\n"}},
      {"WirelessWithoutProfileSync",
       R"({"network": {)" + Wireless4 + R"(, "wireless-recovery": true}, "steps": ["recovery-select-network"]})",
       {"  connect: wireless controller, recursive\n", "  select network: EFI_NOT_FOUND, no path\n"}},
      {"WirelessNotConnected",
       R"({"network": {)" + Wireless4 + R"(, "profile-sync": "EFI_NOT_READY", "wireless-recovery": true}, "steps": ["recovery-select-network"]})",
       {"  select network: EFI_NOT_FOUND, no path\n"}},
      {"WirelessIpv6Child",
       R"({"network": {)" + Wireless6 + R"(, "profile-sync": "EFI_SUCCESS", "wireless-recovery": true}, "steps": ["recovery-select-network"]})",
       {"  select network: EFI_UNSUPPORTED, PciRoot(0x0)/Pci(0x4,0x0)/MAC(525400123460,0x1)/IPv6("}},
      {"WirelessRecoveryFromPcds",
       R"({"pcds": [{"token": 389, "type": "BOOLEAN", "value": true}], "network": {)" + Wireless4 +
           R"(, "profile-sync": "EFI_SUCCESS"}, "steps": ["recovery-select-network"]})",
       {"wireless recovery from pcds[0]\n", "  select network: EFI_SUCCESS, PciRoot(0x0)/Pci(0x4,0x0)/MAC(525400123460,0x1)/IPv4("}},

      // Volume shapes: only present media with both files of a size above 0
      // is a recovery environment; every file opened is closed again.
      {"VolumeWithBothFiles", Volume(R"("sata-port": 1)", Windows),
       {WinReOnPort1, "  send target list: EFI_SUCCESS, 1 entry\n", "  files left open: none\n"}},
      {"VolumeNamesInOtherCase",
       Volume(R"("sata-port": 1)", R"({"path": "\\efi\\microsoft\\boot\\BOOTMGFW.EFI", "size": 1}, )"
                                    R"({"path": "\\EFI\\MICROSOFT\\RECOVERY\\bcd", "size": 1})"),
       {WinReOnPort1, "  files left open: none\n"}},
      {"VolumeWithAnEmptyBcd",
       Volume(R"("sata-port": 1)", R"({"path": "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "size": 4096}, )"
                                    R"({"path": "\\EFI\\Microsoft\\Recovery\\BCD", "size": 0})"),
       {NoTarget, "  files left open: none\n"}},
      {"VolumeWhoseBootManagerInfoFails",
       Volume(R"("sata-port": 1)", R"({"path": "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", "size": 4096, "get-info-status": "EFI_DEVICE_ERROR"}, )"
                                    R"({"path": "\\EFI\\Microsoft\\Recovery\\BCD", "size": 512})"),
       {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi 4096 bytes (GetInfo EFI_DEVICE_ERROR)", NoTarget, "  files left open: none\n"}},
      {"VolumeThatDoesNotOpen", Volume(R"("sata-port": 1, "open-volume-status": "EFI_VOLUME_CORRUPTED")", Windows),
       {", media present, OpenVolume EFI_VOLUME_CORRUPTED; ", NoTarget, "  files left open: none\n"}},
      {"VolumeWithoutMedia", Volume(R"("sata-port": 1, "media-present": false)", Windows), {", media absent; ", NoTarget}},
      {"VolumeWithoutBlockIo", Volume(R"("sata-port": 1, "block-io": false)", Windows), {", no block I/O; ", NoTarget}},
      {"VolumeWithoutAPath", Volume(R"("path": null)", Windows),
       {"  storage volume 1: no path, 2 files, media present; ", NoTarget, "  files left open: none\n"}},
      {"VolumeGivenAsPathBytes",
       Volume(R"("path": "0101060002017FFF0400")", Windows),
       {"  controller: target list: 1 entry: WinRe \"KelvaneWinRe\" Pci(0x1,0x2)/\\EFI\\Microsoft\\Boot\\bootmgfw.efi, result 0\n"}},
      {"NoVolumesAtAll", R"({"mgmt-controller": {}, "storage": {"volumes": []}, "steps": ["recovery-send-target-list"]})",
       {"  storage: no volumes\n", "  controller: target list: 1 entry: PBA \"OEM PBA\" \\OemPba.efi, result 0\n",
        "  files left open: none\n"}},

      // The target list's gates: the setup flag and the capability bit of each
      // discovery. A discovery's failure (no file system at all) still sends the list.
      {"MaskWithoutThePbaBit", R"({"mgmt-controller": {}, "steps": [{"step": "recovery-send-target-list", "mask": 29}]})",
       {"!discover PBA", "  discover WinRE targets: EFI_NOT_FOUND\n", NoTarget}},
      {"WinReTurnedOff", R"({"mgmt-controller": {}, "steps": [{"step": "recovery-send-target-list", "winre": false}]})",
       {"  discover PBA targets: EFI_SUCCESS\n", "!discover WinRE", "  send target list: EFI_SUCCESS, 1 entry\n"}},
      {"NothingAllowedStillSendsTheList", R"({"mgmt-controller": {}, "steps": [{"step": "recovery-send-target-list", "mask": 0}]})",
       {"!discover ", NoTarget, "  send target list: EFI_SUCCESS, 0 entries\n"}},

      // Trust anchors against the controller and what the variable held.
      {"SecondCertificateNotDer",
       R"({"mgmt-controller": {"certificates": ["3009300030000303000102", "300100", "3009300030000303000102"]},
           "steps": ["recovery-provision-trust-anchors"]})",
       {"  controller: trust anchor 1 request: 3 bytes\n", "!trust anchor 2 request", "  provision trust anchors: EFI_INVALID_PARAMETER\n",
        "  TlsCaCertificate: 55 bytes\n    list 1 at 0: X.509, owner F575F8B1-C4A8-4571-BAB0-135DBB09DBFF, certificate of 11 bytes\n"
        "  HTTPS session: would start, 1 CA certificate\n"}},
      {"FirstExchangeFailsNothingStored",
       R"({"mgmt-controller": {"certificates": ["3009300030000303000102"], "faults": {"0x24": "send-fails"}},
           "steps": ["recovery-provision-trust-anchors"]})",
       {"  provision trust anchors: EFI_DEVICE_ERROR\n", "!TlsCaCertificate"}},
      {"OtherOwnersCertificateUnusable", Seeded("2F000000", "13000000", OtherOwner + "300100", R"(["recovery-remove-trust-anchors"])"),
       {"  remove trust anchor 3 (owner B801E82A-B794-4F56-BC15-B07812BC5732): EFI_SUCCESS\n",
        "    list 1 at 0: X.509, owner 11111111-2222-3333-4444-555555555555, certificate of 3 bytes\n",
        "  HTTPS session: would not start, EFI_ABORTED: certificate 0 does not parse\n", "!variables written"}},
      {"ListRunningPastTheData", Seeded("FF000000", "1D000000", OtherOwner + "300B3003020109300003020099", R"(["recovery-remove-trust-anchors"])"),
       {"  remove trust anchor 0 (owner F575F8B1-C4A8-4571-BAB0-135DBB09DBFF): EFI_VOLUME_CORRUPTED\n",
        "    list 1 at 0: out of shape (list size 255, header size 0, entry size 29)\n",
        "  HTTPS session: would not start, EFI_INVALID_PARAMETER: list at offset 0: size 255 outside the data\n",
        "!variables written"}},
  };
  for (const Case &C : kCases) {
    // Works on a copy because the table is const, and the insertion below changes the text.
    std::string Description = C.Description;
    // Position 1 is just behind the opening brace, so {"steps": ...} becomes {"drivers": [],
    // "steps": ...}. A description with a space in front of the brace would be broken by this, an
    // empty one would be left with a trailing comma, and one that names "drivers" itself would be
    // refused because a member is given twice.
    Description.insert(1, R"("drivers": [], )");
    const RunResult R = RunDescription(Description);
    // A case whose description is refused ends the test here with its name and the error line; the
    // cases after it are then not run.
    ASSERT_EQ(R.Status, 0) << C.Name << ": " << R.Err;
    for (const std::string &Line : C.Lines) {
      // The mark is cut off before the search. The absent text is looked for in the whole output,
      // the summary ahead of the boot included, so it has to be something the summary would not
      // print either. "!  controller: " keeps its leading spaces for that reason.
      if (Line[0] == '!') EXPECT_EQ(R.Out.find(Line.substr(1)), std::string::npos) << C.Name << ": " << Line << "\n" << R.Out;
      else EXPECT_NE(R.Out.find(Line), std::string::npos) << C.Name << ": " << Line << "\n" << R.Out;
    }
  }
}

// Certificates come as hex or as DER files beside the description.
TEST(PlatformSim, CertificateFilesAreRelativeToTheDescription) {
  // The folder is filled by hand because RunDescription writes a single file, "case.json", and
  // starts the command right beside it.
  Workspace W;
  // A file stream does not create folders, and Write does not report a file that failed to open,
  // so the subfolder must exist first. The certificate written next is given with its length of 12
  // because it contains zero bytes: taken as a C string it would end at the first of them, after 3
  // bytes.
  fs::create_directories(W.Dir() / "d");
  // The outer structure of a certificate: SEQUENCE { SEQUENCE, SEQUENCE, BIT STRING }, 12 bytes.
  W.Write("d/ca.der", std::string("\x30\x0A\x30\x00\x30\x00\x03\x04\x00\x01\x02\x03", 12));
  // "ca.der" is named without the folder although the command starts one level above it. Only a
  // search beside the description finds the file; one in the current folder would fail. The second
  // certificate is given as hex, so both forms are used in one list.
  W.Write("d/case.json", R"({"drivers": [], "mgmt-controller": {"certificates": [{"file": "ca.der"}, "3000"]},
      "steps": [{"step": "recovery-fetch-trust-anchor", "index": 0}, {"step": "recovery-fetch-trust-anchor", "index": 1}]})");
  // The description is passed as a path with a folder in it, and that is the point of the test:
  // RunDescription always uses a bare file name, where the two places are the same.
  const RunResult R = RunIn(W, {"d/case.json"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The lengths show which source was read: 12 bytes from the file, 2 from "3000". The second is
  // handed over by the controller and turned down by the fetch, so the controller's line and the
  // step's line disagree on purpose, while the run still exits with 0.
  for (const char *Line : {"  controller: trust anchor 0 request: 12 bytes\n", "  controller: trust anchor 1 request: 2 bytes, last\n",
                           "  fetch trust anchor 0: EFI_SUCCESS, length 12\n", "  fetch trust anchor 1: EFI_INVALID_PARAMETER, length 2\n"})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
}

}  // namespace

// What the default scenario's drivers keep in pool after a boot: the hot-plug
// driver's root controller list and the board driver's published lists (both
// kept by design), the recovery driver's copy of the boot-options record, and
// in the recovery boot its target; a leak would show here.
TEST(PlatformSim, PoolKeptAtTheEndOfEachBoot) {
  // Uses the scenario as it ships, with its own drivers and boots, so the figures below change
  // whenever a driver keeps one block more or less.
  const RunResult R = RunScenario("default");
  ASSERT_EQ(R.Status, 0) << R.Err;
  // The parts add up to the totals: 7 + 1 + 4 = 12 blocks and 172 + 13 + 1704 = 1889 bytes. The 13
  // bytes are the size of one boot-options record. After a change both the part and the total have
  // to be updated, as the line is compared whole.
  const std::string Kept =
      "  pool at the end: 12 blocks, 1889 bytes (HotPlugPaddingDxe: 7 blocks, 172 bytes; KelvaneBootDxe: 1 block, "
      "13 bytes; pci-enumeration: 4 blocks, 1704 bytes)\n";
  // The line above plus one block of the boot manager: 12 + 1 = 13 blocks and 1889 + 824 = 2713
  // bytes. The shares of the other owners stay the same, so a difference in them points to a leak
  // and not to the recovery target.
  const std::string Recovery =
      "  pool at the end: 13 blocks, 2713 bytes (HotPlugPaddingDxe: 7 blocks, 172 bytes; KelvaneBootDxe: 1 block, "
      "13 bytes; boot-manager: 1 block, 824 bytes; pci-enumeration: 4 blocks, 1704 bytes)\n";
  // One such line is printed per boot, so the count is also the number of boots in the scenario.
  std::size_t Count = 0;
  // Moves on by one character after each match, which is what ends the loop; the step is enough
  // because the needle cannot overlap itself.
  for (std::size_t At = R.Out.find("  pool at the end: "); At != std::string::npos; At = R.Out.find("  pool at the end: ", At + 1))
    ++Count;
  // Pins four boots. The searches below show that each text occurs at least once, not in which
  // boot or how often, so the count is what notices a boot too many or too few.
  EXPECT_EQ(Count, 4u) << R.Out;
  EXPECT_NE(R.Out.find(Kept), std::string::npos) << R.Out;
  // The recovery boot's line has a different total from Kept, so the two needles cannot match the
  // same line and both kinds of boot must have taken place.
  EXPECT_NE(R.Out.find(Recovery), std::string::npos) << "boot 2 keeps the recovery target until boot services end\n" << R.Out;
}
