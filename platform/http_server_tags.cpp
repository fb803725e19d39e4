// The HTTP server's own template tags, from gethostname, getifaddrs and utmp.
#include "platform/http_server_tags.h"

#include "platform/escape.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform::http {
namespace {

// The utmp reading functions keep one process-wide cursor.
std::mutex utmpMutex;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A terminal line or host that stands for the machine's own console: a virtual terminal
// ("tty1"), an X display (":0") or a seat ("seat0").
bool IsConsoleSession(std::string_view line, std::string_view host) {
  // Only "tty" followed by one or more digits counts: "tty1" matches, but "tty" and "ttyS0" do
  // not.
  if (StartsWith(line, "tty") && line.size() > 3 &&
      std::all_of(line.begin() + 3, line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return StartsWith(line, ":") || StartsWith(host, ":") || StartsWith(line, "seat") ||
         line == "console";
}

// utmp text fields are fixed-size arrays that need not end in a NUL, so strnlen stops reading at
// the field's size.
std::string FixedField(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

std::string ConsoleUser() {
  // The lock is held from setutxent to endutxent, so no other thread can move the shared cursor
  // during the scan.
  std::lock_guard<std::mutex> lock(utmpMutex);
  std::string user;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    const std::string line = FixedField(entry->ut_line, sizeof entry->ut_line);
    const std::string host = FixedField(entry->ut_host, sizeof entry->ut_host);
    if (!IsConsoleSession(line, host)) continue;
    // utmp keeps records of sessions whose process died without logging out.
    if (entry->ut_pid > 0 && ::kill(entry->ut_pid, 0) != 0 && errno != EPERM) continue;
    user = FixedField(entry->ut_user, sizeof entry->ut_user);
    // The first console session with a non-empty user wins; a session with an empty user name
    // keeps the scan going.
    if (!user.empty()) break;
  }
  ::endutxent();
  return user;
}

std::string OwnAccount() {
  const uid_t uid = ::geteuid();
  // getpwuid_r stores its strings in this caller buffer. If the lookup fails or finds no entry,
  // the numeric id is returned instead, for example "1000".
  char buffer[4096];
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
  // truncated. On failure the result is empty.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string SystemNameText() {
  return platform::EscapeHtml(HostName());
}

std::string UserAccountNameText() {
  std::string user = ConsoleUser();
  if (user.empty()) user = OwnAccount();
  return platform::EscapeHtml(user);
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // This skips entries with no address, loopback interfaces and interfaces that are down.
    if (item->ifa_addr == nullptr || (item->ifa_flags & IFF_LOOPBACK) != 0 ||
        (item->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (item->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (item->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    // One address can appear on several entries, so only its first occurrence is kept, in list
    // order.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string IpAddressesScript(const std::vector<std::string>& addresses) {
  std::string out = "\nvar NetworkIpAddressCount = " + std::to_string(addresses.size()) +
                    ";\nvar NetworkIpAddresses = [";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{Address: \"";
    platform::AppendScriptString(out, addresses[i]);
    out += "\"}";
  }
  out += "];\n";
  return out;
}

bool LookupServerTag(std::string_view name, std::string& out) {
  // Each matched tag appends freshly computed text to out. An unknown name leaves out unchanged.
  if (name == "StringSystemName") {
    out += SystemNameText();
  } else if (name == "ObjectIpAddresses") {
    out += IpAddressesScript(InterfaceAddresses());
  } else if (name == "StringUserAccountName") {
    out += UserAccountNameText();
  } else {
    return false;
  }
  return true;
}

}  // namespace platform::http
