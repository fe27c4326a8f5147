/*
 * Remembers the content hashes of vault items and uses them to tell which incoming files are exact
 * copies. A batch goes from dedupeFiles through fileSizes to collectExisting, which asks
 * DedupeIndex::hashOf about vault items of matching size; then the files whose size collides are
 * hashed and dedupeDecide picks the ones to keep. The index reads its blob once per generation,
 * and a save waits for that read before it writes. The index's own coroutines capture generation()
 * and compare it again after a wait, so nothing from before a reset() ends up in the index of the
 * next vault.
 */
#include "import/dedupe_index.h"

#include "engine/async/debouncer.h"
#include "engine/async/pooled_map.h"
#include "engine/async/run_on.h"
#include "import/import_optimization.h"
#include "vault/bridge/native_handles.h"
#include "session/session.h"
#include "vault/catalog_pages.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <chrono>

namespace orlimar {

const QString DedupeIndex::kBlobName = QStringLiteral("dedupe_hashes_v1");

namespace {

constexpr std::chrono::seconds kSaveDelay{3};

// positions maps each id to its index in entries, and the two must change together. Overwriting in
// place leaves the other indices valid, so only an erase calls for a rebuild of the map.
void upsert(DedupeEntries& entries, QHash<QString, qsizetype>& positions, const QString& id, DedupeEntry entry) {
  if (auto it = positions.find(id); it != positions.end()) {
    entries[*it].second = std::move(entry);
    return;
  }
  // Inserted before the entry is appended, while the size still equals the index the new entry
  // will get.
  positions.insert(id, qsizetype(entries.size()));
  entries.emplace_back(id, std::move(entry));
}

}  // namespace

// Nothing is escaped, so ids and hashes must be free of tabs and line feeds; otherwise
// decodeDedupeIndex would split them into other fields or lines.
QString encodeDedupeIndex(const DedupeEntries& entries) {
  QString out;
  for (const auto& [id, entry] : entries) {
    out += id;
    out += u'\t';
    out += QString::number(entry.size);
    out += u'\t';
    out += entry.hash;
    out += u'\n';
  }
  return out;
}

DedupeEntries decodeDedupeIndex(const QString& text) {
  DedupeEntries out;
  QHash<QString, qsizetype> positions;
  for (const QStringView line : QStringView(text).split(u'\n')) {
    if (line.isEmpty()) continue;
    const auto fields = line.split(u'\t');
    if (fields.size() != 3 || fields[0].isEmpty() || fields[2].isEmpty()) continue;
    bool ok = false;
    const quint64 size = fields[1].toULongLong(&ok);
    if (!ok) continue;
    upsert(out, positions, fields[0].toString(), DedupeEntry{fields[2].toString(), size});
  }
  return out;
}

struct DedupeIndex::Saver {
  explicit Saver(engine::Clock& clock) : debounce(kSaveDelay, clock) {}
  engine::Debouncer debounce;
};

DedupeIndex::DedupeIndex(engine::Clock& clock) : saver_(std::make_unique<Saver>(clock)) {}
DedupeIndex::~DedupeIndex() = default;

// Going over the cap drops entries in a batch: the 100,001st entry erases the oldest 1,001 and
// leaves 99,000. The linear rebuild of positions_ then comes only once in 1,001 new ids instead of
// with each one.
void DedupeIndex::set(const QString& id, DedupeEntry entry) {
  upsert(entries_, positions_, id, std::move(entry));
  if (entries_.size() <= size_t(kMaxEntries)) return;
  entries_.erase(entries_.begin(), entries_.end() - kTrimmedEntries);
  // Erasing at the front moved the surviving entries, so the old indices are all wrong.
  positions_.clear();
  for (qsizetype i = 0; i < qsizetype(entries_.size()); ++i) positions_.insert(entries_[size_t(i)].first, i);
}

namespace {

// A failed read ends the task normally with nothing applied, so those who await load() go on
// without stored entries instead of getting an exception.
QCoro::Task<> loadStored(DedupeIndex* index, std::shared_ptr<AppVault> vault, quint64 generation,
                         std::function<void(DedupeEntries)> apply) {
  std::optional<QByteArray> blob;
  try {
    engine::Future<std::optional<QByteArray>> reading = vault->getNamedBlob(DedupeIndex::kBlobName);
    blob = co_await reading;
  } catch (...) {
    co_return;  // not retried before the next reset
  }
  // A reset during the read means these entries belong to the former vault, and apply would mix
  // them into the new index.
  if (!blob || index->generation() != generation) co_return;
  apply(decodeDedupeIndex(QString::fromUtf8(*blob)));
}

}  // namespace

engine::Future<void> DedupeIndex::load(std::shared_ptr<AppVault> vault) {
  // The future is kept after it has finished, so later callers share the one read; reset() clears
  // it so that the next vault's blob is read.
  if (load_) return *load_;
  // Entries put or dropped before the stored ones arrive are newer: they win.
  auto apply = [this](DedupeEntries stored) {
    for (auto& [id, entry] : stored)
      if (!positions_.contains(id) && !dropped_.contains(id)) set(id, std::move(entry));
  };
  load_ = engine::toFuture(loadStored(this, std::move(vault), generation_, std::move(apply)));
  return *load_;
}

// A size mismatch answers the same as an unknown id. hashOf then hashes the item anew, and its put
// overwrites the outdated entry.
std::optional<QString> DedupeIndex::get(const QString& id, quint64 size) const {
  const auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  const DedupeEntry& entry = entries_[size_t(*it)].second;
  if (entry.size != size) return std::nullopt;
  return entry.hash;
}

// The waiting callback holds the vault weakly, so a pending save does not keep a closed vault
// alive. With a null vault the entry stays in memory and the index stays dirty, but nothing is
// written.
void DedupeIndex::scheduleSave(std::shared_ptr<AppVault> vault) {
  dirty_ = true;
  saver_->debounce.run([this, weak = std::weak_ptr<AppVault>(vault)] {
    if (auto vault = weak.lock()) save(vault);  // never fails: a failed store stays dirty
  });
}

void DedupeIndex::put(std::shared_ptr<AppVault> vault, const QString& id, quint64 size, const QString& hash) {
  // The new hash describes the current content, so an earlier drop no longer applies to this id.
  dropped_.remove(id);
  set(id, DedupeEntry{hash, size});
  scheduleSave(std::move(vault));
}

// The epoch rises even when the id has no entry, because its hash may be under way in hashItem at
// this moment. The id also stays in dropped_, so that a load finishing later does not bring the
// old entry back.
void DedupeIndex::drop(std::shared_ptr<AppVault> vault, const QString& id) {
  ++dropEpoch_;
  dropped_.insert(id);
  if (const auto it = positions_.find(id); it != positions_.end()) {
    entries_.erase(entries_.begin() + *it);
    // The entries behind the erased one each moved down by one, so the map is built again.
    positions_.clear();
    for (qsizetype i = 0; i < qsizetype(entries_.size()); ++i) positions_.insert(entries_[size_t(i)].first, i);
  }
  // Without a vault the entry is forgotten in memory only, and this call does not mark the index
  // dirty.
  if (vault) scheduleSave(std::move(vault));
}

namespace {

// take runs only after the load, so the text it encodes holds stored and new entries together. It
// returns nothing when the index is clean, which makes a needless save cheap.
QCoro::Task<> storeIndex(DedupeIndex* index, std::shared_ptr<AppVault> vault, engine::Future<void> loaded,
                         std::function<std::optional<QByteArray>()> take, std::function<void()> failed) {
  const quint64 generation = index->generation();
  // The stored entries must be in memory first, or the save would drop them.
  co_await loaded;
  if (index->generation() != generation) co_return;
  const std::optional<QByteArray> text = take();
  if (!text) co_return;
  try {
    engine::Future<void> storing = vault->putNamedBlob(DedupeIndex::kBlobName, *text);
    co_await storing;
  } catch (...) {
    // After a reset the flag belongs to another vault's index, which this failure must not mark
    // dirty.
    if (index->generation() == generation) failed();
  }
}

}  // namespace

engine::Future<void> DedupeIndex::save(std::shared_ptr<AppVault> vault) {
  engine::Future<void> loaded = load(vault);
  auto take = [this]() -> std::optional<QByteArray> {
    if (!dirty_) return std::nullopt;
    // Cleared before the write starts, not after it: a put during the write sets the flag again,
    // and its change is not taken for stored.
    dirty_ = false;
    return encodeDedupeIndex(entries_).toUtf8();
  };
  return engine::toFuture(
      storeIndex(this, std::move(vault), std::move(loaded), std::move(take), [this] { dirty_ = true; }));
}

// Work still under way is not stopped but sees the new generation after its wait and leaves the
// index alone. dropEpoch_ keeps counting, as it is only compared for equality.
void DedupeIndex::reset() {
  ++generation_;
  saver_->debounce.cancel();
  entries_.clear();
  positions_.clear();
  dropped_.clear();
  load_.reset();
  dirty_ = false;
}

namespace {

// The item is a copy because the coroutine outlives the reference that hashOf was given. The load
// is awaited first, since a stored hash saves reading the whole item.
QCoro::Task<std::optional<QString>> hashItem(DedupeIndex* index, std::shared_ptr<AppVault> vault, VaultItem item) {
  const quint64 generation = index->generation();
  engine::Future<void> loaded = index->load(vault);
  co_await loaded;
  if (index->generation() != generation) co_return std::nullopt;
  if (auto known = index->get(item.id, item.size)) co_return known;
  // Captured right before hashing, so a drop of any id in the meantime keeps this hash out of the
  // index. That costs at most another hashing later.
  const quint64 epoch = index->dropEpoch();
  QString hash;
  try {
    engine::Future<QString> hashing = vault->hashEntry(item.id);
    hash = co_await hashing;
  } catch (...) {
    co_return std::nullopt;
  }
  // A rewrite while hashing makes the hash stale: use it, never keep it.
  if (index->generation() == generation && index->dropEpoch() == epoch) index->put(vault, item.id, item.size, hash);
  co_return hash;
}

}  // namespace

engine::Future<std::optional<QString>> DedupeIndex::hashOf(std::shared_ptr<AppVault> vault, const VaultItem& item) {
  return engine::toFuture(hashItem(this, std::move(vault), item));
}

DedupeIndex& dedupeIndex() {
  // The index outlives any one test's clock: it follows the installed one.
  static engine::CurrentClock clock;
  static DedupeIndex index(clock);
  return index;
}

void dropDedupeEntry(const QString& id) { dedupeIndex().drop(appVault(), id); }

void dedupeIndexReset() { dedupeIndex().reset(); }

engine::Future<QString> hashImportBytes(const QByteArray& bytes) {
  return engine::runOn(*QThreadPool::globalInstance(), [bytes] {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  });
}

// Known hashes and hashes seen earlier in the batch count alike. For example {a, b, a, a} with
// nothing known keeps 0 and 1 and counts 2 duplicates; a missing hash proves nothing, so its file
// is kept.
DedupeOutcome dedupeDecide(const std::vector<std::optional<QString>>& hashes, const QSet<QString>& known) {
  DedupeOutcome out;
  QSet<QString> seen;
  for (int i = 0; i < int(hashes.size()); ++i) {
    const auto& hash = hashes[size_t(i)];
    if (!hash) {
      out.kept.push_back(i);
    } else if (!known.contains(*hash) && !seen.contains(*hash)) {
      seen.insert(*hash);
      out.kept.push_back(i);
    } else {
      ++out.duplicates;
    }
  }
  return out;
}

namespace {

bool stoppedNow(const DedupeScope& scope) { return scope.stopped && scope.stopped(); }

// The hash of a file, none on any error.
QCoro::Task<std::optional<QString>> fileHash(QString path) {
  try {
    engine::Future<QString> hashing = hashPlainFile(path);
    co_return co_await hashing;
  } catch (...) {
    co_return std::nullopt;
  }
}

// Collects candidates by size first and hashes them afterwards. The result is keyed by size, and
// with livePairs its hashes have the form "photo:motion", which dedupeFiles must build in the same
// way.
QCoro::Task<QHash<quint64, QSet<QString>>> collectExisting(DedupeScope scope, QSet<quint64> sizes, bool livePairs) {
  QHash<quint64, QSet<QString>> out;
  if (sizes.isEmpty() || stoppedNow(scope)) co_return out;
  DedupeIndex& index = dedupeIndex();
  // Items stored as optimised copies also stand for the source they came
  // from, while they still hold exactly the stored bytes.
  QHash<QString, ImportSourceRecord> optimized;
  if (const auto& sources = importOptimizationHooks().optimizedSources; sources && !livePairs) {
    try {
      const auto loading = sources(scope.vault);
      optimized = co_await loading;
    } catch (...) {
      // Without the records only matches against the sources of optimised copies are lost; the
      // stored bytes are still compared.
      optimized.clear();
    }
  }
  std::vector<VaultItem> candidates;
  auto take = [&](const std::vector<VaultItem>& items) {
    for (const VaultItem& item : items) {
      if (item.isFolder) continue;
      // A 10 MB photo kept as a 4 MB copy is a candidate for an incoming 10 MB file, although 4 MB
      // may not be among the sizes. The record counts only while the item still has the recorded
      // stored size.
      const auto source = optimized.constFind(item.id);
      const bool standsForSource = source != optimized.cend() && quint64(source->storedSize) == item.size &&
                                   sizes.contains(quint64(source->sourceSize));
      if (!sizes.contains(item.size) && !standsForSource) continue;
      if (livePairs && !item.livePartnerId) continue;
      candidates.push_back(item);
    }
  };
  if (scope.folderId) {
    engine::Future<std::vector<VaultItem>> listed = scope.vault->listVisible(*scope.folderId, scope.hiddenMode);
    take(co_await listed);
  } else {
    auto visit = [&](const std::vector<VaultItem>& items, qint64, qint64) {
      take(items);
      return engine::makeReadyFuture();
    };
    auto cancelled = [&scope] { return stoppedNow(scope); };
    engine::Future<void> walk = visitVaultCatalogPages(scope.vault, true, visit, cancelled, false, scope.hiddenMode);
    co_await walk;
  }
  for (const VaultItem& item : candidates) {
    // A stop gives an empty result, not a partial one.
    if (stoppedNow(scope)) co_return QHash<quint64, QSet<QString>>();
    engine::Future<std::optional<QString>> hashing = index.hashOf(scope.vault, item);
    const std::optional<QString> hash = co_await hashing;
    if (!hash) continue;
    if (!livePairs) {
      out[item.size].insert(*hash);
      const auto source = optimized.constFind(item.id);
      // Equal size is not enough here: only a matching stored hash shows that the item still holds
      // the bytes made from that source. Then the source's hash is added under the source's size.
      if (source != optimized.cend() && quint64(source->storedSize) == item.size && source->storedHash == *hash)
        out[quint64(source->sourceSize)].insert(source->sourceHash);
      continue;
    }
    try {
      engine::Future<QString> partnerHash = scope.vault->hashEntry(*item.livePartnerId);
      const QString partner = co_await partnerHash;
      out[item.size].insert(*hash + u':' + partner);
    } catch (...) {}  // an unread pair is only not matched as a duplicate
  }
  co_return out;
}

// Sizes of files in order, -1 where unreadable or after a stop.
QCoro::Task<std::vector<qint64>> fileSizes(DedupeScope scope, QStringList paths) {
  std::vector<QString> items(paths.begin(), paths.end());
  auto size = [scope](const QString& path) {
    // The stop test runs when the task is made, so the pool thread gets a plain bool and does not
    // call the scope's function itself.
    return engine::runOn(*QThreadPool::globalInstance(), [path, stopped = stoppedNow(scope)]() -> qint64 {
      if (stopped) return -1;
      const QFileInfo info(path);
      return info.isFile() ? info.size() : -1;
    });
  };
  auto sized = pooledMap(std::move(items), size);
  co_return co_await sized;
}

// motions is either empty or as long as photos, with motions[i] belonging to photos[i].
QCoro::Task<DedupeOutcome> dedupeFiles(DedupeScope scope, QStringList photos, QStringList motions) {
  if (photos.isEmpty()) co_return DedupeOutcome{};
  const bool lives = !motions.isEmpty();
  QCoro::Task<std::vector<qint64>> sizing = fileSizes(scope, photos);
  const std::vector<qint64> sizes = co_await sizing;
  QHash<quint64, int> incoming;
  for (const qint64 size : sizes)
    if (size >= 0) ++incoming[quint64(size)];
  QSet<quint64> sizeSet;
  for (auto it = incoming.cbegin(); it != incoming.cend(); ++it) sizeSet.insert(it.key());
  QCoro::Task<QHash<quint64, QSet<QString>>> collecting = collectExisting(scope, sizeSet, lives);
  const QHash<quint64, QSet<QString>> existing = co_await collecting;
  std::vector<std::optional<QString>> hashes(size_t(photos.size()));
  for (qsizetype i = 0; i < photos.size(); ++i) {
    if (stoppedNow(scope)) co_return DedupeOutcome{};
    const qint64 size = sizes[size_t(i)];
    // A file is read only if its size can collide: two incoming files of 500 bytes are both
    // hashed, while a lone one of 1001 bytes with no match in the vault keeps an empty hash and is
    // therefore kept.
    if (size < 0 || (!existing.contains(quint64(size)) && incoming.value(quint64(size)) < 2)) continue;
    QCoro::Task<std::optional<QString>> hashing = fileHash(photos[i]);
    std::optional<QString> hash = co_await hashing;
    if (hash && lives) {
      QCoro::Task<std::optional<QString>> motionHashing = fileHash(motions[i]);
      const std::optional<QString> motion = co_await motionHashing;
      // A pair with an unreadable half gets no hash, so it is kept and not compared by its photo
      // alone.
      hash = motion ? std::optional<QString>(*hash + u':' + *motion) : std::nullopt;
    }
    hashes[size_t(i)] = hash;
  }
  QSet<QString> known;
  for (const QSet<QString>& set : existing) known.unite(set);
  co_return dedupeDecide(hashes, known);
}

}  // namespace

engine::Future<QHash<quint64, QSet<QString>>> existingHashes(DedupeScope scope, QSet<quint64> sizes, bool livePairs) {
  return engine::toFuture(collectExisting(std::move(scope), std::move(sizes), livePairs));
}

engine::Future<DedupeOutcome> dedupePaths(DedupeScope scope, QStringList paths) {
  return engine::toFuture(dedupeFiles(std::move(scope), std::move(paths), {}));
}

engine::Future<DedupeOutcome> dedupeLives(DedupeScope scope, std::vector<std::pair<QString, QString>> lives) {
  QStringList photos, motions;
  for (auto& [photo, motion] : lives) {
    photos << photo;
    motions << motion;
  }
  return engine::toFuture(dedupeFiles(std::move(scope), std::move(photos), std::move(motions)));
}

}  // namespace orlimar
