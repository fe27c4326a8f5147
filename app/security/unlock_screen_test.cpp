// The unlock screen against the real native core: a small vault in a
// temporary folder, opened and created through the screen's own controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

#include "engine/testkit/fake_clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/testkit/testing.h"
#include "engine/platform/keychain.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "security/biometrics.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "security/security_hooks.h"
#include "security/unlock_hooks.h"
#include "security/unlock_screen.h"
#include "settings/settings.h"
#include "shell/kit/theme.h"
#include "session/session.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using Mode = UnlockScreen::Mode;

// makeVault and the screen's services both use this id, so a vault prepared behind the screen is
// reopened as the same device that wrote it.
constexpr std::int64_t kDeviceId = 4242;
const QString kPassword = QStringLiteral("correct horse ✓ battery");

using testing::settle;

// Runs the event loop through settle until the future has finished, then returns exactly what
// result() returns; decltype(auto) also lets this work for a Future<void> such as close(). The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value, so after
// a timeout result() is still called.
template<typename T>
decltype(auto) await(const engine::Future<T>& f) {
  EXPECT_TRUE(settle([&] { return f.isFinished(); })) << "never finished";
  return f.result();
}

// Everything around the screen is faked in services_, but openVault keeps its default unless a
// test replaces it, so vaults are really written and opened. The screen takes its services by
// value when it is made: a test has to change services_ before show(), while the lambdas that
// capture this keep reading the fixture's current members, such as folder_.
class UnlockFlow : public ::testing::Test {
 protected:
  // SetUp and the tests write straight into these process-wide hooks, and TearDown puts none of
  // them back. That is left to these three members, whose lifetime is that of one test.
  engine::ScopedOverride<engine::PlatformHooks> platform_{engine::platformHooks()};
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};
  engine::ScopedOverride<std::shared_ptr<LocalAuth>> localAuth_{LocalAuth::backend()};

  static void SetUpTestSuite() {
    // The native library is initialised per process, not per suite, so the check lets another
    // suite in the same program have done it first.
    if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
  }

  void SetUp() override {
    // A failed assertion here skips the test body but not TearDown. That is why window_ starts as
    // null: deleting it is then harmless.
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("state")));
    // Only the path is fixed here; the folder itself is not created. A test that does not call
    // makeVault therefore starts in create mode, with a known folder and no vault in it.
    vaultDir_ = root_.filePath(QStringLiteral("orlimar_vault"));
    folder_ = vaultDir_;
    engine::platformHooks().keychain = keychain_;
    auth_->supported = false;  // no biometrics unless a test says so
    LocalAuth::backend() = auth_;
    // These values outlive a test. What an earlier one left in them would change which controls
    // the new screen offers and make checks of appUnlocked() meaningless.
    detectedBioKind().setValue(std::nullopt);
    appUnlocked().setValue(false);

    auto& h = services_;
    h.currentVaultDir = [this] { return engine::makeReadyFuture(folder_); };
    h.deviceId = [] { return engine::makeReadyFuture(std::int64_t{kDeviceId}); };
    h.localStateDir = [this] { return engine::makeReadyFuture(root_.filePath(QStringLiteral("state"))); };
    // Answers at once with tier 1, the tier makeVault uses too. The counter lets a test prove that
    // the probe is not repeated.
    h.kdfRecommend = [this] {
      ++probes_;
      return engine::makeReadyFuture(KdfRecommendation{1, {}});
    };
    // Stands in for the shell with a bare widget. The vault it is given and the object name are
    // what entered() compares afterwards, so both must be set here.
    h.vaultShell = [this](const std::shared_ptr<AppVault>& vault) {
      shellVault_ = vault;
      auto* shell = new QWidget;
      shell->setObjectName(QStringLiteral("shell"));
      return shell;
    };

    window_ = new QWidget;
    window_->resize(720, 760);
    navigator_ = new engine::Navigator(window_);
    // No layout manages the navigator, so it takes its size from the window by hand, after the
    // window's resize.
    navigator_->setGeometry(window_->rect());
    window_->show();
  }

  // The window goes first, so no screen or shell is left using the vault while it closes.
  // shellVault_ still holds a reference at this point, so resetting appVault() alone would not end
  // the vault; the explicit close does, and it is awaited before root_ removes the folder.
  void TearDown() override {
    delete window_;
    if (appVault()) await(appVault()->close());
    appVault().reset();
    appVaultDamage().clear();
    appUnlocked().setValue(false);
  }

  // A vault made behind the screen's back.
  void makeVault(const QString& password = kPassword) {
    // Opening a folder without a vault creates one with the given password. It is closed and
    // disposed of before returning, so that the screen's own open does not meet a handle still in
    // use.
    auto vault = await(AppVault::open(vaultDir_, password, kDeviceId, root_.filePath(QStringLiteral("state")), 1u));
    await(vault->close());
    vault->dispose();
  }

  // Each call makes a new screen from the current services_ and pushes it above whatever is there.
  // It returns once the mode has left loading; the biometric check may still be running then, so
  // tests that depend on it wait separately.
  UnlockScreen* show() {
    screen_ = new UnlockScreen(services_);
    navigator_->push(engine::fadeThrough(screen_));
    navigator_->finishAnimations();
    EXPECT_TRUE(settle([this] { return screen_->mode() != Mode::loading; }));
    return screen_;
  }

  // Looks a control up by object name and gives null when there is none. Callers use the result
  // unchecked, so ask only for controls the screen has built.
  QLineEdit* field(const char* key) const { return screen_->findChild<QLineEdit*>(QString::fromLatin1(key)); }
  QAbstractButton* button(const char* key) const {
    return screen_->findChild<QAbstractButton*>(QString::fromLatin1(key));
  }
  bool visible(const char* key) const {
    auto* w = screen_->findChild<QWidget*>(QString::fromLatin1(key));
    // isVisibleTo asks whether the control would show if the screen did, so the answer does not
    // depend on the window or on a route transition. A missing control counts as not visible.
    return w && w->isVisibleTo(screen_);
  }

  // Clicks the primary button and waits until the action has ended.
  void submit(const QString& password, const std::optional<QString>& confirm = std::nullopt) {
    field("unlockPassword")->setText(password);
    if (confirm) field("confirmPassword")->setText(*confirm);
    button("unlockSubmit")->click();
    // Entering replaces the screen's route and may delete the screen, which turns the QPointer
    // null; that counts as the end of the action too. Otherwise the wait is for all busy flags to
    // clear.
    EXPECT_TRUE(settle([this] { return !screen_ || !screen_->anyBusy(); }));
  }

  // Entering has several effects that could come apart: the flag, the session's vault, the vault
  // handed to the shell, and the route. All must agree, and the route is reliable only after
  // finishAnimations().
  bool entered() const {
    return appUnlocked().value() && appVault() && appVault() == shellVault_ &&
           navigator_->currentRoute()->page()->objectName() == QStringLiteral("shell");
  }

  const AppLocalizations& texts() const { return AppLocalizations::current(); }

  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  UnlockServices services_;
  QTemporaryDir root_;
  QString vaultDir_;
  std::optional<QString> folder_;
  std::shared_ptr<engine::MemoryKeychain> keychain_ = std::make_shared<engine::MemoryKeychain>();
  std::shared_ptr<testing::FakeLocalAuth> auth_ = std::make_shared<testing::FakeLocalAuth>();
  std::shared_ptr<AppVault> shellVault_;
  QWidget* window_ = nullptr;
  engine::Navigator* navigator_ = nullptr;
  QPointer<UnlockScreen> screen_;
  int probes_ = 0;
};

