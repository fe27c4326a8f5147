#pragma once

// The key-value store of the tests: values in memory, a log of every change
// asked for, and the ways a real store answers badly, set field by field.
//
//   auto store = std::make_shared<testing::MemoryStore>();
//   store->refuse = true;                 // writes answer false, nothing kept
//   store->gated = true;                  // writes wait in pending ...
//   store->answer(true);                  // ... until answered, oldest first
//   store->answerAt(1, false);            // (or one of them by its place)
//   store->answerAll(false);              // (or all of them at once)
//
// A change is visible to reads once it is kept, as with the real store.

#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "engine/async/future.h"
#include "engine/platform/preference_store.h"
#include "settings/key_value_store.h"

namespace orlimar::testing {

class MemoryStore final : public KeyValueStore {
 public:
  QMap<QString, engine::PreferenceValue> values;
  // Every change asked for: "key=value" (a list comma-joined), "key removed".
  QStringList writes;
  bool refuse = false;        // writes answer false and keep nothing
  QString refusedKey;         // writes of this key are refused
  bool writeFails = false;    // writes fail with the store's error
  bool removalFails = false;  // removals answer false and keep the value
  // Writes wait in pending until answer(); a kept one is stored then.
  bool gated = false;
  std::deque<std::pair<QString, engine::Promise<bool>>> pending;
  // Set: the next write waits for it and keeps nothing.
  std::optional<engine::Promise<bool>> held;

  std::optional<engine::PreferenceValue> value(const QString& key) const override {
    const auto it = values.constFind(key);
    return it == values.cend() ? std::nullopt : std::optional<engine::PreferenceValue>(*it);
  }
  engine::Future<bool> setBool(const QString& k, bool v) override {
    return put(k, v, v ? QStringLiteral("true") : QStringLiteral("false"));
  }
  engine::Future<bool> setInt(const QString& k, qint64 v) override { return put(k, v, QString::number(v)); }
  engine::Future<bool> setDouble(const QString& k, double v) override { return put(k, v, QString::number(v)); }
  engine::Future<bool> setString(const QString& k, const QString& v) override { return put(k, v, v); }
  engine::Future<bool> setStringList(const QString& k, const QStringList& v) override {
    return put(k, v, v.join(QLatin1Char(',')));
  }
  engine::Future<bool> remove(const QString& k) override {
    writes << k + QStringLiteral(" removed");
    if (removalFails) return engine::makeReadyFuture(false);
    values.remove(k);
    return engine::makeReadyFuture(true);
  }

  // Answers the oldest gated write.
  void answer(bool kept) { answerAt(0, kept); }
  // Answers the gated write at index of those waiting now (0: the oldest).
  void answerAt(std::size_t index, bool kept) {
    if (index >= pending.size()) return;
    auto [key, promise] = std::move(pending[index]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    engine::PreferenceValue value = std::move(gatedValues_[index]);
    gatedValues_.erase(gatedValues_.begin() + static_cast<std::ptrdiff_t>(index));
    if (kept) values.insert(key, std::move(value));
    promise.setValue(kept);
  }
  // Answers the gated writes waiting now (not those their answers start).
  void answerAll(bool kept) {
    for (std::size_t n = pending.size(); n > 0 && !pending.empty(); --n) answer(kept);
  }

 private:
  engine::Future<bool> put(const QString& key, engine::PreferenceValue value, const QString& shown) {
    writes << key + QLatin1Char('=') + shown;
    if (held) {
      auto answer = held->future();
      held.reset();
      return answer;
    }
    if (writeFails)
      return engine::makeFailedFuture<bool>(std::make_exception_ptr(engine::PreferenceError("disk full")));
    if (refuse || (!refusedKey.isEmpty() && key == refusedKey)) return engine::makeReadyFuture(false);
    if (gated) {
      gatedValues_.push_back(std::move(value));
      pending.emplace_back(key, engine::Promise<bool>());
      return pending.back().second.future();
    }
    values.insert(key, std::move(value));
    return engine::makeReadyFuture(true);
  }

  std::deque<engine::PreferenceValue> gatedValues_;  // the values of pending, in its order
};

}  // namespace orlimar::testing
