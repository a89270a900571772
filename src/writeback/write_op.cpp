/*
 * Turns a queued operation into compact JSON and reads it back from either of two payload forms.
 * Writing visits the held alternative and appends its members in a fixed order. Reading runs in
 * two passes: the payload is first parsed whole, with the kind turned into an index and the other
 * values set aside, then those values are checked against that kind's member table and built into
 * an operation. The index ties together the alternatives of `op`, both kind tables and the cases
 * of `build`, so all of these must keep one order.
 */
#include "writeback/write_op.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace yavorn::writeback {

namespace {

// `Sent` and `Base` are members added later: optional on reading, left out when absent.
enum class Type : std::uint8_t { Text, OptionalText, U64, I64, Sent, Base };

// A member let through here keeps its default null in `Values`, which `build` turns into an absent
// optional.
bool may_be_missing(Type type) {
  return type == Type::OptionalText || type == Type::Sent || type == Type::Base;
}
// The array form ends at the first such member, so they must stand last in their table.
bool added_later(Type type) {
  return type == Type::Sent || type == Type::Base;
}

// `name` is matched exactly against the payload's key, and `type` picks the rule in
// `check_member`.
struct Member {
  std::string_view name;
  Type type;
};

struct VariantSpec {
  // Has to equal the entry of `kKindTexts` at the same index, since that table is the one used to
  // write and recognise kinds.
  std::string_view kind;
  // How an array form that is too short names what was wanted.
  std::string_view length_text;
  // The order is also the order of the array form and of the `m[...]` indexes in `build`, so a
  // table can't be reordered alone.
  std::span<const Member> members;
};

constexpr std::array<Member, 5> kUploadMembers = {{{"entity_id", Type::Text},
                                                   {"path", Type::Text},
                                                   {"size", Type::U64},
                                                   {"mtime_ms", Type::I64},
                                                   {"base", Type::Base}}};
constexpr std::array<Member, 5> kCreateMembers = {{{"path", Type::Text},
                                                   {"parent_folder_id", Type::OptionalText},
                                                   {"size", Type::U64},
                                                   {"mtime_ms", Type::I64},
                                                   {"sent", Type::Sent}}};
constexpr std::array<Member, 5> kDropMembers = {{{"path", Type::Text},
                                                 {"project_id", Type::Text},
                                                 {"size", Type::U64},
                                                 {"mtime_ms", Type::I64},
                                                 {"sent", Type::Sent}}};
constexpr std::array<Member, 2> kMkdirMembers = {
    {{"path", Type::Text}, {"parent_folder_id", Type::OptionalText}}};
constexpr std::array<Member, 3> kRenameMembers = {
    {{"entity_id", Type::Text}, {"to", Type::Text}, {"base", Type::Base}}};
constexpr std::array<Member, 2> kDeleteMembers = {
    {{"entity_id", Type::Text}, {"base", Type::Base}}};

// In the order of the variants of `WriteOp::op`.
const std::array<VariantSpec, 6> kVariants = {{
    {"upload", "struct variant WriteOp::Upload with 4 elements", kUploadMembers},
    {"create", "struct variant WriteOp::Create with 4 elements", kCreateMembers},
    {"drop", "struct variant WriteOp::Drop with 4 elements", kDropMembers},
    {"mkdir", "struct variant WriteOp::Mkdir with 2 elements", kMkdirMembers},
    {"rename", "struct variant WriteOp::Rename with 2 elements", kRenameMembers},
    {"delete", "struct variant WriteOp::Delete with 1 element", kDeleteMembers},
}};

// Indexed by `op.index()` when writing, while reading turns a text's place here into the index for
// `kVariants` and `build`.
constexpr std::array<std::string_view, 6> kKindTexts = {"upload", "create", "drop",
                                                        "mkdir",  "rename", "delete"};

// --- Writing.

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes of 0x80 and above are copied unchanged, so multi-byte UTF-8 text is kept as it is rather
  // than escaped.
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where `char` is signed: a byte such as 0xC3 would be negative there,
        // pass as below 0x20 and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Builds one JSON object in a string that stays open from the constructor until `finish`. The kind
// goes in first, without a comma, so each later member can begin with one. A mkdir of "a" without
// a parent gives {"kind":"mkdir","path":"a","parent_folder_id":null}.
class PayloadWriter {
 public:
  explicit PayloadWriter(std::string_view kind) {
    out_ = "{\"kind\":";
    append_string(out_, kind);
  }
  PayloadWriter& text(std::string_view name, std::string_view value) {
    key(name);
    append_string(out_, value);
    return *this;
  }
  PayloadWriter& optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) {
      // Null is written out instead of dropping the member, because the array form and the stored
      // text both count on its place.
      key(name);
      out_ += "null";
      return *this;
    }
    return text(name, *value);
  }
  template <class Integer>
  PayloadWriter& integer(std::string_view name, Integer value) {
    key(name);
    out_ += fmt::format("{}", value);
    return *this;
  }
  PayloadWriter& sent(const std::optional<WriteOp::Sent>& value) {
    // Absent leaves no trace, but a present value with no candidates is still written as an empty
    // list, so the two states stay distinct when read back.
    if (!value) return *this;
    key("sent");
    out_ += "{\"candidates\":[";
    for (std::size_t i = 0; i < value->candidates.size(); ++i) {
      if (i > 0) out_.push_back(',');
      append_string(out_, value->candidates[i]);
    }
    out_ += "]}";
    return *this;
  }
  PayloadWriter& base(const std::optional<WriteOp::Base>& value) {
    if (!value) return *this;
    key("base");
    // Version and checksum are both written whenever there is a base, as null if unknown.
    out_ += "{\"version\":";
    out_ += value->version ? fmt::format("{}", *value->version) : std::string("null");
    out_ += ",\"checksum\":";
    if (value->checksum) {
      append_string(out_, *value->checksum);
    } else {
      out_ += "null";
    }
    // Written only when recorded, so that a base without them reads back equal.
    if (value->name) {
      out_ += ",\"name\":";
      append_string(out_, *value->name);
      // The parent goes out just beside a name; null here is a recorded absence, unlike a base
      // that has neither member.
      out_ += ",\"parent_id\":";
      if (value->parent_id) {
        append_string(out_, *value->parent_id);
      } else {
        out_ += "null";
      }
    }
    out_.push_back('}');
    return *this;
  }
  std::string finish() {
    out_.push_back('}');
    // Moves the buffer out, so the writer is spent after this call.
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    out_.push_back(',');
    append_string(out_, name);
    out_.push_back(':');
  }
  std::string out_;
};

