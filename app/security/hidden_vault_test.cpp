// Hidden items, the content guard and hiding against a real small vault.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "engine/ui/navigator.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "security/content_guard.h"
#include "security/hidden_items.h"
#include "security/hidden_resources.h"
#include "security/testkit/hidden_test_support.h"
#include "security/security_hooks.h"
#include "security/vault_privacy_changes.h"
#include "shell/feedback/action_feedback.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::pumpUntil;

constexpr int32_t kNoCoordinate = INT32_MIN;

// Waits for a call of the vault core (creating a vault derives a key).
template<typename T>
decltype(auto) slow(const engine::Future<T>& future) {
  return engine::testkit::waitFor(future, std::chrono::minutes(2));
}

// Counts what reaches it of the mouse.
class MouseProbe final : public QWidget {
 public:
  int presses = 0, moves = 0, releases = 0;

 protected:
  // The base handlers are not called: they ignore the event, and an ignored mouse event travels on
  // to the parent widget.
  void mousePressEvent(QMouseEvent*) override { ++presses; }
  void mouseMoveEvent(QMouseEvent*) override { ++moves; }
  void mouseReleaseEvent(QMouseEvent*) override { ++releases; }
};

// Each test gets a new vault in a temporary folder with three items that cover the ways to be
// ordinary or hidden: plain.txt has neither flag nor dot, marked.txt is hidden by its flag and
// .dotted by its name alone. Window, navigator and session are then built around it, as an open
// vault shell would have them.
class HiddenVaultTest : public testing::HiddenSessionTest {
 protected:
  static void SetUpTestSuite() {
    if (!NativeLib::instance().isInitialized())
      engine::testkit::waitFor(NativeLib::instance().init(), std::chrono::minutes(2));
  }

  void SetUp() override {
    HiddenSessionTest::SetUp();
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkpath("state"));
    auto opened = slow(AppVault::open(root.filePath("orlimar_vault"), "pw", 77, root.filePath("state"), 1u));
    ASSERT_TRUE(opened);
    startSession(opened);
    plainId = slow(vault->importBytes("", "plain.txt", "plain", 0, kNoCoordinate, kNoCoordinate, 1));
    markedId = slow(vault->importBytes("", "marked.txt", "marked", 0, kNoCoordinate, kNoCoordinate, 1));
    dotId = slow(vault->importBytes("", ".dotted", "dot", 0, kNoCoordinate, kNoCoordinate, 1));
    slow(vault->setHidden({markedId}, true));

    window = std::make_unique<QWidget>();
    window->resize(640, 480);
    auto* overlay = new engine::Overlay(window.get());
    overlay->setGeometry(window->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    shell = new QWidget;
    nav->push(engine::fadeThrough(shell));
    session = new HiddenViewSession(vault, shell);
    bindHiddenScope(shell, session);
    window->show();
    window->activateWindow();
    // QApplication::focusWidget answers for the active window, so the focus test needs the window
    // active before it starts.
    pumpUntil([&] { return QApplication::activeWindow() == window.get(); });
  }

  void TearDown() override {
    // The widgets go first, so no guard or session is left to query a vault that is closing. vault
    // may be null when an ASSERT ended SetUp early, since TearDown runs even then. Some tests have
    // closed the vault themselves by now, so this can be a second close.
    window.reset();
    if (vault) slow(vault->close());
    HiddenSessionTest::TearDown();
  }

  std::vector<QString> namesOf(const std::vector<VaultItem>& items) {
    std::vector<QString> names;
    for (const VaultItem& item : items) names.push_back(item.name);
    // The order of the query's answer is not under test, so names are sorted; the expected lists
    // are written in that order, with the dot before the letters.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<QString> read(HiddenViewSession* s) {
    // All three ids are asked for each time, so a difference between two results comes from the
    // session or the stored flags, not from the request.
    return namesOf(slow(readVisibleItems(vault, s, {plainId, markedId, dotId})));
  }

