#pragma once

// Fakes shared by the security tests: a vault handle, a keychain whose
// calls can be made to fail one by one, and a local-authentication back end.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/async/event_stream.h"
#include "engine/async/future.h"
#include "engine/platform/keychain.h"
#include "security/local_auth.h"
#include "settings/key_value_store.h"
#include "settings/testkit/memory_store.h"
#include "support/wait_until.h"
#include "vault/bridge/native_handles.h"

namespace orlimar::testing {

// Runs the event loop (waiting for events, so native replies and worker
// threads get through) until done() holds or the time is up.
inline bool settle(const std::function<bool()>& done, int timeoutMs = 60000) {
  return testsupport::waitUntil(done, std::chrono::milliseconds(timeoutMs));
}

template<typename T>
engine::Future<T> failWith(const char* what) {
  return engine::makeFailedFuture<T>(std::make_exception_ptr(std::runtime_error(what)));
}

// One item at most matters to these tests; every call is recorded.
class ScriptedKeychain final : public engine::Keychain {
 public:
  std::optional<QString> item;
  bool failRead = false;
  bool failWrite = false;
  bool failRemove = false;
  QStringList calls;

  engine::Future<std::optional<QString>> read(const QString&) override {
    calls << QStringLiteral("read");
    if (failRead) return failWith<std::optional<QString>>("read failed");
    return engine::makeReadyFuture(item);
  }
  engine::Future<void> write(const QString&, const QString& value) override {
    calls << QStringLiteral("write");
    if (failWrite) return failWith<void>("write failed");
    item = value;
    return engine::makeReadyFuture();
  }
  engine::Future<void> remove(const QString&) override {
    calls << QStringLiteral("remove");
    if (failRemove) return failWith<void>("remove failed");
    item.reset();
    return engine::makeReadyFuture();
  }
};

class FakeLocalAuth final : public LocalAuth {
 public:
  bool supported = true;
  bool canCheck = true;
  bool failQueries = false;
  std::vector<BiometricKind> kinds{BiometricKind::fingerprint};
  // The answer of the next prompts; nothing: the prompt fails.
  std::optional<bool> recognised = true;
  int kindQueries = 0;
  int prompts = 0;

  engine::Future<bool> isDeviceSupported() override {
    return failQueries ? failWith<bool>("no answer") : engine::makeReadyFuture(supported);
  }
  engine::Future<bool> canCheckBiometrics() override {
    return failQueries ? failWith<bool>("no answer") : engine::makeReadyFuture(canCheck);
  }
  engine::Future<std::vector<BiometricKind>> availableBiometrics() override {
    ++kindQueries;
    return failQueries ? failWith<std::vector<BiometricKind>>("no answer") : engine::makeReadyFuture(kinds);
  }
  engine::Future<bool> authenticate(const QString&, LocalAuthOptions) override {
    ++prompts;
    return recognised ? engine::makeReadyFuture(*recognised) : failWith<bool>("prompt failed");
  }
};

class TestVault final : public AppVault {
 public:
  std::function<engine::Future<bool>()> onPull = [] { return engine::makeReadyFuture(false); };
  std::function<engine::Future<uint64_t>()> onVisibilityRevision = [] { return engine::makeReadyFuture<uint64_t>(0); };
  int closeCalls = 0;

  engine::Future<void> close() override {
    ++closeCalls;
    return engine::makeReadyFuture();
  }
  engine::Future<bool> pull() override { return onPull(); }
  engine::Future<uint64_t> visibilityRevision() override { return onVisibilityRevision(); }

