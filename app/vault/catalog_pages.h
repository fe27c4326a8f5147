#pragma once

// Whole-catalog walks, timeline order and the gallery's derived lists.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"
#include "vault/paged_catalog.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace orlimar {

class AppVault;

inline constexpr uint32_t kCatalogWalkPageSize = 512;

// Receives one page of a walk, the positions covered so far and the query's
// total.
using CatalogPageVisitor =
    std::function<engine::Future<void>(const std::vector<VaultItem>& items, qint64 done, qint64 total)>;

// Walks a whole catalog query (ordered by origin time) in pages of 512 and
// always closes it: on the end, on cancellation (isCancelled answering true,
// checked before opening and around every page read; a page read after
// cancellation is dropped) and on a failure of a read or of the visitor,
// which is passed on after the close.
engine::Future<void> visitVaultCatalogPages(std::shared_ptr<AppVault> vault, bool media, CatalogPageVisitor visitor,
                                            std::function<bool()> isCancelled = {}, bool geoOnly = false,
                                            int hiddenMode = 1);

// The items in the order of the gallery's timeline: by time (the origin time
// when chosen and known, else the time added), then canonical ids (32 hex
// digits, compared in lower case) before other non-empty ids (an empty id
// first of all), then by the id's UTF-8 bytes, shorter first on a tie.
std::vector<VaultItem> orderVaultTimelineSelection(const std::vector<VaultItem>& items, bool useOriginTime);

// The list the gallery shows for a search: the base list with extra results
// appended (append mode), or only the base items that are among the search
// results (within mode). The same list object comes back while base and
// source lists (compared by identity) and the mode stay the same.
class VaultItemSearchProjection {
 public:
  VaultItemList select(const VaultItemList& base, const VaultItemList& append = nullptr,
                       const VaultItemList& within = nullptr);
  void clear();

 private:
  VaultItemList base_;
  VaultItemList source_;
  VaultItemList result_;
  VaultItemList withinList_;
  QSet<QString> withinIds_;
  bool withinMode_ = false;
};

// The base list without the locally hidden ids; the previous list object
// comes back while the ids are the same and the base is the previous base or
// the previous result.
class VaultItemExclusionProjection {
 public:
  VaultItemList select(const VaultItemList& base, const QSet<QString>& excludedIds);
  void clear();

 private:
  VaultItemList base_;
  VaultItemList result_;
  QSet<QString> excluded_;
};

}  // namespace orlimar
