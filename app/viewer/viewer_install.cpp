/*
 * Opens the viewer as a route and hooks it into the library. The screen is wrapped in an escape
 * scope, then in the hidden-page protection, and pushed on the navigator; the returned future
 * follows that route.
 */
#include "viewer/viewer_install.h"

#include "engine/ui/navigator.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "security/hidden_items.h"
#include "shell/dialogs/escape_scope.h"
#include "shell/feedback/shell_hooks.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_audio_session.h"
#include "viewer/viewer_menu_preview.h"
#include "viewer/viewer_video_page.h"

#include <QPointer>

namespace orlimar {

engine::Future<void> openMediaViewer(QWidget* context, MediaViewerRequest request) {
  auto* nav = engine::Navigator::of(context, true);
  if (!nav) return engine::makeReadyFuture();
  auto* screen = new MediaViewerScreen(std::move(request), &makeViewerVideoPage);
  // The callback holds a guarded pointer because it may be called after the screen is gone.
  auto* scope = new VaultEscapeScope(screen, [screen = QPointer<MediaViewerScreen>(screen)] {
    if (screen) screen->cancelViewer();
  });
  auto route = makeViewerRoute(protectHiddenPage(context, scope));
  // The route's result is dropped unread, so callers learn only that the viewer closed.
  return nav->push(std::move(route)).then(nullptr, [](const engine::Future<engine::RouteResult>&) {});
}

void installMediaViewer() {
  // A relock leaves no player holding exclusive audio.
  shellHooks().relock.audioSessionReset = [] { AudioSession::instance().reset(); };
  galleryCommandHooks().itemMenuPreview = [](const ItemMenuPreviewArgs& args) -> QWidget* {
    return new ItemMenuPreview(args);
  };
  galleryCommandHooks().openMediaViewer = &openMediaViewer;
}

}  // namespace orlimar
