/*
 * Stands in for a real vault by answering from maps that a test fills beforehand and inspects
 * afterwards. A served call first notes its name, then checks the failure switches, then reads or
 * writes a map and answers a future that is already finished, so no event loop is needed unless a
 * hook holds the answer back. Writes land in the same maps that the reads use. Ordered failures
 * and unserved calls both arrive as failed futures, but with different exception types. Nothing
 * here locks, so the maps and the call log belong to one thread.
 */
#pragma once

// An in-memory AppVault for the media tests: item contents, derivatives and
// named blobs in maps, with failures to order. Calls it does not serve fail
// with "not served by the test vault".

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"

namespace orlimar::testing {

class TestVault : public AppVault {
 public:
  // An item exists for readImage, readRange and getMany only when its id has an entry here. An
  // entry with empty bytes still counts as an item, of size 0.
  std::map<QString, QByteArray> content;
  // An id without an entry reads as no preview, not as a failure. The thumbnails and blobs maps
  // follow the same rule.
  std::map<QString, QByteArray> previews;
  std::map<QString, QByteArray> thumbnails;
  std::map<QString, QByteArray> blobs;
  // A missing id and an entry holding nullopt look the same to a caller of thumbColors.
  std::map<QString, std::optional<uint32_t>> colors;
  // Touches readImage and readRange only: getMany still lists such an item, and its preview and
  // thumbnail can still be read.
  QSet<QString> unreadable;  // content reads of these ids fail
  // Applies to all ids at once and to reads alone; setPreview still stores while this is on.
  bool previewReadsFail = false;
  bool thumbnailReadsFail = false;
  bool blobWritesFail = false;
  // Replaces the colour lookup (e.g. to hold the answer back).
  std::function<engine::Future<std::vector<std::optional<uint32_t>>>(const std::vector<QString>&)> colorsHook;
  // The name is added before any failure check, so failed attempts are counted as well.
  std::vector<QString> calls;  // the served calls, in order
  // Gains one entry per thumbColors call, duplicates and order of the ids kept, also when
  // colorsHook gives the answer. This lets a test check how requests were batched.
  std::vector<std::vector<QString>> colorRequests;

