#pragma once

// Test support for library levels that follow the settings: a level under a
// settings scope (over the in-memory preference store, whose writes can be
// refused or held) and a vault whose folder listings can be made up.

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "support/wait_until.h"
#include "gallery/gallery_screen.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"

#include <QCoreApplication>
#include <QImage>
#include <QMap>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace orlimar::testing {

// Pixels of the integrity badge's red in the image (within area when given).
inline int integrityBadgePixels(const QImage& image, QRect area = {}) {
  area = area.isNull() ? image.rect() : area.intersected(image.rect());
  int red = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() > 200 && c.red() > 170 && c.green() < 90 && c.blue() < 90) ++red;
    }
  return red;
}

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
    engine::testkit::settle();
    return shown;
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  RealVault real;
  std::shared_ptr<ListingVault> vault;
  std::shared_ptr<MemoryStore> preferences = std::make_shared<MemoryStore>();

 private:
  std::unique_ptr<LocaleScope> locale_;
  std::unique_ptr<SettingsController> settings_;
  std::unique_ptr<QWidget> host_;
  std::vector<std::unique_ptr<GalleryScreen>> levels_;
};

}  // namespace orlimar::testing
