#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <list>
#include <optional>
#include <utility>

namespace orlimar::engine {

// An insertion-ordered map used as a recency list: the oldest key first;
// put() and touch() move a key to the newest end. Constant time per step.
template<class V>
class OrderedMap {
 public:
  using Node = std::pair<QString, V>;

  bool contains(const QString& key) const { return index_.contains(key); }
  V* find(const QString& key) {
    const auto it = index_.constFind(key);
    return it == index_.constEnd() ? nullptr : &(*it)->second;
  }
  const V* find(const QString& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  // Whether the key's value equals `value` (futures: the same result slot).
  bool holds(const QString& key, const V& value) const {
    const V* v = find(key);
    return v && *v == value;
  }
  void put(const QString& key, V value) {
    remove(key);
    list_.emplace_back(key, std::move(value));
    index_.insert(key, std::prev(list_.end()));
  }
  bool touch(const QString& key) {
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return false;
    list_.splice(list_.end(), list_, *it);
    return true;
  }
  std::optional<V> take(const QString& key) {
    const auto it = index_.constFind(key);
    if (it == index_.constEnd()) return std::nullopt;
    std::optional<V> value(std::move((*it)->second));
    list_.erase(*it);
    index_.erase(it);
    return value;
  }
  bool remove(const QString& key) { return take(key).has_value(); }
  QString oldestKey() const { return list_.front().first; }  // a copy: callers remove it next
  // The keys, oldest first.
  QList<QString> keys() const {
    QList<QString> out;
    out.reserve(qsizetype(list_.size()));
    for (const Node& node : list_) out.push_back(node.first);
    return out;
  }
  int size() const { return static_cast<int>(list_.size()); }
  bool empty() const { return list_.empty(); }
  void clear() {
    index_.clear();
    list_.clear();
  }
  auto begin() { return list_.begin(); }
  auto end() { return list_.end(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::list<Node> list_;
  QHash<QString, typename std::list<Node>::iterator> index_;
};

}  // namespace orlimar::engine
