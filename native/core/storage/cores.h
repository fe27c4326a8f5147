// The number of cores this process may run on: those of its CPU affinity
// (taskset, a container's cpuset), which std::thread::hardware_concurrency
// does not look at. Header-only, so that the catalog uses it too.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace nla {

// At least 1.
inline std::size_t usableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nla
