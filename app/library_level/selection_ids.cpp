/*
 * Keeps a set of ids in insertion order, with lookup by linear probing. An id first becomes a
 * Probe: 16 bytes for 32 lower-case hex digits, or else UTF-8 text that goes into odd_. slotOf
 * then walks slots_, whose values index order_, the list that holds the order. Removal marks an
 * entry kGone but leaves its slot taken, and rebuild later drops such entries and renumbers the
 * rest, so order_, odd_ and slots_ have to change together.
 */
#include "library_level/selection_ids.h"

#include <QHash>

#include <algorithm>
#include <bit>
#include <cstring>

namespace orlimar {
namespace {

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

SelectionIdSet::SelectionIdSet(const QStringList& ids) {
  reserve(ids.size());
  for (const QString& id : ids) insert(id);
}

SelectionIdSet::Probe SelectionIdSet::probeOf(const QString& id) {
  Probe probe;
  if (id.size() == 32) {
    bool hex = true;
    // Upper-case digits fail here and take the odd path, since idOf writes lower case and would
    // hand back a different id. The pair "3f" becomes 3 << 4 | 15, which is 63.
    for (int i = 0; i < 16 && hex; ++i) {
      const int hi = hexValue(id.at(2 * i).unicode());
      const int lo = hexValue(id.at(2 * i + 1).unicode());
      hex = hi >= 0 && lo >= 0;
      probe.key[std::size_t(i)] = uint8_t(hi << 4 | lo);
    }
    if (hex) return probe;
  }
  probe.key = {};
  probe.isOdd = true;
  probe.odd = id.toUtf8();
  return probe;
}

QString SelectionIdSet::idOf(const Entry& entry) const {
  if (entry.odd != 0) return QString::fromUtf8(odd_[entry.odd - 1]);
  QString id(32, Qt::Uninitialized);
  QChar* out = id.data();
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = QLatin1Char(kHex[entry.key[i] >> 4]);
    out[2 * i + 1] = QLatin1Char(kHex[entry.key[i] & 15]);
  }
  return id;
}

bool SelectionIdSet::matches(const Entry& entry, const Probe& probe) const {
  // Tested first because kGone is no index: the next line would read odd_[kGone - 1].
  if (entry.odd == kGone) return false;
  if (probe.isOdd) return entry.odd != 0 && odd_[entry.odd - 1] == probe.odd;
  return entry.odd == 0 && entry.key == probe.key;
}

std::size_t SelectionIdSet::hashOf(const std::array<uint8_t, 16>& key, const QByteArray* odd) {
  uint64_t h = 0;
  if (odd) {
    h = qHash(*odd, 0x9e3779b9u) ^ 0x5bd1e995u;
  } else {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    // The multiplication keeps equal halves from cancelling out; a plain a ^ b would give 0 for
    // every such id.
    h = a ^ (b * 0x9e3779b97f4a7c15ull);
  }
  // Callers keep just the low bits through their mask, so the high bits are folded down into them.
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 29;
  return std::size_t(h);
}

std::size_t SelectionIdSet::hashOf(const Entry& entry) const {
  return hashOf(entry.key, entry.odd != 0 ? &odd_[entry.odd - 1] : nullptr);
}

// Needs a non-empty slots_, or mask wraps round. The walk ends because insert and rebuild keep at
// least half the slots empty, with removed entries counted as taken.
std::size_t SelectionIdSet::slotOf(const Probe& probe) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hashOf(probe.key, probe.isOdd ? &probe.odd : nullptr) & mask;
  while (slots_[slot] != kEmptySlot && !matches(order_[slots_[slot]], probe)) slot = (slot + 1) & mask;
  return slot;
}

void SelectionIdSet::rebuild(std::size_t forCount) {
  std::vector<Entry> kept;
  std::vector<QByteArray> keptOdd;
  kept.reserve(std::max(forCount, live_));
  for (std::size_t i = begin_; i < order_.size(); ++i) {
    Entry entry = order_[i];
    if (entry.odd == kGone) continue;
    if (entry.odd != 0) {
      // The texts are packed again, so the index has to follow: if the first two are gone, an
      // entry with odd 3 becomes 1.
      keptOdd.push_back(std::move(odd_[entry.odd - 1]));
      entry.odd = uint32_t(keptOdd.size());
    }
    kept.push_back(entry);
  }
  order_ = std::move(kept);
  odd_ = std::move(keptOdd);
  begin_ = 0;
  // At most half full, counting the entries still to come.
  slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * std::max(forCount, order_.size()))), kEmptySlot);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    std::size_t slot = hashOf(order_[i]) & mask;
    while (slots_[slot] != kEmptySlot) slot = (slot + 1) & mask;
    slots_[slot] = uint32_t(i);
  }
}