  void dispose() override { disposed_ = true; }
  bool isDisposed() const override { return disposed_; }

  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter&, bool, uint32_t, bool) override {
    return unused<CatalogQueryOpen>();
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t, uint64_t, uint32_t) override {
    return unused<std::vector<VaultItem>>();
  }
  engine::Future<std::vector<QString>> catalogQueryPageIds(uint64_t, uint64_t, uint32_t) override {
    return unused<std::vector<QString>>();
  }
  engine::Future<std::optional<uint64_t>> catalogQueryIndex(uint64_t, const QString&) override {
    return unused<std::optional<uint64_t>>();
  }
  engine::Future<void> closeCatalogQuery(uint64_t) override { return unused<void>(); }
  engine::Future<std::vector<VaultItem>> list(const QString&) override { return unused<std::vector<VaultItem>>(); }
  engine::Future<std::vector<VaultItem>> listVisible(const QString&, uint8_t) override {
    return unused<std::vector<VaultItem>>();
  }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>&) override {
    return unused<std::vector<VaultItem>>();
  }
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>&, uint8_t) override {
    return unused<std::vector<VaultItem>>();
  }
  engine::Future<VaultNameSearch> searchNames(const QString&, const QString&, bool, uint8_t,
                                              const std::optional<uint32_t>&) override {
    return unused<VaultNameSearch>();
  }
  engine::Future<QByteArray> readImage(const QString&) override { return unused<QByteArray>(); }
  engine::Future<QByteArray> readRange(const QString&, uint64_t, uint64_t) override { return unused<QByteArray>(); }
  engine::Future<std::optional<QByteArray>> readPreview(const QString&) override {
    return unused<std::optional<QByteArray>>();
  }
  engine::Future<std::optional<QByteArray>> readThumbnail(const QString&) override {
    return unused<std::optional<QByteArray>>();
  }
  engine::Future<std::vector<std::optional<QByteArray>>> readThumbnails(const std::vector<QString>&) override {
    return unused<std::vector<std::optional<QByteArray>>>();
  }
  engine::Future<std::vector<std::optional<uint32_t>>> thumbColors(const std::vector<QString>&) override {
    return unused<std::vector<std::optional<uint32_t>>>();
  }
  engine::Future<QString> objectPath(const QString&) override { return unused<QString>(); }
  engine::Future<bool> hasObject(const QString&) override { return unused<bool>(); }
  engine::Future<QString> hashEntry(const QString&) override { return unused<QString>(); }
  engine::Future<QString> playUrl(const QString&) override { return unused<QString>(); }
  engine::Future<void> releasePlay(const QString&) override { return unused<void>(); }
  engine::Future<bool> ensureMediaProxy() override { return unused<bool>(); }
  engine::Future<std::optional<QByteArray>> getNamedBlob(const QString&) override {
    return unused<std::optional<QByteArray>>();
  }
  engine::Future<void> putNamedBlob(const QString&, const QByteArray&) override { return unused<void>(); }
  engine::Future<void> deleteNamedBlob(const QString&) override { return unused<void>(); }
  engine::Future<QString> importBytes(const QString&, const QString&, const QByteArray&, uint64_t, int32_t, int32_t,
                                      uint8_t) override {
    return unused<QString>();
  }
  engine::EventStream<ImportEvent> importMany(const QString&, const std::vector<ImportPath>&) override {
    return closedStream<ImportEvent>();
  }
  engine::EventStream<ImportEvent> importLiveMany(const QString&, const std::vector<LiveImport>&) override {
    return closedStream<ImportEvent>();
  }
  engine::Future<QString> createFolder(const QString&, const QString&) override { return unused<QString>(); }
  engine::Future<void> delete_(const QString&) override { return unused<void>(); }
  engine::Future<void> rename(const QString&, const QString&) override { return unused<void>(); }
  engine::Future<std::optional<QString>> moveWithOrigin(const QString&, const QString&,
                                                        const std::optional<QString>&) override {
    return unused<std::optional<QString>>();
  }
  engine::Future<QString> replaceBytes(const QString&, const QByteArray&) override { return unused<QString>(); }
  engine::Future<void> setHidden(const std::vector<QString>&, bool) override { return unused<void>(); }
  engine::Future<void> setCaption(const QString&, const QString&) override { return unused<void>(); }
  engine::Future<void> setGeo(const QString&, int32_t, int32_t) override { return unused<void>(); }
  engine::Future<GeoSetResult> setGeoMany(const std::vector<GeoSet>&) override { return unused<GeoSetResult>(); }
  engine::Future<void> setThumbnail(const QString&, const QByteArray&) override { return unused<void>(); }
  engine::Future<void> setPreview(const QString&, const QByteArray&) override { return unused<void>(); }
  engine::Future<bool> removeEmptyFolder(const QString&) override { return unused<bool>(); }
  engine::EventStream<CopyEvent> copyMany(const std::vector<QString>&, const QString&, const QString&) override {
    return closedStream<CopyEvent>();
  }
  engine::EventStream<ExportEvent> exportMany(const std::vector<ExportSpec>&) override {
    return closedStream<ExportEvent>();
  }
  engine::EventStream<RebuildEvent> rebuild(const QString&, const QString&) override {
    return closedStream<RebuildEvent>();
  }
  engine::EventStream<IntegrityEvent> checkIntegrity() override { return closedStream<IntegrityEvent>(); }
  engine::Future<void> changePassword(const QString&, const QString&) override { return unused<void>(); }
  engine::Future<void> verifyPassword(const QString&) override { return unused<void>(); }
  engine::Future<QString> generateRecovery() override { return unused<QString>(); }
  engine::Future<bool> hasRecovery() override { return unused<bool>(); }
  engine::Future<std::vector<IntegrityIssueInfo>> logDamage() override {
    return engine::makeReadyFuture(std::vector<IntegrityIssueInfo>{});
  }
  engine::Future<QString> optimizePhotoRecoverable(const QString&, const QString&, const QByteArray&) override {
    return unused<QString>();
  }
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override {
    return unused<std::vector<PhotoRecoveryInfo>>();
  }
  engine::Future<void> discardPhotoOriginal(const QString&, const QString&) override { return unused<void>(); }
  engine::Future<QString> restorePhotoOriginal(const QString&) override { return unused<QString>(); }
  engine::Future<QString> syncNamespace(const QString&) override { return unused<QString>(); }
  engine::Future<std::vector<SyncGcPlan>> syncGcPlans() override { return unused<std::vector<SyncGcPlan>>(); }
  engine::Future<std::vector<uint64_t>> syncExpectedDataLimits(const std::vector<QString>&) override {
    return unused<std::vector<uint64_t>>();
  }
  engine::Future<std::vector<bool>> syncAcceptedControlPaths(const std::vector<QString>&) override {
    return unused<std::vector<bool>>();
  }
  engine::Future<uint64_t> metadataGeneration() override { return unused<uint64_t>(); }
  engine::Future<uint64_t> authenticatedMetadataGeneration(const QByteArray&) override { return unused<uint64_t>(); }
  engine::Future<bool> legacyMetadataMigrationReady() override { return unused<bool>(); }
  engine::Future<bool> adoptMetadata(const QByteArray&) override { return unused<bool>(); }
  engine::Future<std::vector<QString>> visualHiddenMediaIds(bool) override { return unused<std::vector<QString>>(); }

 private:
  template<typename T>
  static engine::Future<T> unused() {
    return engine::makeFailedFuture<T>(std::make_exception_ptr(std::logic_error("not used by this test")));
  }
  template<typename T>
  static engine::EventStream<T> closedStream() {
    engine::StreamController<T> controller;
    return controller.stream();
  }

  bool disposed_ = false;
};

}  // namespace orlimar::testing
