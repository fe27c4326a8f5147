// The entry page on a real vault: masking and the identity prompt, edit
// mode, saving (write, rename, create), required fields, the card schema,
// the reveal period, load failures, the background save, and the login
// actions that wait for a dialog or the browser.

#include "engine/platform/scoped_override.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "password/password_generator_dialog.h"
#include "password/secret_form.h"
#include "password/secret_screen.h"
#include "password/totp.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "security/app_lifecycle.h"
#include "security/lease.h"
#include "security/sensitive_clipboard.h"
#include "security/testkit/hidden_test_support.h"
#include "password/testkit/secret_vault.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QSlider>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <climits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// Drives a SecretScreen through its widgets and checks the outcome in the vault as well as on the
// page. A typical test encodes a record, stores it, opens the page on its id, enters edit mode,
// types into the fields, saves and reads the stored record back. Much of the page's work is
// asynchronous, so the helpers wait for a state instead of assuming it after a call. Writing
// content gives the item a new id, so after such a save the tests ask the page for the current
// one. Identity prompts are counted in verifyCalls, and reveal periods end when the tests advance
// the clock. The later tests put the page into a navigator, where real dialogs open and Escape can
// leave the page.
SecretData login(const QString& username, const QString& secret, const QString& url = QString()) {
  SecretData data;
  data.url = url;
  data.accounts.push_back({username, secret, QString(), QString()});
  data.tags = {QStringLiteral("work")};
  data.favorite = true;
  return data;
}

// Holds the vault and the helpers that the page tests share. Pages made by open() call back into
// this fixture, so they must be destroyed before it; as locals of a test body they are.
class SecretScreenTest : public testing::HiddenSessionTest {
 protected:
  // The base class sets up first, and only then does the session start on this fixture's vault.
  void SetUp() override {
    HiddenSessionTest::SetUp();
    startSession(real.vault);
  }

  QString store(const QString& name, const QByteArray& bytes) { return testing::storeSecret(real, name, bytes); }

  SecretData readBack(const QString& id) { return testing::readSecretBack(real, id); }

  // Asks the vault side for the name, so a rename is checked where it is stored and not just in
  // the page's title field.
  QString nameOf(const QString& id) { return testing::rootItemName(real, id); }

  // Opens the page and waits until it may act (loaded and checked by its guard).
  std::unique_ptr<SecretScreen> open(SecretScreenOptions options) {
    // Replaces whatever onChanged the caller passed, so that changes counts the notifications of
    // pages opened here.
    options.onChanged = [this] { ++changes; };
    auto page = std::make_unique<SecretScreen>(real.vault, std::move(options));
    page->resize(600, 800);
    page->show();
    EXPECT_TRUE(waitUntil([&] { return page->canActOnSecret(); }));
    return page;
  }

  // Gives null both when the page shows no view for this text and when the view's editor is not a
  // QLineEdit. Tests call it anew each time instead of keeping the editor, because a rebuild of
  // the form can replace it.
  static QLineEdit* line(SecretScreen& page, const SecretText& text) {
    SecretFieldView* view = page.fieldView(text);
    return view ? qobject_cast<QLineEdit*>(view->editor()) : nullptr;
  }

  // Types over a field's text as the user would.
  static void type(SecretScreen& page, const SecretText& text, const QString& value) {
    QLineEdit* edit = line(page, text);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(edit);
    edit->setFocus();
    edit->selectAll();
    // Typing an empty string sends no keys and would leave the selected old text in place, so
    // clearing a field takes a Backspace.
    if (value.isEmpty())
      QTest::keyClick(edit, Qt::Key_Backspace);
    else
      QTest::keyClicks(edit, value);
  }

  // Waits for the save and returns its result. False covers both a refusal because of missing
  // fields and a failed write; a clean form with nothing to write gives true.
  bool saved(SecretScreen& page) { return await(page.save()); }

  // Edit mode may begin only after the identity check has answered, so the helper waits for it
  // instead of testing at once.
  void edit(SecretScreen& page) {
    page.beginEdit();
    EXPECT_TRUE(waitUntil([&] { return page.isEditing(); }));
  }

  RealVault real;
  // Number of onChanged calls so far; a save that writes or renames adds one, a clean Done adds
  // none.
  int changes = 0;
};

TEST_F(SecretScreenTest, ExistingEntryIsMaskedAndEditingAsksForIdentityOnce) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  const auto& cred = page->credentials().front();
  ASSERT_TRUE(line(*page, cred->password));
  // QLineEdit::text() returns the real content even when the echo mode paints dots. This check
  // therefore demands that the editor does not hold the password at all while it is masked.
  EXPECT_FALSE(line(*page, cred->password)->text().contains(QLatin1String("hunter")));
  EXPECT_FALSE(page->mayReveal());
  // Opening and loading the entry does not ask for identity; the prompt belongs to revealing and
  // editing.
  EXPECT_EQ(verifyCalls, 0);

  edit(*page);
  EXPECT_EQ(verifyCalls, 1);
  EXPECT_EQ(line(*page, cred->password)->text(), QStringLiteral("hunter2-Secret"));
  EXPECT_FALSE(line(*page, cred->password)->isReadOnly());
  // The commit button reads Done as long as the form is clean and Save once something has changed.
  EXPECT_EQ(page->commitButton()->property("text").toString(), QStringLiteral("Done"));

  // Done on a clean form writes nothing, masks and leaves edit mode.
  EXPECT_TRUE(saved(*page));
  EXPECT_EQ(page->itemId(), id);
  EXPECT_FALSE(page->isEditing());
  EXPECT_FALSE(page->mayReveal());
  EXPECT_EQ(changes, 0);
}

