#pragma once

// The Passwords section: the entries of the open vault, newest metadata from
// the index, filters by tag and by issues (weak or reused passwords), a
// search mode ranked by the shared fuzzy query, and the row, export and
// import actions.
//
//   auto* screen = new PasswordListScreen(vault);
//   co_await screen->reload(/*silent*/ true);
//
// Loads are superseded, never cancelled: each captures the load generation
// and applies its result only while it is still the newest. One list action
// runs at a time (busy); its failure becomes the error card. UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "password/password_index.h"
#include "password/password_list_loading.h"
#include "password/password_list_model.h"
#include "password/password_list_rows.h"
#include "password/password_list_search.h"
#include "password/password_list_projection.h"
#include "password/password_store.h"
#include "security/hidden_items.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/frame/shell.h"

#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAbstractButton;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedLayout;
class QSpacerItem;
class QToolButton;
class QVBoxLayout;

namespace orlimar {

class AppVault;
class PasswordHiddenView;
class PasswordListFlows;
class TopProgressLine;
class VaultEmptyState;
class VaultFeedbackCard;

// What a dialog the list asks answers. A widget that holds the screen (or the
// screen itself) may provide its own (engine::Scope<PasswordListDialogs>), as
// tests do to answer for the user; an entry it leaves empty is the real dialog.
struct PasswordListDialogs {
  // A path to write the exported CSV to, or none (the save dialog, opened
  // without blocking the event loop).
  std::function<engine::Future<std::optional<QString>>(QWidget* context)> pickExportPath;
  // The bytes of a CSV file to import, or none.
  std::function<engine::Future<std::optional<QByteArray>>(QWidget* context)> pickImportFile;
  // The new tag list of an entry, or none when cancelled.
  std::function<engine::Future<std::optional<QStringList>>(QWidget* context, const QStringList& tags)> editTags;
  // The chosen row action ("tags", "hide", "delete") or none.
  std::function<engine::Future<std::optional<QString>>(QWidget* context, std::optional<QRect> anchor,
                                                       bool ownHiddenMark, bool hidden, std::optional<QPoint> position,
                                                       const QString& title)>
      itemActions;
  // A yes or no question; none when dismissed.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, const QString& title, const QString& message,
                                                    const QString& confirmLabel, bool danger)>
      confirm;
};
// The dialogs for context: the ones provided above it, the real ones in their gaps.
PasswordListDialogs passwordListDialogs(const QWidget* context);

// Closes the save dialog of an export still open over context's window (it
// then answers none).
void closeExportDialogs(QWidget* context);

class PasswordListScreen final : public QWidget, public ShellSectionScreen, private PasswordListModelView {
  Q_OBJECT

