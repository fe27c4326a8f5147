/*
 * Drives a local FrameScheduler through pumpFrame and through events sent to a hidden widget, so
 * nothing has to be drawn and each test starts with empty queues.
 */
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

using namespace orlimar::engine;

TEST(FrameScheduler, PumpFrameRunsPendingCallbacksInOrder) {
  FrameScheduler scheduler;
  std::vector<int> runs;
  scheduler.addPostFrameCallback([&] {
    runs.push_back(1);
    // Lands in pending_ after pumpFrame has emptied it, so it misses this batch and runs in the
    // second pump.
    scheduler.addPostFrameCallback([&] { runs.push_back(3); });  // next frame
  });
  scheduler.addPostFrameCallback([&] { runs.push_back(2); });
  scheduler.pumpFrame();
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  EXPECT_TRUE(scheduler.hasPendingCallbacks());
  scheduler.pumpFrame();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(scheduler.hasPendingCallbacks());
}

TEST(FrameScheduler, CallbacksRunAfterTheWatchedWindowsPaint) {
  FrameScheduler scheduler;
  QWidget window;
  scheduler.watch(&window);
  bool ran = false;
  // The window is never shown, so update() brings no paint and the only frame is the event sent
  // below.
  scheduler.addPostFrameCallback([&] { ran = true; });

  QEvent unrelated(QEvent::Resize);
  QCoreApplication::sendEvent(&window, &unrelated);
  testkit::pumpEvents();
  EXPECT_FALSE(ran);

  QEvent frame(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&window, &frame);
  EXPECT_FALSE(ran);  // not inside the paint, but right after it
  EXPECT_TRUE(testkit::pumpUntil([&] { return ran; }));
}

TEST(FrameScheduler, ForgetsADestroyedWindow) {
  FrameScheduler scheduler;
  {
    QWidget window;
    scheduler.watch(&window);
  }
  EXPECT_EQ(scheduler.window(), nullptr);
  bool ran = false;
  // Without a window the frame request does nothing, and the callback stays pending until
  // pumpFrame.
  scheduler.addPostFrameCallback([&] { ran = true; });
  scheduler.pumpFrame();
  EXPECT_TRUE(ran);
}