// In a window the screen shares with other widgets (the shell's sidebar comes
// first), saving from a field leaves the keyboard on the screen, so Escape and
// the screen's keys still reach it.
TEST_F(SecretScreenTest, SavingFromAFieldKeepsTheFocusOnTheScreen) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  // Built by hand and not with open(), because the page has to share its window. The sidebar is
  // added first, so it is a likely place for the focus to land when the page loses the widget that
  // had it.
  QWidget window;
  window.resize(800, 800);
  auto* row = new QHBoxLayout(&window);
  auto* sidebar = new QLineEdit(&window);
  row->addWidget(sidebar);
  SecretScreenOptions options{.id = id, .name = QStringLiteral("Mail.pvsecret")};
  auto* page = new SecretScreen(real.vault, std::move(options), &window);
  row->addWidget(page, 1);
  window.show();
  // Without an active window QApplication::focusWidget() may be null and the focus checks would
  // have nothing to look at.
  window.activateWindow();
  EXPECT_TRUE(waitUntil([&] { return page->canActOnSecret(); }));
  edit(*page);
  type(*page, page->credentials().front()->password, QStringLiteral("hunter3-Secret"));
  ASSERT_TRUE(saved(*page));
  const auto focusOnPage = [&] {
    QWidget* focus = QApplication::focusWidget();
    return focus == page || page->isAncestorOf(focus);
  };
  // The page has taken the saved entry in and may act on it again.
  EXPECT_TRUE(waitUntil([&] { return focusOnPage() && !page->isEditing() && page->canActOnSecret(); }));
  // The wait above ends the first time its condition holds. Running the queued events and checking
  // again catches a late rebuild that would move the focus away afterwards.
  testsupport::drainEvents();
  QWidget* focused = QApplication::focusWidget();
  EXPECT_FALSE(page->isEditing());
  EXPECT_TRUE(focused == page || page->isAncestorOf(focused))
      << (focused ? focused->objectName().toStdString() : "none");

  // So does a button of the form that the rebuild after a reveal takes away.
  FeedbackIconButton* reveal = page->fieldView(page->credentials().front()->password)->button("reveal");
  ASSERT_TRUE(reveal);
  // click() does not move the focus by itself. The button must have it first, or the rebuild would
  // not be removing the focused widget.
  reveal->setFocus();
  reveal->click();
  EXPECT_TRUE(waitUntil([&] { return page->mayReveal(); }));
  EXPECT_TRUE(waitUntil(focusOnPage));
  focused = QApplication::focusWidget();
  EXPECT_TRUE(focused == page || page->isAncestorOf(focused))
      << (focused ? focused->objectName().toStdString() : "none");
}

TEST_F(SecretScreenTest, TitleAloneRenamesAndContentWithTitleWritesThenRenames) {
  // A login keeps custom fields it does not show.
  const SecretField pin{QStringLiteral("PIN"), QStringLiteral("1234"), true};
  SecretData stored = login("ann", "hunter2-Secret");
  stored.fields = {pin};
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(stored));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  ASSERT_EQ(page->customFields().size(), 1u);
  // The row exists in the model but has no view, so saving has to carry it along without any
  // editor to read it from.
  EXPECT_EQ(page->fieldView(page->customFields().front()->value), nullptr);

  edit(*page);
  // The spaces count as typed text but not as part of the name: the item ends up as Post.pvsecret.
  type(*page, page->titleText(), QStringLiteral("  Post  "));
  EXPECT_EQ(page->commitButton()->property("text").toString(), QStringLiteral("Save"));
  ASSERT_TRUE(saved(*page));
  EXPECT_EQ(page->itemId(), id);  // renamed only: the content was not written
  EXPECT_EQ(nameOf(id), QStringLiteral("Post.pvsecret"));
  EXPECT_EQ(changes, 1);

  edit(*page);
  EXPECT_EQ(verifyCalls, 2);  // the save revoked the lease
  type(*page, page->titleText(), QStringLiteral("Inbox"));
  type(*page, page->credentials().front()->password, QStringLiteral("new-Secret-42"));
  type(*page, page->urlText(), QStringLiteral("  mail.example.org "));
  ASSERT_TRUE(saved(*page));
  EXPECT_NE(page->itemId(), id);  // a write gives the item a new id
  EXPECT_EQ(nameOf(page->itemId()), QStringLiteral("Inbox.pvsecret"));
  // This save both wrote the content and renamed the item, yet it is reported as one change.
  EXPECT_EQ(changes, 2);
  // Only the password and the address differ from the stored record, so the comparison below also
  // shows that nothing else was lost on the way.
  SecretData expected = login("ann", "new-Secret-42", QStringLiteral("mail.example.org"));
  expected.fields = {pin};
  EXPECT_EQ(readBack(page->itemId()), expected);  // tags and favourite kept, spaces around the address gone
}

