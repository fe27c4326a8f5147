#pragma once

// What the shell and its kit reach of the rooms above them, in one place:
// the unlock screen, the lock layers, section screens, the settings, the
// hidden-items tokens, the kit's dialog route, and the relock steps of the
// feature rooms (the thumbnail colours' reset, of vault media below, stays
// here for the order the relock test checks). The dialog route starts as
// the kit's; the other entries start empty, start-up (app/main) or the
// subsystem fills them, and an empty one behaves as its comment says.
// Callers call the entries; tests replace them through
// engine::ScopedOverride. UI thread only.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "engine/ui/route.h"

class QWidget;

namespace orlimar {

class AppVault;
class SourceAccess;
class VaultShell;

// ---- Root view ----

struct RootViewHooks {
  // A new unlock screen page (unparented). Empty, or a null page: a start
  // page that shows the product.
  std::function<QWidget*()> unlockScreen;
  // child wrapped in the privacy shield / the app lock (access control
  // fills them). Empty: child itself.
  std::function<QWidget*(QWidget* child)> privacyShield;
  std::function<QWidget*(QWidget* child)> appLock;
};

// ---- Sections of the three-section shell ----

// Makes a section's screen (unparented) for a shell. Empty, or a null
// screen: the section's empty page.
using ShellScreenFactory = std::function<QWidget*(VaultShell& shell)>;
// Opens the settings for the shell's vault from context, after running the
// preparation steps in order while the source stays current. Empty: nothing
// opens.
using ShellSettingsOpener = std::function<void(QWidget* context, std::shared_ptr<AppVault> vault,
                                               std::vector<std::function<engine::Future<void>()>> prepare)>;

struct ShellSectionHooks {
  ShellScreenFactory photos;
  ShellScreenFactory files;
  ShellScreenFactory passwords;
  ShellSettingsOpener settingsOpener;
};

// ---- Source tokens and source-bound dialogs ----

// Captures a source-access token from a context (access control fills it
// with its hidden-items tokens). Empty, or a null token: the default token
// reads the nearest HiddenAccessScope.
using SourceAccessCapture = std::function<std::shared_ptr<SourceAccess>(QWidget* context)>;

// How a kit dialog is shown: pushes content in the kit's dialog route on the
// root navigator of context, calls onRoute with the route at once, and
// completes with the value the route is popped with, or empty when it is
// removed.
struct VaultDialogPresentation {
  bool barrierDismissible = true;
  bool fromBottom = false;
  std::function<void(engine::Route*)> onRoute{};
};
using VaultDialogPresenter = std::function<engine::Future<engine::RouteResult>(
    QWidget* context, QWidget* content, const VaultDialogPresentation& presentation)>;

// ---- Relock ----

// The resets of the relock teardown, each dropping one piece of session
// state, in the order they run (see shell/relock.h). Empty: skipped.
struct RelockResets {
  std::function<void()> revokeLeases;         // every sensitive lease ends; the lease revision moves on
  std::function<void()> removePrivateCopies;  // share, drag-out and paste copies on disk removed
  std::function<void()> integrityReset;       // integrity-check results
  std::function<void()> dedupeIndexReset;     // the imports' de-duplication index
  std::function<void()> thumbColorReset;      // thumbnail colours
  std::function<void()> stopMirror;           // the remote mirror's backend closed
  std::function<void()> audioSessionReset;    // the audio session; its runner call is started, not awaited
  std::function<void()> clearPinyinCache;     // the pinyin caches of name search
  std::function<void()> disposeVisualSearch;  // visual search session, tokenizer and status
  std::function<void()> clearMapCaches;       // map pictures and place names of the map cards
};

struct ShellHooks {
  RootViewHooks rootView;
  ShellSectionHooks sections;
  SourceAccessCapture sourceAccessCapture;
  // Starts as the kit's dialog route (showVaultDialog).
  VaultDialogPresenter vaultDialogPresenter;
  RelockResets relock;
};
ShellHooks& shellHooks();

}  // namespace orlimar
