#pragma once
// The reach of an IP address: whether a connection to it stays on this machine or its network.

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace yavorn::remote {

enum class AddressScope {
  Public,
  Loopback,   // 127.0.0.0/8, ::1, and the unspecified 0.0.0.0/8 and ::
  LinkLocal,  // 169.254.0.0/16, fe80::/10
  Private,    // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
};

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) has the scope of the IPv4 address. Other
// families than AF_INET and AF_INET6, and lengths too short for the family, are none.
std::optional<AddressScope> address_scope(const sockaddr* address, socklen_t length);

// The same for an address written as text ("127.0.0.1", "::1"); none when it is not one.
std::optional<AddressScope> address_scope(std::string_view text);

}  // namespace yavorn::remote
