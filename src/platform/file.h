// Files the library appends to on its own (the trace and the traffic dump).
#pragma once

#include <cstdio>

namespace quorv::platform {

// Opens path for appending in binary mode, never inherited by child processes of the host.
// owner_only: a file created here is readable by its owner only (mode 0600 on POSIX; on
// Windows the folder's permissions decide). nullptr on failure.
FILE* open_for_append(const char* path, bool owner_only);

}  // namespace quorv::platform
