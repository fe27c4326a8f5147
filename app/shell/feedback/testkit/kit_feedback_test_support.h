#pragma once

// The fixture of the feedback kit's tests: a shown window with the overlay
// and the root navigator holding a home page, a fake clock, motion reduced
// (every animation jumps), and helpers for frames and keys.

#include "engine/testkit/fake_clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

namespace orlimar::kittest {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setReduceMotion(true);
    P::setFrostedStyle(true);
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    overlay = new engine::Overlay(window.get());
    overlay->setGeometry(window->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    home = new QWidget;
    home->setObjectName(QStringLiteral("home"));
    auto* layout = new QVBoxLayout(home);
    button = new QPushButton(QStringLiteral("Open"), home);
    button->setObjectName(QStringLiteral("homeButton"));
    layout->addWidget(button);
    layout->addStretch();
    nav->push(engine::fadeThrough(home));
    window->show();
    window->activateWindow();
    ASSERT_TRUE(engine::testkit::pumpUntil([&] { return QApplication::activeWindow() == window.get(); }));
    nav->finishAnimations();
  }

  void TearDown() override {
    window.reset();
    engine::testkit::pumpEvents();
    engine::FrameScheduler::instance().pumpFrame();
    engine::setReduceMotion(false);
    P::setFrostedStyle(true);
  }

  // One drawn frame: the post-frame callbacks, then what they queued.
  void frame() {
    engine::FrameScheduler::instance().pumpFrame();
    flush();
  }
  // Queued calls and deferred deletions (a removed bar's content goes).
  static void flush() {
    engine::testkit::pumpEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    engine::testkit::pumpEvents();
  }
  void settle() {
    flush();
    nav->finishAnimations();
    flush();
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    flush();
  }

  // A key press (repeat: an auto-repeat) sent to the focus widget.
  static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QKeyEvent event(QEvent::KeyPress, key, modifiers, QString(), repeat);
    QApplication::sendEvent(target, &event);
  }
  static void release(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    if (!target) return;
    QKeyEvent event(QEvent::KeyRelease, key, Qt::NoModifier, QString(), false);
    QApplication::sendEvent(target, &event);
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  std::unique_ptr<QWidget> window;
  engine::Overlay* overlay = nullptr;
  engine::Navigator* nav = nullptr;
  QWidget* home = nullptr;
  QPushButton* button = nullptr;
};

}  // namespace orlimar::kittest
