/*
 * Turns stored blob bytes into a VisualIndex and back. Loading fetches the bytes through get and
 * parses them; a missing blob ends early with null, which callers must tell apart from a failed
 * future. Saving serializes first and calls put only once the bytes exist.
 */
#include "vsearch/store.h"

#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

namespace orlimar {

QString visualIndexBlobName() { return QStringLiteral("vsearch_index_") + QLatin1String(kVisualModelTag); }
QString visualFailedIdsKey() { return QStringLiteral("vsearchFailedIds_") + QLatin1String(kVisualModelTag); }

namespace {

// Store and name are taken by value: the coroutine frame must own them, as the caller's objects
// may be gone when it resumes.
QCoro::Task<std::shared_ptr<VisualIndex>> loadTask(IndexStore store, QString name) {
  const auto reading = store.get(name);
  const std::optional<QByteArray> bytes = co_await reading;
  if (!bytes) co_return std::shared_ptr<VisualIndex>();
  const auto opening = VisualIndex::fromBytes(*bytes);
  std::shared_ptr<VisualIndex> index = co_await opening;
  co_return index;
}

QCoro::Task<> saveTask(IndexStore store, QString name, std::shared_ptr<VisualIndex> index) {
  const auto serializing = index->serialize();
  const QByteArray bytes = co_await serializing;
  const auto writing = store.put(name, bytes);
  co_await writing;
}

}  // namespace

engine::Future<std::shared_ptr<VisualIndex>> IndexStore::load(const QString& name) const {
  return engine::toFuture(loadTask(*this, name));
}

engine::Future<void> IndexStore::save(const QString& name, std::shared_ptr<VisualIndex> index) const {
  return engine::toFuture(saveTask(*this, name, std::move(index)));
}

}  // namespace orlimar
