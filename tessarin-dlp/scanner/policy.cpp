// The policy file: libyaml gives the structure (events with each scalar's text, its style and
// its tag), and the scalars are resolved here by the file's own rules, which are narrower than
// any YAML schema: a text field takes any scalar unchanged ("12", "~", "true"), a boolean is only
// an unquoted true or false in three spellings (never yes, no, on, off), an integer is an
// unquoted decimal, 0x, 0o or 0b form without a leading zero or digit grouping.
#include "tessarin-dlp/scanner/policy.h"

#include <sys/stat.h>
#include <yaml.h>

#include <charconv>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/files.h"
#include "common/logging.h"
#include "common/text.h"

namespace quorvi::dlp {

// The combining order differs from the enum's declaration order, where block is 2 and quarantine
// 3; here block ranks above quarantine, so evaluation must compare these numbers and never the
// enum values. A value outside the four cases falls through to 0.
int action_strength(Action action) {
  switch (action) {
    case Action::kAllow:
      return 0;
    case Action::kAlert:
      return 1;
    case Action::kQuarantine:
      return 2;
    case Action::kBlock:
      return 3;
  }
  return 0;
}

// These names are also the exact, case-sensitive spellings that Converter::action accepts from the
// file, so renaming one changes what the file format takes.
std::string_view action_name(Action action) {
  switch (action) {
    case Action::kAllow:
      return "allow";
    case Action::kAlert:
      return "alert";
    case Action::kBlock:
      return "block";
    case Action::kQuarantine:
      return "quarantine";
  }
  return "allow";
}

// Only the action differs from the field defaults: no policies, alert instead of allow, and the
// struct's block_threshold of 10.
Policies Policies::built_in_default() {
  Policies p;
  p.default_action = Action::kAlert;
  return p;
}

namespace {

constexpr std::string_view kPolicyTarget = "tessarin_dlp::policy";
constexpr std::string_view kMainTarget = "tessarin_dlp";

// Nesting and alias expansion are bounded so that a small hostile file cannot take deep
// recursion or exponential time: a node converted is counted each time an alias reaches it.
constexpr int kMaxDepth = 64;
// Checked by Converter::count, which runs once per conversion call, so a node reached through many
// aliases is counted at each visit.
constexpr std::size_t kMaxConvertedNodes = 1'000'000;

// A scalar keeps its text and whether it was plain; a sequence keeps items and a mapping keeps
// entries in file order, with duplicate keys left in for Converter to refuse. Line and column are
// libyaml's zero-based marks.
struct Node {
  enum class Kind { kScalar, kSequence, kMapping } kind = Kind::kScalar;
  std::string text;
  bool plain = false;  // an unquoted scalar without an explicit tag
  std::size_t line = 0, column = 0;
  std::vector<std::shared_ptr<const Node>> items;
  std::vector<std::pair<std::shared_ptr<const Node>, std::shared_ptr<const Node>>> entries;
};
using NodePtr = std::shared_ptr<const Node>;

struct ParseFailure {
  std::string message;
};

std::string position(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}
std::string position(const Node& node) { return position(node.line, node.column); }

// The events of libyaml turned into a tree; aliases share the node of their anchor.
class TreeBuilder {
 public:
  // libyaml reads straight from the bytes of `text`, so the text must outlive the builder, as it
  // does inside parse_policies.
  explicit TreeBuilder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~TreeBuilder() { yaml_parser_delete(&parser_); }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // The root of the one document, or null for a stream without any document.
  NodePtr build() {
    // Stream-start, document-end and other events fall to the default case. Each document start
    // turns its next event into the root. A stream that ends before any document leaves root null.
    NodePtr root;
    int documents = 0;
    for (;;) {
      // Each loop turn owns one event, and its destructor frees libyaml's copy before the next
      // parse.
      Event event(parser_);
      switch (event.e.type) {
        case YAML_STREAM_END_EVENT:
          return root;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) {
            throw ParseFailure{"the file holds more than one YAML document" +
                               position(event.e.start_mark.line, event.e.start_mark.column)};
          }
          // Anchors are scoped to one document; with a single document allowed, this only starts
          // from an empty map.
          anchors_.clear();
          root = node(parser_, 0, read(parser_));
          break;
        default:
          break;
      }
    }
  }

