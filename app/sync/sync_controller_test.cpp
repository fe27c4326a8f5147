// The folder and iCloud sync controller: the watch of a real vault folder
// (inotify), one pull at a time, the retry schedule, the folder going away
// and coming back, and the wait for cloud downloads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "engine/async/combinators.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "sync/sync_controller.h"
#include "sync/sync_folder_watch.h"
#include "sync/sync_network.h"
#include "vault/sync_services.h"

#include <sys/stat.h>

#include <deque>
#include <vector>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

// Opening with WriteOnly truncates, so an existing file is replaced, and the bytes are flushed
// when the QFile leaves scope. A failed ASSERT_TRUE returns from this helper alone: the calling
// test is marked failed but runs on.
void writeFile(const QString& path, const QByteArray& bytes = "x") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A vault folder with its four data folders.
struct VaultFolder {
  QTemporaryDir tmp;
  // The vault is a subfolder of the temporary folder, so a test can remove or rename the vault
  // itself while its parent stays. The initializer reads tmp, so tmp has to be declared first.
  QString root = tmp.filePath(QStringLiteral("vault"));
  VaultFolder() {
    // mkpath also creates the missing parents, so the first round makes the vault folder itself.
    for (const char* folder : {"objects", "thumbs", "previews", "oplog"}) QDir(root).mkpath(QLatin1String(folder));
    writeFile(root + QStringLiteral("/vault.pvlt"));
  }
  QString at(const char* relative) const { return root + QLatin1Char('/') + QLatin1String(relative); }
};

TEST(SyncFolderWatch, FollowsContentsAndTheFoldersAsTheyComeAndGo) {
  VaultFolder folder;
  writeFile(folder.at("oplog/a.pvf"));
  VaultFolderWatch watch(folder.root);
  std::vector<VaultFolderEvent> events;
  // Both callbacks are set before start(), so no early event can arrive without a receiver.
  watch.onEvent = [&](const VaultFolderEvent& e) { events.push_back(e); };
  bool ended = false;
  watch.onEnded = [&](std::exception_ptr) { ended = true; };
  engine::testkit::waitFor(watch.start());
  // Matches the path alone, whatever the kind of event. Where a path is removed and then made
  // again, the removal would already satisfy it, which is why waitCreated also checks the kind.
  auto seen = [&](const QString& path) {
    return std::any_of(events.begin(), events.end(), [&](const VaultFolderEvent& e) { return e.path == path; });
  };
  auto waitSeen = [&](const QString& path) { return waitUntil([&] { return seen(path); }); };
  auto waitCreated = [&](const QString& path) {
    return waitUntil(
        [&] {
          return std::any_of(events.begin(), events.end(), [&](const VaultFolderEvent& e) {
            return e.path == path && e.kind == VaultFolderEvent::Kind::create;
          });
        },
        10s);
  };

  // An attribute change is not reported; the write after it is, in order.
  ASSERT_EQ(::chmod(QFile::encodeName(folder.at("oplog/a.pvf")).constData(), 0600), 0);
  // This write serves as a fence. Events arrive in order, so once t.pvf has been seen, an event
  // for the earlier chmod would already be in the list, and its absence can be checked at once
  // instead of after a timeout. The first write of a.pvf came before the watch existed.
  writeFile(folder.at("thumbs/t.pvf"));
  ASSERT_TRUE(waitSeen(folder.at("thumbs/t.pvf")));
  EXPECT_FALSE(seen(folder.at("oplog/a.pvf")));

  // A data folder made anew is watched from then on.
  ASSERT_TRUE(QDir(folder.at("objects")).removeRecursively());
  ASSERT_TRUE(QDir(folder.root).mkdir(QStringLiteral("objects")));
  // Its creation, not the removal just before, says the new folder is watched.
  ASSERT_TRUE(waitCreated(folder.at("objects")));
  writeFile(folder.at("objects/o.pvf"));
  ASSERT_TRUE(waitSeen(folder.at("objects/o.pvf")));

  // The vault folder moved away, and a new one in its place.
  events.clear();
  ASSERT_TRUE(QDir().rename(folder.root, folder.tmp.filePath(QStringLiteral("moved"))));
  ASSERT_TRUE(waitSeen(folder.root));
  EXPECT_NE(events.back().kind, VaultFolderEvent::Kind::modify);
  // An inotify watch stays with a directory when it is renamed, so this write lands in a directory
  // that was watched under its old path.
  writeFile(folder.tmp.filePath(QStringLiteral("moved/oplog/late.pvf")));
  events.clear();
  ASSERT_TRUE(QDir().mkpath(folder.root));
  ASSERT_TRUE(waitCreated(folder.root));
  // Each level is made only after the one above it was reported. Made all at once, the inner
  // folder or file could appear before its parent is watched.
  ASSERT_TRUE(QDir(folder.root).mkdir(QStringLiteral("oplog")));
  ASSERT_TRUE(waitCreated(folder.at("oplog")));
  writeFile(folder.at("oplog/b.pvf"));
  ASSERT_TRUE(waitSeen(folder.at("oplog/b.pvf")));
  EXPECT_FALSE(seen(folder.tmp.filePath(QStringLiteral("moved/oplog/late.pvf"))));
  EXPECT_FALSE(ended);
}

