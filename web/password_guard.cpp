// Session tokens of the browsers that entered the setup password, and the throttle on checks.
#include "web/password_guard.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/addresses.h"
#include "platform/process.h"
#include "platform/random.h"

namespace web {

namespace {

struct Session {
  std::string token;
  std::uint64_t lastUse = 0;
};

struct Client {
  std::string key;
  int failures = 0;
  std::uint64_t nextCheckAt = 0;  // no check of this address before this time
  std::uint64_t lastUse = 0;
  bool checking = false;  // a check of this address runs
};

// How often a waiting check looks whether its turn has come.
constexpr std::uint32_t kTurnPollMs = 50;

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

// A record may go when nothing of it is pending: no running check and no delay to serve.
bool Removable(const Client& client, std::uint64_t now) {
  return !client.checking && now >= client.nextCheckAt;
}

void DropForgottenClients(std::uint64_t now) {
  std::erase_if(clients, [now](const Client& c) {
    return Removable(c, now) && now - c.lastUse >= kClientMemoryMs;
  });
}

Client* FindClient(std::string_view key) {
  for (Client& client : clients) {
    if (client.key == key) return &client;
  }
  return nullptr;
}

// The record of `key`, made when there is room; null when the table is full of pending records.
Client* FindOrMakeClient(const std::string& key, std::uint64_t now) {
  if (Client* found = FindClient(key)) return found;
  DropForgottenClients(now);
  if (clients.size() >= kMaxClients) {
    auto oldest = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (Removable(*it, now) && (oldest == clients.end() || it->lastUse < oldest->lastUse)) {
        oldest = it;
      }
    }
    if (oldest == clients.end()) return nullptr;
    clients.erase(oldest);
  }
  clients.push_back(Client{.key = key, .lastUse = now});
  return &clients.back();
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

std::string ThrottleKey(std::string_view address) {
  return platform::ClientNetwork(address);
}

bool AwaitCheckTurn(std::string_view address) {
  const std::string key = ThrottleKey(address);
  std::uint64_t waited = 0;
  for (;;) {
    std::uint64_t wait = kTurnPollMs;
    {
      std::lock_guard<std::mutex> lock(guardMutex);
      const std::uint64_t now = Now();
      if (Client* client = FindOrMakeClient(key, now)) {
        if (!client->checking && now >= client->nextCheckAt) {
          client->checking = true;
          client->lastUse = now;
          return true;
        }
        if (!client->checking) wait = std::min<std::uint64_t>(client->nextCheckAt - now, wait);
      }
    }
    if (waited >= kMaxCheckWaitMs) return false;
    // Slept without the lock: other addresses and the sessions go on meanwhile.
    platform::Sleep(static_cast<std::uint32_t>(std::max<std::uint64_t>(wait, 1)));
    waited += std::max<std::uint64_t>(wait, 1);
  }
}

void FinishCheck(std::string_view address, CheckOutcome outcome) {
  const std::string key = ThrottleKey(address);
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  Client* client = FindClient(key);
  if (client == nullptr) return;
  client->checking = false;
  client->lastUse = now;
  switch (outcome) {
    case CheckOutcome::rightPassword:
      std::erase_if(clients, [&key](const Client& c) { return c.key == key; });
      break;
    case CheckOutcome::wrongPassword: {
      const int doublings = std::min(client->failures, 16);
      client->failures += 1;
      client->nextCheckAt = now + std::min(kFirstCheckDelayMs << doublings, kLongestCheckDelayMs);
      break;
    }
    case CheckOutcome::notChecked:
      break;
  }
}

std::uint64_t PendingCheckDelay(std::string_view address) {
  const std::string key = ThrottleKey(address);
  std::lock_guard<std::mutex> lock(guardMutex);
  const std::uint64_t now = Now();
  const Client* client = FindClient(key);
  return client == nullptr || now >= client->nextCheckAt ? 0 : client->nextCheckAt - now;
}

void ResetPasswordGuardForTesting() {
  std::lock_guard<std::mutex> lock(guardMutex);
  sessions.clear();
  clients.clear();
  clockStarted = false;
  elapsed = 0;
}

}  // namespace web