// --- Reading.

struct Fault {
  std::string text;
};

// Checks one set-aside value against the member's type; such faults carry no position.
std::optional<Fault> check_member(const nlohmann::json& value, Type type) {
  // Has to pass before `build` sees the value: the conversions there use `get`, which throws on a
  // wrong type, whereas a fault here becomes an ordinary decode error.
  switch (type) {
    case Type::OptionalText:
      if (value.is_null()) return std::nullopt;
      [[fallthrough]];
    case Type::Text:
      if (value.is_string()) return std::nullopt;
      return Fault{wire::invalid_type_message(wire::describe_found(value), "a string")};
    case Type::U64:
      // `is_number_integer` holds for signed and unsigned numbers alike, so the unsigned test
      // comes first. What is left for the next test is signed: -1 is refused as a bad value, while
      // 1.5 or a text is refused as a bad type.
      if (value.is_number_unsigned()) return std::nullopt;
      if (value.is_number_integer()) {
        return Fault{wire::invalid_value_message(wire::describe_found(value), "u64")};
      }
      return Fault{wire::invalid_type_message(wire::describe_found(value), "u64")};
    case Type::I64:
      if (value.is_number_unsigned()) {
        // Bounds the value before `i64_of` casts it: 9223372036854775807 passes, and
        // 9223372036854775808 is refused instead of wrapping to a negative time.
        if (value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
        return Fault{wire::invalid_value_message(wire::describe_found(value), "i64")};
      }
      if (value.is_number_integer()) return std::nullopt;
      return Fault{wire::invalid_type_message(wire::describe_found(value), "i64")};
    case Type::Sent: {
      if (value.is_null()) return std::nullopt;
      const auto candidates = value.is_object() ? value.find("candidates") : value.end();
      // A missing list and one that is not an array are both refused, which is what lets `sent_of`
      // use `at` and read each id as a string.
      if (!value.is_object() || candidates == value.end() || !candidates->is_array()) {
        return Fault{wire::invalid_type_message(wire::describe_found(value), "struct Sent")};
      }
      for (const auto& id : *candidates) {
        if (!id.is_string()) {
          return Fault{wire::invalid_type_message(wire::describe_found(id), "a string")};
        }
      }
      return std::nullopt;
    }
    case Type::Base: {
      if (value.is_null()) return std::nullopt;
      // No member inside is required, so {} passes and gives a base with nothing recorded, while
      // null means no base at all.
      if (!value.is_object()) {
        return Fault{wire::invalid_type_message(wire::describe_found(value), "struct Base")};
      }
      if (auto version = value.find("version");
          version != value.end() && !version->is_null() && !version->is_number_integer()) {
        return Fault{wire::invalid_type_message(wire::describe_found(*version), "i64")};
      }
      if (auto checksum = value.find("checksum");
          checksum != value.end() && !checksum->is_null() && !checksum->is_string()) {
        return Fault{wire::invalid_type_message(wire::describe_found(*checksum), "a string")};
      }
      for (const char* text : {"name", "parent_id"}) {
        if (auto member = value.find(text);
            member != value.end() && !member->is_null() && !member->is_string()) {
          return Fault{wire::invalid_type_message(wire::describe_found(*member), "a string")};
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Throws unless the value is a string, so it relies on `check_member` having run.
std::string text_of(const nlohmann::json& v) {
  return v.get<std::string>();
}
// Null stands both for a null in the payload and for a member that was missing from it.
std::optional<std::string> optional_text_of(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::uint64_t u64_of(const nlohmann::json& v) {
  return v.get<std::uint64_t>();
}
std::int64_t i64_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return v.get<std::int64_t>();
}

std::optional<WriteOp::Sent> sent_of(const nlohmann::json& v) {
  // Null gives no `Sent`; an empty candidate list gives a `Sent` that holds none.
  if (v.is_null()) return std::nullopt;
  WriteOp::Sent sent;
  for (const auto& id : v.at("candidates")) sent.candidates.push_back(id.get<std::string>());
  return sent;
}
std::optional<WriteOp::Base> base_of(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  WriteOp::Base base;
  if (auto version = v.find("version"); version != v.end() && !version->is_null()) {
    base.version = i64_of(*version);
  }
  if (auto checksum = v.find("checksum"); checksum != v.end() && !checksum->is_null()) {
    base.checksum = checksum->get<std::string>();
  }
  if (auto name = v.find("name"); name != v.end() && !name->is_null()) {
    base.name = name->get<std::string>();
  }
  if (auto parent = v.find("parent_id"); parent != v.end() && !parent->is_null()) {
    base.parent_id = parent->get<std::string>();
  }
  return base;
}

// The length of the longest member table. It sizes `Values` and `seen`, which are indexed by table
// position, so a table with a sixth member needs this raised too.
constexpr std::size_t kMostMembers = 5;
using Values = std::array<nlohmann::json, kMostMembers>;

// The members of a variant, checked, in declaration order; a missing optional member is null.
WriteOp build(std::size_t variant, const Values& m) {
  // The case numbers are variant indexes. Delete, at 5, is the default, so a seventh kind needs
  // its own case or it would be built as a delete.
  switch (variant) {
    case 0:
      return WriteOp::Upload{text_of(m[0]), text_of(m[1]), u64_of(m[2]), i64_of(m[3]),
                             base_of(m[4])};
    case 1:
      return WriteOp::Create{text_of(m[0]), optional_text_of(m[1]), u64_of(m[2]), i64_of(m[3]),
                             sent_of(m[4])};
    case 2:
      return WriteOp::Drop{text_of(m[0]), text_of(m[1]), u64_of(m[2]), i64_of(m[3]), sent_of(m[4])};
    case 3:
      return WriteOp::Mkdir{text_of(m[0]), optional_text_of(m[1])};
    case 4:
      return WriteOp::Rename{text_of(m[0]), text_of(m[1]), base_of(m[2])};
    default:
      return WriteOp::Delete{text_of(m[0]), base_of(m[1])};
  }
}

using Members = std::vector<std::pair<std::string, nlohmann::json>>;

Result<WriteOp> read_object_members(std::size_t variant, const Members& members) {
  const VariantSpec& spec = kVariants[variant];
  Values values;
  // Kept apart from the values because a null member was still given: a second `parent_folder_id`
  // is a duplicate even when the first was null.
  std::array<bool, kMostMembers> seen{};
  // Faults surface in payload order, and a missing member is looked for once all the given ones
  // have passed.
  for (const auto& [name, value] : members) {
    std::size_t index = spec.members.size();
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
      if (spec.members[i].name == name) index = i;
    }
    // Unknown names are skipped before the duplicate test, so they may even repeat.
    if (index == spec.members.size()) continue;
    if (seen[index]) return fail(EngineError::decode(wire::duplicate_field_message(name)));
    seen[index] = true;
    if (auto fault = check_member(value, spec.members[index].type)) {
      return fail(EngineError::decode(std::move(fault->text)));
    }
    values[index] = value;
  }
  // {"kind":"mkdir","path":"a"} passes, as the parent may be missing; without the path it fails.
  // If several are missing, the first in table order is named.
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    if (seen[i] || may_be_missing(spec.members[i].type)) continue;
    return fail(EngineError::decode(wire::missing_field_message(spec.members[i].name)));
  }
  return build(variant, values);
}

Result<WriteOp> read_array_members(std::size_t variant, const std::vector<nlohmann::json>& rest) {
  // `rest` holds the elements after the kind, so lengths here don't count the kind itself.
  const VariantSpec& spec = kVariants[variant];
  // The array form is what older agents wrote: it never holds the members added since.
  std::size_t n = 0;
  while (n < spec.members.size() && !added_later(spec.members[n].type)) ++n;
  Values values;
  for (std::size_t i = 0; i < n; ++i) {
    // An optional parent must be given as null here, since places carry the meaning. An upload
    // with two elements after its kind stops at i = 2 with "invalid length 2, expected struct
    // variant WriteOp::Upload with 4 elements".
    if (i >= rest.size()) {
      return fail(
          EngineError::decode(fmt::format("invalid length {}, expected {}", i, spec.length_text)));
    }
    if (auto fault = check_member(rest[i], spec.members[i].type)) {
      return fail(EngineError::decode(std::move(fault->text)));
    }
    values[i] = rest[i];
  }
  // Checked after the members, so a badly typed one is reported first. A delete with two elements
  // gives "invalid length 2, expected 1 element in sequence".
  if (rest.size() > n) {
    return fail(EngineError::decode(fmt::format("invalid length {}, expected {} {} in sequence",
                                                rest.size(), n, n == 1 ? "element" : "elements")));
  }
  // Places from n on are still null, so `sent` or `base` comes out absent.
  return build(variant, values);
}

// The kind the reader stands before: a string naming one of the variants.
bool read_kind(wire::JsonReader& r, std::size_t& variant) {
  // On failure the fault is left in the reader for the caller to report, and `variant` is set just
  // on a match: "mkdir" gives 3.
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::string_view text;
  if (!r.read_string(text)) return false;
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) {
      variant = i;
      return true;
    }
  }
  return r.fail_here(wire::unknown_variant_message(text, kKindTexts));
}

// A member value of the top-level object or array sits one level below it.
constexpr std::size_t kMemberDepth = wire::kDefaultDepthLimit - 1;

}  // namespace

std::string_view WriteOp::kind() const {
  // A default-constructed operation holds the first alternative and so answers "upload".
  return kKindTexts[op.index()];
}

std::string_view WriteOp::target() const {
  // A delete has no path, so its entity id stands in.
  if (const auto* del = std::get_if<Delete>(&op)) return del->entity_id;
  return path();
}

std::string_view WriteOp::path() const {
  // The view points into the operation's own string and must not outlive it or a change to it.
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Rename>) {
          return v.to;
        } else if constexpr (std::is_same_v<V, Delete>) {
          return {};
        } else {
          return v.path;
        }
      },
      op);
}

