// The texts of sync failures and network pauses, and the question before a
// transfer the user started runs on a metered network.
#include <gtest/gtest.h>

#include <QTest>

#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "l10n/texts.h"
#include "l10n/locale_scope.h"
#include "engine/testkit/ui_test_support.h"
#include "shell/feedback/vault_source.h"
#include "sync/remote_mirror.h"
#include "sync/sync_controller.h"
#include "sync/sync_messages.h"
#include "sync/sync_network.h"
#include "sync/sync_preferences.h"
#include "sync_transport/credential_store.h"
#include "sync_transport/sync_errors.h"
#include "sync_transport/sync_oauth.h"
#include "sync_transport/sync_test_servers.h"
#include "sync_transport/webdav_backend.h"
#include "vault/vault_migration.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <filesystem>
#include <functional>
#include <system_error>

namespace orlimar {
namespace {

using engine::Value;
using engine::testkit::pumpEvents;
using engine::testkit::settle;

class SyncMessages : public ::testing::Test {
 protected:
  // Keeps the texts in English while a test runs. The expected strings are read through texts()
  // under the same locale, so the tests compare which message was chosen and not its wording.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
};

// An HTTP failure that carries its cause, as a client wraps one.
struct WrappedHttpError : std::runtime_error, std::nested_exception {
  // The default constructor of std::nested_exception captures the exception being handled, so this
  // must be constructed inside a catch block to carry a cause.
  WrappedHttpError() : std::runtime_error("HTTP client error") {}
};

// Throws the cause, then throws the wrapper from its handler, so that the wrapper picks the cause
// up as nested. Throwing the parameter by its static type E keeps the exact type, which the
// too-large check compares.
template<typename E>
std::exception_ptr wrapped(E cause) {
  try {
    throw cause;
  } catch (...) {
    try {
      throw WrappedHttpError();
    } catch (...) {
      return std::current_exception();
    }
  }
}

// The system category matters: carriedOsError() accepts numbers of the system and generic
// categories and ignores others.
std::exception_ptr fsError(int number, const char* text) {
  return std::make_exception_ptr(
      std::filesystem::filesystem_error(text, std::error_code(number, std::system_category())));
}

// A runtime_error has no type the rules know and carries no number, so these rows exercise the
// text rules alone.
std::exception_ptr plain(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

TEST_F(SyncMessages, ErrorsReadAsTheFirstMatchingRule) {
  const AppLocalizations& t = texts();
  using F = VaultMigrationFailure;
  struct Case {
    const char* name;
    // An exception_ptr can hold any thrown value or nothing, so typed errors, a thrown int and a
    // null pointer fit in one table.
    std::exception_ptr error;
    QString expected;
  };
  // Several rows fix the order of the rules and not just their outcome. The error with number 13
  // and the text "network share" must read as a permission problem, because the number is tested
  // before the words. Number 5 is on no list, so "connection reset" decides there. The wrapper
  // whose cause is a plain error is judged by its own text, "HTTP client error", which matches no
  // word, so the result is the unknown text.
  const std::vector<Case> cases = {
      {"sign-in failed", std::make_exception_ptr(sync::OAuthAuthorizationFailed()), t.syncErrorAccountConnect()},
      {"recovery, derived", std::make_exception_ptr(sync::OAuthCredentialRecoveryRequired()),
       t.syncErrorAccountRecoveryRequired()},
      {"account changed, derived", std::make_exception_ptr(sync::OAuthAccountChanged()), t.syncErrorAccountChanged()},
      {"response too large", std::make_exception_ptr(sync::HttpResponseTooLarge(1024)), t.syncErrorResponseTooLarge()},
      {"too large as the cause", wrapped(sync::HttpResponseTooLarge(1024)), t.syncErrorResponseTooLarge()},
      {"other cause: by its own text", wrapped(std::runtime_error("x")), t.syncErrorUnknown()},
      {"overlap", std::make_exception_ptr(VaultMigrationException(F::overlap)), t.syncMigrationLocationOverlap()},
      {"source gone", std::make_exception_ptr(VaultMigrationException(F::sourceUnavailable)),
       t.syncErrorLocationUnavailable()},
      {"conflict", std::make_exception_ptr(VaultMigrationException(F::destinationConflict)),
       t.syncMigrationDestinationConflict()},
      {"source changed", std::make_exception_ptr(VaultMigrationException(F::sourceChanged)),
       t.syncMigrationSourceChanged()},
      {"not saved", std::make_exception_ptr(VaultMigrationException(F::settingsNotSaved)), t.feedbackUpdateFailed()},
      {"probe time-out", std::make_exception_ptr(SyncRootCheckTimeout()), t.syncErrorLocationUnavailable()},
      {"damaged data file", std::make_exception_ptr(sync::SyncDataDamaged()), t.syncErrorDamagedFile()},
      {"control verdicts of the wrong length", std::make_exception_ptr(SyncControlVerdictMismatch()),
       t.syncErrorControlCheck()},
      {"other state error", std::make_exception_ptr(SyncMirrorStateError(QStringLiteral("拒绝下载越界远端路径"))),
       t.syncErrorUnknown()},
      {"location recovery", std::make_exception_ptr(SyncLocationRecoveryRequired()), t.syncLocationRecoveryRequired()},
      {"icloud quota", std::make_exception_ptr(ICloudSyncException(QStringLiteral("quotaExceeded"))),
       t.syncErrorCloudStorageFull()},
      {"icloud account", std::make_exception_ptr(ICloudSyncException(QStringLiteral("accountUnavailable"))),
       t.syncErrorCloudAccount()},
      {"icloud server", std::make_exception_ptr(ICloudSyncException(QStringLiteral("serverUnavailable"))),
       t.syncErrorNetwork()},
      {"icloud file", std::make_exception_ptr(ICloudSyncException(QStringLiteral("fileUnavailable"))),
       t.syncErrorCloudFileUnavailable()},
      {"icloud disk", std::make_exception_ptr(ICloudSyncException(QStringLiteral("deviceStorageFull"))),
       t.syncErrorDeviceStorageFull()},
      {"icloud path", std::make_exception_ptr(ICloudSyncException(QStringLiteral("invalidPath"))),
       t.syncErrorPermission()},
      {"icloud other code", std::make_exception_ptr(ICloudSyncException(QStringLiteral("unavailable"), "network")),
       t.syncErrorUnknown()},
      {"errno 2 in the text", plain("file not found (errno = 2)"), t.syncErrorLocationUnavailable()},
      {"errno 28 in the text", plain("file not found (errno = 28)"), t.syncErrorDeviceStorageFull()},
      {"os error 20", plain("Not a directory (OS Error 20)"), t.syncErrorLocationUnavailable()},
      {"number beats text", fsError(13, "network share"), t.syncErrorPermission()},
      {"errno 1", fsError(1, "rename"), t.syncErrorPermission()},
      {"unlisted number falls through", fsError(5, "connection reset"), t.syncErrorNetwork()},
      {"migration io number", std::make_exception_ptr(VaultMigrationIoError(QStringLiteral("copy"), 28)),
       t.syncErrorDeviceStorageFull()},
      {"no space", plain("write: No space left on device"), t.syncErrorDeviceStorageFull()},
      {"507 after a blank", std::make_exception_ptr(sync::RemoteStatusError("WebDAV PUT failed", 507)),
       t.syncErrorCloudStorageFull()},
      {"507 glued to a character", plain("request id x507"), t.syncErrorUnknown()},
      {"quota before 401", plain("401 quota exceeded"), t.syncErrorCloudStorageFull()},
      {"401", std::make_exception_ptr(sync::RemoteStatusError("list", 401)), t.syncErrorAccountAuth()},
      {"token", plain("refresh token revoked"), t.syncErrorAccountAuth()},
      {"permission text", plain("Permission denied"), t.syncErrorPermission()},
      {"time-out", std::make_exception_ptr(sync::NetworkTimeout()), t.syncErrorNetwork()},
      {"host lookup", plain("Host lookup failed"), t.syncErrorNetwork()},
      // A pause reads as the pause, never as an unreachable service.
      {"paused offline", std::make_exception_ptr(SyncNetworkPaused(SyncNetworkBlock::offline)), t.syncNetworkOffline()},
      {"paused metered", std::make_exception_ptr(SyncNetworkPaused(SyncNetworkBlock::restricted)),
       t.syncNetworkWaiting()},
      {"paused low data", std::make_exception_ptr(SyncNetworkPaused(SyncNetworkBlock::lowData)),
       t.syncNetworkLowData()},
      {"basic over http", std::make_exception_ptr(sync::WebDavBasicOverHttpRefused()), t.syncErrorBasicOverHttp()},
      {"refused login", std::make_exception_ptr(sync::WebDavAuthRefused("WebDAV credentials rejected")),
       t.syncErrorAccountAuth()},
      {"broken transport, no cause named",
       std::make_exception_ptr(sync::HttpTransportError(QStringLiteral("Unknown error"))), t.syncErrorNetwork()},
      {"anything else", plain("boom"), t.syncErrorUnknown()},
      {"not an exception", std::make_exception_ptr(42), t.syncErrorUnknown()},
      {"nothing", std::exception_ptr(), t.syncErrorUnknown()},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectation below is the same line for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncErrorMessage(c.error), c.expected);
  }
}

TEST_F(SyncMessages, PausesHaveTheirOwnLabels) {
  const AppLocalizations& t = texts();
  EXPECT_EQ(networkPauseLabel(SyncNetworkBlock::offline), t.syncNetworkOffline());
  EXPECT_EQ(networkPauseLabel(SyncNetworkBlock::restricted), t.syncNetworkWaiting());
  EXPECT_EQ(networkPauseLabel(SyncNetworkBlock::lowData), t.syncNetworkLowData());
  EXPECT_EQ(networkPauseLabel(SyncNetworkBlock::unknown), t.syncNetworkUnknown());
}

// An empty argument leaves its key out altogether, which is different from reporting false.
// Constrained is false in each snapshot, so the low-data rule stays out of these tests.
Value snapshot(std::optional<bool> connected, std::optional<bool> metered) {
  Value::Map map;
  if (connected) map.emplace_back(Value(QStringLiteral("connected")), Value(*connected));
  if (metered) map.emplace_back(Value(QStringLiteral("metered")), Value(*metered));
  map.emplace_back(Value(QStringLiteral("constrained")), Value(false));
  return Value(std::move(map));
}

// askForNetwork() uses the shared SyncNetwork instance, so the fixture has to steer that one and
// leave it usable for the tests that follow.
class NetworkQuestion : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    // The source reads current on each call. A test therefore just assigns current, and the
    // refresh that starts the next question picks up the new value.
    network().setSnapshotSource([this] { return engine::makeReadyFuture(current); });
  }
  void TearDown() override {
    // The shared policy is left allowing transfers, its source back on the channel.
    network().setAllowMetered(false);
    // The refresh needs the fixture's source, so it has to finish before that source is cleared.
    // The other order would leave the last test's snapshot in the shared policy.
    current = snapshot(true, false);
    engine::testkit::waitFor(network().refresh());
    network().setSnapshotSource({});
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }
  static SyncNetwork& network() { return SyncNetwork::instance(); }

