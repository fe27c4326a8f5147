// The sync status line and the telemetry of a mirror, driven through the
// mirror's and the controller's notifiers.
#include <gtest/gtest.h>

#include "engine/testkit/testing.h"
#include "l10n/texts.h"
#include "l10n/locale_scope.h"
#include "shell/kit/kit_text.h"
#include "sync/remote_mirror.h"
#include "sync/sync_controller.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync/sync_status_views.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_remote.h"

#include <QTemporaryDir>

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::waitFor;

// A store the views never reach: the mirror is only a holder of notifiers here.
class InertBackend final : public sync::SyncBackend {
 public:
  // Each operation completes as soon as it runs and touches nothing; list() reports an empty
  // store.
  QCoro::Task<> test() override { co_return; }
  QCoro::Task<QSet<QString>> list() override { co_return QSet<QString>(); }
  QCoro::Task<> put(QString, QByteArray) override { co_return; }
  QCoro::Task<> putFile(QString, QString) override { co_return; }
  QCoro::Task<> getToFile(QString, QString, std::int64_t) override { co_return; }
  QCoro::Task<> remove(QString) override { co_return; }
};

// Builds the facts of a connected network in which only the metered flag varies; the offline case
// makes its own map.
Value pathFacts(bool metered) {
  Value::Map map;
  map.emplace_back(Value(QStringLiteral("connected")), Value(true));
  map.emplace_back(Value(QStringLiteral("metered")), Value(metered));
  return Value(std::move(map));
}

// A missing widget and an empty text both give an empty string. Where the difference matters, the
// tests ask shows() instead.
QString textOf(QWidget* view, const char* name) {
  auto* text = dynamic_cast<KitText*>(view->findChild<QWidget*>(QString::fromLatin1(name)));
  return text ? text->text() : QString();
}

bool shows(QWidget* view, const char* name) { return view->findChild<QWidget*>(QString::fromLatin1(name)) != nullptr; }

class SyncViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source reads the metered member at each refresh, so a test changes the flag and then
    // calls probe() for it to take effect.
    network.setSnapshotSource([this] { return engine::makeReadyFuture(pathFacts(metered)); });
    mirror = std::make_shared<RemoteMirror>(
        dir.path(),
        std::make_shared<sync::NamespacedSyncBackend>(std::make_shared<InertBackend>(),
                                                      QStringLiteral("0123456789abcdef0123456789abcdef")),
        [] { return engine::makeReadyFuture(true); }, network, [] { return engine::makeReadyFuture(false); }, nullptr);
  }
  // Disposed here, while the network and the directory it was built with still exist.
  void TearDown() override { mirror->dispose(); }

  // Waits until the refresh is done, so the policy has its new snapshot when this returns.
  void probe() { waitFor(network.refresh()); }
  // The status line's widgets are replaced on each change.
  void settle() {
    // A rebuild retires the old content with deleteLater(), and pumping events may leave such
    // deletions pending. They are delivered explicitly, since otherwise a lookup by name could
    // find a label of the previous build.
    pumpEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  QTemporaryDir dir;
  bool metered = false;
  // Declared before the mirror, which is built over it: members are destroyed in reverse order, so
  // the network goes last.
  SyncNetwork network;
  std::shared_ptr<RemoteMirror> mirror;
};

TEST_F(SyncViews, StatusLineFollowsTheNetworkAndTheRounds) {
  const AppLocalizations& t = texts();
  // Built without a controller and before any probe, so the first checks see the view while the
  // network is still unknown.
  SyncStatusText status(nullptr, mirror, nullptr, &network);
  EXPECT_EQ(textOf(&status, "sync-status-text"), QString());
  EXPECT_FALSE(status.state());  // never probed: "Checking network…"
  mirror->busy().setValue(true);
  settle();
  EXPECT_EQ(status.state(), SyncState::syncing) << "a busy round needs no probe";
  mirror->busy().setValue(false);

  // From here on the network is metered and the mirror idle, which together bring up the pause.
  metered = true;
  probe();
  settle();
  EXPECT_EQ(textOf(&status, "sync-status-pause"), t.syncNetworkWaiting());
  mirror->lastError().setValue(std::make_exception_ptr(std::runtime_error("HTTP 507 insufficient_storage")));
  settle();
  EXPECT_EQ(textOf(&status, "sync-status-error"), t.syncErrorCloudStorageFull()) << "shown under the pause";
  mirror->busy().setValue(true);  // a manual round allowed once
  settle();
  EXPECT_EQ(status.state(), SyncState::syncing);
  EXPECT_FALSE(shows(&status, "sync-status-pause"));

  // The block is lifted while the round still runs. When busy then drops, the error set earlier
  // still stands, so the line goes to failed and not back to the pause.
  metered = false;
  probe();
  mirror->busy().setValue(false);
  // A one-digit hour and minute show that the time is padded: 7:05 must read 07:05.
  const QDateTime failedAt(QDate(2026, 3, 4), QTime(7, 5));
  mirror->lastFailure().setValue(failedAt);
  settle();
  EXPECT_EQ(status.state(), SyncState::failed);
  EXPECT_EQ(textOf(&status, "sync-status-failed-at"), t.syncErrorOccurredAt(QStringLiteral("07:05")));

  const QDateTime succeededAt(QDate(2026, 3, 4), QTime(9, 41));
  // The error has to go as well as the success come, because an error that stands outranks any
  // success. The failure time is left set, and the checks below show that it is not displayed
  // without an error.
  mirror->lastError().setValue(nullptr);
  mirror->lastSuccess().setValue(succeededAt);
  settle();
  EXPECT_EQ(status.state(), SyncState::synced);
  EXPECT_EQ(textOf(&status, "sync-status-text"), t.syncSynced() + QStringLiteral(" \u00B7 09:41"));
  EXPECT_FALSE(shows(&status, "sync-status-error"));
  EXPECT_FALSE(shows(&status, "sync-status-failed-at"));
}

