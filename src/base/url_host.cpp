// Hosts of URLs: domains, IPv4 addresses in any of their number forms, IPv6 addresses, and the
// opaque hosts of URLs that are not special.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "base/url_shared.h"

namespace yavorn::url_detail {

namespace {

// '%' is absent here, so an opaque host may keep its escapes. The stricter domain test below adds
// it, because a domain has been percent-decoded by then.
bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values are clamped just above
// 2^32, which is enough to refuse them later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A lone "0" never gets here empty, since the octal branch needs at
  // least two characters.
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 33);
  std::uint64_t value = 0;
  for (const char ch : input) {
    int digit = -1;
    if (radix == 16 && is_hex(ch)) {
      digit = hex_value(ch);
    } else if (radix == 10 && is_digit(ch)) {
      digit = ch - '0';
    } else if (radix == 8 && ch >= '0' && ch <= '7') {
      digit = ch - '0';
    }
    // Covers a digit that does not fit the radix, such as the 8 in "08", as well as any other
    // character.
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit bounds the next product by 2^33 * 16 + 15, so 64 bits cannot
    // overflow however long the part is.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Always returns at least one part, which lets callers use back() unchecked. The views point into
// text and must not outlive it; "1." gives "1" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as an IPv4 address; one trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    // All digits counts as a number even when the octal reading fails. "a.09" is thus sent to
    // parse_ipv4 and refused instead of passing as a name.
    bool digits = true;
    for (const char ch : last) digits = digits && is_digit(ch);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// The last part fills all bytes that the earlier parts leave over. "127.1" has the numbers 127 and
// 1: the limit is 2^24, and 1 + (127 << 24) is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With one to four numbers the shift runs from 32 down to 8 bits, so it stays within the 64-bit
  // type. This check also refuses the values clamped in parse_ipv4_number.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  // piece is the index of the next 16-bit group to fill. compress remembers the group index just
  // after "::", and a value there forbids a second "::".
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    // A leading colon is valid only as part of "::".
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Guards the array: a ninth group would be written past its end.
    if (piece == 8) return std::nullopt;
    // The colon that ended the previous group is already consumed, so a colon here is the second
    // one of "::".
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four digits are taken, so value fits 16 bits; a fifth digit is refused by the
    // separator check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal but belong to a dotted IPv4 tail, so they are read
      // again as decimal. The tail fills two groups, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            // An empty optional marks "no digit yet", which tells a single "0" from a leading
            // zero: "0" passes, "01" is refused.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is refused; in "1::" the second colon is still ahead, so that form
      // passes.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups read after "::" to the end of the array, leaving zeros in the gap. "1::2"
    // has compress 2 and piece 3, so one swap exchanges address[2] with address[7].
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting at 1 with a strict comparison leaves a single zero group as "0" and keeps the first
  // of two equally long runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier group its ':' is already written, so one more completes the "::". At
      // index 0 both are needed: 1,0,0,0,0,0,0,2 gives "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // The loop body runs once even for zero, so a zero group outside the compressed run is written
    // as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

// --- Hosts ------------------------------------------------------------------------------

tl::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special) {
  // Brackets mean IPv6 for every scheme, so this test comes before the split on special. The
  // returned text is rebuilt from the number, so different spellings of one address give the same
  // host.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return tl::unexpected(std::string("invalid IPv6 address"));
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return tl::unexpected(std::string("invalid IPv6 address"));
    return ParsedHost{Url::HostKind::Ipv6, serialise_ipv6(*address)};
  }
  if (!special) {
    // An opaque host is neither decoded nor lower-cased; control and non-ASCII bytes are only
    // percent-encoded.
    for (const char ch : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) {
        return tl::unexpected(std::string("invalid domain character"));
      }
    }
    if (input.empty()) return ParsedHost{Url::HostKind::Empty, ""};
    std::string encoded;
    append_encoded(encoded, input, in_c0_control_set);
    return ParsedHost{Url::HostKind::Opaque, std::move(encoded)};
  }
  // Decoding comes before the checks below, so an escaped delimiter cannot slip past them: "a%2Fb"
  // becomes "a/b" and is refused, while "%41b" becomes "ab".
  std::string domain = percent_decode(input);
  // Without IDNA only ASCII names can be brought to their ASCII form; labels already in
  // punycode ("xn--") are taken as they are.
  for (char& ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      return tl::unexpected(std::string("international domain names are not supported"));
    }
    ch = lower(ch);
  }
  if (domain.empty()) return tl::unexpected(std::string("empty host"));
  for (const char ch : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(ch))) {
      return tl::unexpected(std::string("invalid domain character"));
    }
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return tl::unexpected(std::string("invalid IPv4 address"));
    return ParsedHost{Url::HostKind::Ipv4, serialise_ipv4(*address)};
  }
  return ParsedHost{Url::HostKind::Domain, std::move(domain)};
}

}  // namespace yavorn::url_detail