TEST_F(SecretScreenTest, NewEntryChecksRequiredFieldsAndCreatesWithTheTrimmedTitle) {
  std::vector<std::pair<QString, SecretData>> created;
  // Without an id the page starts from the draft and is in edit mode at once. Saving goes through
  // onCreate, which here stores the record as the page's owner would and returns a future with the
  // new id. The list created logs each call, so a refused save can be told from one that got
  // through.
  auto page = open({.editOnOpen = true,
                    .onCreate =
                        [&](const QString& title, const SecretData& record) {
                          created.emplace_back(title, record);
                          return real.vault->importBytes(QString(), title + QStringLiteral(".pvsecret"),
                                                         encodeSecretData(record), 0, INT_MIN, INT_MIN, 6);
                        },
                    .draft = emptySecretFor(QStringLiteral("login"))});
  EXPECT_TRUE(page->isEditing());
  EXPECT_TRUE(page->mayReveal());
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == line(*page, page->titleText()); }));

  // Nothing is filled in yet, so the save is refused and the page starts to mark the missing
  // fields.
  EXPECT_FALSE(saved(*page));
  EXPECT_TRUE(page->showMissing());
  // isVisibleTo asks whether the label would show if the page did, so the result does not depend
  // on the state of the window.
  EXPECT_TRUE(page->fieldView(page->titleText())->errorLabel()->isVisibleTo(page.get()));

  const auto& cred = page->credentials().front();
  type(*page, page->titleText(), QStringLiteral("  Bank  "));
  type(*page, cred->username, QStringLiteral("u"));
  // Title and user name are there now and only the password is missing, so that is where the
  // refused save puts the focus.
  EXPECT_FALSE(saved(*page));
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == line(*page, cred->password); }));
  // Neither refused attempt reached onCreate.
  EXPECT_TRUE(created.empty());

  type(*page, cred->password, QStringLiteral("pw-Secret-1"));
  ASSERT_TRUE(saved(*page));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].first, QStringLiteral("Bank"));
  EXPECT_FALSE(page->itemId().isEmpty());
  EXPECT_EQ(page->storedTitle(), QStringLiteral("Bank"));
  EXPECT_FALSE(page->isEditing());
  EXPECT_FALSE(page->mayReveal());  // now an existing entry: showing asks for identity
  EXPECT_EQ(readBack(page->itemId()).accounts.front().secret, QStringLiteral("pw-Secret-1"));
}

TEST_F(SecretScreenTest, CardSchemaCompletesOnlyMissingRowsAndNoteNeedsContent) {
  struct Case {
    const char* what;
    std::vector<SecretField> stored;
    QStringList labels;
  };
  // Completion works by position and stops at three rows unless there are none at all. With one
  // stored field, Number keeps row one under its own label and rows two and three become
  // Cardholder and Expiry; CVV and PIN are added only to an empty card.
  const Case cases[] = {
      {"no fields: all five", {}, {"Card number", "Cardholder", "Expiry", "CVV", "PIN"}},
      {"one field", {{"Number", "1", true}}, {"Number", "Cardholder", "Expiry"}},
      {"two fields gain Expiry", {{"A", "1", true}, {"B", "2", false}}, {"A", "B", "Expiry"}},
      {"three fields stay", {{"A", "", false}, {"B", "", false}, {"C", "", false}}, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SecretData card = emptySecretFor(QStringLiteral("card"));
    card.fields = c.stored;
    const QString id = store(QStringLiteral("Card.pvsecret"), encodeSecretData(card));
    auto page = open({.id = id, .name = QStringLiteral("Card.pvsecret")});
    QStringList labels;
    // The completed rows are all in the model, whatever the page displays, so the labels are
    // collected there and the views are checked separately.
    for (const auto& row : page->customFields()) {
      labels << row->label;
      // View mode leaves out rows without a value.
      EXPECT_EQ(page->fieldView(row->value) != nullptr, !row->value->trimmed().isEmpty()) << row->label.toStdString();
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_FALSE(page->isDirty());  // completing the schema is not an edit
  }

  // This onCreate would succeed at once, so a save that got past the content check would return
  // true and fail the test.
  auto note = open({.editOnOpen = true,
                    .onCreate = [](const QString&, const SecretData&) { return engine::makeReadyFuture(QString("x")); },
                    .draft = emptySecretFor(QStringLiteral("note"))});
  type(*note, note->titleText(), QStringLiteral("Memo"));
  EXPECT_FALSE(saved(*note));
  // Compares with the view's own editor, since line() gives null for an editor that is not a
  // QLineEdit.
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == note->fieldView(note->noteText())->editor(); }));
}

