#pragma once

#include "engine/async/future.h"
#include "engine/platform/preference_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace orlimar {

// The key-value preference store as the settings see it: reads from memory,
// typed writes and removal that answer true when the change was stored (or
// fail with the store's error). A change is visible to reads at once, before
// its answer arrives, and changes reach the disk in the order they were made.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // Whatever is stored under key, or nothing.
  virtual std::optional<engine::PreferenceValue> value(const QString& key) const = 0;

  virtual engine::Future<bool> setBool(const QString& key, bool value) = 0;
  virtual engine::Future<bool> setInt(const QString& key, qint64 value) = 0;
  virtual engine::Future<bool> setDouble(const QString& key, double value) = 0;
  virtual engine::Future<bool> setString(const QString& key, const QString& value) = 0;
  virtual engine::Future<bool> setStringList(const QString& key, const QStringList& value) = 0;
  virtual engine::Future<bool> remove(const QString& key) = 0;

  // Typed reads: nothing when the key is missing or holds another type.
  std::optional<bool> getBool(const QString& key) const { return typed<bool>(key); }
  std::optional<qint64> getInt(const QString& key) const { return typed<qint64>(key); }
  std::optional<double> getDouble(const QString& key) const { return typed<double>(key); }
  std::optional<QString> getString(const QString& key) const { return typed<QString>(key); }
  std::optional<QStringList> getStringList(const QString& key) const { return typed<QStringList>(key); }

 private:
  template<typename T>
  std::optional<T> typed(const QString& key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const T* v = std::get_if<T>(&*stored)) return *v;
    return std::nullopt;
  }
};

// KeyValueStore over the platform's preference store.
class PreferenceKeyValueStore final : public KeyValueStore {
 public:
  explicit PreferenceKeyValueStore(std::shared_ptr<engine::PreferenceStore> store);

  // The process-wide preference store, loaded on first use.
  static std::shared_ptr<PreferenceKeyValueStore> instance();

  std::optional<engine::PreferenceValue> value(const QString& key) const override;
  engine::Future<bool> setBool(const QString& key, bool value) override;
  engine::Future<bool> setInt(const QString& key, qint64 value) override;
  engine::Future<bool> setDouble(const QString& key, double value) override;
  engine::Future<bool> setString(const QString& key, const QString& value) override;
  engine::Future<bool> setStringList(const QString& key, const QStringList& value) override;
  engine::Future<bool> remove(const QString& key) override;

 private:
  std::shared_ptr<engine::PreferenceStore> store_;
};

}  // namespace orlimar