  // Pushes a page holding a guard for id and returns the guard.
  VaultContentGuard* pushGuard(VaultContentGuardOptions options, std::function<QWidget*()> content = {}) {
    if (!content) content = [] { return new QLabel("document"); };
    auto* guard = new VaultContentGuard(vault, std::move(content), std::move(options));
    nav->push(engine::fadeThrough(guard));
    nav->finishAnimations();
    pumpEvents();
    return guard;
  }

  QTemporaryDir root;
  QString plainId, markedId, dotId;
  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
  QWidget* shell = nullptr;
  HiddenViewSession* session = nullptr;
};

const std::vector<QString> kAll{".dotted", "marked.txt", "plain.txt"};
const std::vector<QString> kPlain{"plain.txt"};
const std::vector<QString> kHidden{".dotted", "marked.txt"};

TEST_F(HiddenVaultTest, HiddenItemsNeverReachACallerWithoutALease) {
  EXPECT_EQ(read(nullptr), kPlain);
  EXPECT_EQ(read(session), kPlain);

  ASSERT_TRUE(wait(session->request(shell, HiddenVisibility::include)));
  EXPECT_EQ(read(session), kAll);
  ASSERT_TRUE(wait(session->request(shell, HiddenVisibility::only)));
  EXPECT_EQ(read(session), kHidden);

  // A session of another vault lends nothing to this one.
  HiddenViewSession other(std::make_shared<testing::TestVault>());
  EXPECT_EQ(read(&other), kPlain);

  // Access ends while the query runs: its hidden answers are dropped.
  auto during = readVisibleItems(vault, session, {plainId, markedId, dotId});
  // The revoke lands between start and result. The query was started for hidden items alone, so
  // dropping .dotted and marked.txt from its answer leaves nothing; it does not fall back to
  // plain.txt.
  SensitiveLease::revokeAll();
  EXPECT_EQ(namesOf(slow(during)), std::vector<QString>{});  // "only" had nothing ordinary to give
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  EXPECT_EQ(read(session), kPlain);
}

TEST_F(HiddenVaultTest, GuardShowsAVisibleDocumentAndClosesItOnceHidden) {
  VaultContentAccess access;
  QStringList visibleNotices;
  VaultContentGuard* guard =
      pushGuard({.itemId = plainId, .access = &access, .onVisible = [&](const QString& id) { visibleNotices << id; }});
  QPointer<engine::Route> route = engine::Route::of(guard);
  EXPECT_TRUE(slow(access.waitUntilAllowed()));
  EXPECT_FALSE(guard->isCovered());
  ASSERT_TRUE(guard->content());
  EXPECT_TRUE(guard->content()->isVisible());
  // onVisible is reported with a frame, not with the verdict, so one is pumped before the notices
  // are read.
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_EQ(visibleNotices, QStringList{plainId});

  // Hidden on another device: the notice makes the guard check again.
  const quint64 generation = access.generation();
  // Writing to the vault directly sends no notice, unlike hideResources, so the test sends it. The
  // cover has to be up when changed returns, before the new query has answered; the new generation
  // marks the earlier verdict as outdated.
  slow(vault->setHidden({plainId}, true));
  VaultPrivacyChanges::changed(vault);
  EXPECT_TRUE(guard->isCovered());
  EXPECT_NE(access.generation(), generation);
  auto verdict = access.waitUntilAllowed();
  EXPECT_FALSE(slow(verdict));
  EXPECT_TRUE(access.isDenied());
  ASSERT_TRUE(pumpUntil([&] { return !route || !route->isActive(); }));
}

TEST_F(HiddenVaultTest, FailedCheckOffersARetryThatNeedsACurrentSource) {
  VaultContentAccess access;
  VaultContentGuard* guard = pushGuard({.itemId = plainId, .access = &access});
  ASSERT_TRUE(slow(access.waitUntilAllowed()));

  slow(vault->close());  // every later query fails
  VaultPrivacyChanges::changed(vault);
  ASSERT_TRUE(pumpUntil([&] { return guard->isRetrying(); }));
  EXPECT_TRUE(guard->isCovered());
  auto* card = dynamic_cast<VaultFeedbackCard*>(guard->findChild<QWidget*>("vault-feedback-card"));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->fields().message, "Couldn’t check access to this item. Retry to continue.");
  EXPECT_EQ(card->fields().actionLabel, "Try again");

  // Another page covers the guard's: retry does nothing.
  nav->push(engine::fadeThrough(new QLabel("above")));
  nav->finishAnimations();
  // With a page on top the guard's source is not current and the press starts no check, so the
  // generation stays. After the pop one press raises it by exactly one, and that check fails too
  // because the vault is still closed, which brings the retry panel back.
  const quint64 generation = guard->generation();
  card->fields().onAction();
  EXPECT_EQ(guard->generation(), generation);
  nav->pop();
  nav->finishAnimations();
  card->fields().onAction();
  EXPECT_EQ(guard->generation(), generation + 1);
  ASSERT_TRUE(pumpUntil([&] { return guard->isRetrying(); }));
}