TEST_F(UnlockFlow, CreatesAVaultOnlyFromTwoEqualPasswordsThenEntersIt) {
  await(keychain_->write(kVaultMasterPasswordKey, QStringLiteral("left by an earlier vault")));
  testing::MemoryStore store;
  // The store lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // store is declared before the controller and therefore outlives it.
  auto settings = std::make_shared<SettingsController>(std::shared_ptr<KeyValueStore>(&store, [](auto*) {}));
  SettingsScope::provide(window_, settings.get());
  bool accentCleared = false;
  services_.pendingAccentColor = [] { return std::optional<quint32>(0xFF5B8DEF); };
  services_.clearPendingAccentColor = [&] { accentCleared = true; };

  show();
  ASSERT_EQ(screen_->mode(), Mode::create);
  EXPECT_EQ(screen_->vaultDir(), vaultDir_);
  EXPECT_EQ(screen_->kdfTier(), std::optional<std::uint32_t>(1));  // probed when the mode was decided
  EXPECT_TRUE(visible("confirmPassword"));
  EXPECT_TRUE(visible("changeLocation"));

  struct Refused {
    QString password, confirm, error;
  };
  // The first row fails on the empty password, the second on a confirmation that differs by one
  // trailing space, which shows that the two are compared without trimming.
  for (const auto& r :
       {Refused{"", "", texts().passwordRequired()}, Refused{kPassword, kPassword + " ", texts().passwordMismatch()}}) {
    submit(r.password, r.confirm);
    EXPECT_EQ(screen_->error(), r.error);
    EXPECT_EQ(screen_->mode(), Mode::create);
  }
  // Refusals by the form itself are not failed attempts: the counter stays at zero and nothing has
  // been written to the folder.
  EXPECT_EQ(screen_->failures(), 0);
  EXPECT_FALSE(QFile::exists(vaultDir_ + "/vault.pvlt"));

  // What starts with a vault hears it once; one listener that fails keeps
  // neither the others nor the entering from happening, and is reported.
  std::vector<std::pair<std::shared_ptr<AppVault>, QString>> heard;
  QStringList reported;
  // The reporter writes into a local list, so the previous one is put back as soon as the
  // submission is over, before any assertion can leave the test early.
  const engine::FailureReporter previous =
      engine::setFailureReporter([&reported](const QString& label, std::exception_ptr) { reported << label; });
  const engine::Subscription failing =
      onVaultOpened([](const VaultOpened&) { throw std::runtime_error("a listener that fails"); });
  const engine::Subscription listening =
      onVaultOpened([&heard](const VaultOpened& opened) { heard.emplace_back(opened.vault, opened.vaultDir); });

  const auto before = QDateTime::currentMSecsSinceEpoch();
  submit(kPassword, kPassword);
  engine::setFailureReporter(previous);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, appVault());
  EXPECT_EQ(heard[0].second, vaultDir_);
  EXPECT_EQ(reported, QStringList{QStringLiteral("unlock.vaultOpened")});
  EXPECT_TRUE(QFile::exists(vaultDir_ + "/vault.pvlt"));
  // The old screen still exists while the route transition runs, so its emptied fields can be read
  // here. After finishAnimations() the lookup could no longer rely on it.
  EXPECT_TRUE(field("unlockPassword")->text().isEmpty());
  EXPECT_TRUE(field("confirmPassword")->text().isEmpty());
  navigator_->finishAnimations();
  EXPECT_TRUE(entered());
  EXPECT_FALSE(await(keychain_->read(kVaultMasterPasswordKey)));  // the stale copy is gone
  EXPECT_EQ(settings->accentColor(), 0xFF5B8DEFu);
  EXPECT_TRUE(accentCleared);
  // The quiet time must be 3000 ms from some moment during the submission, so it is checked
  // between two bounds. With before at 1000, entry at 1400 and this check at 1900, the value 4400
  // lies between 4000 and 4900.
  EXPECT_GE(authSheetQuietUntil(), before + 3000);
  EXPECT_LE(authSheetQuietUntil(), QDateTime::currentMSecsSinceEpoch() + 3000);
  // window_ lives until TearDown but the controller only until the end of this test, so the scope
  // must let go of it here.
  SettingsScope::provide(window_, nullptr);
}