 private:
  // The constructor either parses the next event or throws, joining libyaml's context and problem
  // with the problem mark, so a failed parse never leaves an event to delete.
  struct Event {
    explicit Event(yaml_parser_t& parser) {
      if (!yaml_parser_parse(&parser, &e)) {
        std::string problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
        if (parser.context != nullptr) problem = std::string(parser.context) + ": " + problem;
        throw ParseFailure{problem + position(parser.problem_mark.line, parser.problem_mark.column)};
      }
    }
    ~Event() { yaml_event_delete(&e); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t e{};
  };

  // Heap ownership lets node() take over the first event of a subtree that its caller has already
  // read to tell its kind.
  static std::unique_ptr<Event> read(yaml_parser_t& parser) { return std::make_unique<Event>(parser); }

  static std::string text_of(const yaml_char_t* s) {
    return s != nullptr ? reinterpret_cast<const char*>(s) : "";
  }

  // Recursive descent over events: scalars end at once, while collections read until their end
  // event. Depth grows by one per level, and depth 65 throws. An alias returns the anchored node
  // itself, so the tree can share subtrees.
  NodePtr node(yaml_parser_t& parser, int depth, std::unique_ptr<Event> first) {
    const yaml_event_t& e = first->e;
    if (depth > kMaxDepth) {
      throw ParseFailure{"the document nests deeper than " + std::to_string(kMaxDepth) + " levels" +
                         position(e.start_mark.line, e.start_mark.column)};
    }
    auto made = std::make_shared<Node>();
    made->line = e.start_mark.line;
    made->column = e.start_mark.column;
    std::string anchor;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(e.data.alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end()) throw ParseFailure{"unknown anchor `" + name + "`" + position(*made)};
        return found->second;
      }
      case YAML_SCALAR_EVENT:
        made->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // Quoted scalars and scalars with an explicit tag such as "!!str true" are not plain, so
        // later they can only be text, never a boolean, integer or null.
        made->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr;
        anchor = text_of(e.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        made->kind = Node::Kind::kSequence;
        anchor = text_of(e.data.sequence_start.anchor);
        for (;;) {
          auto next = read(parser);
          if (next->e.type == YAML_SEQUENCE_END_EVENT) break;
          made->items.push_back(node(parser, depth + 1, std::move(next)));
        }
        break;
      case YAML_MAPPING_START_EVENT:
        made->kind = Node::Kind::kMapping;
        anchor = text_of(e.data.mapping_start.anchor);
        for (;;) {
          auto next = read(parser);
          if (next->e.type == YAML_MAPPING_END_EVENT) break;
          // Every mapping entry is a key node followed at once by its value node, so the value's
          // first event is read straight after the key.
          NodePtr key = node(parser, depth + 1, std::move(next));
          NodePtr value = node(parser, depth + 1, read(parser));
          made->entries.emplace_back(std::move(key), std::move(value));
        }
        break;
      default:
        throw ParseFailure{"unexpected YAML event" + position(*made)};
    }
    // Registered once complete, so an alias inside its own anchor's node finds no anchor.
    if (!anchor.empty()) anchors_[anchor] = made;
    return made;
  }

  yaml_parser_t parser_{};
  std::unordered_map<std::string, NodePtr> anchors_;
};

// Only ever consulted together with `plain`, so a quoted "null" stays text.
bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
// True for a key written with nothing after it, such as "policies:" on its own.
bool plain_empty(const Node& n) { return n.kind == Node::Kind::kScalar && n.plain && n.text.empty(); }

// Mirrors how the converter classes scalars, so a plain "yes" is reported as string "yes", not a
// boolean.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSequence:
      return "sequence";
    case Node::Kind::kMapping:
      return "map";
    case Node::Kind::kScalar:
      break;
  }
  if (n.plain && is_null_text(n.text)) return "unit value";
  if (n.plain && (n.text == "true" || n.text == "True" || n.text == "TRUE" || n.text == "false" ||
                  n.text == "False" || n.text == "FALSE")) {
    return "boolean `" + n.text + "`";
  }
  return "string \"" + n.text + "\"";
}

