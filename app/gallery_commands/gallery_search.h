#pragma once

// The search of a level: opening and closing the bar's state, every change of the text, the
// generations that make stale results harmless, the remembered draft, and name search.

#include "engine/async/future.h"
#include <QString>

namespace orlimar {

class GalleryCommands;

class GallerySearch {
 public:
  explicit GallerySearch(GalleryCommands& commands);
  ~GallerySearch();
  GallerySearch(const GallerySearch&) = delete;
  GallerySearch& operator=(const GallerySearch&) = delete;

  void enterSearch();
  void exitSearch();
  void onSearchChanged(const QString& text);
  void clearSearchInput();
  // The hidden visibility changed: debouncers stop, generations advance and the search closes
  // with every query state cleared (photo and place search included).
  void resetForHiddenVisibility();
  // Gives the keyboard focus to the open search field.
  void focusSearchField();

 private:
  GalleryCommands& commands_;
};

}  // namespace orlimar
