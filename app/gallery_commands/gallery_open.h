#pragma once

// Opening items: a folder becomes a nested level, a file goes to the screen that can show it
// (password editor, text editor, PDF viewer, full-screen viewer) or to the share question.
//
// A file open is prepared under a VaultSourceAccess: the object may first have to be
// downloaded and the item is read again before it is shown. The open is dropped, without a
// word, when the level goes, its folder, privacy epoch or hidden visibility changes, the
// section is left, or a newer open supersedes it. A second activation of the item being
// prepared is ignored. UI thread only.

#include "engine/async/future.h"
#include "vault/paged_catalog.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace orlimar {

class GalleryCommands;
class GalleryScreen;
class VaultSourceAccess;

// What a file of this name opens as; the first kind that fits wins.
enum class GalleryOpenKind { secret, text, pdf, unsupported, media };
GalleryOpenKind galleryOpenKind(const QString& name);

// The level is alive, on screen and its source accepts input.
bool galleryInteractive(const GalleryScreen& level);

class GalleryOpener {
 public:
  explicit GalleryOpener(GalleryCommands& commands);
  ~GalleryOpener();
  GalleryOpener(const GalleryOpener&) = delete;
  GalleryOpener& operator=(const GalleryOpener&) = delete;

  // The one entry point for activation. Completes when the chosen screen or dialog has been
  // started (not closed), or when the open was dropped; never fails.
  engine::Future<void> openItem(const VaultItem& item);
  void openFolder(const VaultItem& item);
  // Run when a nested level this level opened has been popped.
  engine::Future<void> syncHiddenVisibilityAfterChildRoute();

  // The id of the file open being prepared, if any.
  std::optional<QString> openInFlight() const;

 private:
  QCoro::Task<> runOpen(VaultItem item);
  QCoro::Task<> openFile(VaultItem item, QPointer<VaultSourceAccess> access);
  QCoro::Task<> openMedia(VaultItem item, QPointer<VaultSourceAccess> access);
  QCoro::Task<> runSync();
  // Starts a screen opened through a hook; refreshes the level silently once it closes.
  void whenClosed(engine::Future<void> closed, bool refresh);
  void showUnsupported(const VaultItem& item);

  GalleryCommands& commands_;
  struct InFlight {
    QPointer<VaultSourceAccess> access;
    QString id;
  };
  std::optional<InFlight> inFlight_;
};

}  // namespace orlimar
