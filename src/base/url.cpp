/*
 * Turns text into the parts of a URL and back again. Url::parse runs a character-driven state
 * machine that writes straight into the Url's fields, and serialise then joins those fields into
 * href_, the cached text that text() returns and operator== compares. The path, query and fragment
 * setters clear their own field, run the same machine from a later state and serialise again. A
 * new member that changes a field must end with serialise too, or href_ goes stale. Host text is
 * handed to parse_host, and the byte sets near the top decide which bytes become %XX in each
 * component.
 */
#include "base/url.h"

#include <array>
#include <cstddef>
#include <limits>

#include "base/url_shared.h"
#include "base/utf8.h"

namespace yavorn {

using namespace url_detail;

namespace {

// Takes an int so that the parser can pass its end marker kEof as well as a byte. Plain range
// tests accept any int and ignore the locale, whereas std::isalpha is undefined for a negative
// char.
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace url_detail {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call only after is_hex has accepted c; any other input gives a meaningless number. 'C' gives 'C'
// - 'A' + 10 = 12.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The percent-encode sets of the standard, on single bytes: every byte of a non-ASCII
// character lies above 0x7E and so is in every set.
bool in_c0_control_set(unsigned char b) {
  return b < 0x20 || b > 0x7E;
}

}  // namespace url_detail

namespace {

bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The query set is the base of the path set, which in turn is the base of the userinfo set, so a
// byte added here spreads to both. None of the sets in this file holds '%', so escapes already in
// the text pass through: "a%20b" does not become "a%2520b".
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) {
  return in_query_set(b) || b == '\'';
}
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

// The high four bits come first: 0x2F writes kHex[2] and kHex[15], giving "%2F".
void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

}  // namespace

namespace url_detail {

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (set(b)) {
      percent_encode_byte(out, b);
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index test needs both digits to lie inside the text. A '%' without two hexadecimal
    // digits after it is copied as it stands, so "100%" and "%4x" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace url_detail

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// "file" is special yet has no default port, so it ends in nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Accepts the "C|" spelling as well; the path state rewrites it to "C:", the one form that the
// normalized test below accepts.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// A dot may also arrive as %2e in either case, because '%' is left unencoded in the path buffer.
// Lengths 4 and 6 cover one and two escaped dots: ".%2e", "%2e." and "%2e%2e".
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    const auto a = s.substr(0, 3);
    const auto b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

// A whole URL starts at SchemeStart; the setters enter at PathStart, Query or Fragment. The states
// before PathStart are therefore reached only without an override.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters.
bool is_c0_or_space(char ch) {
  return static_cast<unsigned char>(ch) <= 0x20;
}

}  // namespace

// The standard's basic URL parser for the cases this program meets: a whole URL without a
// base, and the path, query and fragment setters of an existing URL.
class UrlParser {
 public:
  UrlParser(Url& url, std::string_view input, std::optional<State> state_override)
      : url_(url), override_(state_override) {
    std::string text = utf8::to_lossy(input);
    // Only a whole URL is trimmed. A setter keeps outer spaces as data, so set_path(" a") yields
    // "/%20a" on an http URL.
    if (!override_) {
      std::size_t begin = 0;
      std::size_t end = text.size();
      while (begin < end && is_c0_or_space(text[begin])) ++begin;
      while (end > begin && is_c0_or_space(text[end - 1])) --end;
      text = text.substr(begin, end - begin);
    }
    input_.reserve(text.size());
    for (const char ch : text) {
      if (ch != '\t' && ch != '\n' && ch != '\r') input_ += ch;
    }
  }