TEST_F(UnlockFlow, TabStopsOnlyOnTheScreensControls) {
  show();
  ASSERT_EQ(screen_->mode(), Mode::create);
  // QApplication::focusWidget() gives null unless one of the program's windows is active, so the
  // window is activated before the walk begins.
  QApplication::setActiveWindow(window_);
  field("unlockPassword")->setFocus();
  // Once round the chain and a little further: no frame or container takes the focus.
  for (int i = 0; i < 10; ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused) << "Tab " << i;
    const char* kind = focused->metaObject()->className();
    EXPECT_TRUE(screen_->isAncestorOf(focused)) << kind;
    EXPECT_FALSE(qobject_cast<QAbstractScrollArea*>(focused)) << kind;
    // Comparing meta objects finds a plain QWidget, and also a subclass declared without Q_OBJECT,
    // since that reports the QWidget meta object as its own.
    EXPECT_NE(focused->metaObject(), &QWidget::staticMetaObject) << "a bare container: " << kind;
    QTest::keyClick(focused, Qt::Key_Tab);
  }
}

TEST_F(UnlockFlow, AfterARelockThePasswordFieldTakesTheFocusFromTheGoneCover) {
  makeVault();
  // The lock is set before the screen exists, so the screen is first shown while covered, as after
  // a relock.
  appPrivacyLocked().setValue(true);
  show();
  ASSERT_EQ(screen_->mode(), Mode::unlock);
  QApplication::setActiveWindow(window_);
  // Lets any focus request made on showing run out before the cover takes the focus. What the test
  // sees later can then only come from the lifting of the lock.
  engine::FrameScheduler::instance().pumpFrame();
  engine::testkit::pumpEvents();
  // The lock's cover lies above the screen and holds the focus.
  auto* cover = new QLineEdit(window_);
  cover->show();
  cover->setFocus();
  ASSERT_TRUE(cover->hasFocus());

  // The lock is lifted while the cover still holds the focus, and only then is the cover deleted.
  // A screen that looked for free focus just at the change would find it taken, so the wait below
  // gives it later turns of the event loop.
  appPrivacyLocked().setValue(false);
  delete cover;
  EXPECT_TRUE(engine::testkit::pumpUntil([this] { return field("unlockPassword")->hasFocus(); }));
}

