// Internal to platform/: replacing a file atomically through a temporary file beside it.
//
// Temporaries are named "." + name + ".nvkq-" + pid + "-" + sequence + ".tmp" so that a writer
// can recognise the leftovers of a process that died between creating and renaming one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform::internal {

// A temporary file created beside `target`, open for writing.
struct TemporaryFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new temporary beside `target` with permission bits `mode` (umask not applied).
// False (with errno set) when it cannot be created.
[[nodiscard]] bool CreateTemporaryBeside(const std::string& target, mode_t mode,
                                         TemporaryFile* temporary);
// Closes the temporary and renames it over `target`; on failure removes it. False on failure.
[[nodiscard]] bool CommitTemporary(TemporaryFile* temporary, const std::string& target);
// Closes and removes a temporary that will not be committed.
void DiscardTemporary(TemporaryFile* temporary);
// Removes temporaries of `target` left behind by processes that no longer exist.
void RemoveStaleTemporaries(const std::string& target);

// Writes all of `data` to `fd`, retrying short writes. False on error.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace platform::internal
