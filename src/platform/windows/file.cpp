#include "platform/file.h"

namespace quorv::platform {

// "b": the same bytes as on Linux, no CR added before LF; "N": not inherited.
FILE* open_for_append(const char* path, bool /*owner_only*/) { return std::fopen(path, "abN"); }

}  // namespace quorv::platform
