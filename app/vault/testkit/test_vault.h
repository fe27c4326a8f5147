/*
 * Serves vault calls from plain maps that a test fills before or during a run, so no storage or
 * native core is involved. An override typically notes its name in the call log first, then checks
 * the failure switches, then answers from a map with an already finished future. The setters write
 * into the same maps the readers use, so a stored thumbnail, preview or blob can be read back.
 * Where a call goes through a hook, the hook decides both when and what the future delivers.
 */
#pragma once

// The in-memory vault handle of the tests: item contents, derivatives and
// named blobs in maps, answers of close, pull and the visibility revision
// that a test may replace, failures to order, and a log of the calls it
// served. Calls it does not serve fail ("not served by this test vault");
// a test that needs more overrides them.

#include <QByteArray>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/forwarding_vault.h"

namespace orlimar::testing {

class TestVault : public ForwardingVault {
 public:
  std::map<QString, QByteArray> content;
  std::map<QString, QByteArray> previews;
  std::map<QString, QByteArray> thumbnails;
  std::map<QString, QByteArray> blobs;
  std::map<QString, std::optional<uint32_t>> colors;
  // Affects readImage and readRange; getMany still lists such an item with its size, so a test can
  // have an item that is known but not readable.
  QSet<QString> unreadable;  // content reads of these ids fail
  bool previewReadsFail = false;
  bool thumbnailReadsFail = false;
  bool blobWritesFail = false;
  // Replaces the colour lookup (e.g. to hold the answer back).
  std::function<engine::Future<std::vector<std::optional<uint32_t>>>(const std::vector<QString>&)> colorsHook;
  // The answers of close, pull (changed or not) and the visibility revision.
  std::function<engine::Future<void>()> onClose = [] { return engine::makeReadyFuture(); };
  // The three answer hooks are called without a check for emptiness, unlike colorsHook; assigning
  // an empty function makes the call throw std::bad_function_call instead of returning a future.
  std::function<engine::Future<bool>()> onPull = [] { return engine::makeReadyFuture(false); };
  std::function<engine::Future<uint64_t>()> onVisibilityRevision = [] { return engine::makeReadyFuture<uint64_t>(0); };
  std::vector<QString> calls;  // the served calls, in order
  std::vector<std::vector<QString>> colorRequests;
  int closeCalls = 0;

  // Counts failed calls too, since the overrides log before they decide the outcome.
  int callCount(const QString& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

  engine::Future<void> close() override {
    calls.push_back(QStringLiteral("close"));
    ++closeCalls;
    return onClose();
  }
  engine::Future<bool> pull() override {
    calls.push_back(QStringLiteral("pull"));
    return onPull();
  }
  engine::Future<uint64_t> visibilityRevision() override {
    calls.push_back(QStringLiteral("visibilityRevision"));
    return onVisibilityRevision();
  }
  engine::Future<std::vector<IntegrityIssueInfo>> logDamage() override {
    // Answers an empty list and, unlike the other overrides here, leaves no entry in calls.
    return engine::makeReadyFuture(std::vector<IntegrityIssueInfo>{});
  }

  engine::Future<QByteArray> readImage(const QString& id) override {
    calls.push_back(QStringLiteral("readImage"));
    // Failure comes through the returned future, not as a throw from the call itself. An item
    // present with empty content succeeds with empty bytes; a missing one fails.
    if (unreadable.contains(id) || !content.count(id)) return failed<QByteArray>("item cannot be read");
    return engine::makeReadyFuture(content.at(id));
  }
  engine::Future<QByteArray> readRange(const QString& id, uint64_t start, uint64_t end) override {
    calls.push_back(QStringLiteral("readRange"));
    if (unreadable.contains(id) || !content.count(id)) return failed<QByteArray>("item cannot be read");
    const QByteArray& bytes = content.at(id);
    // Both bounds are clamped to the content while still unsigned, so huge offsets cannot turn
    // negative in qsizetype. With 10 bytes, start 8 and end 20 give from 8 and to 10, hence 2
    // bytes.
    const auto from = qsizetype(std::min<uint64_t>(start, uint64_t(bytes.size())));
    const auto to = qsizetype(std::min<uint64_t>(end, uint64_t(bytes.size())));
    // A reversed range gives an empty result. Without the max, start 4 and end 3 would pass -1 to
    // mid, which means everything up to the end.
    return engine::makeReadyFuture(bytes.mid(from, std::max<qsizetype>(0, to - from)));
  }
  engine::Future<std::optional<QByteArray>> readPreview(const QString& id) override {
    calls.push_back(QStringLiteral("readPreview"));
    // An ordered failure differs from a missing preview, which succeeds with nullopt.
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
    // The request is recorded before the hook takes over, so colorRequests is complete even while
    // answers are held back.
    if (colorsHook) return colorsHook(ids);
    std::vector<std::optional<uint32_t>> out;
    // Keeps one entry per id in request order; an unknown id and a known one without a colour both
    // give nullopt.
    for (const QString& id : ids) out.push_back(colors.count(id) ? colors.at(id) : std::nullopt);
    return engine::makeReadyFuture(std::move(out));
  }
  engine::Future<std::vector<VaultItem>> getMany(const std::vector<QString>& ids) override {
    calls.push_back(QStringLiteral("getMany"));
    std::vector<VaultItem> out;
    for (const QString& id : ids) {
      // Unknown ids are skipped, so the answer can be shorter than the request and must be matched
      // by id, not by position.
      if (!content.count(id)) continue;
      VaultItem item;
      item.id = id;
      item.name = id;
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
    // Fails before the map is touched, so the earlier blob stays as it was.
    if (blobWritesFail) return failed<void>("disk full");
    blobs[name] = bytes;
    return engine::makeReadyFuture();
  }
  engine::Future<void> setThumbnail(const QString& id, const QByteArray& bytes) override {
    calls.push_back(QStringLiteral("setThumbnail"));
    thumbnails[id] = bytes;
    return engine::makeReadyFuture();
  }
  engine::Future<void> setPreview(const QString& id, const QByteArray& bytes) override {
    calls.push_back(QStringLiteral("setPreview"));
    previews[id] = bytes;
    return engine::makeReadyFuture();
  }

 private:
  // A failure as the core reports it.
  template<class T>
  static engine::Future<T> failed(const char* message) {
    return engine::makeFailedFuture<T>(std::make_exception_ptr(NativeCallException(QString::fromLatin1(message))));
  }
  static std::optional<QByteArray> lookup(const std::map<QString, QByteArray>& map, const QString& key) {
    const auto it = map.find(key);
    // Keeps a missing key (nullopt) apart from a stored but empty value.
    return it == map.end() ? std::nullopt : std::optional<QByteArray>(it->second);
  }
};

}  // namespace orlimar::testing
