/*
 * Opens the descriptor first, so creation mode and close-on-exec are set atomically, then wraps it
 * in a stdio stream.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorv::platform {

FILE* open_for_append(const char* path, bool owner_only) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  // Without a stream nobody else owns the descriptor.
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace quorv::platform
