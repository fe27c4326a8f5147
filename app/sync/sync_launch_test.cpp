// The launch of sync: which controller and mirror run, starts that went
// stale close what they built, and when "sync now" is offered.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QApplication>
#include <QTest>

#include "engine/async/frame_scheduler.h"
#include "engine/channels/value.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "security/security_hooks.h"
#include "session/session_flags.h"
#include "shell/feedback/shell_hooks.h"
#include "shell/feedback/vault_source.h"
#include "support/wait_until.h"
#include "sync/remote_mirror.h"
#include "sync/sync_launch.h"
#include "sync/sync_network.h"
#include "sync_transport/sync_remote.h"
#include "vault/sync_services.h"
#include "vault/testkit/vault_test_support.h"
#include "vault/vault_hooks.h"

#include <map>

#include <deque>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// A backend that only remembers whether it was closed.
class ClosingBackend final : public sync::SyncBackend {
 public:
  // Set by close() and not reset anywhere, so a test can check much later whether the launch
  // discarded this backend.
  bool closed = false;
  QCoro::Task<> test() override { co_return; }
  QCoro::Task<QSet<QString>> list() override { co_return QSet<QString>(); }
  QCoro::Task<> put(QString, QByteArray) override { co_return; }
  QCoro::Task<> putFile(QString, QString) override { co_return; }
  QCoro::Task<> getToFile(QString, QString, std::int64_t) override { co_return; }
  QCoro::Task<> remove(QString) override { co_return; }
  // The flag is recorded before the base close runs, and the base still does its own part, so the
  // override observes closing without replacing it.
  void close() override {
    closed = true;
    SyncBackend::close();
  }
};

// A vault whose namespace answers when the test says so.
class NamespaceVault final : public testing::ForwardingVault {
 public:
  // One promise for each namespace request still open, oldest first. A start that has reached this
  // question stays suspended until answer() takes its entry, which lets a test act while the start
  // is half done.
  std::deque<engine::Promise<QString>> asked;
  // Each call gets its own promise, whatever path it is given, so two overlapping starts can wait
  // side by side and be answered one at a time.
  engine::Future<QString> syncNamespace(const QString&) override {
    asked.emplace_back();
    return asked.back().future();
  }
  // Needs at least one open request, because front() on an empty deque is undefined. The entry
  // leaves the queue before its value is set, so a continuation that asks again cannot have its
  // new request mixed up with the answered one.
  void answer() {
    engine::Promise<QString> next = asked.front();
    asked.pop_front();
    next.setValue(QStringLiteral("0123456789abcdef0123456789abcdef"));
  }
};

// No iCloud on the test machine, answered at once so nothing waits on the
// runner's channel when the program ends.
void quietCloud(SyncControllerPorts& ports) {
  ports.downloadState = [](const QString&) { return engine::makeReadyFuture(std::optional<ICloudDownloadState>()); };
  ports.throwIfSyncFailed = [](const QString&, bool) { return engine::makeReadyFuture(); };
  ports.downloadAll = [](bool, std::function<bool()>, std::optional<QString>) { return engine::makeReadyFuture(); };
}

// The launch ports are process-wide, so the rig swaps them for the length of one test. Member
// order matters: the initializer of ports uses network, location and built through this, so those
// three must be declared before it. The override comes last and is therefore the first member
// destroyed, which puts the old ports back while everything the replaced ones refer to still
// exists.
struct LaunchRig {
  QTemporaryDir tmp;
  SyncNetwork network;
  SyncLocation location{QStringLiteral("webdav"), std::nullopt, std::nullopt};
  std::vector<std::shared_ptr<ClosingBackend>> built;
  SyncLaunchPorts ports = [this] {
    // The path is answered at once: nothing waits on the runner's channel.
    network.setSnapshotSource([] { return engine::makeReadyFuture(engine::Value()); });
    // Starts from the ports in force, so whatever is not replaced below keeps its current
    // behaviour, the controller factory among them.
    SyncLaunchPorts p = syncLaunchPorts();
    p.network = &network;
    // Evaluated on each call, so a test can change rig.location.channel between launches without
    // installing the ports again.
    p.location = [this] { return location; };
    p.locationRecoveryRequired = [] { return false; };
    // Backends are appended as they are built, so built[0] belongs to the first start, built[1] to
    // the second. The shared ownership keeps a backend inspectable after the launch has closed and
    // dropped it.
    p.backendFor = [this](const QString&) {
      built.push_back(std::make_shared<ClosingBackend>());
      return engine::makeReadyFuture(std::static_pointer_cast<sync::SyncBackend>(built.back()));
    };
    return p;
  }();
  engine::ScopedOverride<SyncLaunchPorts> override{syncLaunchPorts(), ports};

