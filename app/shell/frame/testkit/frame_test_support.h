#pragma once

// Shared pieces of the frame's tests: a vault handle whose close the test
// controls, an English locale for the whole test program, and a navigator
// in a shown window.

#include "engine/async/future.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "l10n/locale_scope.h"
#include "settings/key_value_store.h"
#include "settings/testkit/memory_store.h"
#include "shell/feedback/snack_bar.h"
#include "vault/bridge/native_handles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orlimar::testing {

// A vault handle: only close() does something; the test sets its answer.
class FakeVault final : public AppVault {
 public:
  std::function<engine::Future<void>()> onClose = [] { return engine::makeReadyFuture(); };
  int closeCalls = 0;

  engine::Future<void> close() override {
    ++closeCalls;
    return onClose();
  }
  void dispose() override {}
  bool isDisposed() const override { return false; }

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter&, bool, uint32_t, bool) override {
    return {};
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t, uint64_t, uint32_t) override { return {}; }
  engine::Future<std::vector<QString>> catalogQueryPageIds(uint64_t, uint64_t, uint32_t) override { return {}; }
  engine::Future<std::optional<uint64_t>> catalogQueryIndex(uint64_t, const QString&) override { return {}; }
  engine::Future<void> closeCatalogQuery(uint64_t) override { return {}; }
  engine::Future<std::vector<VaultItem>> list(const QString&) override { return {}; }
  engine::Future<std::vector<VaultItem>> listVisible(const QString&, uint8_t) override { return {}; }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>&) override { return {}; }
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>&, uint8_t) override { return {}; }
  engine::Future<VaultNameSearch> searchNames(const QString&, const QString&, bool, uint8_t,
                                              const std::optional<uint32_t>&) override {
    return {};
  }
  engine::Future<QByteArray> readImage(const QString&) override { return {}; }
  engine::Future<QByteArray> readRange(const QString&, uint64_t, uint64_t) override { return {}; }
  engine::Future<std::optional<QByteArray>> readPreview(const QString&) override { return {}; }
  engine::Future<std::optional<QByteArray>> readThumbnail(const QString&) override { return {}; }
  engine::Future<std::vector<std::optional<QByteArray>>> readThumbnails(const std::vector<QString>&) override {
    return {};
  }
  engine::Future<std::vector<std::optional<uint32_t>>> thumbColors(const std::vector<QString>&) override { return {}; }
  engine::Future<QString> objectPath(const QString&) override { return {}; }
  engine::Future<bool> hasObject(const QString&) override { return {}; }
  engine::Future<QString> hashEntry(const QString&) override { return {}; }
  engine::Future<QString> playUrl(const QString&) override { return {}; }
  engine::Future<void> releasePlay(const QString&) override { return {}; }
  engine::Future<bool> ensureMediaProxy() override { return {}; }
  engine::Future<std::optional<QByteArray>> getNamedBlob(const QString&) override { return {}; }
  engine::Future<void> putNamedBlob(const QString&, const QByteArray&) override { return {}; }
  engine::Future<void> deleteNamedBlob(const QString&) override { return {}; }
  engine::Future<bool> pull() override { return {}; }
  engine::Future<uint64_t> visibilityRevision() override { return {}; }
  engine::Future<QString> importBytes(const QString&, const QString&, const QByteArray&, uint64_t, int32_t, int32_t,
                                      uint8_t) override {
    return {};
  }
  engine::EventStream<ImportEvent> importMany(const QString&, const std::vector<ImportPath>&) override { return {}; }
  engine::EventStream<ImportEvent> importLiveMany(const QString&, const std::vector<LiveImport>&) override {
    return {};
  }
  engine::Future<QString> createFolder(const QString&, const QString&) override { return {}; }
  engine::Future<void> delete_(const QString&) override { return {}; }
  engine::Future<void> rename(const QString&, const QString&) override { return {}; }
  engine::Future<std::optional<QString>> moveWithOrigin(const QString&, const QString&,
                                                        const std::optional<QString>&) override {
    return {};
  }
  engine::Future<QString> replaceBytes(const QString&, const QByteArray&) override { return {}; }
  engine::Future<void> setHidden(const std::vector<QString>&, bool) override { return {}; }
  engine::Future<void> setCaption(const QString&, const QString&) override { return {}; }
  engine::Future<void> setGeo(const QString&, int32_t, int32_t) override { return {}; }
  engine::Future<GeoSetResult> setGeoMany(const std::vector<GeoSet>&) override { return {}; }
  engine::Future<void> setThumbnail(const QString&, const QByteArray&) override { return {}; }
  engine::Future<void> setPreview(const QString&, const QByteArray&) override { return {}; }
  engine::Future<bool> removeEmptyFolder(const QString&) override { return {}; }
  engine::EventStream<CopyEvent> copyMany(const std::vector<QString>&, const QString&, const QString&) override {
    return {};
  }
  engine::EventStream<ExportEvent> exportMany(const std::vector<ExportSpec>&) override { return {}; }
  engine::EventStream<RebuildEvent> rebuild(const QString&, const QString&) override { return {}; }
  engine::EventStream<IntegrityEvent> checkIntegrity() override { return {}; }
  engine::Future<void> changePassword(const QString&, const QString&) override { return {}; }
  engine::Future<void> verifyPassword(const QString&) override { return {}; }
  engine::Future<QString> generateRecovery() override { return {}; }
  engine::Future<bool> hasRecovery() override { return {}; }
  engine::Future<std::vector<IntegrityIssueInfo>> logDamage() override {
    return engine::makeReadyFuture(std::vector<IntegrityIssueInfo>{});
  }
  engine::Future<QString> optimizePhotoRecoverable(const QString&, const QString&, const QByteArray&) override {
    return {};
  }
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override { return {}; }
  engine::Future<void> discardPhotoOriginal(const QString&, const QString&) override { return {}; }
  engine::Future<QString> restorePhotoOriginal(const QString&) override { return {}; }
  engine::Future<QString> syncNamespace(const QString&) override { return {}; }
  engine::Future<std::vector<SyncGcPlan>> syncGcPlans() override { return {}; }
  engine::Future<std::vector<uint64_t>> syncExpectedDataLimits(const std::vector<QString>&) override { return {}; }
  engine::Future<std::vector<bool>> syncAcceptedControlPaths(const std::vector<QString>&) override { return {}; }
  engine::Future<uint64_t> metadataGeneration() override { return {}; }
  engine::Future<uint64_t> authenticatedMetadataGeneration(const QByteArray&) override { return {}; }
  engine::Future<bool> legacyMetadataMigrationReady() override { return {}; }
  engine::Future<bool> adoptMetadata(const QByteArray&) override { return {}; }
  engine::Future<std::vector<QString>> visualHiddenMediaIds(bool) override { return {}; }
};

// One English locale scope for the whole test program (the application
// allows one at a time; the root view uses it when it exists).
inline LocaleScope& englishLocale() {
  static auto* scope = new LocaleScope(QStringList{QStringLiteral("en")});
  return *scope;
}

// A shown window holding a navigator that fills it; the navigator is the
// application's navigator while the window lives.
struct NavigatorWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  engine::Navigator* navigator = new engine::Navigator(window.get());

  explicit NavigatorWindow(QSize size = QSize(900, 640)) {
    window->resize(size);
    navigator->setGeometry(QRect(QPoint(), size));
    window->show();
  }

  // Lets every transition end and queued work run.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      engine::testkit::pumpEvents();
      navigator->finishAnimations();
    }
    engine::testkit::pumpEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // routes that left
  }
};

// The message of the snack shown on context's screen now (empty: none).
inline QString currentSnackText(QWidget* context) {
  SnackMessenger* messenger = SnackMessenger::of(context);
  QWidget* bar = messenger ? messenger->current().widget() : nullptr;
  auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
  return message ? message->message() : QString();
}

}  // namespace orlimar::testing
