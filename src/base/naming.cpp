#include "base/naming.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <optional>

#include "base/utf8.h"
#include "host/files/fs.h"

namespace yavorn::naming {

namespace {

// Only ASCII characters are ever replaced, and in valid UTF-8 an ASCII byte is always a
// character of its own, so the rules can work byte by byte on repaired text.
bool forbidden_in_names(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x20;
  }
}

std::string sanitize(std::string_view text, bool parentheses) {
  std::string out = utf8::to_lossy(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_in_names(c) || (parentheses && (c == '(' || c == ')'))) ch = ' ';
  }
  return out;
}

// The scalar value of the valid sequence of `len` bytes at `pos`.
char32_t decode(std::string_view text, std::size_t pos, std::size_t len) {
  const auto c0 = static_cast<unsigned char>(text[pos]);
  if (len == 1) return c0;
  char32_t cp = c0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  return cp;
}

// The byte length of the longest prefix of valid `text` that ends on a character boundary
// and holds at most `budget` bytes.
std::size_t fitting_prefix(std::string_view text, std::size_t budget) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = utf8::sequence_length(text, pos);
    if (pos + len > budget) break;
    pos += len;
  }
  return pos;
}

// The stem cut (on a character boundary) so that a name of it and `fixed` further bytes fits
// in one name component, so the item can be created at all. When even an empty stem cannot
// make room, cutting would only lose the name without making it fit: the stem stays whole.
std::string_view fitting_stem(std::string_view stem, std::size_t fixed) {
  if (stem.size() + fixed <= kLongestNameBytes || fixed > kLongestNameBytes) return stem;
  return stem.substr(0, fitting_prefix(stem, kLongestNameBytes - fixed));
}

std::string to_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct ParenthesisedTail {
  std::string_view head;
  std::string_view inner;
};

// "head (inner)": the text ends with ')' and holds " (" before it; the last such " (" counts.
std::optional<ParenthesisedTail> parenthesised_tail(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - 1);
  const std::size_t open = body.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  return ParenthesisedTail{text.substr(0, open), body.substr(open + 2)};
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string copy_name(std::string_view copy_template, std::string_view word, std::string_view name,
                      std::string_view label, std::string_view date, std::uint32_t attempt) {
  const SplitName split = split_extension(name);
  const std::string stem = truncate_stem(strip_marker(split.stem, word));
  const std::string clean_label = utf8::to_lossy(label);
  const std::string clean_date = utf8::to_lossy(date);
  // Widened so the last attempt still counts one further instead of wrapping to 0.
  const std::string counter =
      attempt == 0 ? std::string() : fmt::format(kCounterTemplate, std::uint64_t{attempt} + 1);
  const auto build = [&](std::string_view s) {
    return fmt::format(fmt::runtime(copy_template), s, clean_label, clean_date, counter,
                       split.extension);
  };
  std::string full = build(stem);
  if (full.size() <= kLongestNameBytes) return full;
  return build(fitting_stem(stem, full.size() - stem.size()));
}

// A link counts as the name taken, wherever it leads.
bool exists_without_following(const std::filesystem::path& path) {
  return host::fs::exists(path.native());
}

}  // namespace

std::string device_name(const host::EnvLookup& env, const host::HostNameSource& host_name) {
  if (auto name = host::computer_name(env, host_name)) return *name;
  if (auto value = env(kDeviceNameVariables[1]); value && utf8::is_valid(*value)) return *value;
  return std::string(kNoDeviceName);
}

std::string device_name() {
  return device_name(host::process_env, host::system_host_name);
}

std::string join_words(std::string_view cleaned) {
  std::string joined;
  std::size_t piece_start = 0;
  const auto flush = [&](std::size_t end) {
    if (end == piece_start) return;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(cleaned, piece_start, end - piece_start);
  };
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    const std::size_t len = utf8::sequence_length(cleaned, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(decode(cleaned, pos, len)))) {
      flush(pos);
      piece_start = pos + len;
    }
    pos += len;
  }
  flush(cleaned.size());
  return joined;
}