TEST_F(SecretScreenTest, RevealLastsItsPeriodAndCopiesOnlyWhileShown) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  const auto cred = page->credentials().front();

  // The click starts the identity check and returns; the clear text arrives later, hence the wait
  // on the next line.
  page->fieldView(cred->password)->button(QStringLiteral("reveal"))->click();
  EXPECT_TRUE(waitUntil([&] { return line(*page, cred->password)->text() == QStringLiteral("hunter2-Secret"); }));
  EXPECT_EQ(verifyCalls, 1);

  page->copy(cred->password, true);
  EXPECT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("hunter2-Secret"); }));
  EXPECT_EQ(verifyCalls, 1);  // still revealed: no second prompt

  // The revision goes up by one when the secrets are masked again, so a number kept from before
  // tells which reveal an action was prepared in.
  const int revision = page->revealRevision();
  // Advancing by exactly the reveal period is enough: the mask is due at the end of the period,
  // not after it.
  clock.advance(std::chrono::seconds(page->revealSeconds()));
  EXPECT_EQ(page->revealRevision(), revision + 1);
  EXPECT_FALSE(page->mayReveal());
  EXPECT_FALSE(cred->revealed);
  EXPECT_FALSE(line(*page, cred->password)->text().contains(QLatin1String("hunter")));

  // A one-time code copy built before the mask is refused without a prompt.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  page->copy(cred->totp, true, revision);
  // Lets queued work run first, so that a copy which came through late would be seen by the check
  // on the clipboard.
  engine::testkit::pumpEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
  EXPECT_EQ(verifyCalls, 1);
}

// Every value copied out of an entry, secret or not, carries the mark that
// keeps it out of clipboard histories and is cleared 20 seconds later.
TEST_F(SecretScreenTest, EveryCopiedValueIsMarkedAndClearedLater) {
  SecretData data = login("ann", "hunter2-Secret", "https://mail.example.org");
  data.note = QStringLiteral("Door code 1234");
  data.accounts.front().note = QStringLiteral("Backup email ann@example.org");
  data.accounts.front().totp = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(data));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  const auto cred = page->credentials().front();
  QClipboard* clipboard = QGuiApplication::clipboard();

  // The order of the rows matters. Copying the password gets the identity check done and leaves
  // the page revealed, which the one-time code after it relies on, since a copy tied to a revision
  // does not prompt. The reveal must also outlast the clearing time that passes between the two
  // rows.
  const struct {
    const char* what;
    SecretText text;
    bool secret;
    bool code;
  } cases[] = {
      {"user name", cred->username, false, false},       {"web address", page->urlText(), false, false},
      {"general notes", page->noteText(), false, false}, {"account note", cred->note, false, false},
      {"password", cred->password, true, false},         {"one-time code", cred->totp, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A key that gives no code turns into an empty string here and stops the test at the next
    // line, before an empty clipboard could pass for a match.
    const QString expected = c.code ? totpCode(*c.text).value_or(QString()) : *c.text;
    ASSERT_FALSE(expected.isEmpty());
    if (c.code)
      page->copy(c.text, true, page->revealRevision());  // while the password copy keeps secrets shown
    else
      page->copy(c.text, c.secret);
    EXPECT_TRUE(waitUntil([&] { return clipboard->text() == expected; }));
    EXPECT_EQ(clipboard->mimeData()->data(SensitiveClipboard::kHintFormat), SensitiveClipboard::kHintValue);
    // Looks at both sides of the deadline: one millisecond before it the value is still there, and
    // with that millisecond gone it has been cleared.
    clock.advance(SensitiveClipboard::kClearAfter - 1ms);
    EXPECT_EQ(clipboard->text(), expected);
    clock.advance(1ms);
    EXPECT_TRUE(clipboard->text().isEmpty());
  }
}

TEST_F(SecretScreenTest, InEditModeSecretsLockAgainWhenTheRevealPeriodEnds) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  edit(*page);
  const auto cred = page->credentials().front();
  // Used only until the clock moves. Locking can rebuild the form, so the view is fetched again
  // below before it is used.
  SecretFieldView* password = page->fieldView(cred->password);
  EXPECT_EQ(line(*page, cred->password)->text(), QStringLiteral("hunter2-Secret"));
  // The lock button exists only while the field is locked.
  EXPECT_EQ(password->button(QStringLiteral("lock")), nullptr);

  clock.advance(std::chrono::seconds(page->revealSeconds()));
  // The end of the reveal masks the secrets but does not throw the user out of edit mode.
  EXPECT_TRUE(page->isEditing());
  password = page->fieldView(cred->password);
  EXPECT_TRUE(password->look().locked);
  EXPECT_TRUE(line(*page, cred->password)->isReadOnly());
  EXPECT_FALSE(line(*page, cred->password)->text().contains(QLatin1String("hunter")));
  EXPECT_FALSE(line(*page, cred->username)->isReadOnly());  // only secrets lock

  ASSERT_TRUE(password->button(QStringLiteral("lock")));
  password->button(QStringLiteral("lock"))->click();
  EXPECT_TRUE(waitUntil([&] { return page->mayReveal(); }));
  EXPECT_EQ(verifyCalls, 1);  // the lease outlives the reveal period: no second prompt
  EXPECT_EQ(line(*page, cred->password)->text(), QStringLiteral("hunter2-Secret"));
  EXPECT_FALSE(line(*page, cred->password)->isReadOnly());
  EXPECT_FALSE(page->isDirty());  // locking and unlocking is not an edit
}

