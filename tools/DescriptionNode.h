// The reader every section of a platform description goes through: a JSON
// value together with the path that names it ("pci-topology.hub-root-ports[3]"),
// typed getters that refuse anything but the documented form, and objects
// whose members are checked against the known ones. Every refusal is a
// ScenarioError whose message starts with the path.
#pragma once

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uefi/Uefi.h"

namespace platform_sim {

using Json = nlohmann::ordered_json;

// A description the loader cannot use; the message names the place.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string &What) : std::runtime_error(What) {}
};

// Parses description text; a syntax error or a member given twice in one
// object is a ScenarioError naming Source and the place.
Json ParseDescription(const std::string &Text, const std::string &Source);

class Object;

class Node {
 public:
  Node(const Json &Value, std::string Path) : Value_(&Value), Path_(std::move(Path)) {}

  const Json &Value() const { return *Value_; }
  const std::string &Path() const { return Path_; }
  [[noreturn]] void Fail(const std::string &Message) const;

  // A JSON integer or a string "0x1F" / "31", at most Max.
  UINT64 Number(UINT64 Max = ~UINT64(0)) const;
  bool Flag() const;
  std::string Text() const;
  std::u16string Text16() const;
  EFI_GUID Guid() const;
  // A hex string "01 02FF" or a list of byte values.
  std::vector<UINT8> Bytes() const;
  // The items of a list, each with its index in the path.
  std::vector<Node> List() const;
  // An object whose members are all among Known.
  Object Members(std::initializer_list<const char *> Known) const;
  // An object whose member names the caller checks itself (names of things).
  Object Entries() const;

  bool IsNull() const { return Value_->is_null(); }
  bool IsList() const { return Value_->is_array(); }
  bool IsObject() const { return Value_->is_object(); }
  bool IsFlag() const { return Value_->is_boolean(); }
  bool IsText() const { return Value_->is_string(); }

 private:
  const Json *Value_;
  std::string Path_;
};

class Object {
 public:
  const std::string &Path() const { return Node_.Path(); }
  [[noreturn]] void Fail(const std::string &Message) const { Node_.Fail(Message); }

  bool Has(const char *Key) const;
  // A member that must be there.
  Node Required(const char *Key) const;
  std::optional<Node> Optional(const char *Key) const;
  // The members in file order.
  std::vector<std::pair<std::string, Node>> All() const;

  UINT64 Number(const char *Key, UINT64 Max = ~UINT64(0)) const { return Required(Key).Number(Max); }
  UINT64 Number(const char *Key, UINT64 Max, UINT64 Default) const;
  bool Flag(const char *Key, bool Default) const;

 private:
  friend class Node;
  explicit Object(Node N) : Node_(std::move(N)) {}
  std::string MemberPath(const std::string &Key) const;
  Node Node_;
};

// "path.key" or "key" at the top.
std::string MemberPath(const std::string &Path, const std::string &Key);

}  // namespace platform_sim