  // Matches the exact method name. Calls answered by unused() are not logged, so
  // callCount("close") stays 0 however often close() is called.
  int callCount(const QString& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

  engine::Future<QByteArray> readImage(const QString& id) override {
    calls.push_back(QStringLiteral("readImage"));
    // An id ordered to fail and an id without content give the same error, so a caller cannot tell
    // them apart.
    if (unreadable.contains(id) || !content.count(id)) return failed<QByteArray>("item cannot be read");
    return engine::makeReadyFuture(content.at(id));
  }
  engine::Future<QByteArray> readRange(const QString& id, uint64_t start, uint64_t end) override {
    calls.push_back(QStringLiteral("readRange"));
    if (unreadable.contains(id) || !content.count(id)) return failed<QByteArray>("item cannot be read");
    const QByteArray& bytes = content.at(id);
    // Both ends are limited in 64 bits before they are narrowed, so a huge end simply means the
    // end of the data. With 10 bytes, 8 to 20 answers the last 2, and 12 to 20 answers an empty
    // array rather than a failure.
    const auto from = qsizetype(std::min<uint64_t>(start, uint64_t(bytes.size())));
    const auto to = qsizetype(std::min<uint64_t>(end, uint64_t(bytes.size())));
    // A reversed range such as 6 to 2 would give a length of -4, which mid takes as "up to the
    // end"; the limit of 0 makes it empty instead.
    return engine::makeReadyFuture(bytes.mid(from, std::max<qsizetype>(0, to - from)));
  }
  engine::Future<std::optional<QByteArray>> readPreview(const QString& id) override {
    calls.push_back(QStringLiteral("readPreview"));
    if (previewReadsFail) return failed<std::optional<QByteArray>>("preview cannot be read");
    return engine::makeReadyFuture(lookup(previews, id));
  }
  engine::Future<std::optional<QByteArray>> readThumbnail(const QString& id) override {
    calls.push_back(QStringLiteral("readThumbnail"));
    if (thumbnailReadsFail) return failed<std::optional<QByteArray>>("thumbnail cannot be read");
    return engine::makeReadyFuture(lookup(thumbnails, id));
  }
  engine::Future<std::vector<std::optional<uint32_t>>> thumbColors(const std::vector<QString>& ids) override {
    calls.push_back(QStringLiteral("thumbColors"));
    colorRequests.push_back(ids);
    // The hook's future is passed on as it is and the colors map is not consulted. A test can
    // return an unfinished future here and complete it later.
    if (colorsHook) return colorsHook(ids);
    std::vector<std::optional<uint32_t>> out;
    // The answer has one slot per requested id, in request order, so callers can pair the two
    // lists by position.
    for (const QString& id : ids) out.push_back(colors.count(id) ? colors.at(id) : std::nullopt);
    return engine::makeReadyFuture(std::move(out));
  }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>& ids) override {
    calls.push_back(QStringLiteral("getMany"));
    std::vector<VaultItem> out;
    for (const QString& id : ids) {
      // Unknown ids are skipped, so the answer can be shorter than the request: asking for a, x, b
      // with content for a and b gives two items. Callers have to match by id, not by position.
      if (!content.count(id)) continue;
      VaultItem item;
      item.id = id;
      item.name = id;
      // Taken from the content at the time of the call; fields not set here keep the defaults of
      // VaultItem.
      item.size = uint64_t(content.at(id).size());
      out.push_back(item);
    }
    return engine::makeReadyFuture(std::move(out));
  }
  engine::Future<std::optional<QByteArray>> getNamedBlob(const QString& name) override {
    calls.push_back(QStringLiteral("getNamedBlob"));
    return engine::makeReadyFuture(lookup(blobs, name));
  }
  engine::Future<void> putNamedBlob(const QString& name, const QByteArray& bytes) override {
    calls.push_back(QStringLiteral("putNamedBlob"));
    // Fails before the map is touched, so an earlier blob of that name keeps its old bytes.
    if (blobWritesFail) return failed<void>("disk full");
    blobs[name] = bytes;
    return engine::makeReadyFuture();
  }
  engine::Future<void> setThumbnail(const QString& id, const QByteArray& bytes) override {
    calls.push_back(QStringLiteral("setThumbnail"));
    // Adds or replaces without asking whether content knows the id, and a later readThumbnail sees
    // the new bytes.
    thumbnails[id] = bytes;
    return engine::makeReadyFuture();
  }
  engine::Future<void> setPreview(const QString& id, const QByteArray& bytes) override {
    calls.push_back(QStringLiteral("setPreview"));
    previews[id] = bytes;
    return engine::makeReadyFuture();
  }