[[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
  throw ParseFailure{"invalid type: " + describe(n) + ", expected " + std::string(expected) + position(n)};
}

// Walks the tree once. Keys other than the listed ones, and non-scalar keys, are skipped without
// error. converted_ counts calls over the whole walk.
class Converter {
 public:
  Policies policies(const Node& root) {
    Policies out;
    // An unquoted empty document keeps the field defaults (allow, 10), not built_in_default.
    if (plain_empty(root)) return out;
    if (root.kind != Node::Kind::kMapping) invalid_type(root, "struct Policies");
    Fields fields(root);
    for (const auto& [key, value] : root.entries) {
      if (fields.take(*key, "policies")) {
        for (const auto& item : list(*value)) out.policies.push_back(policy(*item));
      } else if (fields.take(*key, "default_action")) {
        out.default_action = action(*value);
      } else if (fields.take(*key, "block_threshold")) {
        out.block_threshold = unsigned_integer(*value);
      }
    }
    return out;
  }

 private:
  // The listed keys of one mapping: a key given twice is refused.
  class Fields {
   public:
    explicit Fields(const Node& mapping) : mapping_(mapping) {}
    // Matches only a scalar key with exactly this text. The first match records the name, and a
    // second one throws.
    bool take(const Node& key, std::string_view name) {
      if (key.kind != Node::Kind::kScalar || key.text != name) return false;
      if (!seen_.insert(std::string(name)).second) {
        throw ParseFailure{"duplicate field `" + std::string(name) + "`" + position(key)};
      }
      return true;
    }
    // Reports the position of the mapping, since a missing key has none of its own.
    void require(std::string_view name) const {
      if (!seen_.contains(std::string(name))) {
        throw ParseFailure{"missing field `" + std::string(name) + "`" + position(mapping_)};
      }
    }

   private:
    const Node& mapping_;
    std::set<std::string> seen_;
  };

  // For example, ten aliases to a list of ten aliases to a list of ten scalars already cost over a
  // thousand counts, so nested aliases hit the limit long before memory does.
  void count(const Node& n) {
    if (++converted_ > kMaxConvertedNodes) {
      throw ParseFailure{"aliases expand the document beyond " + std::to_string(kMaxConvertedNodes) +
                         " values" + position(n)};
    }
  }

  // A record's mapping: an unquoted empty value counts as a mapping without keys.
  const std::vector<std::pair<NodePtr, NodePtr>>& record(const Node& n, std::string_view expected) {
    // The static empty vector lets callers iterate the returned reference even after an empty
    // value.
    static const std::vector<std::pair<NodePtr, NodePtr>> kNone;
    count(n);
    if (plain_empty(n)) return kNone;
    if (n.kind != Node::Kind::kMapping) invalid_type(n, expected);
    return n.entries;
  }

  // The name and detectors keys are required and checked after the loop; a bare "-" item therefore
  // fails with missing field `name`.
  Policy policy(const Node& n) {
    Policy out;
    Fields fields(n);
    for (const auto& [key, value] : record(n, "struct Policy")) {
      if (fields.take(*key, "name")) {
        out.name = text(*value);
      } else if (fields.take(*key, "detectors")) {
        for (const auto& item : list(*value)) out.detectors.push_back(text(*item));
      } else if (fields.take(*key, "severity")) {
        out.severity = optional_text(*value);
      } else if (fields.take(*key, "contexts")) {
        out.contexts = contexts(*value);
      }
    }
    fields.require("name");
    fields.require("detectors");
    return out;
  }

  // Keys go through text(), so any scalar such as usb or 12 is a key, and a collection as key is
  // an error.
  std::map<std::string, ContextRule> contexts(const Node& n) {
    std::map<std::string, ContextRule> out;
    count(n);
    if (plain_empty(n)) return out;
    if (n.kind != Node::Kind::kMapping) invalid_type(n, "a map");
    // A context key given twice is no error: the later rule wins.
    for (const auto& [key, value] : n.entries) out.insert_or_assign(text(*key), context_rule(*value));
    return out;
  }

  // Only the action key is required; notify keeps its default of true.
  ContextRule context_rule(const Node& n) {
    ContextRule out;
    Fields fields(n);
    for (const auto& [key, value] : record(n, "struct ContextRule")) {
      if (fields.take(*key, "action")) {
        out.action = action(*value);
      } else if (fields.take(*key, "notify")) {
        out.notify = boolean(*value);
      }
    }
    fields.require("action");
    return out;
  }

  // An empty unquoted value gives an empty list, so "detectors:" with nothing after it satisfies
  // require yet names no detector.
  const std::vector<NodePtr>& list(const Node& n) {
    static const std::vector<NodePtr> kNone;
    count(n);
    if (plain_empty(n)) return kNone;
    if (n.kind != Node::Kind::kSequence) invalid_type(n, "a sequence");
    return n.items;
  }

  // Any scalar is taken unchanged, whatever its style: 12, ~ and true all become that text.
  std::string text(const Node& n) {
    count(n);
    if (n.kind != Node::Kind::kScalar) invalid_type(n, "a string");
    return n.text;
  }

  // A plain null spelling gives no value, while a quoted "~" stays the text ~.
  std::optional<std::string> optional_text(const Node& n) {
    std::string t = text(n);
    if (n.plain && is_null_text(t)) return std::nullopt;
    return t;
  }

  // A quoted "true" or a plain yes is refused.
  bool boolean(const Node& n) {
    count(n);
    if (n.kind == Node::Kind::kScalar && n.plain) {
      if (n.text == "true" || n.text == "True" || n.text == "TRUE") return true;
      if (n.text == "false" || n.text == "False" || n.text == "FALSE") return false;
    }
    invalid_type(n, "a boolean");
  }

  std::uint64_t unsigned_integer(const Node& n) {
    count(n);
    if (n.kind == Node::Kind::kScalar && n.plain) {
      if (auto v = parse_unsigned(n.text)) return *v;
    }
    invalid_type(n, "an unsigned 64-bit integer");
  }

  // An optional '+' comes first, then a lowercase prefix picks the base. For example, "+0x1F"
  // becomes base 16 over "1F", giving 31. A decimal led by 0, such as "012", is refused, though
  // "0" is accepted. A bare "0x" is empty and refused. Every character must be a digit below the
  // base before from_chars runs, and its overflow error refuses values above 64 bits.
  static std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    int base = 10;
    if (s.starts_with("0x")) {
      base = 16;
    } else if (s.starts_with("0o")) {
      base = 8;
    } else if (s.starts_with("0b")) {
      base = 2;
    }
    if (base != 10) {
      s.remove_prefix(2);
    } else if (s.size() > 1 && s.front() == '0') {
      return std::nullopt;  // zero-led
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      const int v = text::hex_digit_value(c);
      if (v < 0 || v >= base) return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return value;
  }

  // Style is not checked, so a quoted "block" is accepted, while "Block" is an unknown variant.
  Action action(const Node& n) {
    count(n);
    if (n.kind != Node::Kind::kScalar) invalid_type(n, "enum Action");
    for (Action a : {Action::kAllow, Action::kAlert, Action::kBlock, Action::kQuarantine}) {
      if (n.text == action_name(a)) return a;
    }
    throw ParseFailure{"unknown variant `" + n.text +
                       "`, expected one of `allow`, `alert`, `block`, `quarantine`" + position(n)};
  }

  std::size_t converted_ = 0;
};

}  // namespace

