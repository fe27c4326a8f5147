/*
 * Lets a test put a partly scripted vault in front of another one or of none. Apart from dispose
 * and isDisposed, the vault calls go through forward(), which returns the inner vault's answer, or
 * a failed future or error stream when there is no inner vault. With tracking on, unfinished
 * futures take a detour through relay(), which counts them until their answers have been handed
 * on; streams are not counted. The disposed flag belongs to this object alone and neither reaches
 * the inner vault nor stops calls.
 */
#pragma once

// A vault that forwards every call to another one, or refuses every call
// when it has none: the base of the test vaults, which override the calls
// their tests serve.

#include "engine/async/event_stream.h"
#include "engine/async/future.h"
#include "vault/bridge/native_handles.h"

#include <memory>
#include <stdexcept>
#include <type_traits>

namespace orlimar::testing {

// Tells forward() at compile time whether a failure has to be built as a stream; Event gives the
// controller its element type.
template<typename T>
struct IsStream : std::false_type {};
template<typename T>
struct IsStream<engine::EventStream<T>> : std::true_type {
  using Event = T;
};
// Has no definition, so an override whose return type is neither a stream nor a future does not
// compile.
template<typename T>
struct FutureValue;
template<typename T>
struct FutureValue<engine::Future<T>> {
  using type = T;
};

// Forwards every call to `inner`; without one every call fails.
class ForwardingVault : public AppVault {
 public:
  explicit ForwardingVault(std::shared_ptr<AppVault> inner = nullptr) : inner_(std::move(inner)) {}

