#pragma once

// The search interface of a library level: the search bar that stands in place of the level's
// title while search is open (back, the field with its chip and clear button, Search by image, the
// Photos section's mode strip with its Search button, the Files section's scope line), the lines
// above the results (status, the smart search introduction, the place chips) and the bodies of a
// search without results. Every control acts through GallerySearchControls; the views follow the
// level's rebuilds and the visual search statuses.
//
//   views.searchBar();         // the bar, shown in place of the level's bars while search is open
//   views.bodyHeader();        // the lines above the results (null when there are none)
//   views.searchEmptyBody();   // the body of a search that shows nothing
//
// UI thread only.

#include "engine/async/subscription.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class QWidget;

namespace orlimar {

class GalleryCommands;
class GallerySearchAppBar;
class GallerySearchHeader;
class GallerySearchEmptyBody;

class GallerySearchViews {
 public:
  explicit GallerySearchViews(GalleryCommands& commands);
  ~GallerySearchViews();
  GallerySearchViews(const GallerySearchViews&) = delete;
  GallerySearchViews& operator=(const GallerySearchViews&) = delete;

  // The search bar (made once); the level's app bars show it while search is open.
  QWidget* searchBar();
  QWidget* bodyHeader();
  QWidget* searchEmptyBody();
  // Brings every view up to the level's state (after each rebuild of the level).
  void sync();
  // Gives the keyboard focus to the field of the open bar.
  void focusField();

  void dispose();

 private:
  GalleryCommands& commands_;
  QPointer<GallerySearchAppBar> bar_;
  QPointer<GallerySearchHeader> header_;
  QPointer<GallerySearchEmptyBody> empty_;
  std::vector<engine::Subscription> subs_;
  bool disposed_ = false;
};

}  // namespace orlimar
