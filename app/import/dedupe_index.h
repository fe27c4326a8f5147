#pragma once

// Exact copies are not imported twice. Incoming files are compared by size
// first and hashed only where a size collides with a vault item in scope or
// another incoming file; a content hash is the SHA-256 of the plain content
// as 64 lowercase hex digits (the vault core's hashEntry and hashPlainFile).
//
// Vault items' hashes are remembered in the hash index: in memory, keyed by
// item id and checked against the item's size, stored in the vault as the
// named blob "dedupe_hashes_v1" (one "id TAB size TAB hash LF" line per
// entry, oldest first) three seconds after the last change, capped at
// 100,000 entries (trimmed to the newest 99,000). Anything that rewrites an
// item's content must call dropDedupeEntry(id): its old hash would otherwise
// make a new file equal to the old content count as a duplicate.
//
//   DedupeScope scope{vault, folderId, hiddenMode, [run] { return run->stopped; }};
//   DedupeOutcome paths = co_await dedupePaths(scope, incomingPaths);
//   // import incomingPaths[i] for i in paths.kept
//
// UI thread only.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;

struct DedupeEntry {
  QString hash;
  quint64 size = 0;
  bool operator==(const DedupeEntry&) const = default;
};

// Entries in insertion order; an id set again keeps its place.
using DedupeEntries = std::vector<std::pair<QString, DedupeEntry>>;

// The blob's text and back. decode skips empty and malformed lines (not
// three tab-separated fields, a size that is not an integer, an empty id or
// hash); a later line for an id replaces the earlier one in its place.
QString encodeDedupeIndex(const DedupeEntries& entries);
DedupeEntries decodeDedupeIndex(const QString& text);

class DedupeIndex {
 public:
  static constexpr int kMaxEntries = 100000;
  static constexpr int kTrimmedEntries = 99000;
  static const QString kBlobName;  // "dedupe_hashes_v1"

  DedupeIndex();
  ~DedupeIndex();
  DedupeIndex(const DedupeIndex&) = delete;
  DedupeIndex& operator=(const DedupeIndex&) = delete;

  // Counts vault changes: every reset increments it; work that captured an
  // older value belongs to a vault that is gone.
  quint64 generation() const { return generation_; }

  // The stored index of this generation, loaded once (also when it failed).
  engine::Future<void> load(std::shared_ptr<AppVault> vault);
  // The hash of id when its entry has this size.
  std::optional<QString> get(const QString& id, quint64 size) const;
  // Sets id's entry, trims to the cap and stores it three seconds later.
  void put(std::shared_ptr<AppVault> vault, const QString& id, quint64 size, const QString& hash);
  // Forgets id (its content was rewritten), also when the stored index is
  // loaded later, and stores the change (with a vault).
  void drop(std::shared_ptr<AppVault> vault, const QString& id);
  // Stores the index now when it has unsaved changes.
  engine::Future<void> save(std::shared_ptr<AppVault> vault);
  // The vault was closed or changed: a new generation, nothing stored.
  void reset();

  // The hash of a vault item: from the index, else hashEntry (remembered).
  // None when it cannot be computed.
  engine::Future<std::optional<QString>> hashOf(std::shared_ptr<AppVault> vault, const VaultItem& item);

  const DedupeEntries& entries() const { return entries_; }
  bool isDirty() const { return dirty_; }
  // Counts drops: a hash computed across one is not remembered.
  quint64 dropEpoch() const { return dropEpoch_; }

 private:
  struct Saver;
  void set(const QString& id, DedupeEntry entry);
  void scheduleSave(std::shared_ptr<AppVault> vault);

  quint64 generation_ = 0;
  DedupeEntries entries_;
  QHash<QString, qsizetype> positions_;
  std::optional<engine::Future<void>> load_;
  QSet<QString> dropped_;
  quint64 dropEpoch_ = 0;
  bool dirty_ = false;
  std::unique_ptr<Saver> saver_;
};

// The application's index (the open vault's).
DedupeIndex& dedupeIndex();
// An item's content of the open vault was rewritten: forget its remembered
// hash (the editor and the optimiser call this for every rewrite).
void dropDedupeEntry(const QString& id);
// The relock step: the vault was closed or changed.
void dedupeIndexReset();

// The SHA-256 hex of bytes, computed off the UI thread.
engine::Future<QString> hashImportBytes(const QByteArray& bytes);

struct DedupeOutcome {
  std::vector<int> kept;  // indices into the input, in order
  int duplicates = 0;
  bool operator==(const DedupeOutcome&) const = default;
};

// Keeps null hashes and the first of equal hashes; a hash in known (or seen
// before) is a duplicate.
DedupeOutcome dedupeDecide(const std::vector<std::optional<QString>>& hashes, const QSet<QString>& known);

// Where incoming files are compared: the whole library (no folderId; the
// timeline) or the items directly in one folder.
struct DedupeScope {
  std::shared_ptr<AppVault> vault;
  std::optional<QString> folderId;
  quint8 hiddenMode = 0;          // the catalog's hidden mode: 0 exclude, 1 include, 2 only
  std::function<bool()> stopped;  // the run was stopped (or its vault is gone)
};

// Hashes of the vault items in scope whose size is in sizes, by size. With
// livePairs only items with a live partner count, as "photo:motion" hashes.
engine::Future<QHash<quint64, QSet<QString>>> existingHashes(DedupeScope scope, QSet<quint64> sizes,
                                                             bool livePairs = false);

// The incoming paths that are not copies of each other or of the scope. A
// stop answers nothing kept and no duplicates.
engine::Future<DedupeOutcome> dedupePaths(DedupeScope scope, QStringList paths);

// Live photos as (photo path, motion path): compared by the photo's size
// and the pair of hashes.
engine::Future<DedupeOutcome> dedupeLives(DedupeScope scope, std::vector<std::pair<QString, QString>> lives);

}  // namespace orlimar