TEST_F(SecretScreenTest, TheOneTimeCodeAreaFollowsTheKeyAndTheReveal) {
  struct Case {
    QString key;
    const char* masked;    // the widget shown before identity, none: nothing
    const char* revealed;  // after it
  };
  // Before identity each key that is not blank shows the same locked area, whether or not it can
  // make codes. Only the reveal tells them apart: the third key contains a 1, which is not in the
  // base32 alphabet, and the fourth is of the counter-based hotp type, so both end as unavailable.
  // A key of spaces counts as no key.
  const Case cases[] = {
      {QStringLiteral("JBFHX9CSUMMI2IFV"), "totpLocked", "totpTile"},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=8"), "totpLocked", "totpTile"},
      {QStringLiteral("JBSW1Y3DP"), "totpLocked", "totpUnavailable"},
      {QStringLiteral("otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV"), "totpLocked", "totpUnavailable"},
      {QStringLiteral("   "), nullptr, nullptr},
  };
  // Tries the three widgets by name and returns the first that is visible within the page, or a
  // null string when there is none.
  const auto shown = [](SecretScreen& page) -> QString {
    for (const char* name : {"totpLocked", "totpTile", "totpUnavailable"}) {
      const QWidget* w = page.findChild<QWidget*>(QLatin1String(name));
      if (w && w->isVisibleTo(&page)) return QLatin1String(name);
    }
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.toStdString());
    SecretData data = login("ann", "hunter2-Secret");
    data.accounts[0].totp = c.key;
    const QString id = store(QStringLiteral("Otp.pvsecret"), encodeSecretData(data));
    auto page = open({.id = id, .name = QStringLiteral("Otp.pvsecret")});
    // A null entry in the table becomes an empty string here and equals the null string from
    // shown(), so the blank key needs no branch of its own.
    EXPECT_EQ(shown(*page), QLatin1String(c.masked));
    // Clicking the locked area is the user's way to the reveal. The blank key has no such area, so
    // the page is authorised directly and both paths meet at mayReveal().
    if (auto* locked = page->findChild<QAbstractButton*>(QStringLiteral("totpLocked")))
      locked->click();
    else
      ASSERT_TRUE(await(page->authorize()));
    EXPECT_TRUE(waitUntil([&] { return page->mayReveal(); }));
    EXPECT_EQ(shown(*page), QLatin1String(c.revealed));
  }
}

// The real vault, with writes that fail while `failWrites` is set.
class FailingWrites : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Public so that a test can let the writes through again on the same page and try the retry.
  bool failWrites = true;
  // The failure comes back inside the future and is not thrown from the call, so the page meets it
  // where it waits for the result of a write.
  engine::Future<QString> replaceBytes(const QString& id, const QByteArray& bytes) override {
    if (failWrites) return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("disk full")));
    return ForwardingVault::replaceBytes(id, bytes);
  }
};

TEST_F(SecretScreenTest, FailedWriteKeepsTheEditsAndTheRetrySavesThem) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  auto failing = std::make_shared<FailingWrites>(real.vault);
  // SetUp started the session on the plain vault; it is started again so that session and page use
  // the same wrapped one.
  startSession(failing);
  // open() always takes the plain vault, so this page is built directly and its saves do not add
  // to changes.
  auto page = std::make_unique<SecretScreen>(failing, SecretScreenOptions{.id = id, .name = "Mail.pvsecret"});
  page->show();
  EXPECT_TRUE(waitUntil([&] { return page->canActOnSecret(); }));
  edit(*page);
  type(*page, page->credentials().front()->username, QStringLiteral("anna"));

  // After the failure the page keeps the typed text and stays in edit mode, while the old id still
  // reads back the old user name.
  EXPECT_FALSE(saved(*page));
  EXPECT_TRUE(page->saveFailed());
  EXPECT_TRUE(page->isEditing());
  EXPECT_EQ(*page->credentials().front()->username, QStringLiteral("anna"));
  EXPECT_EQ(readBack(id).accounts.front().username, QStringLiteral("ann"));

  // Undoing the edit by hand makes the form clean and takes the card away.
  type(*page, page->credentials().front()->username, QStringLiteral("ann"));
  EXPECT_FALSE(page->saveFailed());
  type(*page, page->credentials().front()->username, QStringLiteral("anna"));
  // The same page and the same draft are saved again, now with writes going through; the record is
  // then read under the page's current id.
  failing->failWrites = false;
  ASSERT_TRUE(saved(*page));
  EXPECT_FALSE(page->saveFailed());
  EXPECT_EQ(readBack(page->itemId()).accounts.front().username, QStringLiteral("anna"));
}

