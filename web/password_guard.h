// Who has entered the setup password: one session token per browser, and a throttle on the
// password checks of each client address.
//
// Acceptance belongs to the browser that entered the password, not to the whole process: on
// acceptance the dispatcher issues a random token that the browser returns in an HttpOnly,
// SameSite=Strict cookie. Both tables are bounded: sessions end after kSessionIdleLimitMs without
// a request and the oldest is dropped beyond kMaxSessions; client records are forgotten a day
// after their last failure and the oldest is dropped beyond kMaxClients.
//
// The clock is platform::GetTickCount, extended past its wrap (tests replace it through
// platform::SetClockForTesting). All functions are safe to call from several request threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

inline constexpr const char* kSessionCookieName = "QDXSESSION";
inline constexpr std::size_t kSessionTokenBytes = 16;  // 128 bits, sent as 32 hex digits
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::uint64_t kSessionIdleLimitMs = 30ull * 60 * 1000;

inline constexpr int kFailuresBeforeLock = 5;
inline constexpr std::uint64_t kFailureWindowMs = 60ull * 1000;
inline constexpr std::uint64_t kFirstLockMs = 60ull * 1000;
inline constexpr std::uint64_t kLongestLockMs = 24ull * 60 * 60 * 1000;
inline constexpr std::size_t kMaxClients = 1024;

// True when `token` names a live session; using it keeps it alive.
bool IsLiveSession(std::string_view token);
// A new session's token, or an empty text when no random bytes could be had (the password then
// counts as not accepted).
std::string IssueSession();
// Ends the session; an unknown token is ignored.
void WithdrawSession(std::string_view token);
std::size_t SessionCount();

// True while checks from `address` are refused.
bool PasswordChecksRefused(std::string_view address);
// A wrong password from `address`: the kFailuresBeforeLock-th within kFailureWindowMs locks the
// address for kFirstLockMs, each further lock twice as long as the one before (at most
// kLongestLockMs).
void RecordFailedCheck(std::string_view address);
// A right password from `address` forgets its failures and locks.
void RecordAcceptedCheck(std::string_view address);

// Empties both tables and restarts the extended clock (after a clock switch in tests).
void ResetPasswordGuardForTesting();

}  // namespace web
