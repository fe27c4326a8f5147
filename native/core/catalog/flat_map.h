// Open-addressing hash map for the catalog's large id-keyed tables (items,
// deletions, file references). Keys and values live in one flat array:
// no allocation per entry, one cache line per look-up in the common case.
//
// Linear probing at a load of at most one half; erase shifts the following
// entries back, so there are no deletion markers and look-ups never slow down
// after many deletions. Pointers returned by find/tryEmplace stay valid until
// the next insertion or erase.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "catalog/large_allocator.h"

namespace nla::catalog {

// Avalanche of a 64-bit word (the finaliser of splitmix64).
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Hash of 16 id bytes; every byte counts (ids made by tests or by hand are not random).
inline uint64_t hashId16(const std::array<uint8_t, 16>& id) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return mix64(a ^ mix64(b + 0x9e3779b97f4a7c15ULL));
}

// Whether two keys are equal, for the probes of the tables. 16 id bytes are
// compared as two words in place: the library's comparison of byte arrays
// calls memcmp, a call for every probe of a large table. Other keys find
// their own overload by their namespace.
template<class Key>
bool sameKey(const Key& a, const Key& b) {
  return a == b;
}
inline bool sameKey(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

template<class Key, class Value, class Hash>
class FlatMap {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for n entries without growing.
  void reserve(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }

  Value* find(const Key& key) {
    const size_t at = locate(key);
    return at == kNone ? nullptr : &slots_[at].value;
  }
  const Value* find(const Key& key) const {
    const size_t at = locate(key);
    return at == kNone ? nullptr : &slots_[at].value;
  }
  bool contains(const Key& key) const { return locate(key) != kNone; }

  // Where the look-up of key begins (null for an empty table), for the
  // caller to prefetch: a run of inserts into a large table then waits on
  // several cache misses at once rather than on one after another. (The
  // prefetch stays in the caller's loop: a function doing nothing but
  // prefetch counts as free of effects, and its calls are dropped.)
  const void* home(const Key& key) const {
    return slots_.empty() ? nullptr : slots_.data() + (Hash{}(key) & (slots_.size() - 1));
  }

  // Inserts (key, value) when the key is absent; returns the stored value and
  // whether it was inserted.
  std::pair<Value*, bool> tryEmplace(const Key& key, Value value = Value{}) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.key = key;
        s.value = std::move(value);
        s.used = true;
        ++size_;
        return {&s.value, true};
      }
      if (sameKey(s.key, key)) return {&s.value, false};
    }
  }

  // Inserts n entries, (keyAt(i), valueAt(i)) for i below n, whose keys are
  // distinct and absent. The slots are fetched a few entries ahead, so that
  // the inserts into a large table wait on several cache misses at once
  // rather than on one after another.
  template<class KeyAt, class ValueAt>
  void insertDistinct(size_t n, KeyAt&& keyAt, ValueAt&& valueAt) {
    if (n == 0) return;
    reserve(size_ + n);
    const size_t mask = slots_.size() - 1;
    constexpr size_t kAhead = 16;
    size_t home[kAhead];
    const auto fetch = [&](size_t i) {
      home[i % kAhead] = Hash{}(keyAt(i)) & mask;
      __builtin_prefetch(&slots_[home[i % kAhead]], 1);
    };
    for (size_t i = 0; i < n && i < kAhead; ++i) fetch(i);
    for (size_t i = 0; i < n; ++i) {
      size_t at = home[i % kAhead];
      if (i + kAhead < n) fetch(i + kAhead);
      while (slots_[at].used) at = (at + 1) & mask;
      Slot& s = slots_[at];
      s.key = keyAt(i);
      s.value = valueAt(i);
      s.used = true;
    }
    size_ += n;
  }
  // Removes the key; false when it was absent.
  bool erase(const Key& key) {
    size_t hole = locate(key);
    if (hole == kNone) return false;
    const size_t mask = slots_.size() - 1;
    // Move back every following entry of the probe run that may sit in the hole.
    for (size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      const size_t home = Hash{}(slots_[j].key) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  // Calls fn(key, value) for every entry, in no particular order.
  template<class Fn>
  void forEach(Fn&& fn) const {
    for (const Slot& s : slots_) {
      if (s.used) fn(s.key, s.value);
    }
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  struct Slot {
    Key key{};
    bool used = false;
    Value value{};
  };

  size_t locate(const Key& key) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return kNone;
      if (sameKey(s.key, key)) return i;
    }
  }

  void rehash(size_t capacity) {
    SlotVector old = std::move(slots_);
    slots_ = SlotVector(capacity);
    const size_t mask = capacity - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = Hash{}(s.key) & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(s);
    }
  }

  using SlotVector = std::vector<Slot, LargeAllocator<Slot>>;
  SlotVector slots_;  // size 0 or a power of two
  size_t size_ = 0;
};

}  // namespace nla::catalog
