#include "gallery/gallery_screen.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar {

void installGalleryScreens() {
  ShellSectionHooks& sections = shellHooks().sections;
  sections.photos = [](VaultShell& shell) -> QWidget* { return new GalleryScreen(shell.vault(), GalleryMode::media); };
  sections.files = [](VaultShell& shell) -> QWidget* { return new GalleryScreen(shell.vault(), GalleryMode::files); };
}

}  // namespace orlimar
