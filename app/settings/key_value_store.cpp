/*
 * Adapts the platform's preference store to the KeyValueStore interface. Reads pass straight
 * through, while each write or removal goes to the store and comes back through acknowledged(),
 * which turns its void future into one that answers true. No value is kept here, so the store
 * behind the handle is the single source for reads.
 */
#include "settings/key_value_store.h"

#include <stdexcept>
#include <utility>

namespace orlimar {

namespace {

// True once the change is on disk; the store's error otherwise.
engine::Future<bool> acknowledged(const engine::Future<void>& written) {
  return written.then(nullptr, [](const engine::Future<void>& done) {
    // result() is called for its throw alone: a failed write leaves the callback here and becomes
    // the error of the returned future, so false is never an answer.
    done.result();
    return true;
  });
}

}  // namespace

PreferenceKeyValueStore::PreferenceKeyValueStore(std::shared_ptr<engine::PreferenceStore> store)
    : store_(std::move(store)) {
  // The member is tested, not the parameter, which the move has already emptied.
  if (!store_) throw std::invalid_argument("PreferenceKeyValueStore needs a store");
}

std::shared_ptr<PreferenceKeyValueStore> PreferenceKeyValueStore::instance() {
  // One handle per platform store, so that every user of the process-wide
  // store shares the same object.
  static std::shared_ptr<PreferenceKeyValueStore> current;
  auto store = engine::PreferenceStore::instance();
  // A holder of an earlier handle keeps its earlier store through it; only later callers get the
  // new one.
  if (!current || current->store_ != store) current = std::make_shared<PreferenceKeyValueStore>(std::move(store));
  return current;
}

std::optional<engine::PreferenceValue> PreferenceKeyValueStore::value(const QString& key) const {
  return store_->value(key);
}

engine::Future<bool> PreferenceKeyValueStore::setBool(const QString& key, bool value) {
  return acknowledged(store_->setBool(key, value));
}

engine::Future<bool> PreferenceKeyValueStore::setInt(const QString& key, qint64 value) {
  return acknowledged(store_->setInt(key, value));
}

engine::Future<bool> PreferenceKeyValueStore::setDouble(const QString& key, double value) {
  return acknowledged(store_->setDouble(key, value));
}

engine::Future<bool> PreferenceKeyValueStore::setString(const QString& key, const QString& value) {
  return acknowledged(store_->setString(key, value));
}

engine::Future<bool> PreferenceKeyValueStore::setStringList(const QString& key, const QStringList& value) {
  return acknowledged(store_->setStringList(key, value));
}

engine::Future<bool> PreferenceKeyValueStore::remove(const QString& key) { return acknowledged(store_->remove(key)); }

}  // namespace orlimar
