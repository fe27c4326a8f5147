#pragma once

// Opening items: a folder becomes a nested level, a file goes to the screen that can show it
// (password editor, text editor, PDF viewer, full-screen viewer) or to the share question.

#include "engine/async/future.h"
#include "vault/paged_catalog.h"

namespace orlimar {

class GalleryCommands;

class GalleryOpener {
 public:
  explicit GalleryOpener(GalleryCommands& commands);
  ~GalleryOpener();
  GalleryOpener(const GalleryOpener&) = delete;
  GalleryOpener& operator=(const GalleryOpener&) = delete;

  engine::Future<void> openItem(const VaultItem& item);
  void openFolder(const VaultItem& item);
  // Run when a nested level this level opened has been popped.
  engine::Future<void> syncHiddenVisibilityAfterChildRoute();

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