TEST_F(UnlockFlow, DamageOfTheCatalogFilesIsKeptWithTheSessionAtUnlock) {
  {
    auto vault = await(AppVault::open(vaultDir_, kPassword, kDeviceId, root_.filePath(QStringLiteral("state")), 1u));
    // One import gives the catalog something to record, which leaves the single segment file that
    // the test damages below.
    await(vault->importBytes(QString(), QStringLiteral("a.txt"), QByteArray("alpha"), 0, INT32_MIN, INT32_MIN, 6));
    await(vault->close());
    vault->dispose();
  }
  const QDir oplog(vaultDir_ + QStringLiteral("/oplog"));
  const QStringList segments = oplog.entryList({QStringLiteral("*.pvf")}, QDir::Files);
  ASSERT_EQ(segments.size(), 1);
  QFile file(oplog.filePath(segments[0]));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  // Flips one bit in the middle and keeps the length, so a byte 0x41 would become 0x51. The damage
  // can be noticed only by checking the content, not by the file's size.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
  // Reading left the position at the end; without going back, the write would append a second copy
  // instead of replacing the bytes.
  file.seek(0);
  file.write(bytes);
  file.close();

  show();
  submit(kPassword);
  navigator_->finishAnimations();
  ASSERT_TRUE(entered());
  // The damage may be reported after the vault has been entered, so the list is waited for rather
  // than read at once.
  ASSERT_TRUE(settle([] { return !appVaultDamage().empty(); }));
  EXPECT_EQ(
      appVaultDamage(),
      (std::vector<VaultDamage>{{QStringLiteral("oplog/") + segments[0], QStringLiteral("catalog file"), false}}));
}

TEST_F(UnlockFlow, AWrongPasswordShakesAndKeepsTheTextThenTheRightOneEntersAndEnrols) {
  makeVault();
  auth_->supported = true;  // biometrics, nothing stored yet: the enrol box
  show();
  ASSERT_EQ(screen_->mode(), Mode::unlock);
  ASSERT_TRUE(settle([this] { return screen_->biometricAvailable(); }));
  EXPECT_TRUE(visible("enableBiometric"));
  EXPECT_FALSE(visible("unlockBiometric"));
  EXPECT_FALSE(visible("confirmPassword"));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    submit(QStringLiteral("wrong"));
    EXPECT_EQ(screen_->error(), texts().unlockError());
    EXPECT_EQ(screen_->failures(), attempt);
    EXPECT_EQ(field("unlockPassword")->text(), QStringLiteral("wrong"));
    EXPECT_FALSE(appUnlocked().value());
    // Takes the focus away first, so that only the screen's pending request, run by the next
    // frame, can bring it back to the field. The window's own focusWidget() is used because it
    // answers even when the window is not active.
    window_->setFocus();
    engine::FrameScheduler::instance().pumpFrame();
    EXPECT_EQ(window_->focusWidget(), field("unlockPassword"));  // focus back after the failure
  }

  button("enableBiometric")->click();
  submit(kPassword);
  navigator_->finishAnimations();
  EXPECT_TRUE(entered());
  EXPECT_EQ(await(keychain_->read(kVaultMasterPasswordKey)), kPassword);
}

