#pragma once

// The small cloud button after the title at the root of the Photos and Files
// sections: the state of sync at a glance, and a manual round on a press.
// It exists only while a sync controller runs and a sync channel is chosen;
// its state comes from the running controller and mirror (gallery_sync_port.h).
//
//   auto* badge = new GallerySyncBadge(level.requestKeyboardFocus ...);
//   badge->setVisible(GallerySyncBadge::applies(root));
//
// UI thread only.

#include "engine/async/subscription.h"
#include "gallery_commands/gallery_sync_port.h"
#include "vault/sync_services.h"

#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppLocalizations;
class GalleryBarIcon;
class VaultActionButton;

// The state a badge shows.
enum class SyncShownState { never, syncing, synced, failed };

// Everything one redraw of the badge reads.
struct SyncBadgeState {
  QString channel = SyncLocation{}.channel;
  bool controllerRuns = false;
  bool manualApplies = false;  // manual sync is available and no location waits for recovery
  bool pending = false;        // a manual sync was asked for and has not started
  bool roundBusy = false;      // the mirror round runs, or something runs while the network allows
  std::optional<SyncNetworkBlock> block;
  SyncShownState state = SyncShownState::never;
  std::exception_ptr lastError;
  bool vaultOpen = false;
  bool privacyLocked = false;
};

enum class SyncBadgeIcon { cloud, pause, cloudOff, cloudCheck };
enum class SyncBadgeTone { dimmed, secondary, error };

// How the badge looks for a state.
struct SyncBadgeLook {
  SyncBadgeIcon icon = SyncBadgeIcon::cloud;
  SyncBadgeTone tone = SyncBadgeTone::dimmed;
  QString text;  // tooltip and accessible label
  bool busy = false;
  bool enabled = false;
};

// Reads the session, the sync location and the network policy now.
SyncBadgeState currentSyncBadgeState();
SyncBadgeLook syncBadgeLook(const SyncBadgeState& state, const AppLocalizations& texts);
// Whether a level shows the badge (root: the level is a section root).
bool syncBadgeApplies(bool root);

class GallerySyncBadge final : public QWidget {
 public:
  // fallbackFocus: where the focus goes when the badge cannot take it back.
  explicit GallerySyncBadge(std::function<QWidget*()> fallbackFocus, QWidget* parent = nullptr);
  ~GallerySyncBadge() override;

  // Re-reads the state (the notifiers call it; the bar after every rebuild).
  void refresh();
  const SyncBadgeLook& look() const { return look_; }
  VaultActionButton* button() const { return button_; }
  // What a press does (public for keyboard and tests).
  void press();

 private:
  void follow();
  // The test that the session the badge drew still holds.
  std::function<bool()> captureControlSource(bool requireSession) const;
  void syncNow(const std::function<bool()>& source);

  std::function<QWidget*()> fallbackFocus_;
  VaultActionButton* button_ = nullptr;
  GalleryBarIcon* icon_ = nullptr;
  SyncBadgeLook look_;
  std::shared_ptr<SessionService> followedMirror_;
  std::shared_ptr<SessionService> followedController_;
  std::vector<engine::Subscription> subs_;
  engine::Subscription mirrorSub_;
};

}  // namespace orlimar
