/*
 * Holds the loaded password entries and decides which load may change them. A load lists the
 * vault, refreshes the metadata index, sorts, and hands the result to apply(), which replaces the
 * entries and tells the view. Rows are not stored here: a projection is built on demand from the
 * entries and dropped when they change. Filters and the query only set state; the caller reads
 * shownRows() again afterwards.
 */
#include "password/password_list_model.h"

#include "engine/async/spawn.h"
#include "password/secret_record.h"
#include "security/vault_privacy_changes.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace orlimar {

namespace {

// Favourites first, then by title without case.
std::vector<VaultItem> sortedEntries(std::vector<VaultItem> items, const PasswordMetaMap& meta) {
  std::vector<std::pair<QString, VaultItem>> keyed;
  keyed.reserve(items.size());
  // The lower-cased title is worked out once per item, not in each comparison. std::move is only a
  // cast here, so the name is still intact when the title is read, whatever the argument order.
  for (VaultItem& item : items) keyed.emplace_back(secretTitleOf(item.name).toLower(), std::move(item));
  // A stable sort keeps entries with equal titles in the order the store listed them. An entry
  // without metadata counts as no favourite.
  std::stable_sort(keyed.begin(), keyed.end(), [&meta](const auto& a, const auto& b) {
    const PasswordMeta* ma = meta.find(a.second.id);
    const PasswordMeta* mb = meta.find(b.second.id);
    const bool fa = ma && ma->favorite;
    const bool fb = mb && mb->favorite;
    if (fa != fb) return fa;
    return a.first < b.first;
  });
  std::vector<VaultItem> sorted;
  sorted.reserve(keyed.size());
  for (auto& pair : keyed) sorted.push_back(std::move(pair.second));
  return sorted;
}

}  // namespace

PasswordListModel::PasswordListModel(std::shared_ptr<AppVault> vault, PasswordListModelView& view, QObject* parent)
    : QObject(parent), vault_(vault), view_(view), store_(vault), index_(vault) {}

// ---- The listing -------------------------------------------------------------------------------

const VaultItem* PasswordListModel::entryById(const QString& id) const {
  for (const VaultItem& item : entries_)
    if (item.id == id) return &item;
  return nullptr;
}

// Answers from the projection built last and does not build one, so it is false until projection()
// has run after a load.
bool PasswordListModel::reuses(const QString& id) { return projection_ && projection_->reusedIds().contains(id); }

PasswordListProjection& PasswordListModel::projection() {
  // Only a change of visibility is noticed here. Code that replaces entries_, meta_ or reused_
  // must reset projection_ itself, or the old rows stay.
  if (!projection_ || projectionVisibility_ != hiddenVisibility_) {
    projection_.emplace(entries_, meta_, reused_, hiddenVisibility_);
    projectionVisibility_ = hiddenVisibility_;
  }
  return *projection_;
}

VaultItemRows PasswordListModel::shownRows(bool pinyin) {
  return projection().select(issuesOnly_, query_, tag_, pinyin);
}

bool PasswordListModel::filtered(bool searching) const {
  return searching || tag_ || issuesOnly_ || hiddenVisibility_ != HiddenVisibility::exclude;
}

// ---- Loading ------------------------------------------------------------------------------------

engine::Future<void> PasswordListModel::load(bool silent, bool preserve, bool reuseUnchanged) {
  return engine::toFuture(runLoad(silent, preserve, reuseUnchanged));
}

