#pragma once

// Search by object, from the gallery's side: the query photo is chosen with the image picker,
// decoded, handed to the object page (visual search's, through visual_search_port.h) while its
// detection and encoding start in the background, and the framed selection becomes the object
// query of photo search. The page can be opened again on the current object query.
//
//   commands.objectSearch().startObjectSearch();    // "Search by image"
//   commands.objectSearch().reopenObjectSearch();   // the query thumbnail in the field
//
// One flow at a time; it ends without effect once the level's search moves on (another vault, a
// privacy lock, the bar closed or its text changed, the level left). A draft typed meanwhile is
// kept for the level. UI thread only.

#include "engine/async/future.h"
#include "gallery_commands/visual_search_port.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace orlimar {

class GalleryCommands;
class GalleryScreen;
class VaultSourceAccess;

// How the query photo is chosen over a level: a widget above the level may provide one through
// engine::Scope; without it the system's file dialog on image files asks.
struct ObjectSearchImagePicker {
  // The chosen image's path, or empty when cancelled.
  std::function<engine::Future<QString>(QWidget* context)> pickImage;
};

class GalleryObjectSearch {
 public:
  explicit GalleryObjectSearch(GalleryCommands& commands);
  ~GalleryObjectSearch();
  GalleryObjectSearch(const GalleryObjectSearch&) = delete;
  GalleryObjectSearch& operator=(const GalleryObjectSearch&) = delete;

  // Ignored while a flow runs, a photo search runs or the level takes no input.
  engine::Future<void> startObjectSearch();
  // Nothing without an object query.
  engine::Future<void> reopenObjectSearch();
  // A flow (pick, frame, search) runs.
  bool opening() const { return opening_; }

  void dispose();

 private:
  using Body = std::function<QCoro::Task<>(VaultSourceAccess& source)>;
  GalleryScreen& level() const;
  bool mounted() const;
  QCoro::Task<> withSource(Body body);
  QCoro::Task<> start(VaultSourceAccess& source);
  QCoro::Task<> reopen(VaultSourceAccess& source, ObjectQuerySession session);
  QCoro::Task<std::optional<QByteArray>> pickQueryImage(std::function<bool()> isCurrent);
  QCoro::Task<> frameAndSearch(QImage image, ObjectQuerySession session, VaultSourceAccess& source,
                               std::optional<QString> initialText);
  void afterFrameSubmit(ObjectQuerySession session, const ObjectSearchSelection& selection);

  GalleryCommands& commands_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool opening_ = false;
};

}  // namespace orlimar