TEST_F(HiddenVaultTest, GuardNeedsNoQueryForEmptyIdsOrUnderAGrantedHiddenScope) {
  slow(vault->close());  // any query would fail and show the retry panel
  VaultContentAccess emptyAccess;
  VaultContentGuard* empty = pushGuard({.itemId = {}, .access = &emptyAccess});
  EXPECT_FALSE(empty->isCovered());
  EXPECT_TRUE(emptyAccess.isAllowed());

  ASSERT_TRUE(wait(session->request(shell, HiddenVisibility::include)));
  VaultContentAccess hiddenAccess;
  // markedId is hidden, and a query on the closed vault would end in the retry panel. The guard
  // instead relies on the opener's grant, from the scope copy hiddenRoute puts above it, so the
  // route has to be pushed while hidden viewing is on.
  auto* guard =
      new VaultContentGuard(vault, [] { return new QLabel("secret"); }, {.itemId = markedId, .access = &hiddenAccess});
  nav->push(hiddenRoute(shell, guard));
  nav->finishAnimations();
  pumpEvents();
  EXPECT_FALSE(guard->isCovered());
  EXPECT_FALSE(guard->isRetrying());
  EXPECT_TRUE(hiddenAccess.isAllowed());
}

TEST_F(HiddenVaultTest, KeptContentGetsItsCaretBackAfterACheck) {
  VaultContentAccess access;
  QPointer<QLineEdit> field;
  VaultContentGuard* guard =
      pushGuard({.itemId = plainId, .access = &access, .keepMounted = true, .managesFocus = true}, [&field] {
        field = new QLineEdit("hello world");
        return field;
      });
  ASSERT_TRUE(slow(access.waitUntilAllowed()));
  engine::FrameScheduler::instance().pumpFrame();
  ASSERT_TRUE(field);
  field->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), field.data());
  field->setCursorPosition(5);
  field->setSelection(2, 3);

  VaultPrivacyChanges::changed(vault);  // still visible: shown again after the check
  EXPECT_TRUE(guard->isCovered());
  EXPECT_TRUE(field);  // kept mounted while covered
  ASSERT_TRUE(slow(access.waitUntilAllowed()));
  // Wrecks the selection after the verdict and before the frame, so finding "llo" again, three
  // characters from index 2 of "hello world", proves that the guard restored it on the frame.
  field->setSelection(0, 0);
  field->setCursorPosition(0);
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_EQ(field->selectionStart(), 2);
  EXPECT_EQ(field->selectedText(), "llo");

  // The text changed in between: the selection is left alone.
  VaultPrivacyChanges::changed(vault);
  // The text now differs from what it was when the cover came up, so the old positions would mean
  // other characters; the cursor set to 1 has to survive the frame.
  field->setText("changed");
  ASSERT_TRUE(slow(access.waitUntilAllowed()));
  field->setCursorPosition(1);
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_EQ(field->cursorPosition(), 1);
  EXPECT_FALSE(field->hasSelectedText());
}

