#pragma once

// The commands the viewer's bars offer for the item on screen: share (at
// once, or through the share choices on a right click or long press),
// delete, the more menu (compress video, copy, duplicate, move, delete) and
// the slideshow's sleep timer. The viewer deletes, copies, moves,
// duplicates and shares nothing by itself: it calls what the opener put in
// its request and reacts to the answers. Each command holds one busy flag
// for exactly its duration; every wait re-checks that the viewer is still
// there. They see the viewer through ViewerActionsHost. UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "shell/feedback/menu_actions.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;
class ViewerModel;

struct ViewerActionHooks {
  // The video compression flow for one item; empty: the viewer offers no
  // compression. still() answers whether the viewer still shows the item.
  std::function<engine::Future<void>(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item,
                                     std::function<bool()> still)>
      compressVideo;
};
ViewerActionHooks& viewerActionHooks();

// The viewer as its actions see it.
class ViewerActionsHost {
 public:
  virtual ~ViewerActionsHost() = default;
  // The widget the actions' menus, sheets, snacks and feedback open over.
  virtual QWidget& actionsWidget() = 0;
  // The opener's request with the commands it gave.
  virtual const MediaViewerRequest& actionsRequest() const = 0;
  virtual bool actionsInteractive() const = 0;
  // The item on screen, the slideshow and its sleep timer.
  virtual ViewerModel& actionsModel() = 0;
  // Completes once the page of id (if any) has let go of its player.
  virtual engine::Future<void> releasePage(const QString& id) = 0;
};

class ViewerActions final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSleepChoices[] = {0, 5, 10, 15, 30, 60};

  explicit ViewerActions(ViewerActionsHost& host);
  ~ViewerActions() override;

  bool deleting() const { return deleting_; }
  bool sharing() const { return sharing_; }
  bool compressing() const { return compressing_; }

  // Whether the opener gave the command (its button or entry shows).
  bool canShare() const;
  bool canDelete() const;
  // Compression exists for videos without a live-photo partner.
  bool canCompressVideo(const VaultItem& item) const;
  // The bars show a more button for item.
  bool hasMoreMenu(const std::optional<VaultItem>& item) const;

  // The current item with the slideshow stopped; none while the viewer is
  // not interactive or the item is not loaded yet.
  std::optional<VaultItem> prepareItem();

  // Shares the current item; options: through the share choices anchored
  // at anchor.
  void share(bool options, QWidget* anchor);
  void deleteCurrent();
  void deleteItem(const VaultItem& item);
  // The more menu's entries for item (fixed when the menu opens).
  std::vector<VaultSheetAction> moreEntries(const VaultItem& item);
  void showMore(QWidget* anchor);
  void compressVideo(const VaultItem& item);
  // The sleep-timer entries: a header, then Off and the minute choices.
  std::vector<VaultSheetAction> sleepEntries(std::function<void(int)> choose) const;
  // Opens the sleep-timer menu at anchor (none: as an action sheet).
  void pickSleepTimer(QWidget* anchor);
  // Applies a sleep-timer choice: a running time starts the slideshow.
  void applySleepChoice(int minutes);
  // The slideshow button was pressed (pauseOnly: it can only stop).
  void toggleSlideshow(bool pauseOnly);

 signals:
  // A busy flag changed.
  void changed();

 private:
  QCoro::Task<> runShare(bool options, QPointer<QWidget> anchor);
  QCoro::Task<> runDelete(VaultItem item);
  QCoro::Task<> runCompress(VaultItem item);
  QCoro::Task<> runSleepMenu(QPointer<QWidget> anchor);
  void setFlag(bool& flag, bool on);
  bool sameItemShown(const VaultItem& item) const;
  void watchRouteForFeedback();

  ViewerActionsHost& host_;
  QWidget& widget_;
  ViewerModel& model_;
  bool deleting_ = false;
  bool sharing_ = false;
  bool compressing_ = false;
  bool routeWatched_ = false;
};

}  // namespace orlimar
