#pragma once
// Absolute URLs as the WHATWG URL Standard parses and serialises them, without a base URL
// and without IDNA: the service base URL and the URLs the service hands out (presigned part
// URLs, read-grant URLs). Service request URLs are formed from the base with `set_path`, the
// query removed, and form-encoded pairs appended. Only http and https are fetchable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace yavorn {

class Url {
 public:
  enum class HostKind : std::uint8_t {
    None,    // no host at all ("mailto:x")
    Empty,   // the empty host ("file:///x")
    Domain,  // an ASCII domain name, lower-cased
    Ipv4,
    Ipv6,
    Opaque,  // the host of a URL whose scheme is not special
  };

  // Parses `text` as an absolute URL. Text that is not valid UTF-8 is read with each invalid
  // sequence replaced by U+FFFD. The error says what is wrong ("relative URL without a base",
  // "empty host", "invalid port number", ...).
  static tl::expected<Url, std::string> parse(std::string_view text);

  // The URL's standard text form.
  const std::string& text() const { return href_; }
  std::string text_without_fragment() const;
  // The text form with every trailing "/" removed, as the status report shows the base URL.
  std::string text_without_trailing_slashes() const;

  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file: the schemes the standard parses with a host.
  bool is_special() const;
  // Only http and https URLs may ever be fetched.
  bool is_fetchable() const;
  // Nothing for an http or https URL, otherwise the text that refuses the fetch.
  tl::expected<void, std::string> check_fetchable() const;

  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host (an IPv6 address in brackets), none when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  // The port written in the URL; none when absent or when it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default port (80 for http and ws, 443 for https and wss, 21
  // for ftp); none for a scheme without one.
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path ("/" for an http URL without one).
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Without the "?"; none when the URL has no query, "" for a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  // Without the "#".
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The standard's pathname setter: replaces the whole path. "/" (and "\" in a special URL)
  // separates segments, "." and ".." segments are resolved, and every character of the path
  // percent-encode set, "?" and "#" included, is percent-encoded. No-op on an opaque path.
  void set_path(std::string_view path);
  // Replaces the query; the text is percent-encoded as the parser encodes a query. None
  // removes the query with its "?".
  void set_query(std::optional<std::string_view> query);
  // Appends one form-encoded pair to the query ("&" before it unless the query is empty).
  void append_query_pair(std::string_view key, std::string_view value);
  void set_fragment(std::optional<std::string_view> fragment);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialise();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The rule for a service base URL: it names the service, never an account on it. User
// information ("user:password@") would go out with every request and show wherever the base is
// shown: the status report, error texts, the log.
inline constexpr const char* kApiBaseUserInfoRule =
    "an API base must not hold a user name or password";

// The rule's text when `text` parses as a URL with a user name or a password; nothing
// otherwise (a text that does not parse is refused where the client is built).
std::optional<std::string> api_base_user_info_refusal(std::string_view text);

// The application/x-www-form-urlencoded byte serialiser of one key or value: ASCII letters
// and digits and "*", "-", ".", "_" unchanged, space as "+", every other byte of the UTF-8
// text as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// Pairs as "key=value" joined by "&", each side form-encoded, in the given order.
std::string form_urlencode_pairs(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace yavorn
