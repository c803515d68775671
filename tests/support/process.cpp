/*
 * Counts this process's descriptors and threads by listing its /proc directories, which hold one
 * entry for each.
 */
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

// With 0, 1 and 2 open the listing shows four entries, giving 3; a failed opendir gives -2.
int open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }  // minus the directory's own

int thread_count() { return count_entries("/proc/self/task"); }

}  // namespace quorv::test
