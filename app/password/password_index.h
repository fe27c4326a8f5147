#pragma once

// Per-entry metadata of the password list (kind, favourite, tags, weak and
// reused passwords) kept without decrypting every entry each time the list
// opens. The index lives in memory and inside the vault as the named blob
// "pw_index.json": one compact JSON object whose members are item ids, each
// {"size", then "kind" (not "login"), "favorite": true, "tags", "weak": true,
// "fp" (fingerprints), only when set}. An entry is read again only when its
// item is new or its size changed; saving an entry gives it a new id.

#include "engine/async/future.h"
#include "password/secret_record.h"
#include "vault/bridge/bridge_records.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orlimar {

class AppVault;

inline constexpr char kPasswordIndexBlob[] = "pw_index.json";

struct PasswordMeta {
  bool favorite = false;
  // passwordFingerprint of each non-empty account secret, in account order.
  QStringList fingerprints;
  QString kind = QStringLiteral("login");
  // Byte size of the item when the metadata was taken; -1 when unknown.
  qint64 size = -1;
  QStringList tags;
  bool weak = false;

  bool operator==(const PasswordMeta&) const = default;
};

// Item id to metadata, in insertion order.
class PasswordMetaMap {
 public:
  const PasswordMeta* find(const QString& id) const;
  // Replaces the metadata of a known id in place, else appends.
  void insert(const QString& id, PasswordMeta meta);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<QString, PasswordMeta>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<QString, PasswordMeta>> entries_;
  QHash<QString, std::size_t> positions_;
};

using PasswordMetaView = std::shared_ptr<const PasswordMetaMap>;

// The metadata of one decoded entry of the given item size.
PasswordMeta passwordMetaOf(qint64 size, const SecretData& entry);

// The fingerprints found in two or more entries, in order of first
// appearance; repeats within one entry count once.
QStringList reusedFingerprints(const PasswordMetaMap& meta);

// The blob's text for a map, and the map in a blob: nothing when the blob is
// not a JSON object or a member holds a "size" that is not a number, or a
// "tags" or "fp" that is not an array (members that are not objects are
// skipped).
QByteArray encodePasswordIndex(const PasswordMetaMap& meta);
std::optional<PasswordMetaMap> decodePasswordIndex(const QByteArray& blob);

class PasswordIndex {
 public:
  using Reader = std::function<engine::Future<SecretData>(const QString& id)>;
  using StopTest = std::function<bool()>;

  explicit PasswordIndex(std::shared_ptr<AppVault> vault);

  // The metadata of exactly the listed items, reading only new or resized
  // ones; writes the blob when anything changed. Refreshes run one after
  // another. A stopped refresh gives an empty map and keeps the cache.
  engine::Future<PasswordMetaView> refresh(std::vector<VaultItem> items, Reader read, StopTest stop);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlimar
