// An owned file descriptor: closed by its destructor, so no exit path can leak or double-close it.
#pragma once

#include <utility>

namespace platform {

// Holds one descriptor (or -1 for none). Moving transfers ownership; copying is not possible.
// close() reports the result of closing, for callers whose data depends on it (a written file);
// everyone else lets the destructor close and ignores the result, which then has no reader.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the caller closes the result.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the held descriptor now. 0 on success (also when none was held), -1 with errno set.
  [[nodiscard]] int close();

 private:
  int fd_ = -1;
};

}  // namespace platform
