// Client addresses as the agent groups them.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The network a client address stands for: an IPv4 address as it is (an IPv4-mapped IPv6 address
// in its IPv4 form), an IPv6 address as its /64 network in canonical form ("2001:db8:1:2::/64"),
// since one host may hold every address of its /64; any other text as it is.
std::string ClientNetwork(std::string_view address);

}  // namespace platform
