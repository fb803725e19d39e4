// Internal to platform/: the identity (files.h) of a file from a stat result already at hand.
#pragma once

#include <sys/stat.h>

#include "platform/files.h"

namespace platform::internal {

inline std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

inline FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                      .inode = static_cast<std::uint64_t>(info.st_ino),
                      .size = static_cast<std::uint64_t>(info.st_size),
                      .modifiedNs = Nanoseconds(info.st_mtim),
                      .changedNs = Nanoseconds(info.st_ctim)};
}

}  // namespace platform::internal
