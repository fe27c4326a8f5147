/*
 * Checks that relockTeardown() clears the session state in a fixed order, closes the vault last
 * and gets past failing steps. The base fixture replaces the reset hooks with recorders, so the
 * order of the steps and the state they saw end up as strings in one shared log. openSession()
 * fills the app-wide session state and empties that log; a test then runs the teardown and
 * compares the log, the flags and the number of closes. The second fixture adds a fake clock and a
 * failure reporter writing to the same log, so a timeout passes without real waiting.
 */
#include "shell/frame/relock.h"

#include "session/session_flags.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "session/session.h"
#include "engine/platform/scoped_override.h"
#include "engine/async/spawn.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/image_cache.h"
#include "shell/feedback/shell_hooks.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>
#include <stdexcept>

namespace orlimar {
namespace {

using testing::TestVault;

// A session service that records its disposal into the shared log, with the
// state of the flags at that moment.
class RecordingService final : public SessionService {
 public:
  RecordingService(QStringList& log, QString name) : log_(log), name_(std::move(name)) {}
  // The flag is formatted as a number: "mirror (unlocked=1)" means the disposal ran before the
  // session was marked locked.
  void dispose() override { log_ << QStringLiteral("%1 (unlocked=%2)").arg(name_).arg(appUnlocked().value()); }

 private:
  // Refers to the fixture's log, so a service must not be disposed after its fixture is gone.
  QStringList& log_;
  QString name_;
};

// Works on app-wide state, which outlives a single test, so SetUp() and TearDown() have to frame
// each one.
class RelockTest : public ::testing::Test {
 protected:
  engine::ScopedOverride<RelockResets> resets_{shellHooks().relock};

  void SetUp() override {
    RelockResets& r = shellHooks().relock;
    // The order of this table has no effect on the tests: it only assigns the hooks, and the
    // teardown decides when they run.
    const std::pair<std::function<void()>*, const char*> steps[] = {
        {&r.revokeLeases, "revokeLeases"},
        {&r.removePrivateCopies, "removePrivateCopies"},
        {&r.integrityReset, "integrityReset"},
        {&r.dedupeIndexReset, "dedupeIndexReset"},
        {&r.thumbColorReset, "thumbColorReset"},
        {&r.stopMirror, "stopMirror"},
        {&r.audioSessionReset, "audioSessionReset"},
        {&r.clearPinyinCache, "clearPinyinCache"},
        {&r.disposeVisualSearch, "disposeVisualSearch"},
        {&r.clearMapCaches, "clearMapCaches"},
    };
    for (const auto& [reset, name] : steps) {
      // Copied into the lambda by value, because the hook runs long after this loop has ended.
      const QString label = QString::fromLatin1(name);
      *reset = [this, label] { log << QStringLiteral("%1 (vault=%2)").arg(label).arg(appVault() != nullptr); };
    }
    // Logs only the clearing. The test without a session counts on this staying silent when the
    // value was empty already.
    derivedSub = derivedMediaChanged().listen([this](const auto& v) {
      if (!v) log << QStringLiteral("derivedMedia cleared");
    });
  }

  // Empties what a test may have left set, so the next one starts without a session and no service
  // keeps pointing at this fixture's log.
  void TearDown() override {
    appVault().reset();
    appSyncController().reset();
    setAppMirror(nullptr);
    appUnlocked().setValue(false);
    derivedMediaChanged().setValue(std::nullopt);
  }

  // An unlocked session with a vault, a sync controller and a mirror.
  std::shared_ptr<TestVault> openSession() {
    auto vault = std::make_shared<TestVault>();
    appVault() = vault;
    appUnlocked().setValue(true);
    appSyncController() = std::make_shared<RecordingService>(log, QStringLiteral("syncController"));
    setAppMirror(std::make_shared<RecordingService>(log, QStringLiteral("mirror")));
    derivedMediaChanged().setValue(DerivedMediaChange{vault, QStringLiteral("item"), 1});
    appVaultDamage() = {{QStringLiteral("oplog/x.pvf"), QStringLiteral("catalog file"), true}};
    // Leaves only the teardown's own entries for the test to compare; in a loop it also drops
    // those of the round before.
    log.clear();
    // The caller's pointer keeps the vault alive after the teardown has dropped its own, so
    // closeCalls can still be read.
    return vault;
  }