// A round that retries after a failure keeps the failure and its time in
// view: a server that never answers reads as unreachable, not as "Syncing…".
TEST_F(SyncViews, ARetryAfterAFailureKeepsTheFailureInView) {
  const AppLocalizations& t = texts();
  // Probed before the view exists, so the network's checking text does not come into play in this
  // test.
  probe();
  SyncStatusText status(nullptr, mirror, nullptr, &network);
  mirror->busy().setValue(true);
  settle();
  EXPECT_EQ(status.state(), SyncState::syncing);
  EXPECT_FALSE(shows(&status, "sync-status-error")) << "a first round has nothing to report yet";

  // The end of a failed round: the error and its time are set before busy drops, and settle() is
  // called once for all three changes.
  mirror->lastError().setValue(std::make_exception_ptr(sync::NetworkTimeout()));
  mirror->lastFailure().setValue(QDateTime(QDate(2026, 3, 4), QTime(18, 2)));
  mirror->busy().setValue(false);
  settle();
  EXPECT_EQ(status.state(), SyncState::failed);
  // Only busy changes here. The state returns to syncing while the error and the time are expected
  // to stay.
  mirror->busy().setValue(true);  // the next round starts
  settle();
  EXPECT_EQ(status.state(), SyncState::syncing);
  EXPECT_EQ(textOf(&status, "sync-status-error"), t.syncErrorNetwork());
  EXPECT_EQ(textOf(&status, "sync-status-failed-at"), t.syncErrorOccurredAt(QStringLiteral("18:02")));

  mirror->lastError().setValue(nullptr);  // that round succeeded
  mirror->lastSuccess().setValue(QDateTime(QDate(2026, 3, 4), QTime(18, 3)));
  mirror->busy().setValue(false);
  settle();
  EXPECT_EQ(status.state(), SyncState::synced);
  EXPECT_FALSE(shows(&status, "sync-status-error"));
}

// The same controller is shown twice, with the mirror and without it, to tell whose success the
// line uses.
TEST_F(SyncViews, AMirrorThatNeverSucceededHidesTheControllersOlderSuccess) {
  auto controller = SyncController::create(nullptr, dir.path(), QStringLiteral("webdav"), &network);
  // A success one day old, which the view with the mirror must not take for its own.
  controller->lastSuccess().setValue(QDateTime::currentDateTime().addDays(-1));
  probe();
  SyncStatusText status(controller, mirror, nullptr, &network);
  // No settle() is needed, since the constructor has already built the line once.
  EXPECT_EQ(status.state(), SyncState::never);
  SyncStatusText alone(controller, nullptr, nullptr, &network);
  // Without a mirror the controller's success counts, so the same data now reads as synced.
  EXPECT_EQ(alone.state(), SyncState::synced);
  controller->dispose();
}

// A folder on this machine never waits for the network; a remote channel
// shows the pause.
TEST_F(SyncViews, OnlyARemoteChannelShowsANetworkPause) {
  const AppLocalizations& t = texts();
  struct Case {
    const char* channel;
    Value facts;
    QString pause;
  };
  // Offline and unmetered, so that the two reasons for a pause are tested apart from each other.
  const Value offline = Value::map({{"connected", false}, {"metered", false}});
  const std::vector<Case> cases = {
      {"folder", pathFacts(true), QString()},
      {"folder", offline, QString()},
      {"webdav", pathFacts(true), t.syncNetworkWaiting()},
      {"webdav", offline, t.syncNetworkOffline()},
      {"webdav", Value(Value::Map{}), QString()},  // nothing known: counts as an unmetered network
  };
  for (const Case& c : cases) {
    network.setSnapshotSource([&] { return engine::makeReadyFuture(c.facts); });
    // The new source has no effect until it is probed; without this the view would be judged by
    // the facts of the previous case.
    probe();
    auto controller = SyncController::create(nullptr, dir.path(), QString::fromLatin1(c.channel), &network);
    SyncStatusText status(controller, nullptr, nullptr, &network);
    settle();
    EXPECT_EQ(textOf(&status, "sync-status-pause"), c.pause)
        << c.channel << " " << SyncNetwork::describe(c.facts).toStdString();
    // The state and the pause exclude each other. The offline folder expects no pause text and
    // therefore must have a state, while offline webdav expects the text and no state.
    EXPECT_EQ(status.state().has_value(), c.pause.isEmpty()) << c.channel;
    controller->dispose();
  }
}

