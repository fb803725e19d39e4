// Session tokens of the browsers that entered the setup password, and the throttle on checks.
#include "web/password_guard.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/random.h"

namespace web {

namespace {

struct Session {
  std::string token;
  std::uint64_t lastUse = 0;
};

struct Client {
  std::string address;
  int failures = 0;  // within the window that began at windowStart
  std::uint64_t windowStart = 0;
  std::uint64_t lastFailure = 0;
  std::uint64_t lockedUntil = 0;  // 0: not locked
  std::uint64_t nextLock = kFirstLockMs;
};

// Clients are remembered this long after their last failure, so that a repeated attack meets
// the doubled lock and a forgotten one starts again at kFirstLockMs.
constexpr std::uint64_t kClientMemoryMs = 24ull * 60 * 60 * 1000;

std::mutex guardMutex;
std::vector<Session> sessions;
std::vector<Client> clients;
std::uint32_t lastTick = 0;
std::uint64_t elapsed = 0;
bool clockStarted = false;

// Milliseconds since the first use, from the wrapping 32-bit tick count. Called often (every
// page request), so no wrap between two calls goes unnoticed in practice.
std::uint64_t Now() {
  const std::uint32_t tick = platform::GetTickCount();
  if (!clockStarted) {
    clockStarted = true;
    lastTick = tick;
  }
  elapsed += static_cast<std::uint32_t>(tick - lastTick);
  lastTick = tick;
  return elapsed;
}

// Compares without an early exit, so that the time taken tells nothing about a token.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

void DropIdleSessions(std::uint64_t now) {
  std::erase_if(sessions,
                [now](const Session& s) { return now - s.lastUse >= kSessionIdleLimitMs; });
}

void DropForgottenClients(std::uint64_t now) {
  std::erase_if(clients, [now](const Client& c) {
    return now >= c.lockedUntil && now - c.lastFailure >= kClientMemoryMs;
  });
}

Client* FindClient(std::string_view address) {
  for (Client& client : clients) {
    if (client.address == address) return &client;
  }
  return nullptr;
}

}  // namespace

bool IsLiveSession(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  DropIdleSessions(now);
  for (Session& session : sessions) {
    if (SameToken(session.token, token)) {
      session.lastUse = now;
      return true;
    }
  }
  return false;
}

std::string IssueSession() {
  unsigned char bytes[kSessionTokenBytes];
  if (platform::FillRandomBytes(bytes, sizeof bytes) == 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  DropIdleSessions(now);
  if (sessions.size() >= kMaxSessions) {
    const auto oldest =
        std::min_element(sessions.begin(), sessions.end(),
                         [](const Session& a, const Session& b) { return a.lastUse < b.lastUse; });
    sessions.erase(oldest);
  }
  sessions.push_back({token, now});
  return token;
}

void WithdrawSession(std::string_view token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(guardMutex);
  std::erase_if(sessions, [token](const Session& s) { return SameToken(s.token, token); });
}

std::size_t SessionCount() {
  std::lock_guard<std::mutex> lock(guardMutex);
  DropIdleSessions(Now());
  return sessions.size();
}

bool PasswordChecksRefused(std::string_view address) {
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  const Client* client = FindClient(address);
  return client != nullptr && now < client->lockedUntil;
}

void RecordFailedCheck(std::string_view address) {
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  DropForgottenClients(now);
  Client* client = FindClient(address);
  if (client == nullptr) {
    if (clients.size() >= kMaxClients) {
      const auto oldest = std::min_element(
          clients.begin(), clients.end(),
          [](const Client& a, const Client& b) { return a.lastFailure < b.lastFailure; });
      clients.erase(oldest);
    }
    clients.push_back(Client{.address = std::string(address), .windowStart = now});
    client = &clients.back();
  }
  if (now - client->windowStart >= kFailureWindowMs) {
    client->failures = 0;
    client->windowStart = now;
  }
  client->lastFailure = now;
  if (++client->failures < kFailuresBeforeLock) return;
  client->lockedUntil = now + client->nextLock;
  client->nextLock = std::min(client->nextLock * 2, kLongestLockMs);
  client->failures = 0;
  client->windowStart = client->lockedUntil;
}

void RecordAcceptedCheck(std::string_view address) {
  std::lock_guard<std::mutex> lock(guardMutex);
  std::erase_if(clients, [address](const Client& c) { return c.address == address; });
}

void ResetPasswordGuardForTesting() {
  std::lock_guard<std::mutex> lock(guardMutex);
  sessions.clear();
  clients.clear();
  clockStarted = false;
  elapsed = 0;
}

}  // namespace web
