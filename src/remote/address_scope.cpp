/*
 * Sorts an IP address into loopback, link-local, private or public by its leading bytes. Both
 * public overloads, for a socket address and for text, reduce their input to raw bytes in network
 * order and hand them to v4_scope or v6_scope. Input that is no IP address gives no value rather
 * than Public.
 */
#include "remote/address_scope.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace yavorn::remote {

namespace {

AddressScope v4_scope(const std::uint8_t* a) {
  // 0.0.0.0/8 ("this host") reaches the machine's own services as loopback does.
  if (a[0] == 127 || a[0] == 0) return AddressScope::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressScope::LinkLocal;
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32 and falls through to
  // Public.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return AddressScope::Private;
  }
  return AddressScope::Public;
}

AddressScope v6_scope(const std::uint8_t* a) {
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped.data(), kMapped.size()) == 0) return v4_scope(a + 12);
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  // Compares the first 15 bytes, all zero, and leaves the last to the second test, so one
  // condition takes both :: and ::1.
  if (std::memcmp(a, kLoopback.data(), kLoopback.size() - 1) == 0 && a[15] <= 1) {
    return AddressScope::Loopback;  // ::1, and :: as 0.0.0.0 is
  }
  // The top two bits of the second byte complete the /10: fe80 to febf match, fec0 does not.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
  if ((a[0] & 0xFE) == 0xFC) return AddressScope::Private;
  return AddressScope::Public;
}

}  // namespace

std::optional<AddressScope> address_scope(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied into a properly typed local, so the caller's buffer need not be aligned for
    // sockaddr_in.
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return v4_scope(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    return v6_scope(v6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::optional<AddressScope> address_scope(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise. It takes only full
  // dotted IPv4, so "127.1" gives no value, and neither does a host name.
  const std::string nul_ended(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, nul_ended.c_str(), &v4) == 1) {
    return v4_scope(reinterpret_cast<const std::uint8_t*>(&v4));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, nul_ended.c_str(), &v6) == 1) return v6_scope(v6.s6_addr);
  return std::nullopt;
}

}  // namespace yavorn::remote