std::string WriteOp::serialize() const {
  PayloadWriter w(kind());
  // The member names must match the tables above. A required one spelled differently would fail as
  // missing when read back, and a differing `base` or `sent` would be passed over as unknown and
  // lost.
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Upload>) {
          w.text("entity_id", v.entity_id)
              .text("path", v.path)
              .integer("size", v.size)
              .integer("mtime_ms", v.mtime_ms)
              .base(v.base);
        } else if constexpr (std::is_same_v<V, Create>) {
          w.text("path", v.path)
              .optional_text("parent_folder_id", v.parent_folder_id)
              .integer("size", v.size)
              .integer("mtime_ms", v.mtime_ms)
              .sent(v.sent);
        } else if constexpr (std::is_same_v<V, Drop>) {
          w.text("path", v.path)
              .text("project_id", v.project_id)
              .integer("size", v.size)
              .integer("mtime_ms", v.mtime_ms)
              .sent(v.sent);
        } else if constexpr (std::is_same_v<V, Mkdir>) {
          w.text("path", v.path).optional_text("parent_folder_id", v.parent_folder_id);
        } else if constexpr (std::is_same_v<V, Rename>) {
          w.text("entity_id", v.entity_id).text("to", v.to).base(v.base);
        } else {
          w.text("entity_id", v.entity_id).base(v.base);
        }
      },
      op);
  return w.finish();
}

