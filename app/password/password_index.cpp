/*
 * Keeps a map of per-item metadata in step with the vault's item list and stores it as a JSON blob
 * in the vault. The stored blob is loaded once; after that a refresh reuses records whose size
 * still matches, reads only the remaining items, and writes the blob back only when something
 * changed. Refreshes run one after another in call order, which lets them share the cache across
 * suspension points. The map handed to the caller is separate from that cache.
 */
#include "password/password_index.h"

#include "engine/platform/text_codec.h"
#include "password/ordered_json.h"
#include "password/password_strength.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <limits>

namespace orlimar {

const PasswordMeta* PasswordMetaMap::find(const QString& id) const {
  const auto it = positions_.constFind(id);
  return it == positions_.cend() ? nullptr : &entries_[*it].second;
}

// Replacing keeps the entry's place, so entries_ stays in order of first insertion. For a new id,
// the size before the append is the index the entry will get.
void PasswordMetaMap::insert(const QString& id, PasswordMeta meta) {
  const auto it = positions_.constFind(id);
  if (it != positions_.cend()) {
    entries_[*it].second = std::move(meta);
    return;
  }
  positions_.insert(id, entries_.size());
  entries_.emplace_back(id, std::move(meta));
}

PasswordMeta passwordMetaOf(qint64 size, const SecretData& entry) {
  PasswordMeta meta;
  meta.favorite = entry.favorite;
  meta.kind = entry.kind;
  meta.tags = entry.tags;
  meta.size = size;
  for (const SecretAccount& account : entry.accounts) {
    if (account.secret.isEmpty()) continue;
    meta.fingerprints.append(passwordFingerprint(account.secret));
    if (isWeakPassword(account.secret)) meta.weak = true;
  }
  return meta;
}

// Counts items, not occurrences: fingerprints x, x in one item and x, y in another give x 2 and y
// 1, so only x is returned. A password repeated within a single item is not reuse. The result
// follows the order of first appearance.
QStringList reusedFingerprints(const PasswordMetaMap& meta) {
  QHash<QString, int> counts;
  QStringList order;
  for (const auto& [id, value] : meta.entries()) {
    QSet<QString> seen;
    for (const QString& fp : value.fingerprints) {
      if (seen.contains(fp)) continue;
      seen.insert(fp);
      if (counts[fp]++ == 0) order.append(fp);
    }
  }
  QStringList reused;
  for (const QString& fp : order) {
    if (counts.value(fp) >= 2) reused.append(fp);
  }
  return reused;
}

namespace {

void writeStrings(OrderedJsonWriter& w, const QStringList& texts) {
  w.beginArray();
  for (const QString& text : texts) w.string(text);
  w.endArray();
}

// A missing array reads as empty, since the encoder leaves empty ones out; another type, null
// included, fails. Elements that are not strings are converted, so 5 becomes "5".
std::optional<QStringList> readStrings(const QJsonValue& value) {
  if (value.isUndefined()) return QStringList();
  if (!value.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& element : value.toArray()) {
    out.append(element.isString() ? element.toString() : element.toVariant().toString());
  }
  return out;
}

}  // namespace

QByteArray encodePasswordIndex(const PasswordMetaMap& meta) {
  OrderedJsonWriter w;
  w.beginObject();
  for (const auto& [id, value] : meta.entries()) {
    w.key(id);
    w.beginObject();
    w.key(QStringLiteral("size"));
    w.number(value.size);
    // The decoder leaves a missing kind at PasswordMeta's default, so that default has to be
    // "login" for the round trip to hold.
    if (value.kind != QStringLiteral("login")) {
      w.key(QStringLiteral("kind"));
      w.string(value.kind);
    }
    if (value.favorite) {
      w.key(QStringLiteral("favorite"));
      w.boolean(true);
    }
    if (!value.tags.isEmpty()) {
      w.key(QStringLiteral("tags"));
      writeStrings(w, value.tags);
    }
    if (value.weak) {
      w.key(QStringLiteral("weak"));
      w.boolean(true);
    }
    if (!value.fingerprints.isEmpty()) {
      w.key(QStringLiteral("fp"));
      writeStrings(w, value.fingerprints);
    }
    w.endObject();
  }
  w.endObject();
  return w.take();
}

// A member that is not an object is skipped, but a size, tags or fp of the wrong type rejects the
// whole blob. Entries come out in QJsonObject's key order, not in the order they were written.
std::optional<PasswordMetaMap> decodePasswordIndex(const QByteArray& blob) {
  const std::optional<QString> text = engine::decodeUtf8(blob);
  if (!text) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  PasswordMetaMap out;
  const QJsonObject root = document.object();
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it.value().isObject()) continue;
    const QJsonObject member = it.value().toObject();
    PasswordMeta meta;
    const QJsonValue size = member.value(QStringLiteral("size"));
    if (size.isDouble()) {
      const double number = size.toDouble();
      constexpr double lo = static_cast<double>(std::numeric_limits<qint64>::min());
      // The largest qint64 rounds up to 2^63 as a double, which no longer fits; the >= test below
      // clamps it before a cast that would be undefined.
      constexpr double hi = static_cast<double>(std::numeric_limits<qint64>::max());
      meta.size = number <= lo   ? std::numeric_limits<qint64>::min()
                  : number >= hi ? std::numeric_limits<qint64>::max()
                                 : static_cast<qint64>(number);
    } else if (!size.isUndefined() && !size.isNull()) {
      return std::nullopt;
    }
    const QJsonValue kind = member.value(QStringLiteral("kind"));
    if (!kind.isUndefined()) meta.kind = kind.isString() ? kind.toString() : kind.toVariant().toString();
    meta.favorite = member.value(QStringLiteral("favorite")) == QJsonValue(true);
    meta.weak = member.value(QStringLiteral("weak")) == QJsonValue(true);
    std::optional<QStringList> tags = readStrings(member.value(QStringLiteral("tags")));
    std::optional<QStringList> fingerprints = readStrings(member.value(QStringLiteral("fp")));
    if (!tags || !fingerprints) return std::nullopt;
    meta.tags = std::move(*tags);
    meta.fingerprints = std::move(*fingerprints);
    out.insert(it.key(), std::move(meta));
  }
  return out;
}

