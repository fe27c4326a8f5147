/*
 * Tests the tag editor, the entries of the row menu, and the password list's rows and search on a
 * real vault. The editor cases drive a card directly or a dialog opened over a test window. The
 * list cases store entries through a PasswordStore, open a PasswordListScreen on the same vault
 * and send it mouse, key and input-method events. A provided PasswordListDialogs lets a test
 * answer the menus and confirmations itself. Actions of the screen run asynchronously, so a test
 * waits for busy() to fall or settles the event loop before it reads the outcome.
 */
#include "password/password_list_rows.h"
#include "support/wait_until.h"
#include "password/password_list_screen.h"
#include "password/password_store.h"
#include "password/password_tag_editor.h"
#include "password/secret_record.h"

#include "engine/async/clock.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/scope.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/theme.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <chrono>

namespace orlimar {
namespace {

using engine::testkit::settle;

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// The event carries pre-edit text and no commit string, so the field shows the text as a
// composition while text() stays as it was.
void compose(QWidget* field, const QString& preedit) {
  QInputMethodEvent event(preedit, {});
  QApplication::sendEvent(field, &event);
}

// An empty pre-edit with a commit string ends the composition and inserts the text at the cursor,
// all in one event.
void commit(QWidget* field, const QString& text) {
  QInputMethodEvent event;
  event.setCommitString(text);
  QApplication::sendEvent(field, &event);
}

// ---- The tag editor ---------------------------------------------------------------------------

// Each case types, adds and removes on a fresh editor, then reads what it
// would offer: a tag is new when trimmed, not empty and not present (case
// counts); Save needs a new draft or a changed list.
TEST(SecretTagEditor, AddsRemovesAndSavesOnlyRealChanges) {
  // The steps run in order, and the remaining fields are what the editor must show after the last
  // one. The saved list can differ from tags, because saving takes in a draft that was typed but
  // not added.
  struct Case {
    const char* name;
    QStringList initial;
    QStringList steps;  // "type:<text>", "add", "remove:<tag>"
    QStringList tags;
    bool canAdd;
    bool canSave;
    QStringList saved;
  };
  // Order counts as a change. From a, b, taking out b and adding it again gives a, b, which equals
  // the start, so Save stays off. Taking out a and adding it again gives b, a, so Save is on.
  const Case cases[] = {
      {"untouched", {"work", "home"}, {}, {"work", "home"}, false, false, {"work", "home"}},
      {"typed, not added, is saved", {"work"}, {"type:  bank  "}, {"work"}, true, true, {"work", "bank"}},
      {"added goes last", {"work"}, {"type: bank", "add"}, {"work", "bank"}, false, true, {"work", "bank"}},
      {"duplicate", {"work"}, {"type:work "}, {"work"}, false, false, {"work"}},
      {"other case is new", {"work"}, {"type:Work"}, {"work"}, true, true, {"work", "Work"}},
      {"only spaces", {"work"}, {"type:   ", "add"}, {"work"}, false, false, {"work"}},
      {"duplicate add does nothing", {"work"}, {"type:work", "add"}, {"work"}, false, false, {"work"}},
      {"last removed and added back", {"a", "b"}, {"remove:b", "type:b", "add"}, {"a", "b"}, false, false, {"a", "b"}},
      {"earlier removed and added back",
       {"a", "b"},
       {"remove:a", "type:a", "add"},
       {"b", "a"},
       false,
       true,
       {"b", "a"}},
      {"removed", {"a", "b", "c"}, {"remove:b"}, {"a", "c"}, false, true, {"a", "c"}},
      {"nothing left", {"a"}, {"remove:a"}, {}, false, true, {}},
  };
  for (const Case& c : cases) {
    SecretTagEditorCard card(c.initial);
    // The prefixes are cut by length, 5 characters for "type:" and 7 for "remove:". Spaces after
    // the prefix stay in the text, which is how the trimming cases get their input.
    for (const QString& step : c.steps) {
      if (step == u"add")
        card.add();
      else if (step.startsWith(u"type:"))
        card.field()->setText(step.mid(5));
      else if (step.startsWith(u"remove:"))
        card.remove(step.mid(7));
    }
    // The case name goes into the messages because a failed EXPECT lets the loop run on, and the
    // line number alone would not tell which case it was.
    EXPECT_EQ(card.tags(), c.tags) << c.name;
    EXPECT_EQ(card.addButton()->isEnabled(), c.canAdd) << c.name;
    EXPECT_EQ(card.saveButton()->isEnabled(), c.canSave) << c.name;
    EXPECT_EQ(card.saveValue(), c.saved) << c.name;
    for (const QString& tag : c.tags) EXPECT_TRUE(card.chip(tag)) << c.name << " chip " << tag.toStdString();
  }
}

TEST(SecretTagEditor, NothingIsAddedOrSavedWhileComposing) {
  SecretTagEditorCard card({QStringLiteral("work")});
  card.show();
  card.field()->setFocus();
  // The field holds committed text as well as the composition. The buttons are therefore off
  // because of the composition and not for want of a draft.
  card.field()->setText(QStringLiteral("bank"));
  compose(card.field(), QStringLiteral("yin"));
  settle();
  EXPECT_FALSE(card.addButton()->isEnabled());
  EXPECT_FALSE(card.saveButton()->isEnabled());
  // Both ways of adding are tried, the direct call and the Return key, since a composing input
  // method uses Return to accept its own text.
  card.add();
  QTest::keyClick(card.field(), Qt::Key_Return);
  EXPECT_EQ(card.tags(), QStringList{QStringLiteral("work")});

  // setText() left the cursor behind "bank", so the committed character is appended and the new
  // tag reads "bank银".
  commit(card.field(), QStringLiteral("银"));
  settle();
  EXPECT_TRUE(card.addButton()->isEnabled());
  QTest::keyClick(card.field(), Qt::Key_Return);
  EXPECT_EQ(card.tags(), (QStringList{QStringLiteral("work"), QStringLiteral("bank银")}));
  EXPECT_TRUE(card.field()->text().isEmpty());
}

// The dialog itself: Ctrl+Return saves from anywhere in it (a chip's
// button too), Escape closes it with nothing.
class SecretTagEditorDialogTest : public engine::uitest::UiTest {
 protected:
  // The window is given a pointer to the fixture's own section. TearDown() withdraws it before the
  // base class cleans up, while the window is still there to take the call.
  void SetUp() override {
    UiTest::SetUp();
    pushHome();
    VaultSectionScope::provide(window.get(), &section);
  }
  void TearDown() override {
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }
  // Finishes the opening animation and pumps events first, so that the card can be found on the
  // route now on top. The returned future completes when the dialog closes. card is replaced by
  // the next open(), so a test must not keep using the previous one.
  engine::Future<std::optional<QStringList>> open(const QStringList& tags) {
    auto answer = showSecretTagEditor(nav->currentRoute()->page(), tags);
    nav->finishAnimations();
    engine::testkit::pumpEvents();
    card = nav->currentRoute()->page()->findChild<SecretTagEditorCard*>();
    return answer;
  }
  // A key may close the dialog. Its animation and the queued events are run here, so the caller
  // can read the answer right after the call.
  void key(QWidget* to, int k, Qt::KeyboardModifiers mods = {}) {
    QTest::keyClick(to, static_cast<Qt::Key>(k), mods);
    nav->finishAnimations();
    engine::testkit::pumpEvents();
  }
  VaultSectionScope section{[] { return true; }};
  SecretTagEditorCard* card = nullptr;
};

TEST_F(SecretTagEditorDialogTest, CtrlReturnSavesFromAChipAndEscapeCancels) {
  auto saved = open({QStringLiteral("work"), QStringLiteral("home")});
  ASSERT_TRUE(card);
  EXPECT_EQ(QApplication::focusWidget(), card->field());
  // The draft is typed but not added. The saved list must still end with "bank", after the two
  // tags the editor started with.
  card->field()->setText(QStringLiteral("bank"));
  auto* chipButton = card->chip(QStringLiteral("home"))->findChild<QAbstractButton*>();
  ASSERT_TRUE(chipButton);
  chipButton->setFocus();
  key(chipButton, Qt::Key_Return, Qt::ControlModifier);
  // The future is checked before its result is read, and the optional inside must hold a list
  // before the next line dereferences it.
  ASSERT_TRUE(saved.isFinished() && saved.result());
  EXPECT_EQ(*saved.result(), (QStringList{QStringLiteral("work"), QStringLiteral("home"), QStringLiteral("bank")}));

  auto cancelled = open({QStringLiteral("work")});
  ASSERT_TRUE(card);
  card->field()->setText(QStringLiteral("bank"));
  key(card->field(), Qt::Key_Escape);
  ASSERT_TRUE(cancelled.isFinished());
  // A cancelled dialog completes with no value. That differs from an empty list, which would mean
  // that the last tag was removed and saved.
  EXPECT_FALSE(cancelled.result());
}

// Taps the entries in order and compares the ids they report. An entry without a tap handler, such
// as a separator, shows up as an empty id. With no own mark on a hidden item the expected ids are
// "tags", "" and "delete", without "hide".
TEST(PasswordItemActions, OfferHideOrUnhideByTheItemsOwnMark) {
  struct Case {
    bool ownMark;
    bool hidden;
    std::vector<QString> ids;
  };
  const Case cases[] = {
      {false, false, {"tags", "hide", "", "delete"}},
      {true, true, {"tags", "hide", "", "delete"}},  // offered as Unhide
      {false, true, {"tags", "", "delete"}},         // hidden by its name or folder only
  };
  const auto& texts = AppLocalizations::current();
  for (const Case& c : cases) {
    QString chosen;
    const auto entries = passwordItemActionEntries(c.ownMark, c.hidden, [&chosen](const QString& id) { chosen = id; });
    std::vector<QString> ids;
    for (const VaultSheetAction& entry : entries) {
      // Cleared before the tap, since an entry without a handler would otherwise be recorded with
      // the id of the entry before it.
      chosen.clear();
      if (entry.onTap) entry.onTap();
      ids.push_back(chosen);
      if (chosen == u"hide") EXPECT_EQ(entry.label, c.hidden ? texts.unhideItems() : texts.hideItems());
      if (chosen == u"delete") EXPECT_TRUE(entry.danger);
    }
    EXPECT_EQ(ids, c.ids) << c.ownMark << c.hidden;
  }
}

// ---- Rows and search on a real vault ------------------------------------------------------------

SecretData entry(const QString& secret, QStringList tags = {}) {
  SecretData data;
  data.accounts.push_back({QStringLiteral("ann"), secret, QString(), QString()});
  data.tags = std::move(tags);
  return data;
}

// The store and the screen work on one vault, so entries added before open() are in the screen's
// first load, and what an action saved can be read back through the store.
class PasswordRowsTest : public ::testing::Test {
 protected:
  QString add(const QString& title, const SecretData& data) { return await(store.create(data, title)); }