// The vault core's pull, as the controller sees it.
struct FakeCore {
  int calls = 0;
  bool hold = false;
  bool reportChange = false;
  std::exception_ptr failure;
  std::deque<engine::Promise<void>> held;

  // The switches are tested in order: hold wins over failure, and failure over reportChange. Every
  // call is counted, including held and failing ones. A held call drops onChanged, so releasing it
  // later reports no change.
  engine::Future<void> pull(std::function<void()> onChanged) {
    ++calls;
    if (hold) {
      held.emplace_back();
      return held.back().future();
    }
    if (failure) return engine::makeFailedFuture<void>(failure);
    if (reportChange) onChanged();
    return engine::makeReadyFuture();
  }
  // Completes the oldest held pull. One must be waiting, because front() on an empty deque is
  // undefined. The promise leaves the deque before it is completed, so a pull started by a
  // continuation finds the queue already updated.
  void release(std::exception_ptr error = nullptr) {
    engine::Promise<void> next = held.front();
    held.pop_front();
    if (error)
      next.setException(error);
    else
      next.setValue();
  }
};

// iCloud as the controller sees it.
struct FakeCloud {
  std::optional<ICloudDownloadState> state;
  int stateCalls = 0;
  std::exception_ptr syncError;
};

struct Rig {
  // The ports capture this rig by pointer, so it must stay in place and outlive the controller.
  // The tests declare it first and dispose the controller before they end.
  VaultFolder folder;
  SyncNetwork network;
  FakeCore core;
  FakeCloud cloud;

  SyncControllerPorts ports() {
    // Ports not replaced below keep their defaults, so the folder tests react to real file changes
    // while the core and iCloud are fakes.
    SyncControllerPorts p = defaultSyncControllerPorts();
    p.pullAndNotify = [this](std::shared_ptr<AppVault>, std::function<bool()>, std::function<void()> onChanged) {
      return core.pull(std::move(onChanged));
    };
    p.downloadState = [this](const QString&) {
      ++cloud.stateCalls;
      return engine::makeReadyFuture(cloud.state);
    };
    p.throwIfSyncFailed = [this](const QString&, bool) {
      return cloud.syncError ? engine::makeFailedFuture<void>(cloud.syncError) : engine::makeReadyFuture();
    };
    return p;
  }
  // No vault is needed, since the replaced pull ignores that argument. A fake clock passed here is
  // held by reference and must outlive the controller.
  std::shared_ptr<SyncController> make(const QString& channel, engine::Clock& clock = engine::Clock::instance()) {
    return SyncController::create(nullptr, folder.root, channel, &network, ports(), clock);
  }
};