TEST_F(SyncViews, TelemetryShowsTheRoundAsFarAsItIsKnown) {
  const AppLocalizations& t = texts();
  SyncTelemetry telemetry(mirror, false);
  // Looks the bar up anew on each call, because every rebuild replaces it and a stored pointer
  // would dangle.
  const auto bar = [&telemetry] {
    return dynamic_cast<SyncProgressBar*>(telemetry.findChild<QWidget*>(QStringLiteral("sync-work-progress-bar")));
  };
  EXPECT_EQ(bar(), nullptr) << "no round runs";

  mirror->busy().setValue(true);
  // The arguments are the stage, the total and the done count. Even with 4 of 10 given, these two
  // stages must yield no fraction, and so no counts.
  for (SyncStage stage : {SyncStage::preparing, SyncStage::verifying}) {
    mirror->progress().setValue(SyncWorkProgress(stage, 10, 4));
    settle();
    ASSERT_NE(bar(), nullptr);
    EXPECT_EQ(bar()->value(), std::nullopt) << "indeterminate";
    EXPECT_FALSE(shows(&telemetry, "sync-work-progress-count"));
  }
  // Uploading can be measured: 3 of 8 gives the fraction 0.375 and brings up the count line.
  mirror->progress().setValue(SyncWorkProgress(SyncStage::uploading, 8, 3));
  mirror->uploadProgress().setValue(sync::UploadFileProgress{.sent = 1000, .size = 4000, .resumed = true});
  settle();
  EXPECT_EQ(textOf(&telemetry, "sync-work-progress-count"), QStringLiteral("3 / 8"));
  EXPECT_TRUE(shows(&telemetry, "sync-upload-speed"));
  EXPECT_TRUE(textOf(&telemetry, "sync-file-upload-progress").startsWith(t.syncResumingUpload()));

  // The round fails while downloading: the bar keeps its place in the error colour.
  mirror->progress().setValue(SyncWorkProgress(SyncStage::downloading, 4, 1).failure());
  mirror->busy().setValue(false);
  settle();
  ASSERT_NE(bar(), nullptr);
  // One of four done when the round failed, so the bar stands at 1 / 4 = 0.25 instead of sweeping.
  EXPECT_EQ(bar()->value(), std::optional<double>(0.25));
  EXPECT_TRUE(textOf(&telemetry, "sync-work-progress").endsWith(t.syncProgressPaused()));
  EXPECT_FALSE(shows(&telemetry, "sync-upload-speed")) << "rates only while a round runs";
  // The upload progress was not cleared when the round ended, so its row is still there, now with
  // the paused label in place of the resuming one.
  EXPECT_TRUE(textOf(&telemetry, "sync-file-upload-progress").startsWith(t.syncProgressPaused()));

  mirror->usage().setValue(SyncUsage{.bytes = 2'500'000, .checkedAt = QDateTime::currentDateTime()});
  settle();
  // Sizes are in decimal units: 2,500,000 bytes are 2.5 MB, where units of 1024 would give about
  // 2.4.
  EXPECT_EQ(textOf(&telemetry, "sync-cloud-size"), QStringLiteral("2.5 MB"));
}

TEST_F(SyncViews, SystemSyncedChannelsHaveNoFigures) {
  // A null mirror is a valid argument: the block still shows its usage part, with the unavailable
  // text in place of a size.
  SyncTelemetry telemetry(nullptr, true);
  EXPECT_EQ(textOf(&telemetry, "sync-cloud-size"), texts().syncStatsUnavailable());
  EXPECT_TRUE(shows(&telemetry, "sync-system-stats-hint"));
  EXPECT_FALSE(shows(&telemetry, "sync-work-progress"));
}

// Covers a channel with a name of its own, the folder, the local channel and an unknown text; the
// last two must give the same label.
TEST_F(SyncViews, ChannelLabels) {
  EXPECT_EQ(syncLabel(QStringLiteral("gdrive")), QStringLiteral("Google Drive"));
  EXPECT_EQ(syncLabel(QStringLiteral("folder")), texts().syncFolder());
  EXPECT_EQ(syncLabel(QStringLiteral("none")), texts().syncLocal());
  EXPECT_EQ(syncLabel(QStringLiteral("ftp")), texts().syncLocal());
}

}  // namespace
}  // namespace orlimar
