#pragma once

// The visual index as a named blob of the vault: loaded, saved and deleted through three functions
// that the service binds to the vault's named-blob calls.
//
//   IndexStore store{put, get, remove};
//   std::shared_ptr<VisualIndex> index = co_await store.load(visualIndexBlobName());   // null: none stored

#include "engine/async/future.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class VisualIndex;

// Names the index blob and the failed-id preference; a new model gets a new index.
inline constexpr char kVisualModelTag[] = "siglip2_b16_224_q4f16_rgb_v2";
QString visualIndexBlobName();
QString visualFailedIdsKey();

struct IndexStore {
  std::function<engine::Future<void>(const QString& name, const QByteArray& bytes)> put;
  std::function<engine::Future<std::optional<QByteArray>>(const QString& name)> get;
  std::function<engine::Future<void>(const QString& name)> remove;

  // The stored index, or null when there is none. A blob the core cannot read fails.
  engine::Future<std::shared_ptr<VisualIndex>> load(const QString& name) const;
  engine::Future<void> save(const QString& name, std::shared_ptr<VisualIndex> index) const;
};

}  // namespace orlimar