// Also true when no pull has started yet, so callers first wait for a sign that one did, such as a
// call count.
bool settle(const std::shared_ptr<SyncController>& c) {
  return waitUntil([&] { return !c->syncing().value(); });
}

TEST(SyncController, RunsOnePullAtATimeAndHandsEveryCallerTheLastAnswer) {
  Rig rig;
  rig.core.hold = true;
  auto controller = rig.make(QStringLiteral("webdav"));
  const engine::Future<bool> first = controller->pull();
  engine::testkit::pumpEvents();
  ASSERT_EQ(rig.core.calls, 1);
  // Three requests made while the first pull is held share one follow-up: the core's count goes
  // from 1 to 2, not to 4.
  std::vector<engine::Future<bool>> later = {controller->pull(), controller->pull(), controller->pull()};
  rig.core.release();
  ASSERT_TRUE(waitUntil([&] { return rig.core.calls == 2; }));
  // The first core pull has succeeded, but its caller still waits, because the follow-up decides
  // the answer. That one fails, so all four futures give false.
  EXPECT_FALSE(first.isFinished());
  rig.core.release(std::make_exception_ptr(std::runtime_error("core failed")));
  for (const auto& f : later) EXPECT_FALSE(engine::testkit::waitFor(f));
  EXPECT_FALSE(engine::testkit::waitFor(first));
  EXPECT_EQ(rig.core.calls, 2);
  EXPECT_TRUE(controller->lastError().value());
  controller->dispose();
}

TEST(SyncController, ChangedDataFilesOweTheLibraryOneReload) {
  Rig rig;
  auto controller = rig.make(QStringLiteral("folder"));
  controller->start();
  // The first pull, and one more once the watch is up.
  ASSERT_TRUE(waitUntil([&] { return rig.core.calls >= 2; }));
  ASSERT_TRUE(settle(controller));
  // Taken only once the controller is idle, so a start-up pull cannot pass for one caused by the
  // writes below.
  const int before = rig.core.calls;
  // The core sees no change, yet the data folder did: one reload.
  writeFile(rig.folder.at("thumbs/t.pvf"));
  writeFile(rig.folder.at("vault.pvlt"), "newer");
  ASSERT_TRUE(waitUntil([&] { return controller->changeRevision().value() == 1; }))
      << controller->changeRevision().value();
  // The revision is read again after the pulls end, so a second reload from the same two writes
  // would show as 2.
  ASSERT_TRUE(settle(controller));
  EXPECT_EQ(controller->changeRevision().value(), 1);
  EXPECT_GT(rig.core.calls, before);
  EXPECT_TRUE(controller->lastSuccess().value());
  controller->dispose();
}

TEST(SyncController, AMissingVaultFolderIsReportedAndPickedUpWhenItReturns) {
  Rig rig;
  auto controller = rig.make(QStringLiteral("folder"));
  controller->start();
  ASSERT_TRUE(waitUntil([&] { return rig.core.calls >= 2 && !controller->syncing().value(); }));
  const int before = rig.core.calls;

  ASSERT_TRUE(QDir(rig.folder.root).removeRecursively());
  ASSERT_TRUE(waitUntil([&] { return controller->lastError().value() != nullptr; }));
  try {
    std::rethrow_exception(controller->lastError().value());
  } catch (const SyncLocationUnavailable& e) {
    EXPECT_EQ(e.path(), rig.folder.root);
    // On Linux, errno 2 is ENOENT, no such file or directory.
    EXPECT_EQ(e.osCode(), 2);
  } catch (...) {
    ADD_FAILURE() << "not SyncLocationUnavailable";
  }
  EXPECT_EQ(rig.core.calls, before);  // the core is never asked about a missing folder
  EXPECT_FALSE(engine::testkit::waitFor(controller->pull()));
  EXPECT_EQ(rig.core.calls, before);

  // Only the vault folder is made again, without its data folders, and the test calls no pull():
  // the controller has to notice the return itself.
  ASSERT_TRUE(QDir().mkpath(rig.folder.root));
  ASSERT_TRUE(waitUntil([&] { return rig.core.calls > before && !controller->lastError().value(); }));
  EXPECT_TRUE(settle(controller));
  controller->dispose();
}

