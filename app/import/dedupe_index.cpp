#include "import/dedupe_index.h"

namespace orlimar {

const QString DedupeIndex::kBlobName = QStringLiteral("dedupe_hashes_v1");

struct DedupeIndex::Saver {};

QString encodeDedupeIndex(const DedupeEntries&) { return {}; }
DedupeEntries decodeDedupeIndex(const QString&) { return {}; }

DedupeIndex::DedupeIndex() = default;
DedupeIndex::~DedupeIndex() = default;
engine::Future<void> DedupeIndex::load(std::shared_ptr<AppVault>) { return engine::makeReadyFuture(); }
std::optional<QString> DedupeIndex::get(const QString&, quint64) const { return std::nullopt; }
void DedupeIndex::put(std::shared_ptr<AppVault>, const QString&, quint64, const QString&) {}
void DedupeIndex::drop(const QString&) {}
engine::Future<void> DedupeIndex::save(std::shared_ptr<AppVault>) { return engine::makeReadyFuture(); }
void DedupeIndex::reset() { ++generation_; }
engine::Future<std::optional<QString>> DedupeIndex::hashOf(std::shared_ptr<AppVault>, const VaultItem&) {
  return engine::makeReadyFuture(std::optional<QString>());
}

DedupeIndex& dedupeIndex() {
  static DedupeIndex index;
  return index;
}
void dropDedupeEntry(const QString& id) { dedupeIndex().drop(id); }

engine::Future<QString> hashImportBytes(const QByteArray&) { return engine::makeReadyFuture(QString()); }
DedupeOutcome dedupeDecide(const std::vector<std::optional<QString>>&, const QSet<QString>&) { return {}; }
engine::Future<QHash<quint64, QSet<QString>>> existingHashes(DedupeScope, QSet<quint64>, bool) {
  return engine::makeReadyFuture(QHash<quint64, QSet<QString>>());
}
engine::Future<DedupeOutcome> dedupePaths(DedupeScope, QStringList) { return engine::makeReadyFuture(DedupeOutcome{}); }
engine::Future<DedupeOutcome> dedupeLives(DedupeScope, std::vector<std::pair<QString, QString>>) {
  return engine::makeReadyFuture(DedupeOutcome{});
}

}  // namespace orlimar
