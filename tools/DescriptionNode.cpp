/*
 * Reads a JSON description in two stages: the text is parsed and repeated members are refused,
 * then callers walk the tree through Node and Object, which check a value's form when it is asked
 * for. A Node holds a pointer into the tree and its own copy of the path, so the parsed Json must
 * outlive the nodes taken from it. A refusal is thrown, so a getter that returns has a usable
 * value.
 */
#include "tools/DescriptionNode.h"

#include <algorithm>
#include <set>

#include "sim/Text.h"

namespace platform_sim {

namespace {

std::string Found(const Json &Value) {
  std::string Text = Value.dump();
  if (Text.size() > 60) Text = Text.substr(0, 57) + "...";
  return "found " + Text;
}

// Where the parser is, for the message about a member given twice.
struct Frame {
  bool List;
  std::size_t Items = 0;  // items started so far (lists)
  std::string Key;        // the member being read (objects)
  std::set<std::string> Keys;
};

// Stops before the innermost frame, so the result names the container being read and not the
// member in it. An enclosing list has already counted its current item, hence the - 1: at the
// second "b" of {"a":[5,{"b":1,"b":2}]} the path is a[1].
std::string FramePath(const std::vector<Frame> &Frames) {
  std::string Path;
  for (std::size_t I = 0; I + 1 < Frames.size(); ++I) {
    const Frame &F = Frames[I];
    Path = F.List ? Path + "[" + std::to_string(F.Items - 1) + "]" : MemberPath(Path, F.Key);
  }
  return Path;
}

}  // namespace

std::string MemberPath(const std::string &Path, const std::string &Key) { return Path.empty() ? Key : Path + "." + Key; }

Json ParseDescription(const std::string &Text, const std::string &Source) {
  std::vector<Frame> Frames;
  std::string Twice;
  // Counts a value or container that begins directly inside a list. It must run before the new
  // frame is pushed, or the count would go to the child instead of the enclosing list.
  auto Opened = [&] {
    if (!Frames.empty() && Frames.back().List) ++Frames.back().Items;
  };
  auto Callback = [&](int, Json::parse_event_t Event, Json &Parsed) {
    switch (Event) {
      case Json::parse_event_t::object_start: Opened(); Frames.push_back(Frame{false}); break;
      case Json::parse_event_t::array_start: Opened(); Frames.push_back(Frame{true}); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: Frames.pop_back(); break;
      case Json::parse_event_t::key: {
        Frame &F = Frames.back();
        F.Key = Parsed.get<std::string>();
        // Without this check the parser would silently keep just one of the values. Only the first
        // repeat is remembered, and it is reported after parsing, so a syntax error anywhere in
        // the text takes precedence.
        if (!F.Keys.insert(F.Key).second && Twice.empty()) {
          const std::string Where = FramePath(Frames);
          Twice = (Where.empty() ? std::string("the description") : Where) + ": member \"" + F.Key + "\" is given twice";
        }
        break;
      }
      case Json::parse_event_t::value: Opened(); break;
    }
    return true;
  };
  Json Result;
  try {
    Result = Json::parse(Text, Callback, true, true);
  } catch (const nlohmann::json::parse_error &E) {
    throw ScenarioError(Source + ": not JSON: " + E.what());
  } catch (const nlohmann::json::out_of_range &E) {
    // A number too large for any JSON number type: refused where it stands.
    std::string Where = FramePath(Frames);
    // The refused number never reached the callback, so Items does not count it yet and is its
    // index without a - 1: for the second item of [1, 1e999] it is 1.
    if (!Frames.empty()) {
      const Frame &F = Frames.back();
      Where = F.List ? Where + "[" + std::to_string(F.Items) + "]" : MemberPath(Where, F.Key);
    }
    throw ScenarioError(Source + ": " + (Where.empty() ? std::string("the description") : Where) +
                        ": a number out of range: " + E.what());
  }
  if (!Twice.empty()) throw ScenarioError(Twice);
  return Result;
}

void Node::Fail(const std::string &Message) const {
  throw ScenarioError((Path_.empty() ? std::string("the description") : Path_) + ": " + Message);
}

UINT64 Node::Number(UINT64 Max) const {
  std::optional<UINT64> V;
  // This test must come first, because is_number_integer is true for unsigned values as well. The
  // parser stores integers of 0 or more as unsigned, so what reaches the next branch is negative.
  if (Value_->is_number_unsigned()) {
    V = Value_->get<UINT64>();
  } else if (Value_->is_number_integer()) {
    Fail("expected a number of 0 or more, " + Found(*Value_));
  } else if (Value_->is_string()) {
    const std::string Text = Value_->get<std::string>();
    // On its own stoull would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so the first character must be a digit.
    const bool Digits = !Text.empty() && std::isdigit(static_cast<unsigned char>(Text[0]));
    try {
      std::size_t Used = 0;
      // Base 0 goes by the prefix: "0x1F" and "31" are both 31, and "010" is octal 8. Trailing
      // text, as in "12k", fails the Used check, and a value too large for the type throws; both
      // leave V empty.
      const UINT64 Parsed = std::stoull(Text, &Used, 0);
      if (Digits && Used == Text.size()) V = Parsed;
    } catch (const std::exception &) {
    }
  }
  if (!V) Fail("expected a number (an integer, or a string \"0x1F\" or \"31\"), " + Found(*Value_));
  if (*V > Max) {
    char Limit[32];
    std::snprintf(Limit, sizeof(Limit), Max > 0xFFFF ? "0x%llX" : "%llu", static_cast<unsigned long long>(Max));
    Fail("at most " + std::string(Limit) + ", " + Found(*Value_));
  }
  return *V;
}

bool Node::Flag() const {
  if (!Value_->is_boolean()) Fail("expected true or false, " + Found(*Value_));
  return Value_->get<bool>();
}

std::string Node::Text() const {
  if (!Value_->is_string()) Fail("expected a string, " + Found(*Value_));
  return Value_->get<std::string>();
}

std::u16string Node::Text16() const { return sim::Utf16(Text()); }

EFI_GUID Node::Guid() const {
  EFI_GUID Guid{};
  if (!Value_->is_string() || !sim::ParseGuid(Value_->get<std::string>(), Guid))
    Fail("expected a GUID in registry format (8BE4DF61-93CA-11D2-AA0D-00E098032B8C), " + Found(*Value_));
  return Guid;
}

std::vector<UINT8> Node::Bytes() const {
  std::vector<UINT8> Bytes;
  if (Value_->is_string()) {
    if (!sim::ParseHexBytes(Value_->get<std::string>(), Bytes)) Fail("expected hex bytes (\"01 02FF\"), " + Found(*Value_));
    return Bytes;
  }
  if (!Value_->is_array()) Fail("expected hex bytes (a string) or a list of byte values, " + Found(*Value_));
  // Going through List gives each item its own path, so a bad third byte is reported at index [2];
  // the limit 0xFF means the cast loses nothing.
  for (const Node &B : List()) Bytes.push_back(static_cast<UINT8>(B.Number(0xFF)));
  return Bytes;
}

std::vector<Node> Node::List() const {
  if (!Value_->is_array()) Fail("expected a list, " + Found(*Value_));
  std::vector<Node> Items;
  for (std::size_t I = 0; I < Value_->size(); ++I) Items.emplace_back((*Value_)[I], Path_ + "[" + std::to_string(I) + "]");
  return Items;
}

Object Node::Members(std::initializer_list<const char *> Known) const {
  if (!Value_->is_object()) Fail("expected an object, " + Found(*Value_));
  for (auto &[Key, Member] : Value_->items()) {
    if (std::any_of(Known.begin(), Known.end(), [&Name = Key](const char *K) { return Name == K; })) continue;
    std::string List;
    for (const char *K : Known) List += std::string(List.empty() ? "" : ", ") + K;
    Node(Member, MemberPath(Path_, Key)).Fail("unknown member (known: " + (List.empty() ? std::string("none") : List) + ")");
  }
  return Object(*this);
}

Object Node::Entries() const {
  if (!Value_->is_object()) Fail("expected an object, " + Found(*Value_));
  return Object(*this);
}

bool Object::Has(const char *Key) const { return Node_.Value().contains(Key); }

std::string Object::MemberPath(const std::string &Key) const { return platform_sim::MemberPath(Node_.Path(), Key); }

Node Object::Required(const char *Key) const {
  // Fail throws, so the indexing below is reached only with a key that exists; on a const Json a
  // missing key would be undefined behaviour.
  if (!Has(Key)) Fail(std::string("missing member \"") + Key + "\"");
  return Node(Node_.Value()[Key], MemberPath(Key));
}

std::optional<Node> Object::Optional(const char *Key) const {
  // Only absence gives nullopt. A member written as null comes back as a node, and the typed
  // getters then refuse it instead of using a default.
  if (!Has(Key)) return std::nullopt;
  return Node(Node_.Value()[Key], MemberPath(Key));
}

std::vector<std::pair<std::string, Node>> Object::All() const {
  std::vector<std::pair<std::string, Node>> Members;
  for (auto &[Key, Member] : Node_.Value().items()) Members.emplace_back(Key, Node(Member, MemberPath(Key)));
  return Members;
}

// Default is returned as given and is not checked against Max.
UINT64 Object::Number(const char *Key, UINT64 Max, UINT64 Default) const {
  const auto Member = Optional(Key);
  return Member ? Member->Number(Max) : Default;
}

bool Object::Flag(const char *Key, bool Default) const {
  const auto Member = Optional(Key);
  return Member ? Member->Flag() : Default;
}

}  // namespace platform_sim