TEST_F(SecretScreenTest, UnreadableBytesFailTheLoadWhileForeignTextOpensAsAPassword) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this is not readable text and the load fails
  // instead of showing replaced characters.
  const QString bad = store(QStringLiteral("Bad.pvsecret"), QByteArray("{\"v\":5,\"url\":\"\xff\xfe\"}"));
  auto failed = std::make_unique<SecretScreen>(real.vault, SecretScreenOptions{.id = bad, .name = "Bad.pvsecret"});
  failed->show();
  EXPECT_TRUE(waitUntil([&] { return failed->loadFailed(); }));
  // A failed load leaves nothing to act on or commit, and the page has no commit button at all.
  EXPECT_FALSE(failed->canActOnSecret());
  EXPECT_EQ(failed->commitButton(), nullptr);

  // Readable text that is not a record becomes the password of a single account exactly as it
  // stands, with its final line break.
  const QString plain = store(QStringLiteral("Old.pvsecret"), QByteArray("just the password\n"));
  auto page = open({.id = plain, .name = QStringLiteral("Old.pvsecret")});
  ASSERT_EQ(page->credentials().size(), 1u);
  EXPECT_EQ(*page->credentials().front()->password, QStringLiteral("just the password\n"));
}

// An entry whose encrypted file had one byte changed says it is damaged in
// the vault instead of asking to try again.
TEST_F(SecretScreenTest, ADamagedVaultCopySaysSo) {
  // Must be taken before the entry is stored: the comparison with this list is how the helper
  // finds the file that belongs to the new entry.
  const QStringList before = testing::vaultObjectFiles(real.vaultDir);
  const QString id = store(QStringLiteral("Bank.pvsecret"), QByteArray("the password\n") + QByteArray(3000, 'n'));
  ASSERT_TRUE(testing::damageNewObject(real.vaultDir, before));

  auto page = std::make_unique<SecretScreen>(real.vault, SecretScreenOptions{.id = id, .name = "Bank.pvsecret"});
  page->show();
  // Stops the test if the load did not fail, since the card looked for below belongs to that
  // state.
  ASSERT_TRUE(waitUntil([&] { return page->loadFailed(); }));
  QWidget* holder = page->findChild<QWidget*>(QStringLiteral("secretLoadFailed"));
  ASSERT_TRUE(holder);
  auto* card = holder->findChild<VaultFeedbackCard*>();
  ASSERT_TRUE(card);
  // Compares with the message for damage, so a general load error on the same card would not pass.
  EXPECT_EQ(card->fields().message, AppLocalizations::current().itemDamagedInVault());
}

TEST_F(SecretScreenTest, PauseSavesDirtyEditsSilentlyEvenWithRequiredFieldsEmpty) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret")});
  edit(*page);
  // An empty user name would make an ordinary save refuse and mark the field, which is what the
  // save on pause must not do.
  type(*page, page->credentials().front()->username, QString());
  ASSERT_TRUE(page->isDirty());

  AppLifecycle::instance().report(AppLifecycleState::paused);
  // The new id shows that the content was written, and waiting for isSaving() to end lets the page
  // finish taking the result in.
  EXPECT_TRUE(waitUntil([&] { return page->itemId() != id && !page->isSaving(); }));
  // The user comes back to the form as it was left: still in edit mode and without marks on the
  // empty field.
  EXPECT_TRUE(page->isEditing());
  EXPECT_FALSE(page->showMissing());
  EXPECT_TRUE(readBack(page->itemId()).accounts.front().username.isEmpty());
}

TEST_F(SecretScreenTest, WebAddressOpensOnlyWebPages) {
  std::vector<QUrl> opened;
  // Stands in for the browser: it records the address and reports success at once, so a refused
  // address shows as an empty list.
  const auto openUrl = [&](const QUrl& url) {
    opened.push_back(url);
    return engine::makeReadyFuture(true);
  };
  struct Case {
    QString typed;
    QString expected;  // empty: refused, the open-failed card shows
  };
  // An address without a scheme gets https in front, one with http is kept as typed, and other
  // schemes are refused before the opener is called.
  const Case cases[] = {
      {QStringLiteral("example.com/login"), QStringLiteral("https://example.com/login")},
      {QStringLiteral("http://intra.example.org"), QStringLiteral("http://intra.example.org")},
      {QStringLiteral("ftp://files.example.org"), QString()},
      {QStringLiteral("file:///etc/passwd"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    // The list is shared by the rows, so it is emptied first; otherwise the address of an earlier
    // row would be counted again.
    opened.clear();
    const QString id = store(QStringLiteral("Site.pvsecret"), encodeSecretData(login("ann", "pw", c.typed)));
    auto page = open({.id = id, .name = QStringLiteral("Site.pvsecret"), .dialogs = {.openUrl = openUrl}});
    page->openUrl();
    EXPECT_TRUE(waitUntil([&] { return !page->isOpening(); }));
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(page->openFailed());
    } else {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0].toString(), c.expected);
      EXPECT_FALSE(page->openFailed());
    }
  }
}

