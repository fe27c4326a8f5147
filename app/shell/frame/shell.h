#pragma once

// The frame of an unlocked vault: three sections (Photos, Files, Passwords)
// of which one is shown, the way to the settings, the command shortcuts
// (Ctrl+1, Ctrl+2, Ctrl+3, Ctrl+Comma) and home-shortcut requests.
//
// In a window at least 1,100 wide the navigation is a sidebar on the left;
// in a narrower one it is a floating capsule at the bottom. The same four
// navigation controls ("tab_0" … "tab_2", "settingsGear") move between the
// two, so keyboard focus survives the change.
//
// The section screens come from their subsystems, filled in
// shellHooks().sections at start-up:
//
//   shellHooks().sections.photos = [](VaultShell& shell) {
//     return new GalleryScreen(shell.vault(), GalleryMode::media);
//   };
//   shellHooks().sections.settingsOpener = &openVaultSettings;
//
// A screen that implements ShellSectionScreen gets keyboard focus when its
// section is shown and serves home-shortcut requests. Until a screen is
// registered its section shows an empty page.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "shell/frame/home_shortcuts.h"
#include "shell/feedback/vault_source.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QVariantAnimation;

namespace orlimar::engine {
class Route;
}  // namespace orlimar::engine

namespace orlimar {

class AppVault;
class VaultShell;

enum class ShellSection { photos = 0, files = 1, passwords = 2 };

// What the shell asks of a section screen (optional: screens without it get
// plain focus).
class ShellSectionScreen {
 public:
  virtual ~ShellSectionScreen() = default;
  // Puts keyboard focus where the user works in the screen.
  virtual void requestKeyboardFocus() = 0;
  // The inline-rename field while a rename is in progress in the screen.
  virtual QWidget* renameField() const { return nullptr; }
  // Serves a home-shortcut action aimed at this screen.
  virtual void serveHomeShortcut(HomeShortcutAction action) { (void)action; }
  // Opens the screen's search: the search key was pressed on the navigation.
  virtual void serveSearchShortcut() {}
  // Commits deletions still held for undo (before the settings open).
  virtual engine::Future<void> flushPendingDeletes() { return engine::makeReadyFuture(); }
};

class ShellSections {
 public:
  ShellSections() = delete;

  // The screens and the settings opener come from shellHooks().sections
  // (shell/shell_hooks.h).
  using PrepareStep = std::function<engine::Future<void>()>;

  static QWidget* makeScreen(ShellSection section, VaultShell& shell);
  static void openSettings(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<PrepareStep> prepare);
};

class ShellNavButton;
class ShellSidebar;
class ShellCapsule;

class VaultShell : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideFrom = 1100;
  static constexpr int kCompactBelow = 420;
  static constexpr int kMinSidebarWidth = 216;
  static constexpr std::chrono::milliseconds kHomeShortcutRetry{180};

  explicit VaultShell(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~VaultShell() override;

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  int currentIndex() const { return current_; }
  bool isWide() const { return wide_; }
  int sidebarWidth() const { return sidebarWidth_; }
  // The room snack bars keep clear of at the bottom: 0 with the sidebar,
  // 80 with the capsule.
  int feedbackInset() const;
  QWidget* sectionScreen(int index) const;

  // Shows a section (0 … 2); other values and the current index are ignored.
  void switchTo(int index);
  void openSettings();
  // The search key on the navigation: the current section opens its search.
  void searchCurrentSection();

 signals:
  void currentIndexChanged(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend class ShellCapsule;
  struct Section;

  void layoutShell();
  int measureSidebarWidth();
  void refreshNavigation();
  bool shortcutAllowed() const;
  void restoreFocus(int index);
  void watchCoveringPages();
  void scheduleHomeShortcut();
  void serveHomeShortcut();
  void retranslate();

  std::shared_ptr<AppVault> vault_;
  int current_ = 0;
  bool wide_ = false;
  int sidebarWidth_ = kMinSidebarWidth;
  QString measuredFor_;
  QWidget* sectionArea_ = nullptr;
  std::vector<std::unique_ptr<Section>> sections_;
  std::array<ShellNavButton*, 4> nav_{};
  ShellSidebar* sidebar_ = nullptr;
  ShellCapsule* capsule_ = nullptr;
  std::array<QPointer<QWidget>, 2> focusSlots_;
  engine::TimerHandle homeShortcutTimer_;
  bool homeShortcutScheduled_ = false;
  engine::Subscription requestSub_;
  engine::Subscription privacySub_;
  engine::Subscription textScaleSub_;
  QPointer<engine::Route> watchedRoute_;
  bool coveredByPage_ = false;
};

}  // namespace orlimar
