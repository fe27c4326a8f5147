#pragma once

// Selection on a level: the selection model wired to the level (what is shown, the paged
// timeline, the wait indicator), clicks on items, and the marquee.

#include "engine/async/future.h"
#include "gallery_commands/gallery_selection.h"

namespace orlimar {

class GalleryCommands;

class GallerySelectionControl {
 public:
  explicit GallerySelectionControl(GalleryCommands& commands);
  ~GallerySelectionControl();
  GallerySelectionControl(const GallerySelectionControl&) = delete;
  GallerySelectionControl& operator=(const GallerySelectionControl&) = delete;

  GallerySelection& model() { return model_; }
  const GallerySelection& model() const { return model_; }
  // Leaves select mode (in an update).
  void exitSelectInline();
  // Leaves select mode and gives keyboard focus back to the level after the next frame.
  void exitSelect();
  engine::Future<void> selectAll();
  // Ends a running marquee (released: the drag ended; else it is dropped without applying).
  void marqueeEnd(bool released = false);
  // Forgets the last click (double-click memory).
  void clearMacClick();
  // Raised whenever a pending click must no longer act (visibility switch, rename).
  void bumpClickSerial() { ++clickSerial_; }
  int clickSerial() const { return clickSerial_; }

 private:
  GalleryCommands& commands_;
  GallerySelection model_{false};
  int clickSerial_ = 0;
};

}  // namespace orlimar
