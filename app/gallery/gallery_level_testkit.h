#pragma once

// Test support for library levels that follow the settings: a preference
// store whose writes are stored, refused or held, and a level under a
// settings scope over a vault whose folder listings can be made up.

#include "engine/testkit/fake_clock.h"
#include "support/wait_until.h"
#include "gallery/gallery_screen.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"

#include <QCoreApplication>
#include <QMap>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace orlimar::testing {

// Preferences in memory whose writes answer as told: stored (true),
// refused (false), or held until released.
class ScriptedPreferences final : public KeyValueStore {
 public:
  enum class Answer { store, refuse, hold };

  QMap<QString, engine::PreferenceValue> values;
  Answer answer = Answer::store;
  int writes = 0;

  std::optional<engine::PreferenceValue> value(const QString& key) const override {
    return values.contains(key) ? std::optional<engine::PreferenceValue>(values[key]) : std::nullopt;
  }
  engine::Future<bool> setInt(const QString& key, qint64 v) override { return write(key, v); }
  engine::Future<bool> setBool(const QString& key, bool v) override { return write(key, v); }
  engine::Future<bool> setDouble(const QString& key, double v) override { return write(key, v); }
  engine::Future<bool> setString(const QString& key, const QString& v) override { return write(key, v); }
  engine::Future<bool> setStringList(const QString& key, const QStringList& v) override { return write(key, v); }
  engine::Future<bool> remove(const QString& key) override {
    values.remove(key);
    return engine::makeReadyFuture(true);
  }

  // Answers the held writes: stored (they take effect) or refused.
  void releaseHeld(bool stored) {
    auto pending = std::move(held_);
    held_.clear();
    for (auto& [key, v, promise] : pending) {
      if (stored) values[key] = v;
      promise.setValue(stored);
    }
  }
  std::size_t heldCount() const { return held_.size(); }

 private:
  engine::Future<bool> write(const QString& key, engine::PreferenceValue v) {
    ++writes;
    switch (answer) {
      case Answer::store:
        values[key] = std::move(v);
        return engine::makeReadyFuture(true);
      case Answer::refuse:
        return engine::makeReadyFuture(false);
      case Answer::hold:
        break;
    }
    engine::Promise<bool> promise;
    auto future = promise.future();
    held_.push_back({key, std::move(v), std::move(promise)});
    return future;
  }

  struct Held {
    QString key;
    engine::PreferenceValue value;
    engine::Promise<bool> promise;
  };
  std::vector<Held> held_;
};

// A real vault whose folder listings are replaced by `listing` when set,
// and whose catalog queries fail while failQueries is set.
class ListingVault final : public ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  std::optional<std::vector<VaultItem>> listing;
  bool failQueries = false;

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                                    uint32_t tzOffsetMinutes, bool forGallery) override {
    if (failQueries)
      return engine::makeFailedFuture<CatalogQueryOpen>(std::make_exception_ptr(std::runtime_error("query failed")));
    return ForwardingVault::openCatalogQuery(filter, useOriginTime, tzOffsetMinutes, forGallery);
  }

  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t hiddenMode) override {
    if (listing) return engine::makeReadyFuture(*listing);
    return ForwardingVault::listVisible(parentId, hiddenMode);
  }
};

// Files named "f000.txt" … with growing sizes and added times.
inline std::vector<VaultItem> numberedFiles(int count) {
  std::vector<VaultItem> out;
  for (int i = 0; i < count; ++i) {
    VaultItem item;
    item.id = QStringLiteral("file%1").arg(i, 4, 10, QLatin1Char('0'));
    item.name = QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
    item.size = uint64_t(100 + i);
    item.addedMs = uint64_t(1000) * uint64_t(i + 1);
    out.push_back(item);
  }
  return out;
}

// Levels shown in a host window that provides the settings.
class GalleryLevelHarness {
 public:
  GalleryLevelHarness() {
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    vault = std::make_shared<ListingVault>(real.vault);
    appVault() = vault;
  }
  ~GalleryLevelHarness() {
    levels_.clear();
    host_.reset();
    appVault() = nullptr;
  }

  // The settings over the preferences as they are now (make it before the levels).
  SettingsController& settings() {
    if (!settings_) settings_ = std::make_unique<SettingsController>(preferences);
    return *settings_;
  }

  GalleryScreen& level(GalleryMode mode, std::vector<GalleryFolderEntry> path = {}) {
    if (!host_) {
      host_ = std::make_unique<QWidget>();
      SettingsScope::provide(host_.get(), &settings());
      host_->resize(1000, 800);
      host_->show();
    }
    auto level = std::make_unique<GalleryScreen>(vault, mode, HiddenVisibility::exclude, std::move(path), false, clock,
                                                 host_.get());
    level->resize(1000, 800);
    level->show();
    levels_.push_back(std::move(level));
    GalleryScreen& shown = *levels_.back();
    testsupport::waitUntil([&] { return !shown.state().loading; });
    settle();
    return shown;
  }

  static void settle() {
    testsupport::drainEvents();
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  RealVault real;
  std::shared_ptr<ListingVault> vault;
  std::shared_ptr<ScriptedPreferences> preferences = std::make_shared<ScriptedPreferences>();

 private:
  std::unique_ptr<LocaleScope> locale_;
  std::unique_ptr<SettingsController> settings_;
  std::unique_ptr<QWidget> host_;
  std::vector<std::unique_ptr<GalleryScreen>> levels_;
};

}  // namespace orlimar::testing