QCoro::Task<> PasswordListModel::runLoad(bool silent, bool preserve, bool reuseUnchanged) {
  QPointer<PasswordListModel> self(this);
  const quint64 gen = ++loadGen_;
  const HiddenVisibility hidden = hiddenVisibility_;
  const qint64 revision = VaultPrivacyChanges::revision().value();
  // Checked after each suspension, because the model may be destroyed or a newer load started
  // meanwhile. self comes first since the other tests read members.
  const auto current = [self, gen, revision, hidden] {
    return self && self->loadGen_ == gen && VaultPrivacyChanges::revision().value() == revision &&
           self->hiddenVisibility_ == hidden;
  };
  if (!silent && !preserve) {
    loading_ = true;
    changed();
  }
  try {
    const auto listed = store_.listAll([current] { return !current(); }, static_cast<int>(hiddenModeOf(hidden)));
    std::vector<VaultItem> items = co_await listed;
    if (!current()) co_return;
    // The index's read callback works on this copy, so it does not reach into a model that may be
    // gone.
    PasswordStore store = store_;
    const auto refreshed = index_.refresh(
        items, [store](const QString& id) { return store.read(id); }, [current] { return !current(); });
    PasswordMetaView meta = co_await refreshed;
    if (!current()) co_return;
    if (!meta) meta = std::make_shared<const PasswordMetaMap>();
    std::vector<VaultItem> sorted = sortedEntries(std::move(items), *meta);
    const bool sameMeta = meta_ && meta->entries() == meta_->entries();
    // The projection is left alone, so callers get the same row object back; entriesApplied() is
    // not called on this path.
    if (reuseUnchanged && sorted == entries_ && sameMeta) {
      loading_ = false;
      loadFailed_ = false;
      changed();
      co_return;
    }
    apply(std::move(sorted), std::move(meta), silent);
  } catch (...) {
    // A superseded load must not report its failure over the state of the newer one.
    if (!current()) co_return;
    loading_ = false;
    loadFailed_ = true;
    changed();
  }
}

void PasswordListModel::apply(std::vector<VaultItem> sorted, PasswordMetaView meta, bool silent) {
  entries_ = std::move(sorted);
  meta_ = std::move(meta);
  reused_ = reusedFingerprints(*meta_);
  projection_.reset();
  loading_ = false;
  loadFailed_ = false;
  // A filter that no visible entry matches any more clears itself.
  if (tag_ && !projection().allTags().contains(*tag_)) {
    ++filterGen_;
    tag_.reset();
  }
  if (issuesOnly_ && !projection().hasIssues()) {
    ++filterGen_;
    issuesOnly_ = false;
  }
  changed();
  view_.entriesApplied(silent);
}

void PasswordListModel::forget() {
  entries_.clear();
  meta_ = std::make_shared<PasswordMetaMap>();
  reused_.clear();
  projection_.reset();
  loading_ = true;
  changed();
}

engine::Future<void> PasswordListModel::adoptVisibility(HiddenVisibility visibility) {
  if (visibility == hiddenVisibility_) return engine::makeReadyFuture();
  hiddenVisibility_ = visibility;
  projection_.reset();
  // Narrowed before the reload, so entries the new visibility excludes leave the screen at once.
  // Entries it adds appear only when the load applies.
  std::erase_if(entries_,
                [visibility](const VaultItem& item) { return !hiddenItemMatchesVisibility(item, visibility); });
  changed();
  return load(true, true);
}

// ---- Filters ------------------------------------------------------------------------------------

bool PasswordListModel::setFilters(const std::optional<QString>& tag, bool issuesOnly) {
  if (tag == tag_ && issuesOnly == issuesOnly_) return false;
  tag_ = tag;
  issuesOnly_ = issuesOnly;
  ++filterGen_;
  return true;
}

bool PasswordListModel::setQuery(const QString& text) {
  // "  BAN " becomes "ban", so a change in spaces or case alone reports no change.
  const QString query = text.trimmed().toLower();
  if (query == query_) return false;
  query_ = query;
  return true;
}

// ---- Entries ------------------------------------------------------------------------------------

QCoro::Task<> PasswordListModel::flipFavorite(QString id) {
  // Only the vault is written; entries_ and its order stay as they are until the next load.
  const PasswordStore store = store_;  // the model may go while the read runs
  const auto read = store.read(id);
  SecretData data = co_await read;
  data.favorite = !data.favorite;
  const auto saved = store.save(id, data);
  co_await saved;
}

}  // namespace orlimar