  QStringList log;
  engine::Subscription derivedSub;
};

TEST_F(RelockTest, ClearsTheSessionInOrderAndClosesTheVaultLast) {
  auto vault = openSession();
  // Left unfulfilled until the end of the test, which holds the teardown at the point where the
  // close has begun but not finished.
  engine::Promise<void> closing;
  vault->onClose = [&] {
    log << QStringLiteral("close");
    return closing.future();
  };

  // The vault flag turns from 1 to 0 between stopMirror and audioSessionReset: the earlier resets
  // can still reach the open vault, the later ones no longer find it. The sync controller and the
  // mirror log unlocked=1 because the flag drops only after both are disposed.
  auto done = relockTeardown();
  // Everything but the close happened synchronously.
  EXPECT_EQ(log, (QStringList{
                     "derivedMedia cleared",
                     "revokeLeases (vault=1)",
                     "removePrivateCopies (vault=1)",
                     "integrityReset (vault=1)",
                     "dedupeIndexReset (vault=1)",
                     "thumbColorReset (vault=1)",
                     "syncController (unlocked=1)",
                     "stopMirror (vault=1)",
                     "mirror (unlocked=1)",
                     "audioSessionReset (vault=0)",
                     "clearPinyinCache (vault=0)",
                     "disposeVisualSearch (vault=0)",
                     "clearMapCaches (vault=0)",
                     "close",
                 }));
  // The returned future follows the close, while the state checked below is cleared already.
  EXPECT_FALSE(done.isFinished());
  EXPECT_EQ(appVault(), nullptr);
  EXPECT_EQ(appSyncController(), nullptr);
  EXPECT_EQ(appMirror(), nullptr);
  EXPECT_TRUE(appVaultDamage().empty());
  EXPECT_FALSE(appUnlocked().value());
  closing.setValue();
  engine::testkit::waitFor(done);
}

TEST_F(RelockTest, AFailingCloseReachesTheCallerWithEverythingCleared) {
  auto vault = openSession();
  vault->onClose = [] {
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("disk gone")));
  };
  // A throwing reset is reported and does not stop the later steps.
  shellHooks().relock.integrityReset = [] { throw std::runtime_error("reset failed"); };

  auto done = relockTeardown();
  // The failure of the close reaches the waiting caller only through the future; relockTeardown()
  // itself returned normally.
  EXPECT_THROW(engine::testkit::waitFor(done), std::runtime_error);
  EXPECT_EQ(vault->closeCalls, 1);
  EXPECT_EQ(appVault(), nullptr);
  EXPECT_FALSE(appUnlocked().value());
  EXPECT_EQ(appSyncController(), nullptr);
  EXPECT_EQ(appMirror(), nullptr);
  // This reset comes after both the throwing one and the removal of the vault, so its entry shows
  // that the run went on past them.
  EXPECT_TRUE(log.contains(QStringLiteral("disposeVisualSearch (vault=0)")));
}

TEST_F(RelockTest, WithoutASessionEveryResetRunsAndNothingIsClosed) {
  // The second round shows that a teardown does not use up the hooks and can be repeated on an
  // empty session.
  for (int round = 0; round < 2; ++round) {
    log.clear();
    auto done = relockTeardown();
    EXPECT_TRUE(done.isFinished());
    EXPECT_NO_THROW(done.result());
    EXPECT_EQ(log.size(), 10);  // the ten registered resets; nothing else was there to clear
  }
}

TEST_F(RelockTest, ASecondTeardownDuringTheCloseClosesNothingMore) {
  auto vault = openSession();
  engine::Promise<void> closing;
  vault->onClose = [&] { return closing.future(); };
  auto first = relockTeardown();
  // The first call took the vault out of appVault() before closing it, so this one finds none and
  // completes at once, although the first close is still pending.
  auto second = relockTeardown();
  EXPECT_TRUE(second.isFinished());
  EXPECT_EQ(vault->closeCalls, 1);
  closing.setValue();
  engine::testkit::waitFor(first);
}

// The pre-close stage, on the fake clock, with the failure reports collected.
class RelockPreCloseTest : public RelockTest {
 protected:
  void SetUp() override {
    RelockTest::SetUp();
    // The reporter captures this fixture, so TearDown() must put the previous one back before the
    // fixture goes away.
    previousReporter_ = engine::setFailureReporter(
        [this](const QString& label, std::exception_ptr) { log << QStringLiteral("reported: ") + label; });
  }
  void TearDown() override {
    engine::setFailureReporter(previousReporter_);
    RelockTest::TearDown();
  }

  // Registers a step that logs its call and answers `answer`.
  engine::Subscription addStep(const QString& name, std::function<engine::Future<void>()> answer) {
    // The step stays registered through the returned subscription, so a test has to keep it in a
    // variable until the teardown has run. The answer runs after the log entry, which means that a
    // step that throws is still recorded as called.
    return addRelockPreCloseStep([this, name, answer] {
      log << QStringLiteral("%1 (vault=%2, unlocked=%3)")
                 .arg(name)
                 .arg(appVault() != nullptr)
                 .arg(appUnlocked().value());
      return answer();
    });
  }

  // Declared before scopedClock, which is built from it and therefore has to be destroyed first.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  engine::FailureReporter previousReporter_;
};