  // Looks in the page of the current route only, and returns null when no confirmation is open
  // there.
  QWidget* dialog() const { return nav->currentRoute()->page()->findChild<QWidget*>(QStringLiteral("VaultConfirm")); }
  // Needs an open dialog, which the callers assert first. The ASSERT inside leaves this helper but
  // not the calling test, so the test goes on to its own checks.
  void press(const char* name) {
    QWidget* button = dialog()->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settle(nav);
  }
  // Settles before returning, so that the refresh is over and the question has either finished or
  // put up its dialog when the test looks.
  engine::Future<std::optional<bool>> ask(ConfirmSyncNetworkOptions options = {}) {
    auto answer = confirmSyncNetwork(home->page(), std::move(options));
    settle(nav);
    return answer;
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  Value current = snapshot(true, false);
  engine::Route* home = nullptr;
  VaultSectionScope section{[] { return true; }};
};

TEST_F(NetworkQuestion, AnswersAtOnceWhenNothingNeedsAsking) {
  auto free = ask();
  ASSERT_TRUE(free.isFinished());
  EXPECT_EQ(free.result(), std::optional<bool>(false));  // unmetered: may run

  current = snapshot(true, true);
  // Stays on for the offline case below, which shows that the setting does not lift an offline
  // block. TearDown() switches it off again.
  network().setAllowMetered(true);
  auto allowed = ask();
  ASSERT_TRUE(allowed.isFinished());
  EXPECT_EQ(allowed.result(), std::optional<bool>(false));  // the user's setting already allows it

  current = snapshot(false, std::nullopt);
  // With the notice turned off, going offline produces just the empty answer.
  auto offline = ask({.notifyOffline = false});
  ASSERT_TRUE(offline.isFinished());
  EXPECT_EQ(offline.result(), std::nullopt);
  // Checked after all three questions, so it also shows that none of them left a dialog open.
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(NetworkQuestion, MeteredNetworkAsksAndAllowsOnce) {
  current = snapshot(true, true);
  struct Case {
    const char* name;
    qint64 bytes;
    bool confirm;
    std::optional<bool> expected;
    bool sizeShown;
  };
  // The first case passes 5242880 bytes and expects the size note. With 0 bytes the dialog gets no
  // detail, so the note must be missing.
  for (const Case& c : {Case{"confirmed with a size", 5 * 1024 * 1024, true, true, true},
                        Case{"no size for 0 bytes, cancelled", 0, false, std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    auto answer = ask({.bytes = c.bytes});
    QWidget* shown = dialog();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("VaultConfirmationNote")) != nullptr, c.sizeShown);
    press(c.confirm ? "VaultDialogConfirm" : "VaultDialogCancel");
    ASSERT_TRUE(answer.isFinished());
    EXPECT_EQ(answer.result(), c.expected);
    // Confirming allows this one transfer; a change of the stored setting would let later
    // transfers run unasked.
    EXPECT_FALSE(network().allowMetered());  // the setting stays as it was
  }
}

TEST_F(NetworkQuestion, StopsWhenTheCallerNoLongerWantsIt) {
  current = snapshot(true, true);
  bool wanted = true;
  auto answer = ask({.canContinue = [&wanted] { return wanted; }});
  ASSERT_NE(dialog(), nullptr);
  // Turned false after the dialog is up, so the check before the question has already passed. The
  // confirmation must be dropped by the check that follows the answer.
  wanted = false;
  press("VaultDialogConfirm");
  ASSERT_TRUE(answer.isFinished());
  EXPECT_EQ(answer.result(), std::nullopt);
}

// A loopback peer that takes every connection and then, to each request,
// keeps silent, closes, resets, or cuts its answer short.
class BrokenPeer : public QObject {
 public:
  enum class Mode { silent, close, reset, cutAnswer };
  explicit BrokenPeer(Mode mode) : mode_(mode) {
    // Port 0 lets the system choose a free port, which url() then reads back, so peers in
    // different tests do not collide.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting connections, so the loop takes them until none is
      // left.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Pending sockets belong to the server by default; the peer takes them over and keeps them
        // until it is destroyed itself.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()); }
  int requests() const { return requests_; }

 private:
  // Runs on each readyRead, so a request arriving in pieces is counted more than once. Callers
  // should look for a rise in requests() and not for an exact number.
  void answer(QTcpSocket* socket) {
    socket->readAll();
    ++requests_;
    switch (mode_) {
      case Mode::silent:
        return;
      case Mode::close:
        socket->disconnectFromHost();
        return;
      case Mode::reset:
        // abort() drops the connection at once, unlike disconnectFromHost() above, which first
        // lets pending data go out.
        socket->abort();
        return;
      case Mode::cutAnswer:
        // The header promises 4000 bytes, but only the 51 bytes of the opening XML follow before
        // the connection ends. The client thus sees a valid status and then a body that stops
        // short.
        socket->write(
            "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
            "Content-Length: 4000\r\n\r\n<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">");
        socket->flush();
        socket->disconnectFromHost();
        return;
    }
  }

  Mode mode_;
  QTcpServer server_;
  int requests_ = 0;
};

// Adds the raw message to a failed expectation. A null pointer or a thrown value that is not a
// std::exception gives an empty string.
std::string whatOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}  // nothing to tell
  return {};
}

// Runs the task to its end and hands back what it threw, or null when it succeeded. Callers that
// expect a failure must check for null, as syncErrorMessage() would turn it into the unknown text.
std::exception_ptr failureOf(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  try {
    sync::testing::runTask(std::move(task), timeout);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Real servers failing in the ways a user meets: each reads as what it is.
TEST_F(SyncMessages, TransportFailuresOfRealServersSayWhatTheyAre) {
  const AppLocalizations& t = texts();
  {
    SCOPED_TRACE("a Digest login with a wrong password");
    const auto server = sync::testing::startLighttpd(QStringLiteral("MD5"));
    // Without the server there is nothing to test, so a failed start ends the test here as a
    // failure.
    ASSERT_NE(server, nullptr);
    sync::WebDavBackend backend(
        {server->url(QStringLiteral("/")), QStringLiteral("alice"), QStringLiteral("wrong"), QStringLiteral("sync")});
    EXPECT_EQ(syncErrorMessage(failureOf(backend.test())), t.syncErrorAccountAuth()) << "connection test";
    // list() returns a set, while failureOf() takes a task without a result, so a small coroutine
    // awaits the listing and drops its value. The backend comes in as a parameter, so the
    // coroutine needs nothing from the temporary lambda object.
    EXPECT_EQ(syncErrorMessage(failureOf([](sync::WebDavBackend& b) -> QCoro::Task<> { co_await b.list(); }(backend))),
              t.syncErrorAccountAuth())
        << "round";
  }
  using Mode = BrokenPeer::Mode;
  // The silent mode is left out because it ends only when the client gives up waiting; the next
  // test covers it on a fake clock.
  for (const auto& [mode, name] : std::vector<std::pair<Mode, const char*>>{
           {Mode::close, "closes"}, {Mode::reset, "resets"}, {Mode::cutAnswer, "cuts its answer"}}) {
    SCOPED_TRACE(name);
    BrokenPeer peer(mode);
    sync::WebDavBackend backend({peer.url(), QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("sync")});
    const std::exception_ptr listing =
        failureOf([](sync::WebDavBackend& b) -> QCoro::Task<> { co_await b.list(); }(backend));
    ASSERT_TRUE(listing);
    EXPECT_EQ(syncErrorMessage(listing), t.syncErrorNetwork()) << whatOf(listing);
    QTemporaryDir local;
    QFile file(local.filePath(QStringLiteral("up")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A body of 200,000 bytes gives the peer the chance to break the connection while the upload
    // is still being sent, not just after it.
    file.write(QByteArray(200'000, 'x'));
    // Closed first so that the whole content is on disk when putFile() opens the file by its name.
    file.close();
    const std::exception_ptr upload = failureOf(backend.putFile(QStringLiteral("objects/a.pvf"), file.fileName()));
    ASSERT_TRUE(upload);
    EXPECT_EQ(syncErrorMessage(upload), t.syncErrorNetwork()) << whatOf(upload);
  }
}

// A server that takes the connection and never answers: the round's listing
// and the connection test end as unreachable well within two minutes.
TEST_F(SyncMessages, AServerThatNeverAnswersReadsAsUnreachableWithinTwoMinutes) {
  engine::FakeClock clock;
  // Installed before the backend is created, so that the time limits under test run on the fake
  // clock and the test need not wait for them in real time.
  engine::ScopedClock scoped(clock);
  BrokenPeer peer(BrokenPeer::Mode::silent);
  sync::WebDavBackend backend({peer.url(), QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("sync")});
  const auto ended = [&](engine::Future<void> pending) -> std::optional<std::chrono::milliseconds> {
    // The request reaches the peer in real time; then only the clock moves.
    const int seen = peer.requests();
    // The peer runs on this thread's event loop, so it cannot count the request before events are
    // processed here. That makes the count taken above a sound starting point.
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer.requests() > seen; }, std::chrono::seconds(10)));
    const std::chrono::milliseconds start = clock.now();
    // Events are handled before each step of the clock, so a task that is ready ends without extra
    // time being added. With steps of 500 ms, the last pass comes at exactly 120000 ms, and the
    // measured time is a multiple of 500 ms.
    while (clock.now() - start <= std::chrono::minutes(2)) {
      pumpEvents();
      if (pending.isFinished()) break;
      clock.advance(std::chrono::milliseconds(500));
    }
    // None tells the caller that the operation was still waiting after the full two minutes, which
    // is different from having ended with an error.
    if (!pending.isFinished()) return std::nullopt;
    EXPECT_EQ(syncErrorMessage(pending.exception()), texts().syncErrorNetwork());
    return clock.now() - start;
  };
  const auto listed =
      ended(engine::toFuture([](sync::WebDavBackend& b) -> QCoro::Task<> { co_await b.list(); }(backend)));
  ASSERT_TRUE(listed) << "the listing still waits after two minutes";
  const auto tested = ended(engine::toFuture(backend.test()));
  ASSERT_TRUE(tested) << "the test still waits after two minutes";
  // The connection test has a much tighter bound than the listing, which merely has to end within
  // the two minutes of the loop.
  EXPECT_LE(*tested, std::chrono::seconds(31));
}

}  // namespace
}  // namespace orlimar
