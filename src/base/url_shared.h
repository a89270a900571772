// What the URL parser and its host parser share. Not for use outside the URL units.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/url.h"

namespace yavorn::url_detail {

// What a read past the end of the input gives.
inline constexpr int kEof = -1;

bool is_digit(int c);
bool is_hex(int c);
int hex_value(int c);
char lower(char c);
bool in_c0_control_set(unsigned char b);

// A percent-encode set: whether a byte is percent-encoded.
using EncodeSet = bool (*)(unsigned char);
// Appends `text`, each byte of `set` percent-encoded.
void append_encoded(std::string& out, std::string_view text, EncodeSet set);
std::string percent_decode(std::string_view text);

struct ParsedHost {
  Url::HostKind kind;
  std::string text;
};
// The host parser: an IPv6 address in brackets, an opaque host of a URL that is not special,
// else a domain (lower-cased) or an IPv4 address in any of its number forms.
tl::expected<ParsedHost, std::string> parse_host(std::string_view input, bool special);

}  // namespace yavorn::url_detail