TEST_F(HiddenVaultTest, DragOnContentEndsWhenTheAppBecomesInactive) {
  VaultContentAccess access;
  QPointer<MouseProbe> probe;
  pushGuard({.itemId = plainId, .access = &access}, [&probe] { return probe = new MouseProbe; });
  ASSERT_TRUE(slow(access.waitUntilAllowed()));
  ASSERT_TRUE(probe);
  QTest::mousePress(probe, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(probe, QPoint(20, 20));
  EXPECT_EQ(probe->presses, 1);

  AppLifecycle::instance().report(AppLifecycleState::inactive);
  const int moves = probe->moves;
  // Built by hand to carry the left button as held, the way a drag in progress looks.
  QMouseEvent move(QEvent::MouseMove, QPointF(30, 30), probe->mapToGlobal(QPointF(30, 30)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(probe, &move);
  QTest::mouseRelease(probe, Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(probe->moves, moves);
  EXPECT_EQ(probe->releases, 0);
  QTest::mousePress(probe, Qt::LeftButton, {}, QPoint(10, 10));  // not in front: refused at once
  EXPECT_EQ(probe->presses, 1);

  AppLifecycle::instance().report(AppLifecycleState::resumed);
  // The click makes the second press and the first release: the release of the broken-off drag was
  // swallowed for good and is not delivered late.
  QTest::mouseClick(probe, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(probe->presses, 2);
  EXPECT_EQ(probe->releases, 1);
}

TEST_F(HiddenVaultTest, SourceAccessTakenBeforeALockStaysUnauthorised) {
  VaultSourceAccess access(shell, [] { return true; });
  QSignalSpy changed(&access, &VaultSourceAccess::changed);
  EXPECT_TRUE(access.isCurrent());
  // One lock and unlock is enough: the flag is down again when isAuthorized is asked, yet an
  // access taken before stays refused.
  appPrivacyLocked().setValue(true);
  appPrivacyLocked().setValue(false);
  EXPECT_GE(changed.count(), 1);
  EXPECT_FALSE(access.isAuthorized());
  // hasAccess and isAuthorized part here: the new access was taken after the lock and is intact,
  // but authorisation also needs the caller's test, which says no.
  VaultSourceAccess later(shell, [] { return false; });
  EXPECT_TRUE(later.hasAccess());
  EXPECT_FALSE(later.isAuthorized());  // the caller's own test
  later.dispose();
  EXPECT_FALSE(later.hasAccess());
}

TEST_F(HiddenVaultTest, HidingAsksFirstAndAnnouncesTheChange) {
  EXPECT_FALSE(wait(hideResources(shell, vault, {}, true)));

  // Un-hiding asks nothing.
  const qint64 revision = VaultPrivacyChanges::revision().value();
  int clears = 0;
  // The override restores the hook when the test ends, also after the plain assignment further
  // down, which replaces the counting function while the override is still in scope.
  engine::ScopedOverride autofill(securityHooks().hiddenAutofillClear, [&clears] {
    ++clears;
    return engine::makeReadyFuture();
  });
  EXPECT_TRUE(slow(hideResources(shell, vault, {markedId}, false)));
  EXPECT_EQ(VaultPrivacyChanges::revision().value(), revision + 1);
  EXPECT_TRUE(VaultPrivacyChanges::lastVaultIs(vault.get()));
  EXPECT_TRUE(VaultPrivacyChanges::lastVisibility());
  EXPECT_EQ(clears, 1);
  // .dotted is still missing, since un-hiding marked.txt gave it no flag and its name still hides
  // it.
  EXPECT_EQ(read(session), (std::vector<QString>{"marked.txt", "plain.txt"}));

  // Hiding shows the question; dismissing it changes nothing.
  const std::size_t routes = nav->routes().size();
  auto hiding = hideResources(shell, vault, {plainId}, true);
  pumpEvents();
  ASSERT_EQ(nav->routes().size(), routes + 1);
  // Popping the route leaves the question without an answer, which runHide takes as a no.
  nav->pop();
  EXPECT_FALSE(slow(hiding));
  EXPECT_EQ(read(session), (std::vector<QString>{"marked.txt", "plain.txt"}));

  // A failing AutoFill clear reports failure.
  securityHooks().hiddenAutofillClear = [] { return testing::failWith<void>("autofill down"); };
  // The vault write itself goes through here; the failed clear alone turns the answer to false.
  EXPECT_FALSE(slow(hideResources(shell, vault, {markedId}, false)));
}

}  // namespace
}  // namespace orlimar
