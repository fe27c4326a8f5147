#pragma once

// Shared fixture of the ui tests: a shown, active window holding an overlay
// whose content is the root navigator.

#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace orlimar::engine::uitest {

inline QWidget* makePage(const QString& name, const QColor& color = QColor(0xF4, 0xF1, 0xEA)) {
  auto* page = new QWidget;
  page->setObjectName(name);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, color);
  page->setPalette(pal);
  page->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(page);
  for (const char* field : {"Field", "Field2"}) {
    auto* edit = new QLineEdit(page);
    edit->setObjectName(name + QLatin1String(field));
    layout->addWidget(edit);
  }
  layout->addStretch();
  return page;
}

// A fixed-size dialog card with two fields.
inline QWidget* makeCard(const QString& name, QSize size = QSize(300, 160)) {
  auto* card = makePage(name, Qt::white);
  card->setFixedSize(size);
  return card;
}

template<typename T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setReduceMotion(false);
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    overlay = new Overlay(window.get());
    overlay->setGeometry(window->rect());
    nav = new Navigator;
    overlay->setContent(nav);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(testkit::pumpUntil([&] { return QApplication::activeWindow() == window.get(); }));
  }

  void TearDown() override {
    window.reset();
    setReduceMotion(false);
    testkit::pumpEvents();
  }

  // Pushes the first page and returns its route.
  Route* pushHome(const QString& name = QStringLiteral("home")) {
    auto route = fadeThrough(makePage(name));
    Route* r = route.get();
    nav->push(std::move(route));
    return r;
  }

  template<typename R>
  R* pushRoute(std::unique_ptr<R> route) {
    R* r = route.get();
    nav->push(std::move(route));
    return r;
  }

  QWidget* focus() const { return QApplication::focusWidget(); }

  // Finishes transitions, runs the end-of-frame callbacks and the events
  // they queue, a few times over.
  void settleFrames() {
    for (int i = 0; i < 4; ++i) {
      nav->finishAnimations();
      FrameScheduler::instance().pumpFrame();
      testkit::pumpEvents();
    }
  }

  std::unique_ptr<QWidget> window;
  Overlay* overlay = nullptr;
  Navigator* nav = nullptr;
};

}  // namespace orlimar::engine::uitest