  // The calls from here on are mostly answered by unused(): the call itself returns normally and
  // the error appears when the future's result is taken.
  engine::Future<void> close() override { return unused<void>("close"); }
  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter&, bool, uint32_t, bool) override {
    return unused<CatalogQueryOpen>("openCatalogQuery");
  }
  engine::Future<std::vector<VaultItem>> catalogQueryPage(uint64_t, uint64_t, uint32_t) override {
    return unused<std::vector<VaultItem>>("catalogQueryPage");
  }
  engine::Future<std::vector<QString>> catalogQueryPageIds(uint64_t, uint64_t, uint32_t) override {
    return unused<std::vector<QString>>("catalogQueryPageIds");
  }
  engine::Future<std::optional<uint64_t>> catalogQueryIndex(uint64_t, const QString&) override {
    return unused<std::optional<uint64_t>>("catalogQueryIndex");
  }
  engine::Future<void> closeCatalogQuery(uint64_t) override { return unused<void>("closeCatalogQuery"); }
  engine::Future<std::vector<VaultItem>> list(const QString&) override {
    return unused<std::vector<VaultItem>>("list");
  }
  engine::Future<std::vector<VaultItem>> listVisible(const QString&, uint8_t) override {
    return unused<std::vector<VaultItem>>("listVisible");
  }
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>&, uint8_t) override {
    return unused<std::vector<VaultItem>>("getManyVisible");
  }
  engine::Future<VaultNameSearch> searchNames(const QString&, const QString&, bool, uint8_t,
                                              const std::optional<uint32_t>&) override {
    return unused<VaultNameSearch>("searchNames");
  }
  engine::Future<std::vector<std::optional<QByteArray>>> readThumbnails(const std::vector<QString>&) override {
    return unused<std::vector<std::optional<QByteArray>>>("readThumbnails");
  }
  engine::Future<QString> objectPath(const QString&) override { return unused<QString>("objectPath"); }
  engine::Future<bool> hasObject(const QString&) override { return unused<bool>("hasObject"); }
  engine::Future<QString> hashEntry(const QString&) override { return unused<QString>("hashEntry"); }
  engine::Future<QString> playUrl(const QString&) override { return unused<QString>("playUrl"); }
  engine::Future<void> releasePlay(const QString&) override { return unused<void>("releasePlay"); }
  engine::Future<bool> ensureMediaProxy() override { return unused<bool>("ensureMediaProxy"); }
  engine::Future<void> deleteNamedBlob(const QString&) override { return unused<void>("deleteNamedBlob"); }
  engine::Future<bool> pull() override { return unused<bool>("pull"); }
  engine::Future<uint64_t> visibilityRevision() override { return unused<uint64_t>("visibilityRevision"); }
  engine::Future<QString> importBytes(const QString&, const QString&, const QByteArray&, uint64_t, int32_t, int32_t,
                                      uint8_t) override {
    return unused<QString>("importBytes");
  }
  // The calls that return an event stream answer a default-constructed one; this class puts
  // neither events nor an error into it.
  engine::EventStream<ImportEvent> importMany(const QString&, const std::vector<ImportPath>&) override { return {}; }
  engine::EventStream<ImportEvent> importLiveMany(const QString&, const std::vector<LiveImport>&) override {
    return {};
  }
  engine::Future<QString> createFolder(const QString&, const QString&) override {
    return unused<QString>("createFolder");
  }
  engine::Future<void> delete_(const QString&) override { return unused<void>("delete_"); }
  engine::Future<void> rename(const QString&, const QString&) override { return unused<void>("rename"); }
  engine::Future<std::optional<QString>> moveWithOrigin(const QString&, const QString&,
                                                        const std::optional<QString>&) override {
    return unused<std::optional<QString>>("moveWithOrigin");
  }
  engine::Future<QString> replaceBytes(const QString&, const QByteArray&) override {
    return unused<QString>("replaceBytes");
  }
  engine::Future<void> setHidden(const std::vector<QString>&, bool) override { return unused<void>("setHidden"); }
  engine::Future<void> setCaption(const QString&, const QString&) override { return unused<void>("setCaption"); }
  engine::Future<void> setGeo(const QString&, int32_t, int32_t) override { return unused<void>("setGeo"); }
  engine::Future<GeoSetResult> setGeoMany(const std::vector<GeoSet>&) override {
    return unused<GeoSetResult>("setGeoMany");
  }
  engine::Future<bool> removeEmptyFolder(const QString&) override { return unused<bool>("removeEmptyFolder"); }
  engine::EventStream<CopyEvent> copyMany(const std::vector<QString>&, const QString&, const QString&) override {
    return {};
  }
  engine::EventStream<ExportEvent> exportMany(const std::vector<ExportSpec>&) override { return {}; }
  engine::EventStream<RebuildEvent> rebuild(const QString&, const QString&) override { return {}; }
  engine::EventStream<IntegrityEvent> checkIntegrity() override { return {}; }
  engine::Future<void> changePassword(const QString&, const QString&) override {
    return unused<void>("changePassword");
  }
  engine::Future<void> verifyPassword(const QString&) override { return unused<void>("verifyPassword"); }
  engine::Future<QString> generateRecovery() override { return unused<QString>("generateRecovery"); }
  engine::Future<bool> hasRecovery() override { return unused<bool>("hasRecovery"); }
  // Succeeds with an empty list, so code that asks for damage along the way carries on as if none
  // was recorded. The call is not logged.
  engine::Future<std::vector<IntegrityIssueInfo>> logDamage() override {
    return engine::makeReadyFuture(std::vector<IntegrityIssueInfo>{});
  }
  engine::Future<QString> optimizePhotoRecoverable(const QString&, const QString&, const QByteArray&) override {
    return unused<QString>("optimizePhotoRecoverable");
  }
  engine::Future<std::vector<PhotoRecoveryInfo>> photoRecoveries() override {
    return unused<std::vector<PhotoRecoveryInfo>>("photoRecoveries");
  }
  engine::Future<void> discardPhotoOriginal(const QString&, const QString&) override {
    return unused<void>("discardPhotoOriginal");
  }
  engine::Future<QString> restorePhotoOriginal(const QString&) override {
    return unused<QString>("restorePhotoOriginal");
  }
  engine::Future<QString> syncNamespace(const QString&) override { return unused<QString>("syncNamespace"); }
  engine::Future<std::vector<SyncGcPlan>> syncGcPlans() override {
    return unused<std::vector<SyncGcPlan>>("syncGcPlans");
  }
  engine::Future<std::vector<uint64_t>> syncExpectedDataLimits(const std::vector<QString>&) override {
    return unused<std::vector<uint64_t>>("syncExpectedDataLimits");
  }
  engine::Future<std::vector<bool>> syncAcceptedControlPaths(const std::vector<QString>&) override {
    return unused<std::vector<bool>>("syncAcceptedControlPaths");
  }
  engine::Future<uint64_t> metadataGeneration() override { return unused<uint64_t>("metadataGeneration"); }
  engine::Future<uint64_t> authenticatedMetadataGeneration(const QByteArray&) override {
    return unused<uint64_t>("authenticatedMetadataGeneration");
  }
  engine::Future<bool> legacyMetadataMigrationReady() override { return unused<bool>("legacyMetadataMigrationReady"); }
  engine::Future<bool> adoptMetadata(const QByteArray&) override { return unused<bool>("adoptMetadata"); }
  engine::Future<std::vector<QString>> visualHiddenMediaIds(bool) override {
    return unused<std::vector<QString>>("visualHiddenMediaIds");
  }

  // Only sets the flag that isDisposed reports. The maps stay filled and served calls keep
  // answering, so a test can still look at the state afterwards.
  void dispose() override { disposed_ = true; }
  bool isDisposed() const override { return disposed_; }

 private:
  // Uses the exception type of native calls, so the code under test takes the path it has for a
  // NativeCallException.
  template<class T>
  static engine::Future<T> failed(const char* message) {
    return engine::makeFailedFuture<T>(std::make_exception_ptr(NativeCallException(QString::fromLatin1(message))));
  }
  // Uses std::logic_error, which a handler for NativeCallException alone does not catch, so an
  // unexpected call is not mistaken for an ordered failure. The method's name leads the message,
  // as in "close not served by the test vault".
  template<class T>
  static engine::Future<T> unused(const char* name) {
    return engine::makeFailedFuture<T>(
        std::make_exception_ptr(std::logic_error(std::string(name) + " not served by the test vault")));
  }
  // Only a missing key gives nullopt; a key stored with empty bytes gives an optional that holds
  // an empty array. The bytes are returned by value, so later changes to the map do not alter an
  // answer already given.
  static std::optional<QByteArray> lookup(const std::map<QString, QByteArray>& map, const QString& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional<QByteArray>(it->second);
  }
  bool disposed_ = false;
};

}  // namespace orlimar::testing
