// A tiny raw-socket HTTP client for the server and agent tests: sends bytes as given (so malformed
// requests can be sent) and reads the reply until the server closes, with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http_test {

struct Reply {
  int status = 0;                              // 0: no status line came back
  std::map<std::string, std::string> headers;  // lower-case names; the last value of a name
  std::vector<std::string> setCookies;
  std::string body;

  std::string header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
  }
};

inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close early on a refused request
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

inline std::string ReadUntilClosed(int fd) {
  std::string raw;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return raw;
}

inline Reply Parse(const std::string& raw) {
  Reply reply;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return reply;
  const std::size_t space = raw.find(' ');
  reply.status = std::atoi(raw.c_str() + space + 1);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < headEnd) {
    const std::size_t end = raw.find("\r\n", line);
    const std::string header = raw.substr(line, end - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "set-cookie") reply.setCookies.push_back(value);
      reply.headers[name] = value;
    }
    line = end + 2;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

// Sends `request` exactly as given on a new connection and reads until the server closes.
inline Reply Exchange(int port, std::string_view request) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  Reply reply = Parse(ReadUntilClosed(fd));
  ::close(fd);
  return reply;
}

// A GET (or other method) with "Connection: close" and optional extra header lines.
inline Reply Request(int port, std::string_view method, std::string_view target,
                     std::string_view extraHeaders = {}, std::string_view body = {}) {
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  request += extraHeaders;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return Exchange(port, request);
}

inline Reply Get(int port, std::string_view target, std::string_view extraHeaders = {}) {
  return Request(port, "GET", target, extraHeaders);
}

}  // namespace http_test
