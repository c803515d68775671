// The two processes of the soak: the host that runs the library, and the driver.
#pragma once

namespace quorv::soak {

// Runs the command loop of the host process until "exit" or the end of its input.
int run_host();

}  // namespace quorv::soak