TEST_F(RelockPreCloseTest, APendingStepDelaysTheCloseUntilItFinishes) {
  auto vault = openSession();
  engine::Promise<void> deletes;
  auto pending = addStep(QStringLiteral("deletes"), [&] { return deletes.future(); });
  auto ready = addStep(QStringLiteral("ready"), [] { return engine::makeReadyFuture(); });
  // Gives the image cache something to lose, so the count of 0 at the end proves that it was
  // cleared.
  engine::ImageCache::instance().insert(QStringLiteral("thumb"), QImage(4, 4, QImage::Format_ARGB32));

  auto done = relockTeardown();
  auto second = relockTeardown();  // joins the same wait; calls no step again
  engine::testkit::pumpEvents();
  // One millisecond short of the limit: at 4999 of 5000 ms the wait must still be on.
  clock.advance(kRelockPreCloseTimeout - std::chrono::milliseconds(1));
  engine::testkit::pumpEvents();
  // Both steps ran with the vault open and unlocked; nothing else happened yet.
  EXPECT_EQ(log, (QStringList{"deletes (vault=1, unlocked=1)", "ready (vault=1, unlocked=1)"}));
  EXPECT_EQ(vault->closeCalls, 0);
  EXPECT_EQ(appVault(), vault);
  EXPECT_FALSE(done.isFinished());
  EXPECT_FALSE(second.isFinished());

  // Both teardowns resume now. Whichever runs first takes and closes the vault, the other finds
  // none, so the close count stays at 1.
  deletes.setValue();
  engine::testkit::waitFor(done);
  engine::testkit::waitFor(second);
  EXPECT_EQ(vault->closeCalls, 1);
  EXPECT_EQ(appVault(), nullptr);
  EXPECT_EQ(engine::ImageCache::instance().count(), 0);
  EXPECT_TRUE(log.contains(QStringLiteral("disposeVisualSearch (vault=0)")));
  EXPECT_TRUE(log.filter(QStringLiteral("reported")).isEmpty());
}

TEST_F(RelockPreCloseTest, StuckOrFailingStepsAreLoggedAndTheVaultStillCloses) {
  struct Case {
    const char* name;
    std::function<engine::Future<void>()> answer;
    std::chrono::milliseconds advance;  // fake time the test lets pass
    const char* reported;
  };
  // Lives outside the loop because the step abandoned in the first round still waits for it in the
  // later ones.
  engine::Promise<void> never;
  // The label ending in "steps" comes from the timeout around the whole stage, the one ending in
  // "step" from the wrapper around a single step.
  const Case cases[] = {
      {"never finishes", [&] { return never.future(); }, kRelockPreCloseTimeout,
       "reported: relock teardown: pre-close steps"},
      {"fails", [] { return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("gone"))); },
       std::chrono::milliseconds(0), "reported: relock teardown: pre-close step"},
      {"throws", []() -> engine::Future<void> { throw std::runtime_error("broken"); }, std::chrono::milliseconds(0),
       "reported: relock teardown: pre-close step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vault = openSession();
    // Registered for this round only: the subscription ends with the loop body, so the stuck step
    // does not hold up the next case.
    auto step = addStep(QStringLiteral("step"), c.answer);
    auto done = relockTeardown();
    engine::testkit::pumpEvents();
    // The stuck step needs the full 5000 ms to pass; the failing ones settle by themselves and
    // need none.
    clock.advance(c.advance);
    engine::testkit::waitFor(done);
    EXPECT_EQ(vault->closeCalls, 1);
    // Compares the whole filtered list, so a second report, such as a timeout after a failed step,
    // would fail the test too.
    EXPECT_EQ(log.filter(QStringLiteral("reported")), QStringList{QString::fromLatin1(c.reported)});
    // The report comes before the session is dropped; the close comes last.
    EXPECT_LT(log.indexOf(QString::fromLatin1(c.reported)), log.indexOf(QStringLiteral("revokeLeases (vault=1)")));
  }
  // The step left behind may still end; nobody waits for it any more.
  never.setValue();
  engine::testkit::pumpEvents();
}

TEST_F(RelockPreCloseTest, AStepUnregisteredBeforeTheRelockIsNotRun) {
  auto vault = openSession();
  auto gone = addStep(QStringLiteral("gone"), [] { return engine::makeReadyFuture(); });
  auto kept = addStep(QStringLiteral("kept"), [] { return engine::makeReadyFuture(); });
  // The teardown copies the list of steps when it starts, so the cancellation has to come before
  // that.
  gone.cancel();
  auto done = relockTeardown();
  EXPECT_TRUE(done.isFinished());  // ready steps: the whole teardown stays synchronous
  // The first entry is the step's, with the vault still open, so it ran ahead of the clearing even
  // without a wait.
  EXPECT_EQ(log.value(0), QStringLiteral("kept (vault=1, unlocked=1)"));
  EXPECT_FALSE(log.contains(QStringLiteral("gone (vault=1, unlocked=1)")));
  EXPECT_EQ(vault->closeCalls, 1);
}

}  // namespace
}  // namespace orlimar
