#pragma once

// The Passwords section as data, apart from the screen that shows it: the
// entries of the open vault with their metadata from the index and the
// reused passwords, the hidden visibility they are listed for, the tag and
// issues filters and the search query, and the load that lists them. The
// screen (PasswordListScreen) draws it on listChanged() and keeps the
// widgets, dialogs and search mode.
//
//   PasswordListModel model(vault, view);
//   co_await model.load(/*silent*/ false);
//   model.setFilters(QStringLiteral("work"), /*issuesOnly*/ false);
//   VaultItemRows rows = model.shownRows(PinyinWarmup::ready());
//
// Loads are superseded, never cancelled: each captures the load generation
// and applies its result only while it is still the newest, for the same
// privacy revision and hidden visibility. UI thread only; no widgets.

#include "engine/async/future.h"
#include "password/password_index.h"
#include "password/password_list_projection.h"
#include "password/password_store.h"
#include "security/hidden_items.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppVault;

// What the screen showing the list does for its model.
class PasswordListModelView {
 public:
  virtual ~PasswordListModelView() = default;
  // The state changed: the screen draws it again.
  virtual void listChanged() = 0;
  // A load applied a new listing (silent: a reload that kept the rows shown).
  virtual void entriesApplied(bool silent) { (void)silent; }
};

class PasswordListModel : public QObject {
 public:
  PasswordListModel(std::shared_ptr<AppVault> vault, PasswordListModelView& view, QObject* parent = nullptr);

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  const PasswordStore& store() const { return store_; }

  // ---- The listing -----------------------------------------------------------------------
  // No load applied yet, or a load that shows its spinner runs.
  bool loading() const { return loading_; }
  bool loadFailed() const { return loadFailed_; }
  // Favourites first, then by title.
  const std::vector<VaultItem>& entries() const { return entries_; }
  const PasswordMetaView& meta() const { return meta_; }
  // Fingerprints of the passwords two or more entries use.
  const QStringList& reused() const { return reused_; }
  quint64 loadGeneration() const { return loadGen_; }
  HiddenVisibility hiddenVisibility() const { return hiddenVisibility_; }
  const VaultItem* entryById(const QString& id) const;
  // The entry's password is one that others use too.
  bool reuses(const QString& id);
  PasswordListProjection& projection();
  QStringList allTags() { return projection().allTags(); }

  // ---- Filters and search ------------------------------------------------------------------
  const QString& query() const { return query_; }
  const std::optional<QString>& selectedTag() const { return tag_; }
  bool issuesOnly() const { return issuesOnly_; }
  // Raised by every change of the filters (and by bumpFilters()).
  quint64 filterGeneration() const { return filterGen_; }
  // The rows the filters and the query let through.
  VaultItemRows shownRows(bool pinyin);
  // A search, tag, issues switch or hidden visibility narrows the rows.
  bool filtered(bool searching) const;

  // ---- Commands --------------------------------------------------------------------------
  // Lists the entries: silent keeps the loading state as it is, preserve
  // keeps the rows on screen, reuseUnchanged keeps the projection when the
  // listing and metadata came back equal.
  engine::Future<void> load(bool silent, bool preserve, bool reuseUnchanged = false);
  // Forgets the listing (a privacy change of the vault): loading again.
  void forget();
  // True when they changed.
  bool setFilters(const std::optional<QString>& tag, bool issuesOnly);
  // The query as typed (trimmed and lower-cased here); true when it changed.
  bool setQuery(const QString& text);
  void clearQuery() { query_.clear(); }
  void bumpFilters() { ++filterGen_; }
  // Lists the entries of another hidden visibility; drops at once those it does not show.
  engine::Future<void> adoptVisibility(HiddenVisibility visibility);
  // Marks the entry a favourite, or no longer one.
  QCoro::Task<> flipFavorite(QString id);

 private:
  QCoro::Task<> runLoad(bool silent, bool preserve, bool reuseUnchanged);
  void apply(std::vector<VaultItem> sorted, PasswordMetaView meta, bool silent);
  void changed() { view_.listChanged(); }

  std::shared_ptr<AppVault> vault_;
  PasswordListModelView& view_;
  PasswordStore store_;
  PasswordIndex index_;
  std::vector<VaultItem> entries_;
  PasswordMetaView meta_ = std::make_shared<PasswordMetaMap>();
  QStringList reused_;
  std::optional<PasswordListProjection> projection_;
  HiddenVisibility projectionVisibility_ = HiddenVisibility::exclude;
  HiddenVisibility hiddenVisibility_ = HiddenVisibility::exclude;
  bool loading_ = true;
  bool loadFailed_ = false;
  quint64 loadGen_ = 0;
  QString query_;
  std::optional<QString> tag_;
  bool issuesOnly_ = false;
  quint64 filterGen_ = 0;
};

}  // namespace orlimar
