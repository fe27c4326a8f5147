#include "storage/large_buffer.h"

#include <sys/mman.h>

#include "storage/populate.h"

namespace nla {

std::vector<std::uint8_t> makeLargeByteBuffer(std::size_t n) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  std::vector<std::uint8_t> buffer;
  if (n >= kLarge) {
    buffer.reserve(n);  // mapped, not yet touched
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    const std::uintptr_t last = (begin + n) & ~std::uintptr_t{kHugePage - 1};
    // Only whole huge pages inside the buffer: the advice never reaches
    // memory the allocator may hand to someone else.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    populateConcurrently(buffer.data(), n);
  }
  buffer.resize(n);
  return buffer;
}

}  // namespace nla
