// Who has entered the setup password: one session token per browser, and a throttle on the
// password checks of each client address.
//
// Acceptance belongs to the browser that entered the password, not to the whole process: on
// acceptance the dispatcher issues a random token that the browser returns in an HttpOnly,
// SameSite=Strict cookie. Sessions end after kSessionIdleLimitMs without a request and the
// oldest is dropped beyond kMaxSessions.
//
// Guessing is slowed, never locked out: each wrong password from an address delays that
// address's next check (kFirstCheckDelayMs, doubling up to kLongestCheckDelayMs), and checks of
// one address run one at a time. A right password is still checked, and accepted, once its turn
// comes. IPv6 addresses count by their /64 network, which one host can fill with addresses. The
// table of addresses is bounded: a record whose delay is still pending or whose check runs is
// never dropped (a dropped record would reset its delay); when all kMaxClients records are such,
// new addresses wait for a place.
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

inline constexpr std::uint64_t kFirstCheckDelayMs = 1000;
inline constexpr std::uint64_t kLongestCheckDelayMs = 30ull * 1000;
// How long a check may wait for its turn; a check that waits longer is refused unchecked, which
// counts as neither a failure nor a success.
inline constexpr std::uint64_t kMaxCheckWaitMs = 2 * 60ull * 1000;
// An address without a check for this long starts again at kFirstCheckDelayMs.
inline constexpr std::uint64_t kClientMemoryMs = 60ull * 60 * 1000;
inline constexpr std::size_t kMaxClients = 1024;

// True when `token` names a live session; using it keeps it alive.
bool IsLiveSession(std::string_view token);
// A new session's token, or an empty text when no random bytes could be had (the password then
// counts as not accepted).
std::string IssueSession();
// Ends the session; an unknown token is ignored.
void WithdrawSession(std::string_view token);
std::size_t SessionCount();

// The throttle's key of a client address: its network as platform::ClientNetwork groups it.
std::string ThrottleKey(std::string_view address);

// Waits (sleeping with platform::Sleep, never holding a lock) until a password from `address`
// may be checked, and makes it that address's running check. False when the turn does not come
// within kMaxCheckWaitMs. Every true must be followed by FinishCheck.
[[nodiscard]] bool AwaitCheckTurn(std::string_view address);
enum class CheckOutcome { rightPassword, wrongPassword, notChecked };
// Ends the running check of `address`: a right password forgets the address's delays, a wrong
// one doubles them, notChecked leaves them as they were.
void FinishCheck(std::string_view address, CheckOutcome outcome);
// The delay a check from `address` would wait now, in milliseconds (for tests and logs).
std::uint64_t PendingCheckDelay(std::string_view address);

// Empties both tables and restarts the extended clock (after a clock switch in tests).
void ResetPasswordGuardForTesting();

}  // namespace web