TEST_F(SecretScreenTest, DialogResultsFillTheDraftAndAccountsComeAndGo) {
  // Both stubs answer with a finished future, so the test covers what the page does with a result
  // and not the dialogs themselves. The recognised login sets only its password, leaving user name
  // and address empty.
  const SecretScreenDialogs dialogs{
      .showGenerator =
          [](QWidget*, std::shared_ptr<SourceAccess>) {
            return engine::makeReadyFuture(std::optional<QString>(QStringLiteral("Generated-1234")));
          },
      .showSmartLogin =
          [](QWidget*, std::shared_ptr<SourceAccess>, std::function<bool()>) {
            return engine::makeReadyFuture(std::optional<SmartLogin>(SmartLogin{.password = "from-paste"}));
          },
  };
  const QString id = store(QStringLiteral("Mail.pvsecret"),
                           encodeSecretData(login("ann", "hunter2-Secret", QStringLiteral("mail.example.org"))));
  auto page = open({.id = id, .name = QStringLiteral("Mail.pvsecret"), .dialogs = dialogs});
  edit(*page);

  page->recognizePastedLogin();
  EXPECT_TRUE(waitUntil([&] { return *page->credentials().front()->password == QStringLiteral("from-paste"); }));
  EXPECT_EQ(*page->credentials().front()->username, QStringLiteral("ann"));  // empty parts leave the form alone
  EXPECT_EQ(*page->urlText(), QStringLiteral("mail.example.org"));
  EXPECT_TRUE(page->isDirty());

  // A new account is added at the end and its user name gets the focus.
  page->addCredential();
  ASSERT_EQ(page->credentials().size(), 2u);
  const auto second = page->credentials()[1];
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == line(*page, second->username); }));
  // The target was chosen by its text and not by its position, so the first account's password has
  // to stay as it was.
  page->generateInto(second->password);
  EXPECT_TRUE(waitUntil([&] { return *second->password == QStringLiteral("Generated-1234"); }));
  EXPECT_EQ(*page->credentials().front()->password, QStringLiteral("from-paste"));

  // With two accounts the second can go. The next call then asks for the only one left, and the
  // page keeps it, so the count stays at one.
  page->removeCredential(second);
  page->removeCredential(page->credentials().front());  // the last account stays
  EXPECT_EQ(page->credentials().size(), 1u);
}

// The page in a route of a real navigator, so that its dialogs and its leaving run.
class RoutedSecretScreenTest : public SecretScreenTest {
 protected:
  // Builds the window from the outside in: the overlay covers it and carries the navigator. An
  // empty page is pushed first, so that leaving the entry page has something to return to. The
  // animations are finished at once, so tests start from a settled route.
  void SetUp() override {
    SecretScreenTest::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(900, 800);
    auto* overlay = new engine::Overlay(window.get());
    overlay->setGeometry(window->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    nav->push(engine::fadeThrough(new QWidget));
    window->show();
    nav->finishAnimations();
  }
  // The window goes first, and the pages in it with it, while the session and vault they use are
  // still up.
  void TearDown() override {
    window.reset();
    SecretScreenTest::TearDown();
  }

  // The page is created without an owner and handed to its route, so tests must not delete it. The
  // pointer is good only while the route is there.
  SecretScreen* push(const QString& id) {
    auto* page = new SecretScreen(real.vault, {.id = id, .name = QStringLiteral("Mail.pvsecret")});
    nav->push(engine::makePageRoute(page));
    nav->finishAnimations();
    EXPECT_TRUE(waitUntil([&] { return page->canActOnSecret(); }));
    return page;
  }

  // Waits for a visible widget of the given type and name, as a dialog appears only after its
  // route has been pushed and animated. Animations are finished in each round so that the wait
  // does not depend on their length. If several match, the last one found wins. On a timeout the
  // result is null, so callers check it before use.
  template<typename T>
  T* shown(const QString& name = QString()) {
    T* found = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      nav->finishAnimations();
      for (QWidget* w : window->findChildren<QWidget*>(name))
        if (auto* typed = dynamic_cast<T*>(w); typed && w->isVisibleTo(window.get())) found = typed;
      return found != nullptr;
    }));
    return found;
  }

  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
};

TEST_F(RoutedSecretScreenTest, GeneratorDialogPutsTheShownPasswordIntoTheAccount) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  SecretScreen* page = push(id);
  edit(*page);
  // A copy of the handle to the text, so the result can still be looked up after the form around
  // it has been rebuilt.
  const SecretText target = page->credentials().front()->password;

  // Clicked from the event loop, as a user clicks: the authorisation rebuilds
  // the form, and the dice's field goes before the answer comes.
  QPointer<FeedbackIconButton> dice = page->fieldView(target)->button(QStringLiteral("generate"));
  // The lambda holds a QPointer, which turns null if the button is deleted before the event loop
  // gets round to the click.
  QTimer::singleShot(0, [dice] {
    if (dice) dice->click();
  });
  auto* card = shown<PasswordGeneratorCard>(QStringLiteral("passwordGenerator"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(page->isGenerating());
  QSlider* slider = card->lengthSlider();
  // The slider holds its value between 6 and 40: asking for 2 gives 6 and asking for 99 gives 40,
  // and the password follows with 40 characters.
  slider->setValue(2);
  EXPECT_EQ(slider->value(), 6);
  slider->setValue(99);
  EXPECT_EQ(slider->value(), 40);
  EXPECT_EQ(card->value().size(), 40);
  const QString before = card->value();
  card->option(2)->click();  // symbols on: a new password at once
  EXPECT_NE(card->value(), before);
  // Read again after the option changed, because the password in the card at the time of closing
  // is the one that must arrive.
  const QString offered = card->value();
  card->finish(true);
  EXPECT_TRUE(waitUntil([&] { return !page->isGenerating(); }));
  EXPECT_EQ(*target, offered);
  EXPECT_TRUE(page->isDirty());

  // Escape gives nothing back.
  page->fieldView(target)->button(QStringLiteral("generate"))->click();
  card = shown<PasswordGeneratorCard>(QStringLiteral("passwordGenerator"));
  ASSERT_TRUE(card);
  // The second card has its own proposal, but Escape discards it, so the account keeps the
  // password accepted the first time.
  QTest::keyClick(card->lengthSlider(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return !page->isGenerating(); }));
  EXPECT_EQ(*target, offered);
}

