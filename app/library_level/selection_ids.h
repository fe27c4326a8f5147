#pragma once

// An insertion-ordered set of item ids held compactly: an id of 32 lower-case
// hex digits (what the vault hands out) is stored as its 16 bytes, any other
// id as its Latin-1 bytes beside the table. A selection of 100,000 items holds
// about 3 MB instead of a string per id.
//
//   SelectionIdSet ids;
//   ids.insert(item.id);
//   ids.forEach([](const QString& id) { ... });   // insertion order
//
// Removal leaves a gap that later growth squeezes out, so first/last and the
// order stay cheap.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace orlimar {

class SelectionIdSet {
 public:
  SelectionIdSet() = default;
  explicit SelectionIdSet(const QStringList& ids);

  bool isEmpty() const { return live_ == 0; }
  qsizetype size() const { return qsizetype(live_); }
  bool contains(const QString& id) const;
  // False when the id was already there (its place does not change).
  bool insert(const QString& id);
  bool remove(const QString& id);
  void clear();
  void reserve(qsizetype count);

  // Empty when the set is empty.
  QString first() const;
  QString last() const;
  QStringList toList() const;
  // Every id in insertion order until `visit` answers false.
  void forEach(const std::function<bool(const QString&)>& visit) const;

  // Same ids, order aside.
  bool sameIds(const SelectionIdSet& other) const;
  // Same ids in the same order.
  friend bool operator==(const SelectionIdSet& a, const SelectionIdSet& b);

  // The bytes the set holds on the heap and in itself.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::array<uint8_t, 16> key{};
    // 0: key is the id's 16 bytes; k > 0: the id is odd_[k - 1]; kGone: removed.
    uint32_t odd = 0;
  };
  static constexpr uint32_t kGone = UINT32_MAX;
  static constexpr uint32_t kEmptySlot = UINT32_MAX;

  // An id as the table compares it.
  struct Probe {
    std::array<uint8_t, 16> key{};
    bool isOdd = false;
    QByteArray odd;
  };
  static Probe probeOf(const QString& id);
  QString idOf(const Entry& entry) const;
  bool matches(const Entry& entry, const Probe& probe) const;
  static std::size_t hashOf(const std::array<uint8_t, 16>& key, const QByteArray* odd);
  std::size_t hashOf(const Entry& entry) const;
  // The slot that points at the probe's entry, or the empty slot where it would go.
  std::size_t slotOf(const Probe& probe) const;
  void rebuild(std::size_t forCount);

  std::vector<Entry> order_;
  std::vector<QByteArray> odd_;
  std::vector<uint32_t> slots_;  // indexes into order_, open addressing
  std::size_t live_ = 0;
  mutable std::size_t begin_ = 0;  // no live entry before it
};

}  // namespace orlimar
