#pragma once

// The bar above a level's content: the search bar while search is open, the
// selection bar while the selection toolbar is active, and otherwise the
// normal bar with the title, its caption (item count, visible dates or the
// app-wide progress), the sync badge at a section root, the import stop
// button, Map and Select, the view options, the create button and the search
// button. A narrow bar (compactGalleryToolbar) moves Map and Select into the
// view options, and the selection bar's move, delete and select-all into
// its More menu.
//
//   auto& bars = GalleryCommands::of(level)->appBars();
//   bars.setSearchBar(mySearchBar);   // the search part hands its bar over once
//   bars.refresh();                   // after every rebuild of the level
//
// Every menu is built when it opens and its entries act only while what they
// were built for still holds. UI thread only.

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/feedback/menu_actions.h"
#include "vault/paged_catalog.h"

#include <QCoro/QCoroTask>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QLabel;
class QHBoxLayout;
class QStackedLayout;

namespace orlimar {

class AppLocalizations;
class GalleryCommands;
class GalleryNormalBar;
class GallerySelectionBar;
class GallerySyncBadge;
class VaultActionButton;
class VaultAsyncIconButton;
struct GalleryVisibleRange;

// The bars switch to their compact form below this width (text-scaled 150 + 320).
bool compactGalleryToolbar(double availableWidth, double textScale);

// The span of dates of items[first … last]: from the earliest to the latest
// effective time above 0, in the language `tag` ("March 3, 2024", "March 3,
// 2024 – 7", "March 2024 – May", "2023 – 2024"); none when no item of the
// range has a time.
std::optional<QString> galleryDateRangeText(const std::vector<VaultItem>& items, qint64 first, qint64 last,
                                            bool photoTimeUseOrigin, bool fileTimeUseOrigin, const QString& tag);

// galleryDateRangeText kept for one shown list (by identity), range, time
// settings and language.
class GalleryDateRangeMemo {
 public:
  std::optional<QString> text(const VaultItemList& list, qint64 first, qint64 last, bool photoTimeUseOrigin,
                              bool fileTimeUseOrigin, const QString& tag);

 private:
  VaultItemList list_;
  std::tuple<qint64, qint64, bool, bool, QString> key_;
  std::optional<QString> text_;
};

// The caption under the title when no progress runs: the item count, or the
// dates of the visible items while the listing is scrolled above its end
// (through memo when given).
QString scrollCaptionText(GalleryCommands& commands, const GalleryVisibleRange& range,
                          GalleryDateRangeMemo* memo = nullptr);

// The entries of the view options menu (extras: Map and Select of the compact form).
std::vector<VaultSheetAction> viewOptionsEntries(GalleryCommands& commands, std::vector<VaultSheetAction> extras,
                                                 bool clipboardHasMedia);

// The menu of the empty area of the listing.
std::vector<VaultSheetAction> backgroundMenuEntries(GalleryCommands& commands);

// Shows the menu of the empty area at a global position (a Files-section rename is committed
// first; a failed commit opens nothing). Completes when the menu closed.
engine::Future<void> showBackgroundMenu(GalleryCommands& commands, QPoint globalPosition);

// Map and Select as entries (those that apply to the level now).
std::vector<VaultSheetAction> galleryExtraActions(GalleryCommands& commands);

// The selection bar's title: "Selecting all… <percent>" while a paged select-all loads, else "<n> selected".
QString selectionBarTitle(GalleryCommands& commands);

class GalleryAppBars final : public QWidget {
 public:
  explicit GalleryAppBars(GalleryCommands& commands, QWidget* parent = nullptr);
  ~GalleryAppBars() override;

  // Takes the search part's bar (once); it is shown while search is open.
  void setSearchBar(QWidget* bar);
  // Chooses the bar and brings it up to date.
  void refresh();

  QWidget* current() const;
  GalleryNormalBar* normalBar() const { return normal_; }
  GallerySelectionBar* selectionBar() const { return selection_; }
  QWidget* searchBar() const { return search_; }

 private:
  GalleryCommands& commands_;
  QStackedLayout* stack_ = nullptr;
  GalleryNormalBar* normal_ = nullptr;
  GallerySelectionBar* selection_ = nullptr;
  QPointer<QWidget> search_;
};

class GalleryNormalBar final : public QWidget {
 public:
  GalleryNormalBar(GalleryCommands& commands, QWidget* parent = nullptr);
  ~GalleryNormalBar() override;

  void refresh();
  QString title() const;
  QString caption() const;
  bool compact() const { return compact_; }
  GallerySyncBadge* syncBadge() const { return badge_; }
  // The buttons shown now, left to right (objectName identifies each).
  std::vector<QWidget*> actionButtons() const;
  VaultActionButton* viewOptionsButton() const { return viewOptions_; }
  // Opens the view options menu (the button's press).
  engine::Future<void> openViewOptions();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildActions();
  void refreshCaption();
  void stopImport();
  QCoro::Task<> runViewOptions();

  GalleryCommands& commands_;
  bool compact_ = false;
  QWidget* back_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* caption_ = nullptr;
  GalleryDateRangeMemo dateRange_;
  GallerySyncBadge* badge_ = nullptr;
  QHBoxLayout* actions_ = nullptr;
  VaultActionButton* stop_ = nullptr;
  VaultActionButton* map_ = nullptr;
  VaultActionButton* select_ = nullptr;
  VaultActionButton* viewOptions_ = nullptr;
  VaultActionButton* create_ = nullptr;
  VaultActionButton* search_ = nullptr;
  QWidget* searchGap_ = nullptr;
  std::weak_ptr<void> stoppedImport_;
  std::vector<engine::Subscription> subs_;
};

class GallerySelectionBar final : public QWidget {
 public:
  GallerySelectionBar(GalleryCommands& commands, QWidget* parent = nullptr);
  ~GallerySelectionBar() override;

  void refresh();
  QString title() const;
  bool compact() const { return compact_; }
  bool allSelected() const;
  qint64 total() const;
  // The buttons shown now, left to right (objectName identifies each).
  std::vector<QWidget*> actionButtons() const;
  VaultAsyncIconButton* moreButton() const { return more_; }
  VaultActionButton* shareButton() const { return share_; }
  // Select all, or, with everything selected, nothing (select mode stays).
  void toggleAll();
  // The More menu's entries for the selection now (none when it no longer applies).
  engine::Future<std::vector<VaultSheetAction>> moreEntries(bool withToggle, bool includeDelete);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<std::vector<VaultSheetAction>> buildMoreEntries(bool withToggle, bool includeDelete);
  QCoro::Task<> openMore(QWidget* button);
  void cancel();
  void shareChoice();

  GalleryCommands& commands_;
  bool compact_ = false;
  VaultActionButton* cancel_ = nullptr;
  QLabel* title_ = nullptr;
  VaultActionButton* hide_ = nullptr;
  VaultActionButton* toggle_ = nullptr;
  VaultActionButton* share_ = nullptr;
  VaultAsyncIconButton* more_ = nullptr;
  VaultActionButton* move_ = nullptr;
  VaultActionButton* delete_ = nullptr;
  bool hintShown_ = false;
};

}  // namespace orlimar
