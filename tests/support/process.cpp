#include "support/process.h"

#include <dirent.h>
#include <algorithm>
#include <thread>

namespace quorv::test {
namespace {

int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }  // minus the directory's own

int thread_count() { return count_entries("/proc/self/task"); }

int settled_thread_count() {
  std::thread([] {}).join();
  int least = thread_count();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    least = std::min(least, thread_count());
  }
  return least;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorv::test