  // Shows and activates the window, because the focus checks need an active one, then waits for
  // the first load. The screen looks its dialogs up at the time of an action, so a test can
  // override them after this call. list and rows belong to the returned screen and must not be
  // used once it is gone.
  std::unique_ptr<PasswordListScreen> open() {
    auto screen = std::make_unique<PasswordListScreen>(real.vault);
    engine::Scope<PasswordListDialogs>::provide(screen.get(), &listDialogs);
    screen->resize(700, 800);
    screen->show();
    screen->activateWindow();
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    list = screen->findChild<QListView*>(QStringLiteral("passwordList"));
    rows = screen->findChild<PasswordRows*>();
    settle();
    return screen;
  }

  // Looks a row up by title, since marking a favourite or filtering moves rows. Gives an invalid
  // index when no row has the title. A reload can reset the model, so an index should be fetched
  // anew after an action.
  QModelIndex rowOf(const QString& title) {
    for (int i = 0; i < list->model()->rowCount(); ++i) {
      const QModelIndex index = list->model()->index(i, 0);
      if (index.data(kPasswordRowTitleRole).toString() == title) return index;
    }
    return {};
  }

  // An unknown title gives an empty id, as an invalid index has no data.
  QString idOf(const QString& title) { return rowOf(title).data(kPasswordRowIdRole).toString(); }

  // Events go to the viewport, which is where an item view receives its mouse input, and pos is in
  // viewport coordinates. held is the button state after the event, so a release passes no button.
  void mouse(QEvent::Type type, QPoint pos, Qt::MouseButtons held) {
    QWidget* viewport = list->viewport();
    QMouseEvent event(type, pos, viewport->mapToGlobal(pos), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
  }

  // A left-button drag by dx pixels in 20-pixel steps.
  void drag(QPoint start, int dx) {
    mouse(QEvent::MouseButtonPress, start, Qt::LeftButton);
    // The step takes the sign of dx. For -300 the moves go to -20, -40 and on to -300, fifteen in
    // all, and the release follows there. For 50 they go to 20 and 40, and the release covers the
    // rest.
    const int step = dx < 0 ? -20 : 20;
    for (int moved = step; std::abs(moved) <= std::abs(dx); moved += step)
      mouse(QEvent::MouseMove, start + QPoint(moved, 0), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, start + QPoint(dx, 0), Qt::NoButton);
  }

  void click(const QModelIndex& index, PasswordRows::Part part) {
    // A part that the row does not show has an empty rectangle. A failed ASSERT here leaves this
    // helper only, and the test that called it goes on.
    const QRect box = rows->partRect(index, part);
    ASSERT_FALSE(box.isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
  }

  // Declared ahead of the store, which is built from its vault and is destroyed before it.
  RealVault real;
  PasswordStore store{real.vault};
  // The screens provide them; the tests answer in place of the user.
  PasswordListDialogs listDialogs;
  QListView* list = nullptr;
  PasswordRows* rows = nullptr;
};

// Records how a row menu was asked for. The more button gives an anchor, a right click a pointer
// position, and a long press neither.
struct MenuCall {
  bool anchored = false;
  bool atPointer = false;
  bool ownMark = false;
  bool hidden = false;
  QString title;
};

// One screen goes through all the ways to act on a row. The steps build on each other: calls keeps
// growing, and the entries keep the marks and tags set earlier.
TEST_F(PasswordRowsTest, StarMoreButtonLongPressAndSwipeActOnTheEntry) {
  add(QStringLiteral("Bank"), entry(QStringLiteral("Zq9!vT#r2Lm$wX7p")));
  add(QStringLiteral("Mail"), entry(QStringLiteral("Pk3$uY8!nB2@fR6q"), {QStringLiteral("work")}));
  auto screen = open();
  ASSERT_TRUE(rows);

  // The star saves the negated favourite mark; the reload moves the entry up.
  click(rowOf(QStringLiteral("Mail")), PasswordRows::Part::favorite);
  // Mail starts behind Bank, so finding it in row 0 shows that the reload has arrived. An index
  // that is not found has row -1 and does not pass.
  ASSERT_TRUE(waitUntil([&] { return !screen->busy() && rowOf("Mail").row() == 0; }));
  EXPECT_TRUE(rowOf(QStringLiteral("Mail")).data(kPasswordRowFavoriteRole).toBool());
  EXPECT_TRUE(await(store.read(idOf(QStringLiteral("Mail")))).favorite);
  // Setting the mark writes the record again, so the tag it had before must still be there.
  EXPECT_EQ(await(store.read(idOf(QStringLiteral("Mail")))).tags, QStringList{QStringLiteral("work")});

  // The more button opens the row menu anchored to itself; "tags" runs the tag editor.
  std::vector<MenuCall> calls;
  // The menu override refers to this variable, so changing it later changes what the next menu
  // answers. It is "tags" now and empty from the long press on.
  std::optional<QString> answer = QStringLiteral("tags");
  engine::ScopedOverride menu(listDialogs.itemActions,
                              [&](QWidget*, std::optional<QRect> anchor, bool ownMark, bool hidden,
                                  std::optional<QPoint> position, const QString& title) {
                                calls.push_back({anchor.has_value(), position.has_value(), ownMark, hidden, title});
                                return engine::makeReadyFuture(answer);
                              });
  engine::ScopedOverride tags(listDialogs.editTags,
                              [](QWidget*, const QStringList& old) -> engine::Future<std::optional<QStringList>> {
                                return engine::makeReadyFuture(std::optional<QStringList>(old + QStringList{"bank"}));
                              });
  click(rowOf(QStringLiteral("Bank")), PasswordRows::Part::more);
  // The click leads through the menu, the read, the editor, the save and the reload. Waiting for
  // the new tag in allTags() covers the whole chain.
  ASSERT_TRUE(waitUntil([&] { return !screen->busy() && screen->allTags().contains("bank"); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].anchored);
  EXPECT_FALSE(calls[0].atPointer);
  EXPECT_EQ(calls[0].title, QStringLiteral("Bank"));
  EXPECT_EQ(await(store.read(idOf(QStringLiteral("Bank")))).tags, QStringList{QStringLiteral("bank")});

  // Holding the press opens the menu with neither anchor nor position, and
  // the release that ends it opens nothing.
  answer.reset();
  {
    // Time moves only by advance() inside this block. At 400 ms there is still one call, and at
    // 550 ms the menu has opened, so the hold time lies between the two.
    engine::FakeClock clock;
    engine::ScopedClock scoped(clock);
    const QPoint at = rows->partRect(rowOf(QStringLiteral("Bank")), PasswordRows::Part::row).topLeft() + QPoint(60, 20);
    mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
    clock.advance(400ms);
    EXPECT_EQ(calls.size(), 1u);
    clock.advance(150ms);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].anchored);
    EXPECT_FALSE(calls[1].atPointer);
    mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  }
  settle();
  // The menu was closed without a choice, so no action was started.
  EXPECT_FALSE(screen->busy());
  // On the keyboard, Shift+F10 presses the current row's more button.
  list->setCurrentIndex(rowOf(QStringLiteral("Bank")));
  QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
  settle();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].anchored);
  EXPECT_EQ(calls[2].title, QStringLiteral("Bank"));

  // Dragging a row towards the start edge opens its pane; its Delete asks first.
  const QModelIndex bank = rowOf(QStringLiteral("Bank"));
  const QRect box = list->visualRect(bank);
  // Starts 100 pixels right of the centre to leave room for 300 pixels to the left within the row.
  drag(box.center() + QPoint(100, 0), -300);
  ASSERT_EQ(rows->openPane(), idOf(QStringLiteral("Bank")));
  EXPECT_GT(rows->paneOffset(idOf(QStringLiteral("Bank"))), box.width() / 3);
  EXPECT_EQ(calls.size(), 3u);  // a swipe is no long press

  int asked = 0;
  engine::ScopedOverride confirm(listDialogs.confirm,
                                 [&asked](QWidget*, const QString&, const QString&, const QString&, bool danger) {
                                   ++asked;
                                   EXPECT_TRUE(danger);
                                   return engine::makeReadyFuture(std::optional<bool>(true));
                                 });
  // The index taken before the drag is still good, as nothing has reloaded the rows since.
  click(bank, PasswordRows::Part::paneDelete);
  ASSERT_TRUE(waitUntil([&] { return !screen->busy() && screen->entries().size() == 1; }));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(rows->openPane());
  EXPECT_EQ(await(store.listAll({})).size(), 1u);
}

TEST_F(PasswordRowsTest, StarAndMoreDoNothingWhileAnActionRuns) {
  add(QStringLiteral("Bank"), entry(QStringLiteral("one")));
  auto screen = open();
  int menus = 0;
  engine::ScopedOverride menu(listDialogs.itemActions,
                              [&](QWidget*, std::optional<QRect>, bool, bool, std::optional<QPoint>, const QString&) {
                                ++menus;
                                return engine::makeReadyFuture(std::optional<QString>());
                              });
  // A confirmation that stays open keeps the delete running.
  engine::Promise<std::optional<bool>> pending;
  engine::ScopedOverride confirm(listDialogs.confirm, [&](QWidget*, const QString&, const QString&, const QString&,
                                                          bool) { return pending.future(); });
  // The action raises busy before its first wait, so the flag can be checked as soon as the call
  // returns.
  auto running = screen->deleteEntry(idOf(QStringLiteral("Bank")));
  ASSERT_TRUE(screen->busy());
  click(rowOf(QStringLiteral("Bank")), PasswordRows::Part::favorite);
  click(rowOf(QStringLiteral("Bank")), PasswordRows::Part::more);
  settle();
  EXPECT_EQ(menus, 0);
  // Answering no ends the delete with the entry kept. The action is awaited before the store is
  // read, so the check sees the final state.
  pending.setValue(std::optional<bool>(false));
  await(running);
  EXPECT_FALSE(await(store.read(idOf(QStringLiteral("Bank")))).favorite);
}

TEST_F(PasswordRowsTest, SearchFiltersOnCommittedTextAndDropsStaleFocusRequests) {
  add(QStringLiteral("银行"), entry(QStringLiteral("one")));
  add(QStringLiteral("Mail"), entry(QStringLiteral("two")));
  add(QStringLiteral("Chat"), entry(QStringLiteral("three")));
  auto screen = open();
  // The query "yh" below stands for the initials of yin hang and matches 银行 only through its
  // pinyin keys, so these have to be ready first.
  ASSERT_TRUE(waitUntil([] { return PinyinWarmup::ready(); }));
  screen->enterSearch();
  settle();
  auto* field = screen->findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
  ASSERT_TRUE(field && field->hasFocus());

  // The pre-edit of an input method is no query; the committed text is.
  compose(field, QStringLiteral("yin"));
  settle();
  EXPECT_TRUE(screen->query().isEmpty());
  EXPECT_EQ(screen->shownIds().size(), 3u);
  // Arrow Down belongs to the input method while it composes.
  QTest::keyClick(field, Qt::Key_Down);
  settle();
  EXPECT_TRUE(field->hasFocus());
  commit(field, QStringLiteral("yh"));
  settle();
  EXPECT_EQ(screen->query(), QStringLiteral("yh"));
  EXPECT_EQ(screen->shownIds(), std::vector<QString>{idOf(QStringLiteral("银行"))});

  // A focus request made for one query is dropped once the query changed.
  field->clear();
  settle();
  QTest::keyClick(field, Qt::Key_Down);
  // Arrow Down has only queued the move. The text changes before the event loop runs, so the
  // request no longer fits the query and the field keeps the focus.
  field->setText(QStringLiteral("m"));
  settle();
  EXPECT_TRUE(field->hasFocus());
  // Made and kept, it moves to the first result; Arrow Up goes back.
  QTest::keyClick(field, Qt::Key_Down);
  settle();
  ASSERT_TRUE(list->hasFocus());
  EXPECT_EQ(list->currentIndex().row(), 0);
  QTest::keyClick(list, Qt::Key_Up);
  settle();
  EXPECT_TRUE(field->hasFocus());
  // Shift-Arrow Down is not a move.
  QTest::keyClick(field, Qt::Key_Down, Qt::ShiftModifier);
  settle();
  EXPECT_TRUE(field->hasFocus());
  // Escape on a result returns to the field; Escape there leaves search mode.
  QTest::keyClick(field, Qt::Key_Down);
  settle();
  ASSERT_TRUE(list->hasFocus());
  QTest::keyClick(list, Qt::Key_Escape);
  // No settling is needed here, since Escape moves the focus within the key event itself.
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(screen->searching());
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(screen->searching());

  // In search mode, a row dragged towards the end edge leaves it.
  screen->enterSearch();
  settle();
  // Starts 150 pixels left of the centre and ends as far to its right, so the drag stays within
  // the row.
  drag(list->visualRect(list->model()->index(0, 0)).center() - QPoint(150, 0), 300);
  EXPECT_FALSE(screen->searching());
  EXPECT_FALSE(rows->openPane());
}

// Escape anywhere in search mode: a held key acts once, from a result it
// returns to the field, from elsewhere it leaves; the browse list then
// stands where it stood before the search.
TEST_F(PasswordRowsTest, LeavingSearchReturnsToTheBrowsePosition) {
  // The numbers are padded to two digits, Site 00 to Site 13. The text "site 1" is then contained
  // in Site 10 to Site 13 and not in Site 01.
  for (int i = 0; i < 14; ++i) add(QStringLiteral("Site %1").arg(i, 2, 10, QLatin1Char('0')), entry("pw"));
  auto screen = open();
  screen->resize(700, 420);
  settle();
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int offset = bar->value();

  screen->enterSearch();
  settle();
  auto* field = screen->findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
  field->setText(QStringLiteral("site 1"));
  settle();
  EXPECT_EQ(bar->value(), 0);
  QTest::keyClick(field, Qt::Key_Down);
  settle();
  ASSERT_TRUE(list->hasFocus());
  QTest::keyClick(list, Qt::Key_Escape);
  ASSERT_TRUE(field->hasFocus());
  // QTest sends a fresh press, so the repeat of a held key is built by hand. It must be swallowed,
  // as Escape in the field would otherwise leave the search at once.
  QKeyEvent held(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), /*autorep*/ true);
  QApplication::sendEvent(field, &held);
  EXPECT_TRUE(screen->searching());