 public:
  explicit PasswordListScreen(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~PasswordListScreen() override;

  void requestKeyboardFocus() override;
  void serveHomeShortcut(HomeShortcutAction action) override;

  // The list as data: the entries, their metadata, the filters and the load.
  PasswordListModel& model() const { return *model_; }

  // Lists the entries again; silent keeps the rows on screen.
  engine::Future<void> reload(bool silent = true, bool reuseUnchanged = false);

  // Filters and search.
  void setFilters(const std::optional<QString>& tag, bool issuesOnly);
  // Clears the tag and the issues switch (and in search mode returns to the field).
  void clearFilters();
  void enterSearch();
  void exitSearch();
  void setQuery(const QString& text);

  // Row and list actions (each runs as the one list action).
  engine::Future<void> toggleFavorite(const QString& id);
  engine::Future<void> editTags(const QString& id);
  engine::Future<void> deleteEntry(const QString& id);
  engine::Future<void> hideEntry(const QString& id);
  engine::Future<void> exportCsv();
  engine::Future<void> importCsv();
  void openEntry(const QString& id);
  void createKind(const QString& kind);

  // What the screen shows (also read by tests).
  bool loading() const { return model_->loading(); }
  bool loadFailed() const { return model_->loadFailed(); }
  bool busy() const { return busy_; }
  bool searching() const { return searching_; }
  const QString& query() const { return model_->query(); }
  const std::optional<QString>& selectedTag() const { return model_->selectedTag(); }
  bool issuesOnly() const { return model_->issuesOnly(); }
  const std::vector<VaultItem>& entries() const { return model_->entries(); }
  std::vector<QString> shownIds();
  QString subtitle() const;
  QString emptyText() const;
  QString feedbackText() const { return feedbackText_; }
  QStringList allTags();

  // ---- Loading, hidden entries and the progress line ----
  // Lists the entries again keeping the rows on screen; a refresh already
  // running for the newest load is joined, not repeated.
  engine::Future<void> refresh();
  // A joined refresh runs for the newest load.
  bool refreshing() const { return refreshes_.joins(model_->loadGeneration()); }
  // The progress line shows (an action's long part, or a refresh).
  bool working() const { return working_; }
  HiddenVisibility hiddenVisibility() const { return model_->hiddenVisibility(); }
  // Asks the shell's hidden view session; once granted the list shows the
  // entries of that visibility.
  engine::Future<void> setHiddenVisibility(HiddenVisibility visibility);
  // Called after every successful silent reload (the AutoFill export by default).
  void setOnEntriesChanged(std::function<void()> callback) { onEntriesChanged_ = std::move(callback); }
  // ---- end ----

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Building (the constructor's parts).
  void buildBar();
  void buildSearchBar();
  void buildBanners(QVBoxLayout* inner);
  void buildBody(QVBoxLayout* inner);
  void connectControls();
  void addShortcuts();
  void followChanges();

  // What the model asks of the screen.
  void listChanged() override { rebuild(); }
  void entriesApplied(bool silent) override;

  QCoro::Task<> runAction(std::function<QCoro::Task<>()> action);
  QCoro::Task<> doToggleFavorite(QString id);
  QCoro::Task<> doEditTags(QString id);
  QCoro::Task<> doDelete(QString id);
  QCoro::Task<> doHide(QString id);
  QCoro::Task<> doExport();
  QCoro::Task<> doImport();
  QCoro::Task<> rowMenu(QString id, std::optional<QRect> anchor, std::optional<QPoint> position);
  QCoro::Task<> newEntryMenu();
  QCoro::Task<> showMoreMenu();

  // Errors, and with `lasting` any tone, show in the card that stays until
  // closed; other messages show as a snack.
  void showFeedback(const QString& message, VaultFeedbackTone tone, bool lasting = false);
  void retranslate();
  void rebuild();
  void rebuildRows();
  // A search, tag, issues switch or hidden visibility narrows the rows.
  bool filtered() const;
  void focusRow(int row);
  // A filter control built now: later it acts only while no filter change,
  // search entry or search exit happened in between.
  std::function<void()> filterControlAction(std::function<void()> action);
  // Escape and Ctrl+Period anywhere in the screen; true when consumed.
  bool cancelKey(const QKeyEvent& key);
  void focusListScope();
  void takeFocusBack();
  void tintIcons();
  void restoreBrowseOffset(int offset, quint64 searchGen, int tries);
  // ---- Loading, hidden entries and the bulk flows ----
  friend class PasswordListFlows;
  void setWorking(bool on);
  void adoptVisibility(HiddenVisibility visibility);
  QCoro::Task<> runSetHiddenVisibility(HiddenVisibility visibility);
  bool working_ = false;
  PasswordRefreshJoin refreshes_;
  engine::Future<void> visibilityLoad_;
  std::function<void()> onEntriesChanged_;
  PasswordHiddenView* hidden_ = nullptr;
  TopProgressLine* progress_ = nullptr;
  VaultFeedbackTone feedbackTone_ = VaultFeedbackTone::error;
  // ---- end ----
  // ---- Rows and search mode (password_list_rows.*, password_list_search.*) ----
  SearchSnapshot searchSnapshot() const;
  bool searchComposing() const;
  PasswordRows* rows_ = nullptr;
  PinyinWarmup* pinyin_ = nullptr;
  quint64 searchGen_ = 0;
  // ---- end rows and search mode ----

  std::shared_ptr<AppVault> vault_;
  std::unique_ptr<PasswordListModel> model_;
  bool busy_ = false;
  bool menuOpen_ = false;
  quint64 actionToken_ = 0;
  bool searching_ = false;
  QString feedbackText_;
  VaultItemRows shownRows_;
  engine::Subscription privacy_;

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QToolButton* issuesButton_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QToolButton* clearFiltersButton_ = nullptr;
  QToolButton* moreButton_ = nullptr;
  QToolButton* createButton_ = nullptr;
  QToolButton* searchBack_ = nullptr;
  QWidget* normalBar_ = nullptr;
  QWidget* searchBar_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QWidget* filterSummary_ = nullptr;
  QLabel* filterSummaryText_ = nullptr;
  QLabel* filterIcon_ = nullptr;
  std::vector<std::pair<QAbstractButton*, VaultGlyph>> glyphButtons_;
  bool iconsShowIssuesOnly_ = false;
  engine::Subscription theme_;
  VaultFeedbackCard* failureCard_ = nullptr;
  VaultFeedbackCard* feedbackCard_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QWidget* spinner_ = nullptr;
  QWidget* bodyHost_ = nullptr;
  QWidget* failureHost_ = nullptr;
  QSpacerItem* failureAbove_ = nullptr;
  QSpacerItem* failureBelow_ = nullptr;
  QVBoxLayout* outerLayout_ = nullptr;
  VaultEmptyState* noMatches_ = nullptr;
  VaultEmptyState* noEntries_ = nullptr;
  // Where the browse list stood when search mode began.
  std::optional<int> browseOffset_;
  QListView* list_ = nullptr;
  class RowModel;
  RowModel* rowModel_ = nullptr;
};

// Registers the screen as the shell's Passwords section.
void installPasswordListScreen();

}  // namespace orlimar
