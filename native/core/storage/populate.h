// First touch of large fresh memory on several threads. On some virtual
// machines most of the cost of a new buffer of hundreds of MiB is the kernel
// clearing its pages at the first write; clearing them from several threads
// at once takes a fraction of that time. Header-only, so that the catalog
// (which links no storage code) uses it too.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

#include "storage/cores.h"

namespace nla {

// Makes the pages of [p, p + bytes) present, spread over up to eight
// threads (no more than the process may run on), before anyone writes
// them. Below 64 MiB this does nothing; the pages then come one fault at a
// time as usual. The bytes' contents are left as they are.
inline void populateConcurrently(void* p, std::size_t bytes) {
  constexpr std::size_t kMinimum = std::size_t{64} << 20;
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kChunk = std::size_t{2} << 20;
  if (bytes < kMinimum) return;
  const std::size_t threads = std::min<std::size_t>(8, usableCores());
  if (threads < 2) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t first = (begin + kPage - 1) & ~std::uintptr_t{kPage - 1};
  // Runs of whole pages that start on 2 MiB boundaries, so that no huge page
  // is faulted from two threads.
  const std::uintptr_t base = begin & ~std::uintptr_t{kChunk - 1};
  const std::size_t per = ((end - base) / threads + kChunk - 1) & ~(kChunk - 1);
  const auto bound = [&](std::size_t k) { return std::clamp<std::uintptr_t>(base + k * per, first, end); };
  const auto touch = [](std::uintptr_t from, std::uintptr_t to) {
#ifdef MADV_POPULATE_WRITE
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0) return;
#endif
    // Reads and writes back one byte per page: the same value, so a page
    // that already held data keeps it.
    for (std::uintptr_t at = from; at < to; at += kPage) {
      auto* byte = reinterpret_cast<volatile std::uint8_t*>(at);
      *byte = *byte;
    }
  };
  std::vector<std::future<void>> work;
  for (std::size_t k = 1; k < threads && bound(k) < end; ++k)
    work.push_back(std::async(std::launch::async, touch, bound(k), bound(k + 1)));
  touch(bound(0), bound(1));
  for (auto& w : work) w.get();
}

}  // namespace nla