  // Runs before the members are destroyed, so the mirror and the controller are shut down while
  // the rig's network is still there. The exchange empties the global slot before dispose(), so
  // code reached from dispose() no longer finds the controller there.
  ~LaunchRig() {
    stopMirror();
    if (auto controller = std::exchange(appSyncController(), nullptr)) controller->dispose();
    appVault() = nullptr;
  }
};

TEST(SyncLaunch, OnlyTheLastStartPublishesAndStaleStartsCloseWhatTheyBuilt) {
  LaunchRig rig;
  auto vault = std::make_shared<NamespaceVault>();
  launchSync(vault, rig.tmp.path(), QStringLiteral("webdav"));
  ASSERT_TRUE(runningSyncController());

  // Two starts in quick succession: the first one's backend is closed.
  const engine::Future<void> first = startMirror(rig.tmp.path(), vault);
  // No events are pumped between the two calls, so the second start arrives while the first is
  // still under way.
  const engine::Future<void> second = startMirror(rig.tmp.path(), vault);
  engine::testkit::pumpEvents();
  // An assertion rather than an expectation, because the checks below index built[0] and built[1].
  ASSERT_EQ(rig.built.size(), 2u);
  // No namespace request has been answered yet, so this also shows that a superseded start gives
  // up its backend without waiting for the vault.
  EXPECT_TRUE(rig.built[0]->closed);
  while (!vault->asked.empty()) vault->answer();
  // The superseded start has to finish its future too; a start that just stopped without
  // completing would leave this wait hanging.
  engine::testkit::waitFor(first);
  engine::testkit::waitFor(second);
  const auto mirror = runningMirror();
  ASSERT_TRUE(mirror);
  EXPECT_FALSE(rig.built[1]->closed);
  EXPECT_EQ(mirror->vault(), vault);

  // A stop while a start waits for the namespace: nothing is published.
  const engine::Future<void> third = startMirror(rig.tmp.path(), vault);
  // Lets the third start get as far as building built[2] and asking for its namespace, which the
  // two steps after the stop depend on.
  engine::testkit::pumpEvents();
  stopMirror();
  EXPECT_TRUE(rig.built[2]->closed);
  // The answer arrives after the stop. The start resumes with a valid namespace and must notice by
  // itself that it is no longer wanted.
  vault->answer();
  engine::testkit::waitFor(third);
  EXPECT_FALSE(runningMirror());
  // The local reference keeps the earlier mirror alive so that it can still be asked. The check
  // does not tell whether the third start or the stop disposed of it.
  EXPECT_TRUE(mirror->isDisposed());
}

TEST(SyncLaunch, SyncNowIsOfferedOnlyForTheRunningSessionOfItsChannel) {
  LaunchRig rig;
  auto vault = std::make_shared<NamespaceVault>();

  rig.location.channel = QStringLiteral("folder");
  launchSync(vault, rig.tmp.path(), QStringLiteral("folder"));
  EXPECT_TRUE(manualSyncAvailable(QStringLiteral("folder")));
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("icloud")));  // the controller runs for another channel
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("webdav")));  // no mirror
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("none")));
  // The lock is application-wide state. It is released again two lines below, as the later
  // expectations need an unlocked application.
  appPrivacyLocked().setValue(true);
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("folder")));
  appPrivacyLocked().setValue(false);

  // A remote channel whose mirror belongs to the vault launched before.
  rig.location.channel = QStringLiteral("webdav");
  launchSync(vault, rig.tmp.path(), QStringLiteral("webdav"));
  const engine::Future<void> started = startMirror(rig.tmp.path(), vault);
  engine::testkit::pumpEvents();
  vault->answer();
  engine::testkit::waitFor(started);
  ASSERT_TRUE(runningMirror());
  EXPECT_TRUE(manualSyncAvailable(QStringLiteral("webdav")));
  auto next = std::make_shared<NamespaceVault>();
  // Held here so that the mirror survives the next launch and can be published again by hand.
  // Channel and location stay the same, which leaves the differing vault as the reason for the
  // refusal.
  const std::shared_ptr<SessionService> oldMirror = appMirror();
  launchSync(next, rig.tmp.path(), QStringLiteral("webdav"));
  setAppMirror(oldMirror);  // a mirror of the earlier vault still published
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("webdav")));
  setAppMirror(nullptr);
}