std::string device_label(std::string_view name) {
  std::string joined = join_words(sanitize_label(name));
  if (joined.empty()) return std::string(kNoDeviceName);
  joined.resize(utf8::prefix_bytes(joined, kLongestDeviceLabel));
  return joined;
}

std::string sanitize_name(std::string_view text) {
  return sanitize(text, false);
}

std::string sanitize_label(std::string_view text) {
  return sanitize(text, true);
}

SplitName split_extension(std::string_view name) {
  std::string text = utf8::to_lossy(name);
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return {std::move(text), {}};
  return {text.substr(0, dot), text.substr(dot)};
}

std::string truncate_stem(std::string_view stem) {
  std::string text = utf8::to_lossy(stem);
  text.resize(utf8::prefix_bytes(text, kLongestCopyStem));
  return text;
}

std::string strip_marker(std::string_view stem, std::string_view word) {
  const std::string text = utf8::to_lossy(stem);
  std::string_view working = text;
  if (auto counter = parenthesised_tail(working);
      counter && !counter->inner.empty() && all_digits(counter->inner)) {
    working = counter->head;
  }
  if (auto marker = parenthesised_tail(working)) {
    if (marker->inner.starts_with(std::string(word) + " on ")) return std::string(marker->head);
  }
  return text;
}

std::string conflicted_copy_name(std::string_view name, std::string_view label,
                                 std::string_view date, std::uint32_t attempt) {
  return copy_name(kConflictedCopyTemplate, kConflictedMarker, name, label, date, attempt);
}

std::string edited_copy_name(std::string_view name, std::string_view label, std::string_view date,
                             std::uint32_t attempt) {
  return copy_name(kEditedCopyTemplate, kEditedMarker, name, label, date, attempt);
}

bool is_ignored_name(std::string_view name) {
  const std::string lower = to_lower(utf8::to_lossy(name));
  const std::string_view n = lower;
  for (const std::string_view exact : kIgnoredNames) {
    if (n == exact) return true;
  }
  for (const std::string_view prefix : kIgnoredPrefixes) {
    if (n.starts_with(prefix)) return true;
  }
  for (const std::string_view suffix : kIgnoredSuffixes) {
    if (n.ends_with(suffix)) return true;
  }
  return false;
}

bool is_local_temporary(std::string_view name) {
  // vim: ".{name}.sw" with a letter from 'p' back to 'a' as it finds earlier swap files taken,
  // or ".swx" for the file it creates to test the folder.
  if (name.size() >= 5 && name.front() == '.' && name.substr(name.size() - 4, 3) == ".sw") {
    const char last = name.back();
    if ((last >= 'a' && last <= 'p') || last == 'x') return true;
  }
  if (name.size() >= 2 && name.front() == '#' && name.back() == '#') return true;
  return name.starts_with(".#") || name.ends_with('~') || name.starts_with(".goutputstream-");
}

std::optional<char> refused_character(std::string_view text) {
  const auto at = text.find_first_of(kRefusedNameCharacters);
  if (at == std::string_view::npos) return std::nullopt;
  return text[at];
}

std::filesystem::path free_name(const std::filesystem::path& path) {
  if (!exists_without_following(path)) return path;
  // Trailing separators and "." name no item of their own: the component before them is the
  // name. With no name left (a root, or ".."), the numbered name goes below the path.
  std::filesystem::path base = path;
  while ((base.filename().empty() || base.filename() == ".") && base.has_relative_path()) {
    base = base.parent_path();
  }
  const std::filesystem::path last = base.filename();
  const bool has_name = !last.empty() && last != "." && last != "..";
  const SplitName split = split_extension(has_name ? last.string() : std::string());
  const std::filesystem::path folder = has_name ? base.parent_path() : base;
  for (std::uint64_t n = 2;; ++n) {
    const std::string tail = fmt::format(kFreeNameTemplate, "", n, split.extension);
    std::filesystem::path candidate =
        folder /
        fmt::format(kFreeNameTemplate, fitting_stem(split.stem, tail.size()), n, split.extension);
    if (!exists_without_following(candidate)) return candidate;
  }
}

}  // namespace yavorn::naming