  engine::Future<void> close() override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.close(); });
  }
  // The lambdas in these overrides capture the arguments by reference. That works because
  // forward() runs the lambda before it returns; a forward() that deferred the call would read
  // dead arguments.
  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter& filter, bool useOriginTime,
                                                    uint32_t tzOffsetMinutes, bool forGallery) override {
    return forward<engine::Future<CatalogQueryOpen>>(
        [&](AppVault& v) { return v.openCatalogQuery(filter, useOriginTime, tzOffsetMinutes, forGallery); });
  }
  // A derived vault that answers openCatalogQuery with query ids of its own has to override the
  // page, index and close calls as well, since those would otherwise carry an id to the inner
  // vault that it did not issue.
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t queryId, uint64_t offset, uint32_t count) override {
    return forward<engine::Future<std::vector<VaultItem>>>(
        [&](AppVault& v) { return v.catalogQueryPage(queryId, offset, count); });
  }
  engine::Future<std::vector<QString>> catalogQueryPageIds(uint64_t queryId, uint64_t offset, uint32_t count) override {
    return forward<engine::Future<std::vector<QString>>>(
        [&](AppVault& v) { return v.catalogQueryPageIds(queryId, offset, count); });
  }
  // An empty optional is an answer and passes through unchanged; a missing inner vault gives a
  // failed future instead, so a test can tell the two apart.
  engine::Future<std::optional<uint64_t>> catalogQueryIndex(uint64_t queryId, const QString& id) override {
    return forward<engine::Future<std::optional<uint64_t>>>(
        [&](AppVault& v) { return v.catalogQueryIndex(queryId, id); });
  }
  engine::Future<void> closeCatalogQuery(uint64_t queryId) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.closeCatalogQuery(queryId); });
  }
  engine::Future<std::vector<VaultItem>> list(const QString& parentId) override {
    return forward<engine::Future<std::vector<VaultItem>>>([&](AppVault& v) { return v.list(parentId); });
  }
  // Goes to the inner vault's listVisible directly and not through list() here, so overriding
  // list() alone leaves this answer untouched.
  engine::Future<std::vector<VaultItem>> listVisible(const QString& parentId, uint8_t hiddenMode) override {
    return forward<engine::Future<std::vector<VaultItem>>>(
        [&](AppVault& v) { return v.listVisible(parentId, hiddenMode); });
  }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>& ids) override {
    return forward<engine::Future<std::vector<VaultItem>>>([&](AppVault& v) { return v.getMany(ids); });
  }
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>& ids, uint8_t hiddenMode) override {
    return forward<engine::Future<std::vector<VaultItem>>>(
        [&](AppVault& v) { return v.getManyVisible(ids, hiddenMode); });
  }
  engine::Future<VaultNameSearch> searchNames(const QString& parentId, const QString& query, bool media,
                                              uint8_t hiddenMode, const std::optional<uint32_t>& limit) override {
    return forward<engine::Future<VaultNameSearch>>(
        [&](AppVault& v) { return v.searchNames(parentId, query, media, hiddenMode, limit); });
  }
  engine::Future<QByteArray> readImage(const QString& id) override {
    return forward<engine::Future<QByteArray>>([&](AppVault& v) { return v.readImage(id); });
  }
  engine::Future<QByteArray> readRange(const QString& id, uint64_t start, uint64_t end) override {
    return forward<engine::Future<QByteArray>>([&](AppVault& v) { return v.readRange(id, start, end); });
  }
  engine::Future<std::optional<QByteArray>> readPreview(const QString& id) override {
    return forward<engine::Future<std::optional<QByteArray>>>([&](AppVault& v) { return v.readPreview(id); });
  }
  engine::Future<std::optional<QByteArray>> readThumbnail(const QString& id) override {
    return forward<engine::Future<std::optional<QByteArray>>>([&](AppVault& v) { return v.readThumbnail(id); });
  }
  // A derived vault that overrides readThumbnail changes single reads only: the batch goes to the
  // inner vault, which knows nothing of the overrides in front of it. With three ids the inner
  // vault is asked once with all three, not three times.
  engine::Future<std::vector<std::optional<QByteArray>>> readThumbnails(const std::vector<QString>& ids) override {
    return forward<engine::Future<std::vector<std::optional<QByteArray>>>>(
        [&](AppVault& v) { return v.readThumbnails(ids); });
  }
  engine::Future<std::vector<std::optional<uint32_t>>> thumbColors(const std::vector<QString>& ids) override {
    return forward<engine::Future<std::vector<std::optional<uint32_t>>>>(
        [&](AppVault& v) { return v.thumbColors(ids); });
  }
  engine::Future<QString> objectPath(const QString& id) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.objectPath(id); });
  }
  engine::Future<bool> hasObject(const QString& id) override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.hasObject(id); });
  }
  engine::Future<QString> hashEntry(const QString& id) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.hashEntry(id); });
  }
  engine::Future<QString> playUrl(const QString& id) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.playUrl(id); });
  }
  // A test vault that makes up its own URLs in playUrl has to override this as well, or the inner
  // vault is handed a URL it did not give out.
  engine::Future<void> releasePlay(const QString& url) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.releasePlay(url); });
  }
  engine::Future<bool> ensureMediaProxy() override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.ensureMediaProxy(); });
  }
  engine::Future<std::optional<QByteArray>> getNamedBlob(const QString& name) override {
    return forward<engine::Future<std::optional<QByteArray>>>([&](AppVault& v) { return v.getNamedBlob(name); });
  }
  engine::Future<void> putNamedBlob(const QString& name, const QByteArray& bytes) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.putNamedBlob(name, bytes); });
  }
  engine::Future<void> deleteNamedBlob(const QString& name) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.deleteNamedBlob(name); });
  }
  engine::Future<bool> pull() override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.pull(); });
  }
  engine::Future<uint64_t> visibilityRevision() override {
    return forward<engine::Future<uint64_t>>([&](AppVault& v) { return v.visibilityRevision(); });
  }
  engine::Future<QString> importBytes(const QString& parentId, const QString& name, const QByteArray& bytes,
                                      uint64_t originMs, int32_t latE6, int32_t lonE6, uint8_t originKind) override {
    return forward<engine::Future<QString>>(
        [&](AppVault& v) { return v.importBytes(parentId, name, bytes, originMs, latE6, lonE6, originKind); });
  }
  // Streams differ from the futures above: without an inner vault the failure arrives as an error
  // in the returned stream, and since trackAnswers() does not count them, answeredAll() can hold
  // while an import is still running.
  engine::EventStream<ImportEvent> importMany(const QString& parentId, const std::vector<ImportPath>& items) override {
    return forward<engine::EventStream<ImportEvent>>([&](AppVault& v) { return v.importMany(parentId, items); });
  }
  engine::EventStream<ImportEvent> importLiveMany(const QString& parentId,
                                                  const std::vector<LiveImport>& items) override {
    return forward<engine::EventStream<ImportEvent>>([&](AppVault& v) { return v.importLiveMany(parentId, items); });
  }
  engine::Future<QString> createFolder(const QString& parentId, const QString& name) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.createFolder(parentId, name); });
  }
  // The trailing underscore avoids the C++ keyword delete.
  engine::Future<void> delete_(const QString& id) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.delete_(id); });
  }
  engine::Future<void> rename(const QString& id, const QString& name) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.rename(id, name); });
  }
  engine::Future<std::optional<QString>> moveWithOrigin(const QString& id, const QString& parentId,
                                                        const std::optional<QString>& expectedParentId) override {
    return forward<engine::Future<std::optional<QString>>>(
        [&](AppVault& v) { return v.moveWithOrigin(id, parentId, expectedParentId); });
  }
  engine::Future<QString> replaceBytes(const QString& id, const QByteArray& bytes) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.replaceBytes(id, bytes); });
  }
  engine::Future<void> setHidden(const std::vector<QString>& ids, bool hidden) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.setHidden(ids, hidden); });
  }
  engine::Future<void> setCaption(const QString& id, const QString& caption) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.setCaption(id, caption); });
  }
  engine::Future<void> setGeo(const QString& id, int32_t latE6, int32_t lonE6) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.setGeo(id, latE6, lonE6); });
  }
  // Does not pass through setGeo, so a test vault that records places by overriding setGeo misses
  // the ones set in a batch.
  engine::Future<GeoSetResult> setGeoMany(const std::vector<GeoSet>& items) override {
    return forward<engine::Future<GeoSetResult>>([&](AppVault& v) { return v.setGeoMany(items); });
  }
  engine::Future<void> setThumbnail(const QString& id, const QByteArray& bytes) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.setThumbnail(id, bytes); });
  }
  engine::Future<void> setPreview(const QString& id, const QByteArray& bytes) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.setPreview(id, bytes); });
  }
  engine::Future<bool> removeEmptyFolder(const QString& id) override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.removeEmptyFolder(id); });
  }
  engine::EventStream<CopyEvent> copyMany(const std::vector<QString>& ids, const QString& parentId,
                                          const QString& copySuffix) override {
    return forward<engine::EventStream<CopyEvent>>([&](AppVault& v) { return v.copyMany(ids, parentId, copySuffix); });
  }
  engine::EventStream<ExportEvent> exportMany(const std::vector<ExportSpec>& specs) override {
    return forward<engine::EventStream<ExportEvent>>([&](AppVault& v) { return v.exportMany(specs); });
  }
  engine::EventStream<RebuildEvent> rebuild(const QString& currentPassword, const QString& newPassword) override {
    return forward<engine::EventStream<RebuildEvent>>(
        [&](AppVault& v) { return v.rebuild(currentPassword, newPassword); });
  }
  engine::EventStream<IntegrityEvent> checkIntegrity() override {
    return forward<engine::EventStream<IntegrityEvent>>([&](AppVault& v) { return v.checkIntegrity(); });
  }
  engine::Future<void> changePassword(const QString& oldPassword, const QString& newPassword) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.changePassword(oldPassword, newPassword); });
  }
  engine::Future<void> verifyPassword(const QString& password) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.verifyPassword(password); });
  }
  engine::Future<QString> generateRecovery() override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.generateRecovery(); });
  }
  // Without an inner vault this fails instead of answering false, so a test whose code asks for it
  // needs an override or an inner vault.
  engine::Future<bool> hasRecovery() override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.hasRecovery(); });
  }
  engine::Future<std::vector<IntegrityIssueInfo>> logDamage() override {
    return forward<engine::Future<std::vector<IntegrityIssueInfo>>>([&](AppVault& v) { return v.logDamage(); });
  }
  engine::Future<QString> optimizePhotoRecoverable(const QString& id, const QString& sourceHash,
                                                   const QByteArray& bytes) override {
    return forward<engine::Future<QString>>(
        [&](AppVault& v) { return v.optimizePhotoRecoverable(id, sourceHash, bytes); });
  }
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override {
    return forward<engine::Future<std::vector<PhotoRecoveryInfo>>>([&](AppVault& v) { return v.photoRecoveries(); });
  }
  engine::Future<void> discardPhotoOriginal(const QString& recoveryId, const QString& backupDigest) override {
    return forward<engine::Future<void>>([&](AppVault& v) { return v.discardPhotoOriginal(recoveryId, backupDigest); });
  }
  engine::Future<QString> restorePhotoOriginal(const QString& recoveryId) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.restorePhotoOriginal(recoveryId); });
  }
  engine::Future<QString> syncNamespace(const QString& channel) override {
    return forward<engine::Future<QString>>([&](AppVault& v) { return v.syncNamespace(channel); });
  }
  // The sync calls take the same path, so a test of the sync side can serve just the ones it needs
  // and see the others fail when there is no inner vault.
  engine::Future<std::vector<SyncGcPlan>> syncGcPlans() override {
    return forward<engine::Future<std::vector<SyncGcPlan>>>([&](AppVault& v) { return v.syncGcPlans(); });
  }
  engine::Future<std::vector<uint64_t>> syncExpectedDataLimits(const std::vector<QString>& paths) override {
    return forward<engine::Future<std::vector<uint64_t>>>([&](AppVault& v) { return v.syncExpectedDataLimits(paths); });
  }
  engine::Future<std::vector<bool>> syncAcceptedControlPaths(const std::vector<QString>& paths) override {
    return forward<engine::Future<std::vector<bool>>>([&](AppVault& v) { return v.syncAcceptedControlPaths(paths); });
  }
  engine::Future<uint8_t> syncVerifyDataFile(const QString& path, const QString& file) override {
    return forward<engine::Future<uint8_t>>([&](AppVault& v) { return v.syncVerifyDataFile(path, file); });
  }
  engine::Future<uint64_t> metadataGeneration() override {
    return forward<engine::Future<uint64_t>>([&](AppVault& v) { return v.metadataGeneration(); });
  }
  engine::Future<uint64_t> authenticatedMetadataGeneration(const QByteArray& snapshot) override {
    return forward<engine::Future<uint64_t>>([&](AppVault& v) { return v.authenticatedMetadataGeneration(snapshot); });
  }
  engine::Future<bool> legacyMetadataMigrationReady() override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.legacyMetadataMigrationReady(); });
  }
  engine::Future<bool> adoptMetadata(const QByteArray& snapshot) override {
    return forward<engine::Future<bool>>([&](AppVault& v) { return v.adoptMetadata(snapshot); });
  }
  // A method added to AppVault needs a forwarding override in this class too; if it has a default
  // body there, that body would otherwise run on this object and bypass the inner vault's version.
  engine::Future<std::vector<QString>> visualHiddenMediaIds(bool excluding) override {
    return forward<engine::Future<std::vector<QString>>>(
        [&](AppVault& v) { return v.visualHiddenMediaIds(excluding); });
  }

  // A test that needs the inner vault disposed has to do that itself.
  void dispose() override { disposed_ = true; }
  // An inner vault that was disposed directly still shows as not disposed here.
  bool isDisposed() const override { return disposed_; }

  // From now on every answer of the inner vault is handed on from the UI
  // thread and the calls not yet answered are counted, so that a test can
  // wait until the vault has answered everything it was asked: once
  // answeredAll() holds, what the answers resume is already queued on the
  // UI thread (drainEvents runs it).
  void trackAnswers() { tracking_ = true; }
  // Holds from the start and again whenever the last counted answer is handed on. Two pending
  // calls make the count 2; the first answer leaves 1, so this stays false until the second
  // arrives. A call whose future is already finished does not raise it.
  bool answeredAll() const { return *unanswered_ == 0; }

 protected:
  // R cannot be deduced, so each override spells it out; the lambda's result must convert to it,
  // and the failure is built in the same type. If the call throws, the exception leaves before
  // relay() runs and nothing is counted.
  template<typename R, typename F>
  R forward(F&& call) {
    if (inner_) {
      R answer = call(*inner_);
      // The compile-time test keeps relay() from being instantiated for streams. At run time an
      // invalid future and a finished one are returned as they are, since neither has an answer
      // still to wait for.
      if constexpr (engine::detail::IsFuture<R>::value)
        if (tracking_ && answer.isValid() && !answer.isFinished()) return relay(answer);
      return answer;
    }
    const auto error = std::make_exception_ptr(std::logic_error("not served by this test vault"));
    if constexpr (IsStream<R>::value) {
      engine::StreamController<typename IsStream<R>::Event> controller;
      controller.addError(error);
      return controller.stream();
    } else {
      return engine::makeFailedFuture<typename FutureValue<R>::type>(error);
    }
  }

  // Puts a second future between the inner answer and the caller. The caller waits on `out`, which
  // is settled inside the callback, so handing on the answer and lowering the count happen in a
  // fixed order.
  template<typename T>
  engine::Future<T> relay(const engine::Future<T>& answer) {
    // Raised before then() is called, so even a callback that ran at once could not bring the
    // count below zero.
    ++*unanswered_;
    engine::Promise<T> relayed;
    engine::Future<T> out = relayed.future();
    (void)answer.then(nullptr, [relayed, unanswered = unanswered_](const engine::Future<T>& done) mutable {
      // The failure is checked first, so that it is relayed as a failure and result() is read only
      // after success. The void branch is chosen at compile time, as there is no value to hand
      // over.
      if (const std::exception_ptr error = done.exception())
        relayed.setException(error);
      else if constexpr (std::is_void_v<T>)
        relayed.setValue();
      else
        relayed.setValue(done.result());
      // Comes after either setter: were the count lowered first, a test could see answeredAll()
      // hold while the relayed answer was still unset. It runs for failures too, so a failed call
      // does not leave the count stuck.
      --*unanswered;
    });
    return out;
  }

  // Looked at on each call, so a derived vault may set or clear it between calls.
  std::shared_ptr<AppVault> inner_;
  bool disposed_ = false;
  // Also read on each call: one made before trackAnswers() stays uncounted even if its answer
  // comes later.
  bool tracking_ = false;
  // Shared with the callbacks, which may run after this vault is destroyed and would otherwise
  // write to a dead member. It is a plain int without a lock, so while tracking is on, calls and
  // callbacks must take place on one thread.
  std::shared_ptr<int> unanswered_ = std::make_shared<int>(0);
};

}  // namespace orlimar::testing
