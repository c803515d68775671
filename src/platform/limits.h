// How many descriptors this process may hold now (0: the system sets no such limit).
#pragma once

namespace quorv::platform {

long descriptor_limit();

}  // namespace quorv::platform
