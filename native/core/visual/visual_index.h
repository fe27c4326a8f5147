// The visual search index: one L2-normalised vector per item id, searched by
// brute-force cosine similarity.
//
// Vectors live in one contiguous float array (row i belongs to ids_[i]), so a
// search is a single pass over memory, split across the compute pool. A
// shared_mutex keeps upsert and remove (exclusive) consistent with searches
// and serialisation (shared) that run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/large_allocator.h"

namespace nla::visual {

struct Hit {
  std::string id;
  float score = 0;
  bool operator==(const Hit&) const = default;
};

class VisualIndex {
 public:
  static constexpr std::uint32_t kMaxDimensions = 4096;
  static constexpr std::size_t kMaxIdBytes = 1024;

  // An empty index of `dimensions`-wide vectors with room for `capacity`
  // entries before it grows. Throws std::invalid_argument on a width of 0 or
  // above kMaxDimensions.
  VisualIndex(std::uint32_t capacity, std::uint32_t dimensions);

  // Restores an index from serialize() output. Throws std::invalid_argument
  // on anything else (wrong magic or version, bad sizes, damaged bytes).
  static VisualIndex fromBytes(std::span<const std::uint8_t> bytes);

  VisualIndex(VisualIndex&& other) noexcept;
  VisualIndex(const VisualIndex&) = delete;
  VisualIndex& operator=(const VisualIndex&) = delete;

  std::uint32_t dimensions() const noexcept { return dim_; }
  std::size_t size() const;
  // Every id present, in storage order.
  std::vector<std::string> ids() const;

  // Adds or replaces the entry of `id`; the vector is normalised here.
  // Throws std::invalid_argument on a wrong width, a zero or non-finite
  // vector, or an empty or over-long id.
  void upsert(std::string_view id, std::span<const float> vector);
  // Number of the ids that were present and are now gone.
  std::uint32_t remove(std::span<const std::string> ids);

  // At most `limit` entries by descending cosine similarity to `query` (ties
  // by id), never one of `exclude`, and when `include` is present only those.
  std::vector<Hit> search(std::span<const float> query, std::uint32_t limit, std::span<const std::string> exclude,
                          const std::optional<std::vector<std::string>>& include) const;

  // The whole index: magic, version, width, count, ids, vectors as half
  // floats, and a checksum of everything before it (the CRC-32C of the
  // CRC-32Cs of its 1 MiB blocks, so both ends can work on blocks in parallel).
  std::vector<std::uint8_t> serialize() const;

 private:
  VisualIndex() = default;
  // The row of `id`, or npos.
  std::size_t rowOf(std::string_view id) const;

  // Big blocks on transparent huge pages (catalog/large_allocator.h), and new
  // floats left uninitialised: loading fills them on several threads.
  template<class T>
  struct VectorAllocator : catalog::LargeAllocator<T> {
    template<class U>
    struct rebind {
      using other = VectorAllocator<U>;
    };
    VectorAllocator() = default;
    template<class U>
    VectorAllocator(const VectorAllocator<U>&) noexcept {}
    template<class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template<class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mutex_;
  std::uint32_t dim_ = 0;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> rows_;
  std::vector<float, VectorAllocator<float>> vectors_;
};

// The checksum serialize() stores after the bytes it covers.
std::uint32_t serialisedChecksum(std::span<const std::uint8_t> covered);

}  // namespace nla::visual