TEST(SyncController, RetriesAfter3And6And12ThenEvery24Seconds) {
  engine::FakeClock clock;
  Rig rig;
  rig.core.failure = std::make_exception_ptr(std::runtime_error("core failed"));
  auto controller = rig.make(QStringLiteral("webdav"), clock);
  EXPECT_FALSE(engine::testkit::waitFor(controller->pull()));
  // Checks both sides of the deadline. For 3 s, nothing may run after 2999 ms, and the last
  // millisecond must bring exactly one pull. Waiting for syncing to drop lets that pull end before
  // the next delay is measured.
  auto nextRetryAfter = [&](std::chrono::seconds expected) {
    const int calls = rig.core.calls;
    clock.advance(expected - 1ms);
    engine::testkit::pumpEvents();
    if (rig.core.calls != calls) return false;
    clock.advance(1ms);
    return waitUntil([&] { return rig.core.calls == calls + 1 && !controller->syncing().value(); });
  };
  // Counted from the first failure, these retries fall at 3, 9, 21, 45 and 69 s of fake time.
  // start() is not called, so they come from the schedule alone.
  for (const auto delay : {3s, 6s, 12s, 24s, 24s}) EXPECT_TRUE(nextRetryAfter(delay)) << delay.count();
  rig.core.failure = nullptr;
  EXPECT_TRUE(nextRetryAfter(24s));
  EXPECT_FALSE(controller->lastError().value());
  // The success before this resets the schedule, so a new failure is retried after 3 s again, not
  // 24 s.
  rig.core.failure = std::make_exception_ptr(std::runtime_error("core failed"));
  EXPECT_FALSE(engine::testkit::waitFor(controller->pull()));
  EXPECT_TRUE(nextRetryAfter(3s));
  controller->dispose();
}

TEST(SyncController, ICloudSucceedsOnlyOnceNothingIsDownloading) {
  engine::FakeClock clock;
  Rig rig;
  // Four items are pending and two are ready. When the downloads finish below, the counts become 0
  // and 6.
  rig.cloud.state = ICloudDownloadState{100, 4, 2};
  auto controller = rig.make(QStringLiteral("icloud"), clock);

  // Before the first download state, a pull holds its success back.
  EXPECT_TRUE(engine::testkit::waitFor(controller->pull()));
  EXPECT_FALSE(controller->lastSuccess().value());

  controller->start();
  ASSERT_TRUE(waitUntil([&] { return rig.cloud.stateCalls >= 1 && !controller->lastError().value(); }));
  engine::testkit::pumpEvents();
  EXPECT_TRUE(controller->syncing().value());  // four items still downloading
  EXPECT_FALSE(controller->lastSuccess().value());

  // Polled every 3 s while items pend.
  const int polls = rig.cloud.stateCalls;
  clock.advance(3s);
  ASSERT_TRUE(waitUntil([&] { return rig.cloud.stateCalls == polls + 1; }));

  // The downloads finish: the ready count moves, which pulls, and success is recorded.
  const int pulls = rig.core.calls;
  rig.cloud.state = ICloudDownloadState{300, 0, 6};
  clock.advance(3s);
  ASSERT_TRUE(waitUntil([&] { return rig.core.calls > pulls && !controller->syncing().value(); }));
  EXPECT_TRUE(controller->lastSuccess().value());

  // An iCloud sync error is what the pull reports.
  rig.cloud.syncError = std::make_exception_ptr(ICloudSyncException(QStringLiteral("quotaExceeded")));
  EXPECT_FALSE(engine::testkit::waitFor(controller->pull()));
  try {
    std::rethrow_exception(controller->lastError().value());
  } catch (const ICloudSyncException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("quotaExceeded"));
  } catch (...) {
    ADD_FAILURE() << "not the iCloud error";
  }
  controller->dispose();
}

}  // namespace
}  // namespace orlimar
