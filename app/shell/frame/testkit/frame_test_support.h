#pragma once

// Shared pieces of the frame's tests: the test vault (vault/testkit), an
// English locale for the whole test program, and a navigator
// in a shown window.

#include "engine/async/future.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "l10n/locale_scope.h"
#include "settings/key_value_store.h"
#include "settings/testkit/memory_store.h"
#include "shell/feedback/snack_bar.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/test_vault.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orlimar::testing {

// One English locale scope for the whole test program (the application
// allows one at a time; the root view uses it when it exists).
inline LocaleScope& englishLocale() {
  static auto* scope = new LocaleScope(QStringList{QStringLiteral("en")});
  return *scope;
}

// A shown window holding a navigator that fills it; the navigator is the
// application's navigator while the window lives.
struct NavigatorWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  engine::Navigator* navigator = new engine::Navigator(window.get());

  explicit NavigatorWindow(QSize size = QSize(900, 640)) {
    window->resize(size);
    navigator->setGeometry(QRect(QPoint(), size));
    window->show();
  }

  // Lets every transition end and queued work run.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      engine::testkit::pumpEvents();
      navigator->finishAnimations();
    }
    engine::testkit::pumpEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // routes that left
  }
};

// The message of the snack shown on context's screen now (empty: none).
inline QString currentSnackText(QWidget* context) {
  SnackMessenger* messenger = SnackMessenger::of(context);
  QWidget* bar = messenger ? messenger->current().widget() : nullptr;
  auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
  return message ? message->message() : QString();
}

}  // namespace orlimar::testing