bool SelectionIdSet::contains(const QString& id) const {
  return !slots_.empty() && live_ > 0 && slots_[slotOf(probeOf(id))] != kEmptySlot;
}

bool SelectionIdSet::insert(const QString& id) {
  Probe probe = probeOf(id);
  if (!slots_.empty() && slots_[slotOf(probe)] != kEmptySlot) return false;
  // order_ counts removed entries too, as they still hold slots. With 8 live entries in 16 slots
  // the ninth gives 18 > 16, and rebuild(18) makes bit_ceil(36), or 64 slots. The slot is looked
  // up afterwards because a rebuild moves the entries.
  if (2 * (order_.size() + 1) > slots_.size()) rebuild(2 * (live_ + 1));
  const std::size_t slot = slotOf(probe);
  Entry entry;
  entry.key = probe.key;
  if (probe.isOdd) {
    odd_.push_back(std::move(probe.odd));
    entry.odd = uint32_t(odd_.size());
  }
  slots_[slot] = uint32_t(order_.size());
  order_.push_back(entry);
  ++live_;
  return true;
}

bool SelectionIdSet::remove(const QString& id) {
  if (slots_.empty() || live_ == 0) return false;
  const std::size_t slot = slotOf(probeOf(id));
  if (slots_[slot] == kEmptySlot) return false;
  Entry& entry = order_[slots_[slot]];
  // Drops the text but keeps the element; erasing it would shift the odd indexes of later entries.
  if (entry.odd != 0) odd_[entry.odd - 1] = QByteArray();
  entry.odd = kGone;  // the slot stays taken so probes run past it
  --live_;
  if (live_ == 0) clear();
  return true;
}

void SelectionIdSet::clear() {
  order_ = {};
  odd_ = {};
  slots_ = {};
  live_ = 0;
  begin_ = 0;
}

void SelectionIdSet::reserve(qsizetype count) {
  if (2 * std::size_t(count) > slots_.size()) rebuild(std::size_t(count));
  order_.reserve(std::size_t(count));
}

// Moves begin_ past leading gaps although it is const, so the next call starts there. That holds
// because inserts append and a gone entry is not revived.
QString SelectionIdSet::first() const {
  while (begin_ < order_.size() && order_[begin_].odd == kGone) ++begin_;
  return begin_ < order_.size() ? idOf(order_[begin_]) : QString();
}

QString SelectionIdSet::last() const {
  for (std::size_t i = order_.size(); i > begin_; --i)
    if (order_[i - 1].odd != kGone) return idOf(order_[i - 1]);
  return {};
}

// visit must not insert into this set: a rebuild would close gaps and shift the entries under i.
void SelectionIdSet::forEach(const std::function<bool(const QString&)>& visit) const {
  for (std::size_t i = begin_; i < order_.size(); ++i)
    if (order_[i].odd != kGone && !visit(idOf(order_[i]))) return;
}

QStringList SelectionIdSet::toList() const {
  QStringList ids;
  ids.reserve(size());
  forEach([&ids](const QString& id) {
    ids << id;
    return true;
  });
  return ids;
}

// With equal sizes and no duplicates on either side, checking one direction is enough. The
// assignment in the lambda both records the result and stops at the first miss.
bool SelectionIdSet::sameIds(const SelectionIdSet& other) const {
  if (size() != other.size()) return false;
  bool same = true;
  forEach([&](const QString& id) { return same = other.contains(id); });
  return same;
}

bool operator==(const SelectionIdSet& a, const SelectionIdSet& b) { return a.toList() == b.toList(); }

std::size_t SelectionIdSet::bytes() const {
  std::size_t total = sizeof(*this) + order_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint32_t) +
                      odd_.capacity() * sizeof(QByteArray);
  for (const QByteArray& bytes : odd_) total += std::size_t(bytes.capacity());
  return total;
}

}  // namespace orlimar