TEST_F(UnlockFlow, TheErrorLineReadsOnTheGroundOfEitherTheme) {
  makeVault();
  show();
  ASSERT_EQ(screen_->mode(), Mode::unlock);
  submit(QStringLiteral("wrong"));
  const auto* line = screen_->findChild<QLabel*>(QStringLiteral("unlockError"));
  ASSERT_NE(line, nullptr);
  ASSERT_FALSE(line->text().isEmpty());
  const Brightness before = P::brightness();
  // The same label is read again after each switch, without a new failure, so its colour has to
  // follow the theme while it is showing. 4.5 is the WCAG AA minimum contrast for normal text.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    P::setBrightness(b);
    const QColor color = line->palette().color(QPalette::WindowText);
    EXPECT_GE(contrastRatio(relativeLuminance(color), relativeLuminance(P::ink())), 4.5)
        << (b == Brightness::light ? "light " : "dark ") << color.name().toStdString();
  }
  P::setBrightness(before);
}

TEST_F(UnlockFlow, ACreationOverAVaultThatAppearedMeanwhileIsRefusedAndTheModeDecidedAgain) {
  show();
  ASSERT_EQ(screen_->mode(), Mode::create);
  // Made after the screen chose create mode, so the screen's view of the folder is out of date
  // when the button is clicked.
  makeVault(QStringLiteral("the first vault's password"));

  submit(kPassword, kPassword);
  EXPECT_EQ(screen_->error(), texts().unlockError());
  EXPECT_EQ(screen_->failures(), 0);
  EXPECT_EQ(screen_->mode(), Mode::unlock);  // a second Create cannot reach this folder
  EXPECT_FALSE(appUnlocked().value());

  // The vault that was there is untouched and opens with its own password.
  submit(QStringLiteral("the first vault's password"));
  navigator_->finishAnimations();
  EXPECT_TRUE(entered());
}

TEST_F(UnlockFlow, AnOpenOrCreationThatRacedASystemLockIsClosedWithoutEntering) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "unlock");
    QDir(vaultDir_).removeRecursively();
    if (!create) makeVault();
    // The screen keeps the services it was made with: the first open races.
    bool racing = true;
    services_.openVault = [&racing](const QString& dir, const QString& pw, std::uint64_t id, const QString& state,
                                    std::optional<std::uint32_t> tier) {
      auto opening = AppVault::open(dir, pw, id, state, tier);
      // The exchange makes only the first open race. The first submission starts its open, the
      // generation moves on before the result is taken, and the vault must be given up; the second
      // finds racing false and enters.
      if (std::exchange(racing, false)) advanceSystemLockGen();  // the lock is accepted while the open runs
      return opening;
    };
    show();
    submit(kPassword, create ? std::optional<QString>(kPassword) : std::nullopt);
    EXPECT_FALSE(appUnlocked().value());
    EXPECT_FALSE(screen_->error());
    EXPECT_EQ(screen_->failures(), 0);
    EXPECT_EQ(screen_->mode(), Mode::unlock);  // a created vault is there now
    EXPECT_EQ(navigator_->currentRoute()->page(), screen_.data());

    // The abandoned handle was closed: the vault opens again at once.
    submit(kPassword);
    navigator_->finishAnimations();
    EXPECT_TRUE(entered());
    // The next pass deletes the folder and expects appUnlocked() to be false after its own race,
    // so this pass must close its vault and clear the session.
    await(appVault()->close());
    appVault().reset();
    appUnlocked().setValue(false);
  }
}