Result<WriteOp> WriteOp::deserialize(std::string_view payload) {
  wire::JsonReader r(payload);
  r.require_valid_utf8();
  const auto positioned = [&r]() { return fail(EngineError::decode(r.error().text())); };

  // The container and the kind are read first, with positions; the variant's members are set
  // aside and read afterwards, and their faults carry none.
  std::optional<std::size_t> variant;
  // In the object form the kind may come after other members, as in {"path":"a","kind":"mkdir"},
  // so their types are not known while they are being read.
  Members members;
  std::vector<nlohmann::json> elements;
  bool array_form = false;
  const int c = r.peek();
  if (c == '{') {
    r.advance();
    bool first = true;
    bool more = false;
    for (;;) {
      std::string_view key_view;
      if (!r.next_key(first, more, key_view)) return positioned();
      if (!more) break;
      if (key_view == "kind") {
        // A second kind is refused even if it repeats the first.
        if (variant) {
          r.fail_here(wire::duplicate_field_message("kind"));
          return positioned();
        }
        std::size_t index = 0;
        if (!r.read_colon() || !read_kind(r, index)) return positioned();
        variant = index;
        continue;
      }
      std::string key(key_view);
      nlohmann::json value;
      if (!r.read_colon() || !wire::read_any(r, value, kMemberDepth)) return positioned();
      members.emplace_back(std::move(key), std::move(value));
    }
    r.advance();
    // Tested once the whole object is read, so a syntax fault inside it is reported before a
    // missing kind.
    if (!variant) {
      r.fail_here(wire::missing_field_message("kind"));
      return positioned();
    }
  } else if (c == '[') {
    array_form = true;
    r.advance();
    bool first = true;
    bool more = false;
    if (!r.next_element(first, more)) return positioned();
    if (!more) {
      r.advance();
      r.fail_here(wire::missing_field_message("kind"));
      return positioned();
    }
    std::size_t index = 0;
    // The array form has no names, so the kind must be its first element.
    if (!read_kind(r, index)) return positioned();
    variant = index;
    for (;;) {
      if (!r.next_element(first, more)) return positioned();
      if (!more) break;
      nlohmann::json element;
      if (!wire::read_any(r, element, kMemberDepth)) return positioned();
      // Set aside as in the object form, although the kind is known, so that a syntax fault
      // further on is reported ahead of a badly typed member.
      elements.push_back(std::move(element));
    }
    if (!r.end_array()) return positioned();
  } else {
    r.invalid_type("internally tagged enum WriteOp");
    return positioned();
  }

  // `variant` is set on both paths by now: the object path has returned if no kind was found, and
  // the array path stored one before its loop.
  auto op =
      array_form ? read_array_members(*variant, elements) : read_object_members(*variant, members);
  if (!op) return op;
  // Runs last, so a fault in the members is reported ahead of one found here, and a fully built
  // operation is still dropped if this fails.
  if (!r.finish()) return positioned();
  return op;
}

}  // namespace yavorn::writeback