struct PasswordIndex::State {
  std::shared_ptr<AppVault> vault;
  PasswordMetaMap cache;
  bool loaded = false;
  // Completes when the most recent refresh has finished.
  engine::Future<void> chain = engine::makeReadyFuture();
};

namespace {

using State = PasswordIndex::State;

bool refreshStopped(const PasswordIndex::StopTest& stop) { return stop && stop(); }

// The flag is set before the wait and not cleared on failure, so the blob is read at most once per
// State. A missing or undecodable blob leaves an empty cache, and the refresh then reads every
// item.
QCoro::Task<> ensureLoaded(std::shared_ptr<State> state) {
  if (state->loaded) co_return;
  state->loaded = true;
  std::optional<PasswordMetaMap> loaded;
  try {
    const auto reading = state->vault->getNamedBlob(QString::fromLatin1(kPasswordIndexBlob));
    const std::optional<QByteArray> blob = co_await reading;
    if (!blob) co_return;
    loaded = decodePasswordIndex(*blob);
  } catch (...) {
    // An unreadable blob is rebuilt by this refresh.
  }
  state->cache = loaded ? std::move(*loaded) : PasswordMetaMap();
}

// Parameters are taken by value because the coroutine outlives the call. The stop test is repeated
// after each wait; a stopped refresh returns an empty map rather than a partial one.
QCoro::Task<PasswordMetaView> refreshBody(std::shared_ptr<State> state, std::vector<VaultItem> items,
                                          PasswordIndex::Reader read, PasswordIndex::StopTest stop) {
  const auto empty = [] { return std::make_shared<const PasswordMetaMap>(); };
  if (refreshStopped(stop)) co_return empty();
  co_await ensureLoaded(state);
  if (refreshStopped(stop)) co_return empty();
  auto next = std::make_shared<PasswordMetaMap>();
  bool changed = false;
  for (const VaultItem& item : items) {
    if (refreshStopped(stop)) co_return empty();
    const qint64 size = item.size > static_cast<uint64_t>(std::numeric_limits<qint64>::max())
                            ? std::numeric_limits<qint64>::max()
                            : static_cast<qint64>(item.size);
    if (const PasswordMeta* known = state->cache.find(item.id)) {
      // The old record goes in first, so a failed read keeps it. Its old size stays too, so the
      // next refresh sees the mismatch and tries again.
      next->insert(item.id, *known);
      if (known->size == size) continue;
    }
    std::optional<SecretData> entry;
    try {
      entry = co_await read(item.id);
    } catch (...) {
      // The item keeps what it had, or has no metadata.
    }
    if (refreshStopped(stop)) co_return empty();
    if (!entry) continue;
    next->insert(item.id, passwordMetaOf(size, *entry));
    changed = true;
  }
  if (refreshStopped(stop)) co_return empty();
  // If no record was read, next can only be a subset of the cache, so a differing size is enough
  // to show that items were removed.
  if (next->size() != state->cache.size()) changed = true;
  state->cache = *next;
  if (changed) {
    try {
      const auto writing =
          state->vault->putNamedBlob(QString::fromLatin1(kPasswordIndexBlob), encodePasswordIndex(*next));
      co_await writing;
    } catch (...) {
      // The blob is written again by the next refresh that changes anything.
    }
  }
  if (refreshStopped(stop)) co_return empty();
  co_return next;
}

QCoro::Task<PasswordMetaView> chainedRefresh(std::shared_ptr<State> state, engine::Future<void> previous,
                                             engine::Promise<void> done, std::vector<VaultItem> items,
                                             PasswordIndex::Reader read, PasswordIndex::StopTest stop) {
  try {
    co_await previous;
  } catch (...) {
    // The chain never fails; each caller has seen its own failure.
  }
  std::exception_ptr failure;
  PasswordMetaView result;
  try {
    result = co_await refreshBody(state, std::move(items), std::move(read), std::move(stop));
  } catch (...) {
    failure = std::current_exception();
  }
  // Set on success and failure alike: the next refresh waits on it, and without it all later ones
  // would hang.
  done.setValue();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

PasswordIndex::PasswordIndex(std::shared_ptr<AppVault> vault) : state_(std::make_shared<State>()) {
  state_->vault = std::move(vault);
}

engine::Future<PasswordMetaView> PasswordIndex::refresh(std::vector<VaultItem> items, Reader read, StopTest stop) {
  engine::Promise<void> done;
  // Makes this refresh the new tail before it starts: for calls A, B, C, B waits on A's promise
  // and C on B's. The coroutine shares ownership of state_, so it can finish after the
  // PasswordIndex is gone.
  engine::Future<void> previous = std::exchange(state_->chain, done.future());
  return engine::toFuture(
      chainedRefresh(state_, std::move(previous), std::move(done), std::move(items), std::move(read), std::move(stop)));
}

}  // namespace orlimar
