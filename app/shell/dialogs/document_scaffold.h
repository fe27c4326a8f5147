#pragma once

// The frame of full pages (settings pages, document viewers, map pages):
// the page scaffold whose parts all cancel through one escape action, the
// bottom action bar, and the app bar's leading dismiss button.
//
//   auto* page = vaultDocumentScaffold(appBar, editor, [this] { leave(); },
//                                      {.bottomBar = vaultDocumentActionBar(buttons)});
//
// UI thread only.

#include "engine/ui/route.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace orlimar {

struct VaultDocumentScaffoldOptions {
  QWidget* bottomBar = nullptr;
  QWidget* escapeController = nullptr;  // the text field whose composition keeps Escape
  QWidget* floatingButton = nullptr;    // placed 16 from the bottom-right corner of the body
  QString key{};                        // objectName of the page
};

// A page of the app bar (at its preferred height), the body and the
// optional bottom bar and floating button. With an escape action each part
// sits in its own VaultEscapeScope whose cancel action it is, so Escape or
// Ctrl+Period anywhere on the page runs it under the scope's rules.
QWidget* vaultDocumentScaffold(QWidget* appBar, QWidget* body, std::function<void()> escapeAction = {},
                               VaultDocumentScaffoldOptions options = {});

// The bottom bar of document pages: the panel fill (white / 0xFF161A23)
// with a top line in the surface edge colour, at least 16 of padding on every
// side, the content at the right edge at its own height and at most 440
// wide.
QWidget* vaultDocumentActionBar(QWidget* content);

// Marks a page route as a full-screen dialog: its dismiss button is a close
// button instead of a back button.
void setFullscreenDialog(engine::Route* route, bool fullscreenDialog = true);
bool isFullscreenDialog(const engine::Route* route);

// The leading button of an app bar: a back button (a close button on a
// full-screen dialog) shown only while the route it sits in has an active
// route below it. Pressed, it does nothing when its route is no longer the
// one it found or its source is not current; otherwise it runs onDismiss,
// or asks the route's navigator for a polite pop.
class VaultRouteDismissButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit VaultRouteDismissButton(std::function<void()> onDismiss = {}, QWidget* parent = nullptr);

  // Whether the button applies in its route now (else it hides itself).
  bool applies() const;
  bool isCloseButton() const { return close_; }
  void dismiss();

  QSize sizeHint() const override { return QSize(44, 44); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void resolve();

  std::function<void()> onDismiss_;
  QPointer<engine::Route> route_;
  bool close_ = false;
};

// The dismiss button for context's route: nullptr when context sits in a
// route with nothing below it; a button that decides once it is placed when
// context is not in a route yet (a page being built).
VaultRouteDismissButton* vaultRouteDismissButton(QWidget* context, std::function<void()> onDismiss = {});

}  // namespace orlimar
