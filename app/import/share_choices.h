#pragma once

// The two ways to share (unchanged or redacted) offered as a menu, and the
// library's share commands: items and folders of a level become one
// dispatchShare call, one share per route at a time.
//
//   co_await presentShareChoices(this, button, plain, redacted);          // a menu at the button
//   co_await GalleryShare::of(level).shareChoiceMenu(items, nullptr, QCursor::pos());
//
// UI thread only.

#include "engine/async/future.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "settings/settings_values.h"
#include "shell/feedback/menu_actions.h"
#include "vault/bridge/bridge_records.h"

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class LibraryLevel;
class HiddenMenuAccess;
class VaultActionFeedback;

using ShareAction = std::function<engine::Future<void>()>;

// The way to the sharing settings page, served by the application through
// engine::Scope over the screens. None, or open empty: the share choices
// offer no settings entry.
struct ShareSettingsOpener {
  // Opens the sharing settings page over context.
  std::function<void(QWidget* context)> open;
};

// What a redacted share with scope removes, as the share choices say it:
// "Removes location, device and time" while those three all go, the removed
// fields one by one otherwise, and "Keeps location, device and time" when
// nothing is to go.
QString redactScopeSubtitle(const RedactScope& scope);
// The redaction scope of the settings over context (every field without
// settings).
RedactScope redactScopeOf(const QWidget* context);

// Share original, Redacted share (its subtitle from the scope of the
// settings over context), and (with the settings page) a separator and
// Redaction settings…
std::vector<VaultSheetAction> shareChoiceActions(QWidget* context, std::function<void()> plain,
                                                 std::function<void()> redacted);

// Shows the choices: a menu at anchor when it is still there, else a menu
// at the global position at, else an action sheet titled "Share". Only the
// first choice runs; completes once the menu has closed and that choice has
// finished, failing with the choice's error.
engine::Future<void> presentShareChoices(QWidget* context, QWidget* anchor, ShareAction plain, ShareAction redacted,
                                         std::optional<QPoint> at = std::nullopt);

// The choices for vault items outside the library (the viewer's share menu).
engine::Future<void> shareChoiceSheet(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<ShareItem> items,
                                      QWidget* anchor);

// Whether items hold a folder, a photo or a video: something the redacted
// share could change.
bool hasRedactableMedia(const std::vector<VaultItem>& items);

// The share commands of one library level (made on first use).
class GalleryShare final : public QObject {
  Q_OBJECT

 public:
  // Shares above this many files ask first.
  static constexpr int kConfirmAbove = 20;

  static GalleryShare& of(LibraryLevel& level);
  ~GalleryShare() override;

  // The default mode (the setting shareRedactedByDefault).
  engine::Future<void> shareItems(std::vector<VaultItem> items, QWidget* source = nullptr);
  // The choices first when there is anything to redact.
  engine::Future<void> shareChoiceMenu(std::vector<VaultItem> items, QWidget* anchor = nullptr,
                                       std::optional<QPoint> at = std::nullopt, QWidget* source = nullptr);
  // Items expanded (folders to their files) and shared with dispatchShare,
  // after a confirmation above kConfirmAbove files.
  engine::Future<void> shareResolvedItems(std::vector<VaultItem> items, std::shared_ptr<HiddenMenuAccess> access,
                                          QWidget* source, std::optional<bool> redacted = std::nullopt);

  // A share of this level runs and its access still holds.
  bool shareBusy() const;

 private:
  explicit GalleryShare(LibraryLevel& level);

  QCoro::Task<> withGalleryShare(QPointer<QWidget> source,
                                 std::function<engine::Future<void>(std::shared_ptr<HiddenMenuAccess>)> action);
  QCoro::Task<> runResolved(std::vector<VaultItem> items, std::shared_ptr<HiddenMenuAccess> access,
                            QPointer<QWidget> source, std::optional<bool> redacted);
  QCoro::Task<> chooseGalleryShare(std::vector<VaultItem> items, std::shared_ptr<HiddenMenuAccess> access,
                                   QPointer<QWidget> anchor, QPointer<QWidget> source, std::optional<QPoint> at);
  QCoro::Task<> collectShareFiles(std::vector<VaultItem> items, std::vector<ShareItem>& out, ShareAllowed allowed);
  static bool tokenLive(const std::shared_ptr<HiddenMenuAccess>& access);

  LibraryLevel& level_;
  std::shared_ptr<HiddenMenuAccess> activeAccess_;
  QPointer<engine::Route> activeRoute_;
  bool activeHadRoute_ = false;
};

// Installs the library's share commands into the gallery's command hooks.
// Called once at start-up.
void installGallerySharing();

}  // namespace orlimar
