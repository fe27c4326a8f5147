/*
 * Runs the long vault jobs and reports on them through a stream. Each handler turns its wire
 * arguments into the vault's types, wraps the sink in a SinkListener and calls the job, which
 * sends progress events while it runs. When the job returns, finish() sends one last event built
 * from the result and closes the stream. If the job throws, that last event is skipped and the
 * exception leaves the handler.
 */
#include "stream_handlers.h"

#include <utility>
#include <vector>

#include "vault/vault.h"
#include "vault_handlers.h"

namespace nla::bridge {

namespace {

// Value-initialised, so finished stays false and the fields that only the final event fills stay
// empty.
template<class E>
E progressEvent(uint64_t done, uint64_t total) {
  E event{};
  event.done = done;
  event.total = total;
  return event;
}

// IntegrityEvent calls its count checked instead of done. The specialization has to stand before
// SinkListener is first used with this type.
template<>
IntegrityEvent progressEvent<IntegrityEvent>(uint64_t done, uint64_t total) {
  IntegrityEvent event{};
  event.checked = done;
  event.total = total;
  return event;
}

// Progress of a vault job as events with `finished` false. A listener that
// has gone (its port closed) makes progress() answer false, which stops the
// job early (a rebuild only before its commit point).
template<class E>
class SinkListener final : public Vault::JobListener {
 public:
  explicit SinkListener(StreamSink<E>& sink) : sink_(sink) {}
  bool progress(uint64_t done, uint64_t total) override { return sink_.add(progressEvent<E>(done, total)); }

 private:
  // Not owned. The sink is the handler's parameter and the listener a local, so the sink outlives
  // it.
  StreamSink<E>& sink_;
};

// The final event, then the end of the stream.
template<class E>
void finish(StreamSink<E>& sink, const E& event) {
  // The result is ignored: if App has stopped listening, there is nobody left to tell.
  sink.add(event);
  sink.close();
}

// Filled by position, so reordering the event's fields would silently mix up done and total.
ImportEvent finalEvent(Vault::ImportResult&& r) { return ImportEvent{r.done, r.total, true, std::move(r.ids)}; }

}  // namespace

void installStreamHandlers(Handlers& h) {
  h.appVaultImportMany = [](AppVaultHandle self, AppVaultImportManyArgs a, StreamSink<ImportEvent> sink) {
    std::vector<Vault::ImportPath> items;
    items.reserve(a.items.size());
    for (ImportPath& p : a.items) items.push_back({std::move(p.path), p.originMs, p.latE6, p.lonE6, p.originKind});
    SinkListener<ImportEvent> listener(sink);
    finish(sink, finalEvent(vaultOf(self).importMany(a.parentId, items, listener)));
  };

  h.appVaultImportLiveMany = [](AppVaultHandle self, AppVaultImportLiveManyArgs a, StreamSink<ImportEvent> sink) {
    std::vector<Vault::LiveImport> items;
    items.reserve(a.items.size());
    // Clears the photo and video bytes on every way out, including a throwing import. It is set up
    // before the import starts and works on the request's own items, not on the vault's list.
    struct WipeAll {
      std::vector<LiveImport>& items;
      ~WipeAll() {
        for (LiveImport& item : items) {
          secureZero(item.imageBytes.data(), item.imageBytes.size());
          secureZero(item.videoBytes.data(), item.videoBytes.size());
        }
      }
    } wipe{a.items};
    // Read through a const reference, without moving: moved-out vectors would be empty and leave
    // the wipe nothing to clear.
    for (const LiveImport& l : a.items)
      items.push_back(
          {l.imageName, l.imageBytes, l.videoName, l.videoBytes, l.originMs, l.latE6, l.lonE6, l.originKind});
    SinkListener<ImportEvent> listener(sink);
    finish(sink, finalEvent(vaultOf(self).importLiveMany(a.parentId, items, listener)));
  };

  h.appVaultCopyMany = [](AppVaultHandle self, AppVaultCopyManyArgs a, StreamSink<CopyEvent> sink) {
    SinkListener<CopyEvent> listener(sink);
    Vault::CopyResult r = vaultOf(self).copyMany(a.ids, a.parentId, a.copySuffix, listener);
    // Also sent when the job stopped early, so done can be below total although finished is true.
    finish(sink, CopyEvent{r.done, r.total, true, r.failed, std::move(r.createdIds)});
  };

  h.appVaultExportMany = [](AppVaultHandle self, AppVaultExportManyArgs a, StreamSink<ExportEvent> sink) {
    std::vector<Vault::ExportSpec> specs;
    specs.reserve(a.specs.size());
    for (ExportSpec& s : a.specs) specs.push_back({std::move(s.id), std::move(s.destPath)});
    SinkListener<ExportEvent> listener(sink);
    const Vault::ExportResult r = vaultOf(self).exportMany(specs, listener);
    // The final total is the number of bytes written, which App checks
    // against the sizes of the files.
    finish(sink, ExportEvent{r.bytesWritten, r.bytesWritten, true, r.failed});
  };

  h.appVaultRebuild = [](AppVaultHandle self, AppVaultRebuildArgs a, StreamSink<RebuildEvent> sink) {
    // Both guards are in place before the rebuild starts, so the passwords are wiped even if it
    // throws.
    WipeOnExit wipeCurrent(a.currentPassword);
    WipeOnExit wipeNew(a.newPassword);
    SinkListener<RebuildEvent> listener(sink);
    const Vault::RebuildResult r = vaultOf(self).rebuild(a.currentPassword, a.newPassword, listener);
    finish(sink, RebuildEvent{r.done, r.total, true, r.reencrypted});
  };

  h.appVaultCheckIntegrity = [](AppVaultHandle self, StreamSink<IntegrityEvent> sink) {
    SinkListener<IntegrityEvent> listener(sink);
    Vault::IntegrityResult r = vaultOf(self).checkIntegrity(listener);
    std::vector<IntegrityIssueInfo> issues;
    issues.reserve(r.issues.size());
    for (Vault::IntegrityIssue& i : r.issues)
      issues.push_back({std::move(i.id), std::move(i.detail), i.missing, i.derived});
    // The issues travel only in this last event; progress events carry an empty list.
    finish(sink, IntegrityEvent{r.checked, r.total, true, std::move(issues)});
  };
}

}  // namespace nla::bridge
