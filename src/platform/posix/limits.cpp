/*
 * Reports the soft RLIMIT_NOFILE limit; a failed query also gives 0.
 */
#include "platform/limits.h"

#include <sys/resource.h>

namespace quorv::platform {

long descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace quorv::platform
