#pragma once

// Hidden-item visibility of a level: the bar above the content while hidden items show, and
// switching the visibility with the shell's consent.

#include "engine/async/future.h"
#include "security/hidden_items.h"

namespace orlimar {

class GalleryCommands;

class GalleryHiddenView {
 public:
  explicit GalleryHiddenView(GalleryCommands& commands);
  ~GalleryHiddenView();
  GalleryHiddenView(const GalleryHiddenView&) = delete;
  GalleryHiddenView& operator=(const GalleryHiddenView&) = delete;

  // Asks the shell, then applies.
  engine::Future<void> setHiddenVisibility(HiddenVisibility visibility);
  // Applies a visibility the shell has granted.
  engine::Future<void> applyHiddenVisibility(HiddenVisibility visibility);

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
