#pragma once

// The keyboard of a level: the key map and type-ahead, focus movement and reveal, and moves
// over the paged timeline.

#include "engine/async/future.h"
#include <QString>

namespace orlimar {

class GalleryCommands;

class GalleryKeyboard {
 public:
  explicit GalleryKeyboard(GalleryCommands& commands);
  ~GalleryKeyboard();
  GalleryKeyboard(const GalleryKeyboard&) = delete;
  GalleryKeyboard& operator=(const GalleryKeyboard&) = delete;

  // Selects exactly id and reveals it.
  void setFocus(const QString& id);
  // Reveals the item after the next layout while it is still the focused (or renamed) item.
  void scrollToFocus(const QString& id);

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
