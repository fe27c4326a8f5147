#pragma once

// The destination folder of a move or a duplicate, chosen inside the vault
// (not to be confused with VaultFolderAccess, which picks the vault's own
// folder on disk).
//
//   const FolderPickOptions options{.duplicating = false};
//   const auto destination = co_await pickFolderDestination(level, vault, ids, options);
//   if (!destination) co_return;            // nothing chosen, or the picker lost its ground
//   move(ids, *destination);                // "" is the library root
//
// The picker is a stack of full-page levels, one per folder, starting at the
// library root. Each level lists the sub-folders of its folder (never the
// items being moved, so a folder cannot go into itself or below itself, and
// never the password manager's folder), goes deeper, creates a folder that
// becomes the destination at once, or chooses the folder it shows. The
// chosen id travels back down the stack: each level closes with it in turn
// after the next frame, and the first call answers it.
//
// Every level is bound to the screen that opened it: its route, the privacy
// revision, the open vault and the hidden-items access. Once one of them
// lapses the levels close and the pick answers nothing. UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "gallery/gallery_screen.h"
#include "vault/bridge/bridge_records.h"

#include <QAbstractButton>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace orlimar {

class AppVault;
class FeedbackIconButton;
class FeedbackTextButton;
class HiddenMenuAccess;
class VaultFeedbackCard;

namespace engine {
class Route;
}

// ---- Task source and owned route ---------------------------------------------------------------

// Where a picker task started: a widget, the route around it, the privacy
// revision and the open vault at that moment. Copies share nothing mutable.
class FolderPickerSource {
 public:
  static FolderPickerSource capture(QWidget* element);

  // The widget lives, its route (when it had one) is still active, the
  // privacy revision has not moved, its shell section is shown and the
  // vault it started under is still the open one.
  bool allowed() const;
  // allowed and the widget is the current source (nothing covers it).
  bool current() const;
  QWidget* element() const { return element_.data(); }

 private:
  QPointer<QWidget> element_;
  QPointer<engine::Route> route_;
  bool hadRoute_ = false;
  qint64 privacyRevision_ = 0;
  const AppVault* vault_ = nullptr;
};

// Ties one pushed route to a source: removes it when the source's route
// ends, and closes it after the next frame when the privacy revision moves
// or the vault is locked; the task then counts as cancelled.
class FolderPickerRouteOwner : public QObject {
  Q_OBJECT

 public:
  explicit FolderPickerRouteOwner(FolderPickerSource source, QObject* parent = nullptr);
  ~FolderPickerRouteOwner() override;

  // Once. The user's own dismissal is an answer, not a cancel.
  void bind(engine::Route* route);
  bool ownsSource() const { return !disposed_ && source_.allowed(); }
  // Pops the route when it is on top (animate), else removes it; once.
  void close(bool animate = true);
  void dispose();

  bool isBound() const { return bound_; }
  bool isClosed() const { return closed_; }
  bool isCancelled() const { return cancelled_; }
  engine::Route* route() const { return route_.data(); }

 private:
  void sourceChanged();
  void closeAfterFrame();

  FolderPickerSource source_;
  QPointer<engine::Route> route_;
  bool bound_ = false;
  bool closed_ = false;
  bool cancelled_ = false;
  bool disposed_ = false;
  bool closeScheduled_ = false;
  std::function<void()> unwatch_;
  engine::Subscription privacySub_;
  engine::Subscription unlockedSub_;
};

// ---- The picker ------------------------------------------------------------------------------------

struct FolderPickOptions {
  // The folders from below the library root down to the one listed first.
  std::vector<GalleryFolderEntry> path{};
  bool duplicating = false;
  // The routes of the picker levels below the one opened (deeper calls).
  std::vector<QPointer<engine::Route>> ancestors{};
};

// The chosen folder id ("" for the library root), or none when nothing was
// chosen or the picker closed because its ground went away.
engine::Future<std::optional<QString>> pickFolderDestination(QWidget* context, std::shared_ptr<AppVault> vault,
                                                             QSet<QString> ids, FolderPickOptions options = {});

// One level of the picker: the sub-folders of one folder.
class FolderPicker : public QWidget {
  Q_OBJECT

 public:
  FolderPicker(std::shared_ptr<AppVault> vault, std::vector<GalleryFolderEntry> path, QSet<QString> movingIds,
               bool duplicating, std::vector<QPointer<engine::Route>> ancestors, bool showsHidden,
               QWidget* parent = nullptr);
  ~FolderPicker() override;

  // Once the level lies in its route: captures its source and access and
  // lists the folder.
  void start();

  // ---- state
  const std::vector<VaultItem>& folders() const { return folders_; }
  const std::vector<GalleryFolderEntry>& path() const { return path_; }
  bool isLoading() const { return loading_; }
  bool loadFailed() const { return loadFailed_; }
  bool isCreating() const { return creating_; }
  bool isNaming() const { return naming_; }
  bool isOpeningChild() const { return openingChild_; }
  bool createFailed() const { return createFailed_; }
  bool alreadyHere() const { return alreadyHere_; }
  const std::optional<QString>& pendingResult() const { return pendingResult_; }
  const std::optional<QString>& lastNewName() const { return lastNewName_; }
  bool interactive() const;
  bool ready() const;
  bool pathNavigationReady() const;
  int minimumDepth() const { return int(path_.size()) - int(ancestors_.size()); }
  QString parentId() const { return path_.empty() ? QString() : path_.back().id; }
  QString title() const;

  // ---- actions (the buttons run them)
  void load();
  void openFolder(const VaultItem& folder);
  void selectHere();
  void newFolderHere();
  void goToDepth(int depth);
  void cancel();

  // ---- parts
  FeedbackTextButton* chooseButton() const { return choose_; }
  FeedbackIconButton* newFolderButton() const { return newFolder_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCoro::Task<> runLoad();
  QCoro::Task<> runOpenFolder(VaultItem folder);
  QCoro::Task<> runNewFolder();
  // Closes the new-folder dialog's owner and leaves the naming state.
  void endNaming(FolderPickerRouteOwner* owner);
  void queueCompletion();
  bool mayApply() const;
  void refresh();
  void rebuildList();
  void rebuildPathBar();
  void applyTheme();

  std::shared_ptr<AppVault> vault_;
  std::vector<GalleryFolderEntry> path_;
  QSet<QString> movingIds_;
  bool duplicating_;
  std::vector<QPointer<engine::Route>> ancestors_;
  bool showsHidden_;

  std::vector<VaultItem> folders_;
  bool loading_ = false;
  bool loadFailed_ = false;
  bool creating_ = false;
  bool naming_ = false;
  bool openingChild_ = false;
  bool closed_ = false;
  bool initialised_ = false;
  bool createFailed_ = false;
  bool completionQueued_ = false;
  bool alreadyHere_ = false;
  std::optional<QString> pendingResult_;
  std::optional<QString> lastNewName_;
  std::optional<FolderPickerSource> source_;
  std::shared_ptr<HiddenMenuAccess> access_;
  QPointer<FolderPickerRouteOwner> dialogOwner_;

  QLabel* title_ = nullptr;
  FeedbackIconButton* back_ = nullptr;
  FeedbackIconButton* newFolder_ = nullptr;
  QWidget* pathBar_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QWidget* progress_ = nullptr;
  VaultFeedbackCard* loadCard_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* listPage_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  FeedbackTextButton* choose_ = nullptr;
  engine::Subscription themeSub_;
};

}  // namespace orlimar