  QAbstractButton* back = nullptr;
  // The back button has no object name. It is found by its tool tip, and the visibility check
  // passes over hidden buttons with the same text.
  for (auto* button : screen->findChildren<QAbstractButton*>())
    if (button->isVisible() && button->toolTip() == AppLocalizations::current().cancel()) back = button;
  ASSERT_TRUE(back);
  back->setFocus();
  QTest::keyClick(back, Qt::Key_Escape);
  EXPECT_FALSE(screen->searching());
  // The position is restored over several turns of the event loop, once the list is long enough
  // again, so this has to wait.
  EXPECT_TRUE(waitUntil([&] { return bar->value() == offset; })) << bar->value() << " " << offset;
}

TEST_F(PasswordRowsTest, TheFocusedResultStaysClearOfTheBottomChrome) {
  for (int i = 0; i < 14; ++i) add(QStringLiteral("Site %1").arg(i, 2, 10, QLatin1Char('0')), entry("pw"));
  auto screen = open();
  QObject owner;
  // The claim is made in the name of owner and lasts beyond this screen, so it is given back at
  // the end of the test.
  claimBottomChrome(&owner, true);
  ASSERT_EQ(bottomChromeInset(), 80);
  screen->enterSearch();
  settle();
  auto* field = screen->findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
  QTest::keyClick(field, Qt::Key_Down);
  settle();
  ASSERT_TRUE(list->hasFocus());
  for (int row = 1; row < 14; ++row) {
    QTest::keyClick(list, Qt::Key_Down);
    settle();
    ASSERT_EQ(list->currentIndex().row(), row);
    // Clear of the chrome, unless the list cannot scroll any further.
    const QScrollBar* bar = list->verticalScrollBar();
    // QRect::bottom() is the last pixel inside the rectangle, hence the 1 added. The limit is the
    // viewport height less the 80 pixels of the chrome.
    EXPECT_TRUE(list->visualRect(list->currentIndex()).bottom() + 1 <= list->viewport()->height() - 80 ||
                bar->value() == bar->maximum())
        << row;
    EXPECT_GE(list->visualRect(list->currentIndex()).top(), 0) << row;
  }
  // Arrow Down on the last result keeps it.
  QTest::keyClick(list, Qt::Key_Down);
  settle();
  EXPECT_EQ(list->currentIndex().row(), 13);

  // In a window too low for a row above the chrome, the focused row shows its top.
  const int rowHeight = list->visualRect(list->currentIndex()).height();
  // Shrinks the window by 20 pixels at a time until the space above the chrome is less than one
  // row. The limit of 120 keeps the loop finite, and the ASSERT after it confirms that the size
  // was reached.
  for (int height = screen->height(); height > 120 && list->viewport()->height() - 80 >= rowHeight; height -= 20) {
    screen->resize(screen->width(), height);
    settle();
  }
  ASSERT_LT(list->viewport()->height() - 80, rowHeight);
  // Seven steps up from row 13 lead to row 6, and the step down after them to row 7, so the row is
  // reached from above.
  for (int i = 0; i < 7; ++i) {
    QTest::keyClick(list, Qt::Key_Up);
    settle();
  }
  QTest::keyClick(list, Qt::Key_Down);
  settle();
  ASSERT_EQ(list->currentIndex().row(), 7);
  EXPECT_GE(list->visualRect(list->currentIndex()).top(), 0);
  EXPECT_LE(list->visualRect(list->currentIndex()).top(), list->spacing());
  claimBottomChrome(&owner, false);
}

}  // namespace
}  // namespace orlimar
