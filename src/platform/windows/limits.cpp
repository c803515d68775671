#include "platform/limits.h"

namespace quorv::platform {

// Windows sets no per-process count of sockets; memory is what bounds them.
long descriptor_limit() { return 0; }

}  // namespace quorv::platform
