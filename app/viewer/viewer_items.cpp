/*
 * Answers index lookups from a ready list or from a small cache filled through the loader. A
 * finished load, with or without an item, is remembered and then announced; an entry without an
 * item marks a failure and blocks new loads until it is cleared. The hash finds entries in the
 * age-ordered list by iterator, so both must change together.
 */
#include "viewer/viewer_items.h"

#include <exception>

namespace orlimar {

ViewerItems::ViewerItems(std::vector<VaultItem> items, std::optional<qint64> totalCount, Loader loader, QObject* parent)
    : QObject(parent), items_(std::move(items)), totalCount_(totalCount), loader_(std::move(loader)) {}

qint64 ViewerItems::count() const { return totalCount_ ? *totalCount_ : qint64(items_.size()); }

const ViewerItems::Entry* ViewerItems::entry(qint64 index) const {
  const auto it = loadedIndex_.constFind(index);
  return it == loadedIndex_.constEnd() ? nullptr : &*it.value();
}

std::optional<VaultItem> ViewerItems::itemAt(qint64 index) const {
  if (index < 0 || index >= count()) return std::nullopt;
  // A given total may exceed the ready list, so the list's own size is checked as well.
  if (!items_.empty()) return index < qint64(items_.size()) ? std::optional(items_[size_t(index)]) : std::nullopt;
  const Entry* found = entry(index);
  return found ? found->second : std::nullopt;
}

bool ViewerItems::loadFailed(qint64 index) const {
  const Entry* found = entry(index);
  return found && !found->second && !itemAt(index);
}

void ViewerItems::clearFailure(qint64 index) {
  const auto it = loadedIndex_.find(index);
  if (it == loadedIndex_.end() || it.value()->second) return;
  loaded_.erase(it.value());
  loadedIndex_.erase(it);
}

void ViewerItems::remember(qint64 index, std::optional<VaultItem> item) {
  if (const auto it = loadedIndex_.find(index); it != loadedIndex_.end()) {
    loaded_.erase(it.value());
    loadedIndex_.erase(it);
  }
  loaded_.emplace_back(index, std::move(item));
  loadedIndex_.insert(index, std::prev(loaded_.end()));
  // Drops the oldest entries first: a 97th entry pushes out the front one, or the next if the
  // front is current.
  for (auto it = loaded_.begin(); loaded_.size() > size_t(kMaxLoaded) && it != loaded_.end();) {
    if (it->first == current_) {
      ++it;
      continue;
    }
    loadedIndex_.remove(it->first);
    it = loaded_.erase(it);
  }
}

std::vector<qint64> ViewerItems::loadedIndexes() const {
  std::vector<qint64> out;
  for (const Entry& e : loaded_) out.push_back(e.first);
  return out;
}

engine::Future<std::optional<VaultItem>> ViewerItems::ensureItem(qint64 index) {
  if (auto item = itemAt(index)) return engine::makeReadyFuture(std::move(item));
  // An entry found here can only be a failed load, since itemAt gave nothing.
  if (entry(index) || index < 0 || index >= count() || !loader_ || !items_.empty())
    return engine::makeReadyFuture(std::optional<VaultItem>());
  if (const auto it = loads_.constFind(index); it != loads_.constEnd()) return it->second;

  engine::Future<std::optional<VaultItem>> raw;
  try {
    raw = loader_(index);
  } catch (...) {
    // A loader that throws is treated like one whose future fails.
    raw = engine::makeFailedFuture<std::optional<VaultItem>>(std::current_exception());
  }
  if (!raw.isValid()) raw = engine::makeReadyFuture(std::optional<VaultItem>());
  // Any failure is a load without an item.
  const quint64 serial = ++loadSerial_;
  auto load = raw.then(this, [this, index, serial](const engine::Future<std::optional<VaultItem>>& done) {
    std::optional<VaultItem> item;
    try {
      item = done.result();
    } catch (...) {
      item.reset();
    }
    // The serial ensures that a load removes only its own record, not that of a newer one.
    if (const auto it = loads_.constFind(index); it != loads_.constEnd() && it->first == serial) loads_.remove(index);
    // Remembered before the signal, so slots already find the result.
    remember(index, item);
    emit loaded(index);
    return item;
  });
  loads_.insert(index, {serial, load});
  return load;
}

}  // namespace orlimar
