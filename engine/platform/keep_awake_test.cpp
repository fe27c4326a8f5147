#include "engine/platform/keep_awake.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlimar::engine {
namespace {

// Records the calls; the test answers Inhibit calls when it wants.
class ScriptedInhibitor : public ScreenSaverInhibitor {
 public:
  struct Log {
    std::vector<InhibitDone> pending;
    std::vector<quint32> lifted;  // by KeepAwake or, for unwanted cookies, by the inhibitor
    int inhibits = 0;
  };
  explicit ScriptedInhibitor(Log* log) : log_(log) {}
  void inhibit(const QString&, const QString&, InhibitDone done) override {
    ++log_->inhibits;
    log_->pending.push_back(std::move(done));
  }
  void uninhibit(quint32 cookie) override { log_->lifted.push_back(cookie); }

  // Answers the oldest pending call as the D-Bus inhibitor does.
  static void answer(Log& log, std::optional<quint32> cookie) {
    InhibitDone done = std::move(log.pending.front());
    log.pending.erase(log.pending.begin());
    if (!done(cookie) && cookie) log.lifted.push_back(*cookie);
  }

 private:
  Log* log_;
};

TEST(KeepAwakeTest, InhibitsOnceWhileAnyHolderRemains) {
  ScriptedInhibitor::Log log;
  KeepAwake keepAwake(std::make_unique<ScriptedInhibitor>(&log));
  {
    KeepAwake::Token a = keepAwake.acquire();
    KeepAwake::Token b = keepAwake.acquire();
    EXPECT_EQ(log.inhibits, 1);
    ScriptedInhibitor::answer(log, 7u);
    EXPECT_TRUE(keepAwake.isInhibited());

    KeepAwake::Token moved = std::move(a);
    EXPECT_FALSE(a.isHeld());
    moved.release();
    moved.release();  // twice is once
    EXPECT_EQ(keepAwake.holderCount(), 1);
    EXPECT_TRUE(log.lifted.empty());
  }
  EXPECT_EQ(log.lifted, std::vector<quint32>{7u});
  EXPECT_FALSE(keepAwake.isInhibited());

  KeepAwake::Token again = keepAwake.acquire();
  EXPECT_EQ(log.inhibits, 2);
}

TEST(KeepAwakeTest, AnswersArrivingLateAreHandled) {
  ScriptedInhibitor::Log log;
  KeepAwake keepAwake(std::make_unique<ScriptedInhibitor>(&log));

  // Every holder left before the screen saver answered: lift it at once.
  keepAwake.acquire().release();
  ScriptedInhibitor::answer(log, 11u);
  EXPECT_EQ(log.lifted, std::vector<quint32>{11u});
  EXPECT_FALSE(keepAwake.isInhibited());

  // Left and came back while the call was out: one call, kept.
  keepAwake.acquire().release();
  KeepAwake::Token held = keepAwake.acquire();
  EXPECT_EQ(log.inhibits, 2);
  ScriptedInhibitor::answer(log, 12u);
  EXPECT_TRUE(keepAwake.isInhibited());

  // A failed call leaves nothing to lift and the next first holder retries.
  held.release();
  KeepAwake::Token next = keepAwake.acquire();
  ScriptedInhibitor::answer(log, std::nullopt);
  EXPECT_FALSE(keepAwake.isInhibited());
  next.release();
  KeepAwake::Token retry = keepAwake.acquire();
  EXPECT_EQ(log.inhibits, 4);
}

TEST(KeepAwakeTest, TokensOutliveTheirKeepAwake) {
  ScriptedInhibitor::Log log;
  KeepAwake::Token token;
  {
    KeepAwake keepAwake(std::make_unique<ScriptedInhibitor>(&log));
    token = keepAwake.acquire();
    ScriptedInhibitor::answer(log, 3u);
  }
  EXPECT_EQ(log.lifted, std::vector<quint32>{3u});
  EXPECT_FALSE(token.isHeld());
  token.release();  // harmless
}

}  // namespace
}  // namespace orlimar::engine