// Only ParseFailure becomes an error result; other exceptions propagate. A stream without any
// document gives Policies{} (allow), not the alert default.
Result<Policies> parse_policies(std::string_view text) {
  try {
    TreeBuilder builder(text);
    NodePtr root = builder.build();
    if (!root) return Policies{};
    return Converter{}.policies(*root);
  } catch (const ParseFailure& failure) {
    return fail(failure.message);
  }
}

Result<Policies> load_policies(const std::filesystem::path& path) {
  // Any stat failure, not only a missing file, takes the default-with-warning path.
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) {
    log::warn(kPolicyTarget, "policies file not found at " + path.string() + " \u2014 using empty default");
    return Policies::built_in_default();
  }
  Result<std::string> bytes = files::read_file(path);
  if (!bytes) return fail("could not read " + path.string() + ": " + bytes.error().what());
  // Checked before libyaml sees the text, so invalid bytes give this message rather than a parser
  // error.
  if (!text::is_valid_utf8(*bytes)) return fail(path.string() + " is not valid UTF-8");
  return parse_policies(*bytes);
}

// Never fails: every error ends in the built-in default, and the count is logged either way.
Policies load_policies_for_startup(const std::filesystem::path& path) {
  Result<Policies> loaded = load_policies(path);
  Policies policies;
  if (loaded) {
    policies = std::move(*loaded);
  } else {
    log::warn(kMainTarget, "could not load policies: " + loaded.error().what());
    policies = Policies::built_in_default();
  }
  log::info(kMainTarget, "loaded " + std::to_string(policies.policies.size()) + " DLP policies");
  return policies;
}

}  // namespace quorvi::dlp
