// The host side of the soak: a process that loads libquorv.so and does nothing but call its
// exports on command, so that the driver can watch the library's own descriptors, threads
// and memory from outside. Commands come one per line on standard input; each gets one
// line of answer on standard output.
//
//   start PROTOCOL LISTEN_PORT DEST_HOST DEST_PORT   -> the result of quorv_start
//   stop PORT [PORT ...]                             -> "stopped" once every quorv_stop returned
//   exit                                             -> the process ends normally
#include <quorv.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "host.h"

namespace quorv::soak {

int run_host() {
  // Each session holds two descriptors.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf("ready %d\n", quorv_init("quorv-soak"));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "start") {
      std::string protocol;
      std::string dest;
      int port = 0;
      int dest_port = 0;
      in >> protocol >> port >> dest >> dest_port;
      std::printf("%d\n", quorv_start(protocol.c_str(), port, dest.c_str(), dest_port));
    } else if (command == "stop") {
      // Stops issued together, as a host with several rules would: each call takes 2 s.
      std::vector<std::thread> stops;
      int port = 0;
      while (in >> port) stops.emplace_back([port] { quorv_stop(port); });
      for (std::thread& t : stops) t.join();
      std::printf("stopped\n");
    } else if (command == "exit") {
      return 0;
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace quorv::soak