TEST_F(RoutedSecretScreenTest, SmartRecognizeFillsTheFormOnceItsDialogHasClosed) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  SecretScreen* page = push(id);
  edit(*page);

  auto* button = page->findChild<QAbstractButton*>(QStringLiteral("smartRecognize"));
  ASSERT_TRUE(button);
  button->click();
  auto* text = shown<QPlainTextEdit>(QStringLiteral("SmartLoginText"));
  ASSERT_TRUE(text);
  // The three lines try three kinds of recognition: a labelled site with a full stop that must not
  // end up in the address, a bare mail address that becomes the user name, and a bare password.
  text->setPlainText(QStringLiteral("Site: forge.example.com.\nwren@forge.example.com\nh1dd3n-Pass"));
  QTest::keyClick(text, Qt::Key_Return, Qt::ControlModifier);
  const auto& cred = page->credentials().front();
  // The form is filled only after the dialog has closed, so the closing animation is finished in
  // each round of the wait.
  EXPECT_TRUE(waitUntil([&] {
    nav->finishAnimations();
    return *cred->password == QStringLiteral("h1dd3n-Pass");
  }));
  EXPECT_EQ(*page->urlText(), QStringLiteral("forge.example.com"));
  EXPECT_EQ(*cred->username, QStringLiteral("wren@forge.example.com"));
  EXPECT_TRUE(page->isDirty());
  // The button is searched for again on every try, since filling the form can replace it, and it
  // must be enabled for another use.
  EXPECT_TRUE(waitUntil([&] {
    auto* again = page->findChild<QAbstractButton*>(QStringLiteral("smartRecognize"));
    return again && again->isEnabled();
  }));
}

// Escape leaves the page from wherever the page itself put the keyboard: on
// opening, and after Ctrl+S saved a new entry.
TEST_F(RoutedSecretScreenTest, EscapeLeavesAfterOpeningAndAfterSavingWithTheKeyboard) {
  // Sends Escape to the widget that has the focus, as the keyboard would, so it works only if the
  // page put the focus on itself or a child. Without a focus the key goes to the window, which
  // keeps the test from using a null pointer. Afterwards the page is only compared by address and
  // not used, because leaving may have deleted it.
  const auto escapeLeaves = [&](SecretScreen* page) {
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(focused && (focused == page || page->isAncestorOf(focused)));
    QTest::keyClick(focused ? focused : window.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] {
      nav->finishAnimations();
      return nav->currentRoute()->page() != page;
    }));
  };
  // The window must be active for the focus to be reported, and the whole test depends on where
  // the focus is.
  window->activateWindow();
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(login("ann", "hunter2-Secret")));
  SecretScreen* opened = push(id);
  // push() waits for the entry to load but not for the focus, which may arrive a little later.
  EXPECT_TRUE(waitUntil([&] { return opened->isAncestorOf(QApplication::focusWidget()); }));
  escapeLeaves(opened);

  auto* page = new SecretScreen(real.vault, {.editOnOpen = true,
                                             .onCreate =
                                                 [&](const QString& title, const SecretData& record) {
                                                   return real.vault->importBytes(
                                                       QString(), title + QStringLiteral(".pvsecret"),
                                                       encodeSecretData(record), 0, INT_MIN, INT_MIN, 6);
                                                 },
                                             .draft = emptySecretFor(QStringLiteral("login"))});
  nav->push(engine::makePageRoute(page));
  nav->finishAnimations();
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == line(*page, page->titleText()); }));
  type(*page, page->titleText(), QStringLiteral("Forge"));
  type(*page, page->credentials().front()->username, QStringLiteral("wren"));
  // A weak password is enough here: the required fields only have to be filled, and strength does
  // not hold up a save.
  type(*page, page->credentials().front()->password, QStringLiteral("abc"));
  // Pressed in the field typed into last, so the shortcut has to work from inside an editor.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::ControlModifier);
  // A new entry is finished only when all three hold: edit mode left, no save under way and an id
  // received. Pressing Escape earlier could meet a page that is still saving.
  EXPECT_TRUE(waitUntil([&] { return !page->isEditing() && !page->isSaving() && !page->itemId().isEmpty(); }));
  escapeLeaves(page);
}

}  // namespace
}  // namespace orlimar