TEST(SyncLaunch, OnlyTheLatestLaunchStartsItsControllerAfterTheNextFrame) {
  LaunchRig rig;
  rig.location.channel = QStringLiteral("folder");
  // Counts pulls by controller address. Both controllers are held by first and second until the
  // end of the test, so an address cannot be reused, and looking up a controller that has not
  // pulled yields 0.
  std::map<const SyncController*, int> pulls;
  engine::ScopedOverride make(syncLaunchPorts().makeController, [&](std::shared_ptr<AppVault> vault, QString root,
                                                                    QString channel) {
    SyncControllerPorts ports = defaultSyncControllerPorts();
    // The pull port must know its controller, but the ports are needed to create it. The shared
    // slot bridges this: it is null until create() returns and is then filled in. A pull made
    // during creation would be counted under null and so for neither controller.
    auto counter = std::make_shared<const SyncController*>(nullptr);
    quietCloud(ports);
    ports.pullAndNotify = [&pulls, counter](std::shared_ptr<AppVault>, std::function<bool()>, std::function<void()>) {
      ++pulls[*counter];
      return engine::makeReadyFuture();
    };
    auto controller =
        SyncController::create(std::move(vault), std::move(root), std::move(channel), &rig.network, std::move(ports));
    *counter = controller.get();
    return controller;
  });
  auto vault = std::make_shared<NamespaceVault>();
  launchSync(vault, rig.tmp.path(), QStringLiteral("folder"));
  const auto first = runningSyncController();
  launchSync(vault, rig.tmp.path(), QStringLiteral("folder"));
  const auto second = runningSyncController();
  EXPECT_TRUE(first->isDisposed());
  EXPECT_EQ(pulls[second.get()], 0);  // nothing before the frame
  engine::FrameScheduler::instance().pumpFrame();
  // The pull may need several turns of the event loop after the frame, hence the wait. The first
  // controller is checked only afterwards, when a stray pull of its own has had the same chance to
  // show up.
  ASSERT_TRUE(testsupport::waitUntil([&] { return pulls[second.get()] >= 1; }));
  EXPECT_EQ(pulls[first.get()], 0);

  // The relock's step stops everything and offers nothing for the old session.
  engine::ScopedOverride stop(shellHooks().relock.stopMirror);
  // These scoped overrides are given no replacement. They cover the hooks that installSyncLaunch()
  // writes, so that its functions do not stay installed for later tests.
  engine::ScopedOverride launch(securityHooks().rebuild.restartSync);
  engine::ScopedOverride pull(securityHooks().appLock.pullSync);
  engine::ScopedOverride local(vaultHooks().localAvailability);
  installSyncLaunch();
  EXPECT_TRUE(vaultHooks().localAvailability.strictICloud(vault) == false);
  vaultHooks().localAvailability.requestPull(vault);
  // One pull came from the launch, so the request has to raise the count from 1 to at least 2.
  ASSERT_TRUE(testsupport::waitUntil([&] { return pulls[second.get()] >= 2; }));
  shellHooks().relock.stopMirror();
  EXPECT_FALSE(syncVault());
  EXPECT_FALSE(manualSyncAvailable(QStringLiteral("folder")));
}