TEST_F(UnlockFlow, TheModeFollowsTheFolderAndTheSyncChannel) {
  struct Case {
    const char* name;
    bool icloud;
    bool container;
    bool folderKnown;
    bool dirFails;
    bool vaultThere;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"no folder known", false, false, false, false, false, Mode::needDir},
      {"empty folder", false, false, true, false, false, Mode::create},
      {"folder with a vault", false, false, true, false, true, Mode::unlock},
      {"folder lookup fails", false, false, true, true, false, Mode::needDir},
      {"iCloud without its container, though a folder is stored", true, false, true, false, true,
       Mode::cloudUnavailable},
      {"iCloud with its container", true, true, true, false, true, Mode::unlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(vaultDir_).removeRecursively();
    if (c.vaultThere) makeVault();
    folder_ = c.folderKnown ? std::optional<QString>(vaultDir_) : std::nullopt;
    services_.currentVaultDir = [this, fails = c.dirFails] {
      return fails ? testing::failWith<std::optional<QString>>("preferences unreadable")
                   : engine::makeReadyFuture(folder_);
    };
    auto& h = securityHooks().unlock;
    // The flags are copied into the lambdas because the hooks stay installed after the loop. The
    // retry part below relies on that: the last row leaves the channel on iCloud and a vault in
    // the folder, and only icloudDir is replaced.
    h.syncChannelIsICloud = [icloud = c.icloud] { return engine::makeReadyFuture(icloud); };
    h.icloudDir = [this, container = c.container] {
      return engine::makeReadyFuture(container ? std::optional<QString>(vaultDir_) : std::nullopt);
    };
    show();
    EXPECT_EQ(screen_->mode(), c.mode);
    EXPECT_EQ(screen_->kdfProbeStarted(), c.mode == Mode::create);
    EXPECT_EQ(visible("chooseLocation"), c.mode == Mode::needDir);
    EXPECT_EQ(visible("retry"), c.mode == Mode::cloudUnavailable);
    navigator_->removeRoute(navigator_->currentRoute());
  }

  // Try again once the container is back: loading until decided, then unlock.
  securityHooks().unlock.icloudDir = [] { return engine::makeReadyFuture(std::optional<QString>()); };
  show();
  ASSERT_EQ(screen_->mode(), Mode::cloudUnavailable);
  // An unanswered promise holds the lookup open, so the loading state after the click can be
  // observed before the container is delivered.
  engine::Promise<std::optional<QString>> container;
  securityHooks().unlock.icloudDir = [&] { return container.future(); };
  button("retry")->click();
  EXPECT_EQ(screen_->mode(), Mode::loading);
  EXPECT_TRUE(visible("unlockLoading"));
  container.setValue(vaultDir_);
  EXPECT_TRUE(settle([this] { return screen_->mode() == Mode::unlock; }));
}

TEST_F(UnlockFlow, ChoosingALocationDecidesTheModeFromThePickedFolder) {
  folder_ = std::nullopt;
  const QString empty = root_.filePath(QStringLiteral("picked/orlimar_vault"));
  std::optional<QString> answer;
  int picks = 0;
  // answer is captured by reference, so each click gets what the test set last: first nothing,
  // then the empty folder, then the existing vault's.
  services_.pickVaultDir = [&](const QString& title, std::function<bool()> isCurrent) {
    ++picks;
    EXPECT_EQ(title, texts().chooseStorageLocation());
    EXPECT_TRUE(isCurrent());
    return engine::makeReadyFuture(answer);
  };
  show();
  ASSERT_EQ(screen_->mode(), Mode::needDir);

  // Cancelled: the mode stays and focus goes back to the button.
  button("chooseLocation")->click();
  EXPECT_TRUE(settle([this] { return !screen_->anyBusy(); }));
  EXPECT_EQ(screen_->mode(), Mode::needDir);
  window_->setFocus();
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_EQ(window_->focusWidget(), button("chooseLocation"));

  // An empty folder: create there, and the probe starts.
  answer = empty;
  button("chooseLocation")->click();
  EXPECT_TRUE(settle([this] { return screen_->mode() == Mode::create; }));
  EXPECT_EQ(screen_->vaultDir(), empty);
  EXPECT_TRUE(screen_->kdfProbeStarted());

  // Change location to the folder of an existing vault: unlock it.
  makeVault();
  answer = vaultDir_;
  button("changeLocation")->click();
  EXPECT_TRUE(settle([this] { return screen_->mode() == Mode::unlock; }));
  EXPECT_EQ(screen_->vaultDir(), vaultDir_);
  EXPECT_EQ(picks, 3);
  // Needing a folder started no probe, the empty folder started this one, and the change to an
  // existing vault added none.
  EXPECT_EQ(probes_, 1);  // the probe runs once for the life of the screen
}

