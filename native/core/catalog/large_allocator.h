// Allocator for the catalog's few big arrays (the node table and the id
// tables: tens of megabytes for a vault of 100,000 items). Blocks of 2 MiB and
// more are mapped directly, aligned to 2 MiB and marked for transparent huge
// pages, so that filling a fresh table at open takes one page fault per 2 MiB
// instead of one per 4 KiB; smaller blocks come from the usual heap. Where the
// system has no huge pages the marking does nothing.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace nla::catalog {

namespace largealloc {

inline constexpr size_t kHugePage = size_t{2} << 20;

inline size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of mappedSize(bytes), starting on a 2 MiB boundary.
inline void* map(size_t bytes) {
  const size_t size = mappedSize(bytes);
  const size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  // Give back the unaligned head and the unused tail.
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

inline void unmap(void* p, size_t bytes) { ::munmap(p, mappedSize(bytes)); }

}  // namespace largealloc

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