// The manual round from a control on a page of the current vault section.
class ManualRoundScreen : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    rig.location.channel = QStringLiteral("folder");
    // Must be replaced before launchSync() below, which builds its controller through this
    // factory. The factory member puts the earlier one back.
    syncLaunchPorts().makeController = [this](std::shared_ptr<AppVault> v, QString root, QString channel) {
      SyncControllerPorts ports = defaultSyncControllerPorts();
      ports.pullAndNotify = [this](std::shared_ptr<AppVault>, std::function<bool()>, std::function<void()>) {
        ++pulls;
        return engine::makeReadyFuture();
      };
      // Has to come before downloadAll is set, since quietCloud() assigns that port as well and
      // would otherwise wipe out the recording version.
      quietCloud(ports);
      ports.downloadAll = [this](bool allowOnce, std::function<bool()>, std::optional<QString>) {
        prefetches.push_back(allowOnce);
        return engine::makeReadyFuture();
      };
      return SyncController::create(std::move(v), std::move(root), std::move(channel), &rig.network, std::move(ports));
    };
    launchSync(vault, rig.tmp.path(), QStringLiteral("folder"));
    button = new QWidget(home->page());
    button->setFocusPolicy(Qt::StrongFocus);
    button->show();
  }
  void TearDown() override {
    // Withdrawn while the window still exists, and before the section member it points to is
    // destroyed.
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  VaultSectionScope section{[] { return true; }};
  LaunchRig rig;
  std::shared_ptr<AppVault> vault = std::make_shared<testing::ForwardingVault>();
  // Declared after rig and so destroyed before it: the factory is restored first, then the rig's
  // override restores the whole set of ports.
  engine::ScopedOverride<SyncControllerFactory> factory{syncLaunchPorts().makeController};
  engine::Route* home = nullptr;
  QWidget* button = nullptr;
  int pulls = 0;
  std::vector<bool> prefetches;
};

TEST_F(ManualRoundScreen, FocusReturnsToTheControlUnlessTheUserMovedIt) {
  auto* other = new QWidget(home->page());
  other->setFocusPolicy(Qt::StrongFocus);
  other->show();
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved elsewhere" : "left alone");
    button->setFocus();
    // Stays open until the test sets a value, which holds the round at its network question while
    // the focus is moved about.
    engine::Promise<std::optional<bool>> question;
    engine::ScopedOverride ask(vaultHooks().localAvailability.confirmSyncNetwork,
                               [&](QWidget*, qint64, bool, std::function<bool()>) { return question.future(); });
    const engine::Future<void> round = syncNowWithNetwork(button, button);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manualSyncPending().value(); }));
    // The question took the focus; the user may have clicked elsewhere.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    if (moved) other->setFocus();
    // False means that the policy allows the transfer as it is, so the round goes on without a
    // one-time permission.
    question.setValue(false);
    engine::testkit::waitFor(round);
    engine::FrameScheduler::instance().pumpFrame();
    engine::testkit::pumpEvents();
    EXPECT_EQ(QApplication::focusWidget(), moved ? other : button);
  }
}

TEST_F(ManualRoundScreen, RunsOnlyWhenTheNetworkQuestionIsAnswered) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    int pulls;
  };
  for (const Case& c : {Case{"cancelled", std::nullopt, 0}, Case{"allowed once", true, 1}}) {
    SCOPED_TRACE(c.name);
    engine::Promise<std::optional<bool>> question;
    engine::ScopedOverride ask(vaultHooks().localAvailability.confirmSyncNetwork,
                               [&](QWidget*, qint64, bool, std::function<bool()>) { return question.future(); });
    // The counter runs on across the cases, so each case compares the difference with its expected
    // number of pulls.
    const int before = pulls;
    prefetches.clear();
    const engine::Future<void> round = syncNowWithNetwork(button, button);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manualSyncPending().value(); }));
    // While the round runs no control offers another.
    EXPECT_FALSE(captureSyncControlSource(button, nullptr, runningSyncController(), vault)());
    question.setValue(c.answer);
    engine::testkit::waitFor(round);
    EXPECT_FALSE(manualSyncPending().value());
    EXPECT_EQ(pulls - before, c.pulls);
    // Tests whether there is an answer, not whether it is true. With an answer, exactly one
    // prefetch must have run, carrying that same value as its allow-once argument.
    if (c.answer) {
      EXPECT_EQ(prefetches, std::vector<bool>{*c.answer});
    } else {
      EXPECT_TRUE(prefetches.empty());
    }
  }
}

}  // namespace
}  // namespace orlimar
