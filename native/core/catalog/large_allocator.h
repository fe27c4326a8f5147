// Allocator for the catalog's few big arrays (the node table and the id
// tables: tens of megabytes for a vault of 100,000 items). Blocks of 2 MiB and
// more are mapped directly, aligned to 2 MiB and marked for transparent huge
// pages, so that filling a fresh table at open takes one page fault per 2 MiB
// instead of one per 4 KiB; smaller blocks come from the usual heap. Where the
// system has no huge pages the marking does nothing.
//
// While a snapshot is applied (ReusePages), the pages of a buffer wiped and
// let go meanwhile (the decrypted body, handed over by lend) are kept for
// the blocks asked for next: those then take pages that are present already
// instead of fresh ones, which the kernel would have to clear (and, on a busy
// machine, find and compact for a huge page) first.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace nla::catalog {

namespace largealloc {

inline constexpr size_t kHugePage = size_t{2} << 20;

inline size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// An address range of `size` bytes (a multiple of 2 MiB), starting on a 2 MiB
// boundary, mapped with `protection`.
inline void* mapAligned(size_t size, int protection) {
  const size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  // Give back the unaligned head and the unused tail.
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  return reinterpret_cast<void*>(aligned);
}

// The pages lent while some ReusePages is alive: runs of whole 2 MiB
// blocks, each a mapping of its own (or what is left of one).
struct LentPages {
  std::mutex mutex;
  size_t scopes = 0;
  struct Run {
    uintptr_t at;
    size_t size;
  };
  std::vector<Run> runs;
};
inline LentPages& lentPages() {
  static LentPages pages;
  return pages;
}

// `size` bytes (a multiple of 2 MiB) of lent pages, or null when no run is
// that large.
inline void* takeLent(size_t size) {
  LentPages& lent = lentPages();
  std::lock_guard lock(lent.mutex);
  for (auto run = lent.runs.begin(); run != lent.runs.end(); ++run) {
    if (run->size < size) continue;
    void* p = reinterpret_cast<void*>(run->at);
    run->at += size;
    run->size -= size;
    if (run->size == 0) lent.runs.erase(run);
    return p;
  }
  return nullptr;
}

// A mapping of mappedSize(bytes), starting on a 2 MiB boundary: lent pages
// when there are enough, else fresh ones. Either way unmap() gives it back.
inline void* map(size_t bytes) {
  const size_t size = mappedSize(bytes);
  if (void* p = takeLent(size)) return p;
  void* p = mapAligned(size, PROT_READ | PROT_WRITE);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

// Moves the pages of the whole 2 MiB blocks of [p, p + bytes) to the lent
// runs, leaving the range in place without pages (it reads as zeros and
// takes fresh pages if written again), so that whoever holds the buffer frees
// it as usual. The bytes must be wiped: whoever takes the pages may read
// them before writing. Does nothing outside a ReusePages, and where the
// system cannot move pages this way.
inline void lend(void* p, size_t bytes) {
#if defined(MREMAP_DONTUNMAP) && defined(MREMAP_FIXED)
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const uintptr_t last = (begin + bytes) & ~(uintptr_t{kHugePage} - 1);
  if (bytes < kHugePage || last <= first) return;
  const size_t size = last - first;
  LentPages& lent = lentPages();
  std::lock_guard lock(lent.mutex);
  if (lent.scopes == 0) return;
  // A place on a 2 MiB boundary, so that huge pages move whole.
  void* to = mapAligned(size, PROT_NONE);
  if (!to) return;
  void* moved =
      ::mremap(reinterpret_cast<void*>(first), size, size, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to);
  if (moved == MAP_FAILED) {
    ::munmap(to, size);
    return;
  }
#ifdef MADV_HUGEPAGE
  ::madvise(moved, size, MADV_HUGEPAGE);
#endif
  try {
    lent.runs.push_back({reinterpret_cast<uintptr_t>(moved), size});
  } catch (const std::bad_alloc&) {
    ::munmap(moved, size);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

inline void unmap(void* p, size_t bytes) { ::munmap(p, mappedSize(bytes)); }

}  // namespace largealloc

// While one is alive, largealloc::lend hands pages on to the large blocks
// asked for; when the last one ends, the lent pages no block took are given
// back.
class ReusePages {
 public:
  ReusePages() {
    largealloc::LentPages& lent = largealloc::lentPages();
    std::lock_guard lock(lent.mutex);
    ++lent.scopes;
  }
  ~ReusePages() {
    largealloc::LentPages& lent = largealloc::lentPages();
    std::lock_guard lock(lent.mutex);
    if (--lent.scopes != 0) return;
    for (const auto& run : lent.runs) ::munmap(reinterpret_cast<void*>(run.at), run.size);
    lent.runs.clear();
  }
  ReusePages(const ReusePages&) = delete;
  ReusePages& operator=(const ReusePages&) = delete;
};

template<class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() = default;
  template<class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < largealloc::kHugePage) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(largealloc::map(bytes));
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < largealloc::kHugePage)
      std::allocator<T>{}.deallocate(p, n);
    else
      largealloc::unmap(p, bytes);
  }

  template<class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace nla::catalog
