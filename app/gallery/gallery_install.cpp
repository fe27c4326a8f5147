#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_screen.h"
#include "security/hidden_items.h"
#include "settings/settings.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

namespace {

// A section of the shell: a navigator whose first route is the section's root level, so that
// folder levels open above it inside the section. The shell's requests go to the level on top
// (focus, the rename field), to the root (home shortcuts) or to every level (pending deletes).
class GallerySectionNavigator final : public engine::Navigator, public ShellSectionScreen {
 public:
  GallerySectionNavigator(std::shared_ptr<AppVault> vault, GalleryMode mode) {
    setObjectName(QStringLiteral("gallerySection"));
    root_ = new GalleryScreen(std::move(vault), mode);
    (void)push(engine::fadeThrough(root_));
  }

  void requestKeyboardFocus() override {
    if (auto* level = dynamic_cast<ShellSectionScreen*>(topLevel())) level->requestKeyboardFocus();
  }
  QWidget* renameField() const override {
    auto* level = dynamic_cast<ShellSectionScreen*>(topLevel());
    return level ? level->renameField() : nullptr;
  }
  void serveHomeShortcut(HomeShortcutAction action) override {
    if (root_) root_->serveHomeShortcut(action);
  }
  void serveSearchShortcut() override {
    if (auto* level = dynamic_cast<ShellSectionScreen*>(topLevel())) level->serveSearchShortcut();
  }
  engine::Future<void> flushPendingDeletes() override {
    std::vector<QPointer<GalleryScreen>> levels;
    for (const QPointer<GalleryScreen>& level : liveGalleryLevels())
      if (level && isAncestorOf(level)) levels.push_back(level);
    return engine::toFuture([](std::vector<QPointer<GalleryScreen>> levels) -> QCoro::Task<> {
      for (const QPointer<GalleryScreen>& level : levels) {
        if (!level) continue;
        const auto flushed = level->flushPendingDeletes();
        co_await flushed;
      }
    }(std::move(levels)));
  }

 private:
  GalleryScreen* topLevel() const {
    const engine::Route* route = currentRoute();
    QWidget* page = route ? route->page() : nullptr;
    if (!page) return root_;
    if (auto* level = qobject_cast<GalleryScreen*>(page)) return level;
    auto* level = page->findChild<GalleryScreen*>();
    return level ? level : root_.data();
  }

  QPointer<GalleryScreen> root_;
};

// The hidden view session of a shell, shared by its sections: made with the first section and
// gone with the shell (a relock ends the shell and with it every hidden view).
HiddenViewSession* hiddenSessionOf(VaultShell& shell) {
  if (auto* session = shell.findChild<HiddenViewSession*>(QString(), Qt::FindDirectChildrenOnly)) return session;
  auto* session = new HiddenViewSession(shell.vault(), &shell);
  try {
    session->bindSettings(&SettingsScope::of(&shell));
  } catch (const std::logic_error&) {
    // no settings above the shell: the lease keeps its default duration
  }
  return session;
}

QWidget* gallerySection(VaultShell& shell, GalleryMode mode) {
  auto* section = new GallerySectionNavigator(shell.vault(), mode);
  bindHiddenScope(section, hiddenSessionOf(shell));
  return section;
}

}  // namespace

void installGalleryScreens() {
  ShellSectionHooks& sections = shellHooks().sections;
  sections.photos = [](VaultShell& shell) { return gallerySection(shell, GalleryMode::media); };
  sections.files = [](VaultShell& shell) { return gallerySection(shell, GalleryMode::files); };
}

}  // namespace orlimar
