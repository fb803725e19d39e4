// Client address grouping.
#include "platform/addresses.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform {

// Text that is not an IPv6 address, dotted IPv4 text included, fails inet_pton and is returned as
// given.
std::string ClientNetwork(std::string_view address) {
  const std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char formatted[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    if (::inet_ntop(AF_INET, &v6.s6_addr[12], formatted, sizeof formatted) == nullptr) return text;
    return formatted;
  }
  // Zeroing the last eight bytes keeps only the /64 prefix: 2001:db8:1:2:aa:bb:cc:dd becomes
  // 2001:db8:1:2:: after inet_ntop compresses the zeros.
  std::memset(&v6.s6_addr[8], 0, 8);
  if (::inet_ntop(AF_INET6, &v6, formatted, sizeof formatted) == nullptr) return text;
  return std::string(formatted) + "/64";
}

}  // namespace platform
