// The HTTP server's own template tags: the machine's name, its IP addresses as a script
// fragment, and the account of the user signed in on the console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// Appends the value of "<!.StringSystemName>", "<!.ObjectIpAddresses>" or
// "<!.StringUserAccountName>" (given by name, without the brackets) and returns true; returns
// false for any other name. Values are computed at each call and safe in HTML and in scripts.
bool LookupServerTag(std::string_view name, std::string& out);

// The machine's host name, HTML-escaped.
std::string SystemNameText();
// The machine's host name as the system gives it; empty when it has none.
std::string HostName();
// The user signed in on the console (a user session on a virtual terminal, an X display or a
// seat, as utmp records it), else the account of the effective user id; HTML-escaped.
std::string UserAccountNameText();
// The non-loopback IPv4 and IPv6 addresses of the interfaces that are up.
std::vector<std::string> InterfaceAddresses();

// A script fragment defining `NetworkIpAddressCount` and `NetworkIpAddresses`, an array of
// objects whose `Address` holds each address as a string literal.
std::string IpAddressesScript(const std::vector<std::string>& addresses);

}  // namespace platform::http