TEST_F(UnlockFlow, CloudFailuresReadAsPendingAndOnlyThrownOnesCount) {
  ASSERT_TRUE(QDir().mkpath(vaultDir_));
  // An empty file of this name is enough to put the screen in unlock mode. Its content is never
  // read, because openVault is replaced below.
  QFile marker(vaultDir_ + "/vault.pvlt");
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  struct Case {
    const char* name;
    std::function<engine::Future<bool>(std::function<bool()>, std::function<void()>)> prepare;
    const char* nativeError;
    bool pending;
    int failures;
  };
  // A preparation that answers false ends the attempt before any open, so the first row needs no
  // native error and counts no failure. The last two rows get past preparation and differ only in
  // the native message, which alone decides between the pending text and the ordinary error.
  const std::vector<Case> cases = {
      {"not local in time", [](auto, auto) { return engine::makeReadyFuture(false); }, nullptr, true, 0},
      {"download failed",
       [](auto, std::function<void()> started) {
         started();
         return testing::failWith<bool>("download timed out");
       },
       nullptr, true, 1},
      {"native core finds the file missing",
       [](std::function<bool()> current, auto) { return engine::makeReadyFuture(current()); },
       "vault file: cloud file is not downloaded", true, 1},
      {"wrong password", [](std::function<bool()> current, auto) { return engine::makeReadyFuture(current()); },
       "wrong password", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    securityHooks().unlock.prepareUnlock = [&c](const QString& file, std::function<bool()> current,
                                                std::function<void()> started) {
      EXPECT_TRUE(file.endsWith(QStringLiteral("/orlimar_vault/vault.pvlt")));
      return c.prepare(std::move(current), std::move(started));
    };
    services_.openVault = [&c](auto&&...) {
      return engine::makeFailedFuture<std::shared_ptr<AppVault>>(
          std::make_exception_ptr(NativeCallException(QString::fromLatin1(c.nativeError))));
    };
    show();
    submit(kPassword);
    EXPECT_EQ(screen_->error(), c.pending ? texts().cloudUnlockPending() : texts().unlockError());
    EXPECT_EQ(screen_->failures(), c.failures);
    // The second row calls started() before it fails, so this also checks that the preparing text
    // is taken away after a failure.
    EXPECT_FALSE(visible("cloudUnlockPreparing"));
    navigator_->removeRoute(navigator_->currentRoute());
  }
}

TEST_F(UnlockFlow, CreationWaitsAtMost700msForTheKeyDerivationProbe) {
  engine::FakeClock clock;
  engine::ScopedClock scoped(clock);
  struct Case {
    const char* name;
    int answerAfterMs;  // negative: the probe fails at once
    std::uint32_t probed;
    std::uint32_t used;
  };
  // With the limit at 700 ms, an answer after 300 ms is used as tier 3. One due after 2000 ms is
  // not waited for and a failed probe gives nothing, so both fall back to tier 1.
  for (const auto& c : {Case{"in time", 300, 3, 3}, Case{"too late", 2000, 3, 1}, Case{"failed", -1, 0, 1}}) {
    SCOPED_TRACE(c.name);
    engine::Promise<KdfRecommendation> probe;
    services_.kdfRecommend = [&] { return probe.future(); };
    std::optional<std::uint32_t> tier;
    services_.openVault = [&](auto&&, auto&&, auto, auto&&, std::optional<std::uint32_t> t) {
      tier = t;
      // Every open fails once the tier is noted, so no vault is created and the next row finds the
      // folder still empty.
      return testing::failWith<std::shared_ptr<AppVault>>("not this time");
    };
    if (c.answerAfterMs < 0) probe.setException(std::runtime_error("probe failed"));
    show();
    ASSERT_EQ(screen_->mode(), Mode::create);
    field("unlockPassword")->setText(kPassword);
    field("confirmPassword")->setText(kPassword);
    button("unlockSubmit")->click();
    // Lets the clicked action run as far as its wait, so that the empty tier checked next means
    // waiting and not merely that nothing has started.
    engine::testkit::pumpEvents();
    if (c.answerAfterMs >= 0) {
      EXPECT_FALSE(tier);  // waiting for the probe
      // In the first row the clock moves 300 ms and then the answer comes, still inside the limit.
      // In the second it moves min(2000, 700) = 700 ms and no answer follows, so the limit itself
      // must release the creation.
      clock.advance(std::chrono::milliseconds(std::min(c.answerAfterMs, 700)));
      if (c.answerAfterMs < 700) probe.setValue(KdfRecommendation{c.probed, {}});
    }
    EXPECT_TRUE(settle([&] { return tier.has_value() && !screen_->anyBusy(); }, 10000));
    EXPECT_EQ(tier, c.used);
    EXPECT_EQ(screen_->error(), texts().unlockError());
    navigator_->removeRoute(navigator_->currentRoute());
  }
}

TEST_F(UnlockFlow, BiometricUnlockOffersItselfOnlyWithAStoredPasswordAndDropsAStaleOne) {
  makeVault();
  struct Case {
    const char* name;
    bool supported;
    std::optional<QString> stored;
    std::optional<bool> recognised;  // nothing: the prompt fails
    std::optional<bool> dropAnswer;  // the stale-password question, when asked
    bool entered;
    bool errorShown;
    bool storedAfter;
  };
  const QString stale = QStringLiteral("before the vault was re-created");
  const std::vector<Case> cases = {
      {"stored and recognised", true, kPassword, true, std::nullopt, true, false, true},
      {"prompt cancelled", true, kPassword, false, std::nullopt, false, false, true},
      {"prompt failed", true, kPassword, std::nullopt, std::nullopt, false, true, true},
      {"stale, kept", true, stale, true, false, false, true, true},
      {"stale, turned off", true, stale, true, true, false, true, false},
      {"no biometrics", false, kPassword, true, std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_->supported = c.supported;
    auth_->recognised = c.recognised;
    // A fresh keychain for each row keeps a password stored or dropped by the row before from
    // deciding this one.
    keychain_ = std::make_shared<engine::MemoryKeychain>();
    engine::platformHooks().keychain = keychain_;
    if (c.stored) await(keychain_->write(kVaultMasterPasswordKey, *c.stored));
    int questions = 0;
    services_.confirm = [&](QWidget*, const UnlockConfirm& q) {
      ++questions;
      EXPECT_EQ(q.confirmLabel, texts().bioCredStaleDrop());
      return engine::makeReadyFuture(std::optional<bool>(c.dropAnswer.value_or(false)));
    };
    show();
    ASSERT_TRUE(settle([&] { return screen_->biometricAvailable() == c.supported; }));
    // The stored flag may arrive after the available one, so it has its own wait. In the row
    // without biometrics both flags are false from the start and neither wait takes any time.
    settle([&] { return screen_->biometricStored() == c.supported; }, 2000);
    EXPECT_EQ(visible("unlockBiometric"), c.supported);
    EXPECT_FALSE(visible("enableBiometric"));
    engine::FrameScheduler::instance().pumpFrame();
    // With the button on offer the password field is left alone.
    EXPECT_EQ(window_->focusWidget() == field("unlockPassword"), !c.supported);
    if (!c.supported) {
      navigator_->removeRoute(navigator_->currentRoute());
      continue;
    }

    button("unlockBiometric")->click();
    EXPECT_TRUE(settle([&] { return !screen_ || !screen_->anyBusy(); }));
    navigator_->finishAnimations();
    EXPECT_EQ(entered(), c.entered);
    // This tests whether the row holds an answer, not what the answer is: "stale, kept" holds
    // false and still expects one question.
    EXPECT_EQ(questions, c.dropAnswer ? 1 : 0);
    EXPECT_EQ(await(keychain_->read(kVaultMasterPasswordKey)).has_value(), c.storedAfter);
    if (c.entered) {
      await(appVault()->close());
      appVault().reset();
      appUnlocked().setValue(false);
      continue;
    }
    EXPECT_EQ(screen_->error().has_value(), c.errorShown);
    // The button follows the stored copy: it stays after a cancelled or failed prompt and goes
    // once the stale password has been dropped.
    EXPECT_EQ(visible("unlockBiometric"), c.storedAfter);
    navigator_->removeRoute(navigator_->currentRoute());
  }
}

}  // namespace
}  // namespace orlimar