  // Nothing on success, otherwise the reason the text is not a URL.
  std::optional<std::string> run() {
    // One pass of the loop handles one character in the current state. A state that does "--p"
    // cancels the loop's "++p", so the next state sees the same character again.
    State state = override_.value_or(State::SchemeStart);
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed on purpose: stepping back from the first character makes p equal to -1 until the loop
    // increments it.
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (std::ptrdiff_t p = 0;; ++p) {
      // One extra round runs at p == size with c == kEof, which lets each state finish its pending
      // buffer. The unsigned cast keeps bytes from 0x80 up positive.
      const int c = p < size && p >= 0 ? static_cast<unsigned char>(input_[p]) : kEof;
      const auto remaining_starts_with = [&](char ch) {
        return p + 1 < size && input_[p + 1] == ch;
      };
      // Worked out anew each round, because the Scheme state fills in scheme_ during the run.
      const bool special = is_special_scheme(url_.scheme_);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;
        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (is_special_scheme(url_.scheme_)) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
              state = State::PathOrAuthority;
              ++p;
            } else {
              // No slash after the colon means that the rest is one opaque string, as in
              // "mailto:x". Once opaque_path_ is set, path() ignores segments_ and set_path does
              // nothing.
              url_.opaque_path_ = std::string();
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            p = -1;
          }
          break;
        case State::NoScheme:
          // Every URL of this program is parsed without a base.
          return std::string("relative URL without a base");
        case State::SpecialAuthoritySlashes:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Authority:
          if (c == '@') {
            // An earlier '@' turns out to be user information, so it is put back in encoded form:
            // "a@b@h" first stores "a", then adds "%40b", and the host is "h".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (const char ch : buffer) {
              // Only the first ':' splits name from password, and the flag outlives the buffer.
              // "a:b:c@h" gives user "a" and password "b%3Ac".
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              std::string& target = password_token_seen ? url_.password_ : url_.username_;
              append_encoded(target, std::string_view(&ch, 1), in_userinfo_set);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::string("empty host");
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Host:
          // Inside brackets a ':' belongs to an IPv6 address and must not start the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::string("empty host");
            if (auto error = set_host(buffer, special)) return error;
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            // The delimiter is left for PathStart to read, since it decides between path, query
            // and fragment.
            --p;
            if (special && buffer.empty()) return std::string("empty host");
            if (auto error = set_host(buffer, special)) return error;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (const char ch : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(ch - '0');
                // Testing after every digit keeps the 32-bit value from overflowing however long
                // the digit run is; "65536" fails at its last digit. Leading zeros are harmless:
                // "0080" is 80.
                if (port > std::numeric_limits<std::uint16_t>::max()) {
                  return std::string("invalid port number");
                }
              }
              url_.port_ = static_cast<std::uint16_t>(port);
              if (url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return std::string("invalid port number");
          }
          break;
        case State::File:
          url_.host_kind_ = Url::HostKind::Empty;
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              // A drive letter is the path's first segment, not a host: the buffer carries
              // it into the path state.
              state = State::Path;
            } else if (buffer.empty()) {
              state = State::PathStart;
            } else {
              if (auto error = set_host(buffer, true)) return error;
              if (url_.host_ == "localhost") {
                url_.host_ = std::string();
                url_.host_kind_ = Url::HostKind::Empty;
              }
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::PathStart:
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!override_ && c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (!override_ && c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            // A path text without a leading slash is accepted; its first character is read again
            // as part of the first segment.
            if (c != '/') --p;
          } else if (override_ && !url_.host_) {
            url_.segments_.emplace_back();
          }
          break;
        case State::Path:
          // With an override '?' and '#' do not end the path; they fall to the encoding branch
          // below and become %3F and %23.
          if (c == kEof || c == '/' || (special && c == '\\') ||
              (!override_ && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special && c == '\\');
            // Dot segments are never stored. When one ends the path, an empty segment keeps the
            // trailing slash: "/a/b/.." drops "b" and adds "", giving "/a/". Followed by a slash,
            // it adds nothing.
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.segments_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.segments_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Only the first segment of a file path can be a drive letter. '|' is not in the
              // path set, so "C|" arrives here unencoded and is stored as "C:".
              if (url_.scheme_ == "file" && url_.segments_.empty() &&
                  is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url_.segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            const char ch = static_cast<char>(c);
            append_encoded(buffer, std::string_view(&ch, 1), in_path_set);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
            *url_.opaque_path_ += "%20";
          } else if (c != kEof) {
            const char ch = static_cast<char>(c);
            append_encoded(*url_.opaque_path_, std::string_view(&ch, 1), in_c0_control_set);
          }
          break;
        case State::Query:
          // The query is collected first and encoded in one go at its end. query_ must already
          // hold a string, so whoever enters this state sets it to "" beforehand. The Fragment
          // state needs the same of fragment_.
          if ((!override_ && c == '#') || c == kEof) {
            append_encoded(*url_.query_, buffer, special ? in_special_query_set : in_query_set);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Fragment:
          if (c != kEof) {
            const char ch = static_cast<char>(c);
            append_encoded(*url_.fragment_, std::string_view(&ch, 1), in_fragment_set);
          }
          break;
      }
      // Reached with p at size only when the state consumed the end marker; a state that stepped
      // back gets another round.
      if (p >= size) return std::nullopt;
    }
  }

 private:
  std::optional<std::string> set_host(std::string_view text, bool special) {
    // The host fields are written only after parse_host succeeds, so an error leaves them as they
    // were.
    auto host = parse_host(text, special);
    if (!host) return host.error();
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return std::nullopt;
  }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 &&
        is_normalized_windows_drive_letter(path.front())) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  Url& url_;
  std::optional<State> override_;
  std::string input_;
};

tl::expected<Url, std::string> Url::parse(std::string_view text) {
  Url url;
  if (auto error = UrlParser(url, text, std::nullopt).run()) return tl::unexpected(*error);
  url.serialise();
  return url;
}

// Rebuilds href_ from the fields, which already hold encoded text, so nothing is encoded here. A
// host that is present but empty still writes "//", while an absent host writes none.
void Url::serialise() {
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && segments_.size() > 1 && segments_.front().empty()) {
    // Keeps "//" at the start of the path from being read back as an authority.
    href_ += "/.";
  }
  href_ += path();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

// Relies on serialise writing the fragment last; the extra 1 removes the '#'.
std::string Url::text_without_fragment() const {
  if (!fragment_) return href_;
  return href_.substr(0, href_.size() - fragment_->size() - 1);
}

std::string Url::text_without_trailing_slashes() const {
  const auto end = href_.find_last_not_of('/');
  return end == std::string::npos ? std::string() : href_.substr(0, end + 1);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

bool Url::is_fetchable() const {
  return scheme_ == "http" || scheme_ == "https";
}

tl::expected<void, std::string> Url::check_fetchable() const {
  if (is_fetchable()) return {};
  return tl::unexpected("the URL scheme \"" + scheme_ +
                        "\" is not allowed; only http and https URLs are fetched");
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// Each segment brings its own leading slash, so the segments "a" and "" give "/a/", and no
// segments give an empty path.
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  // The parser appends to segments_, so the old path has to go first.
  segments_.clear();
  // The path, query and fragment states cannot fail.
  (void)UrlParser(*this, path, State::PathStart).run();
  serialise();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    // An empty query text leaves "" here, which serialises as a bare "?"; only nullopt removes the
    // mark.
    query_ = std::string();
    (void)UrlParser(*this, *query, State::Query).run();
  }
  serialise();
}

// Skips the parser: form_urlencode emits only letters, digits and * - . _ + %, none of which a
// query set would encode. '&' and '=' inside a key or value become %26 and %3D, so they cannot
// split the pair.
void Url::append_query_pair(std::string_view key, std::string_view value) {
  if (!query_) {
    query_ = std::string();
  } else if (!query_->empty()) {
    *query_ += '&';
  }
  *query_ += form_urlencode(key);
  *query_ += '=';
  *query_ += form_urlencode(value);
  serialise();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    fragment_ = std::string();
    (void)UrlParser(*this, *fragment, State::Fragment).run();
  }
  serialise();
}

std::optional<std::string> api_base_user_info_refusal(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url || (url->username().empty() && url->password().empty())) return std::nullopt;
  return std::string(kApiBaseUserInfoRule);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // A literal '+' is not in this list and becomes %2B, which keeps it apart from the '+' written
    // for a space.
    if (is_alpha(b) || is_digit(b) || b == '*' || b == '-' || b == '.' || b == '_') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      percent_encode_byte(out, b);
    }
  }
  return out;
}

std::string form_urlencode_pairs(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += form_urlencode(key);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace yavorn
