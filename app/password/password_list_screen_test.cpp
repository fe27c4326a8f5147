/*
 * Drives a real PasswordListScreen over a real vault and compares what it shows, and what the
 * vault then holds, with the expected result. A test first stores its entries, then opens the
 * screen, which waits for the first load, and then calls the public actions or works the widgets.
 * Questions the screen would put to the user are answered by two tables of functions the fixture
 * owns; a test overrides single entries while the screen is already open. The language and the
 * unlocked session are shared by the whole process, so the tests that change them restore them
 * through scope guards.
 */
#include "password/password_list_screen.h"

#include "password/password_list_flows.h"
#include "session/session.h"
#include "session/session_flags.h"

#include "engine/platform/scoped_override.h"
#include "engine/ui/scope.h"
#include "password/password_store.h"
#include "password/secret_record.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/kit_text.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "vault/testkit/vault_test_support.h"

#include <QDir>

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

#include <chrono>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// The account name is fixed, so entries differ only in secret, tags and the favourite flag.
// Passing the same secret twice is how a test makes a reused password.
SecretData entry(const QString& secret, QStringList tags = {}, bool favorite = false) {
  SecretData data;
  data.accounts.push_back({QStringLiteral("ann"), secret, QString(), QString()});
  data.tags = std::move(tags);
  data.favorite = favorite;
  return data;
}

// A screen holds pointers to the fixture's dialog tables. Tests keep the screen in a local
// variable, so it is destroyed before the tables are.
class PasswordListScreenTest : public ::testing::Test {
 protected:
  // Blocks until the store has answered and returns the new entry's id. Entries added before
  // open() are part of the screen's first load; nothing here reloads a screen that is already
  // open.
  QString add(const QString& title, const SecretData& data) { return await(store.create(data, title)); }

  // The tables are provided before the screen is shown and passed by address, so an override made
  // after open() still reaches this screen. The wait lets tests read rows at once. It uses EXPECT
  // because gtest's ASSERT macros need a function returning void; a load that never ends is
  // reported but the screen is still returned.
  std::unique_ptr<PasswordListScreen> open() {
    auto screen = std::make_unique<PasswordListScreen>(real.vault);
    engine::Scope<PasswordListDialogs>::provide(screen.get(), &listDialogs);
    engine::Scope<PasswordFlowDialogs>::provide(screen.get(), &flowDialogs);
    screen->resize(700, 800);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    return screen;
  }

  // Follows the order of shownIds(), so comparisons check sorting as well as filtering. An id
  // without a matching entry adds nothing and makes the list shorter than expected.
  QStringList titles(PasswordListScreen& screen) {
    QStringList out;
    for (const QString& id : screen.shownIds())
      for (const VaultItem& item : screen.entries())
        if (item.id == id) out << secretTitleOf(item.name);
    return out;
  }

  // Must stay declared above the store, which is built from its vault; members are initialised in
  // declaration order.
  RealVault real;
  PasswordStore store{real.vault};
  // The screens provide them; the tests answer in place of the user.
  PasswordListDialogs listDialogs;
  PasswordFlowDialogs flowDialogs;
};

// Favourites first, then by title; tag, issues and query narrow the rows.
TEST_F(PasswordListScreenTest, FiltersAndSearchSelectTheRows) {
  // Chat and mail share the short secret "abc", so both are issues, while Bank and Zoo have long,
  // distinct ones. The lower-case "mail" tests the sorting: comparing raw character codes would
  // put Zoo before it.
  add(QStringLiteral("Bank"), entry(QStringLiteral("Zq9!vT#r2Lm$wX7p"), {QStringLiteral("money")}));
  add(QStringLiteral("mail"), entry(QStringLiteral("abc"), {QStringLiteral("work")}));
  add(QStringLiteral("Chat"), entry(QStringLiteral("abc"), {}, true));
  add(QStringLiteral("Zoo"), entry(QStringLiteral("Pk3$uY8!nB2@fR6q"), {QStringLiteral("work")}));
  auto screen = open();
  ASSERT_FALSE(screen->loadFailed());
  EXPECT_EQ(screen->allTags(), (QStringList{QStringLiteral("money"), QStringLiteral("work")}));

  struct Case {
    std::optional<QString> tag;
    bool issues;
    QString query;
    QStringList rows;
  };
  // The filters combine by intersection: tag "work" gives mail and Zoo, issues give Chat and mail,
  // so both together leave only mail. Chat leads the unfiltered list solely because it is the
  // favourite; by title it would follow Bank.
  const Case cases[] = {
      {std::nullopt, false, QString(), {"Chat", "Bank", "mail", "Zoo"}},
      {QStringLiteral("work"), false, QString(), {"mail", "Zoo"}},
      {std::nullopt, true, QString(), {"Chat", "mail"}},  // weak and reused
      {QStringLiteral("work"), true, QString(), {"mail"}},
      {std::nullopt, false, QStringLiteral("  MAIL "), {"mail"}},
      {std::nullopt, false, QStringLiteral("nothing-like-it"), {}},
  };
  for (const Case& c : cases) {
    // Search mode stays on from the first pass, and each pass sets the tag, the switch and the
    // text anew, so no case inherits a filter from the one before.
    screen->enterSearch();
    screen->setFilters(c.tag, c.issues);
    auto* field = screen->findChild<QLineEdit*>(QStringLiteral("passwordSearchField"));
    ASSERT_TRUE(field);
    field->setText(c.query);
    // Read straight after setText with no wait in between, so the rows must be narrowed
    // synchronously when the text changes.
    EXPECT_EQ(titles(*screen), c.rows) << c.query.toStdString() << " tag " << c.tag.value_or("-").toStdString();
    // The model keeps the query trimmed and in lower case: "  MAIL " becomes "mail".
    EXPECT_EQ(screen->query(), c.query.trimmed().toLower());
  }
  // In search mode the filters in force show above the rows; their button clears both.
  screen->setFilters(QStringLiteral("work"), true);
  auto* summary = screen->findChild<QWidget*>(QStringLiteral("password-search-filter-summary"));
  ASSERT_TRUE(summary && summary->isVisibleTo(screen.get()));
  const auto& texts = AppLocalizations::current();
  QStringList shown;
  for (const QLabel* label : summary->findChildren<QLabel*>()) shown << label->text();
  EXPECT_TRUE(shown.contains(texts.tags() + QStringLiteral(": work · ") + texts.onlyIssues()))
      << shown.join(u'|').toStdString();
  summary->findChild<QToolButton*>(QStringLiteral("password-clear-filters"))->click();
  EXPECT_FALSE(screen->selectedTag());
  EXPECT_FALSE(screen->issuesOnly());
  EXPECT_FALSE(summary->isVisibleTo(screen.get()));
  // The last case left "nothing-like-it" as the search text. Leaving search must drop it, or the
  // filter checked next would be narrowed by text too.
  screen->exitSearch();
  EXPECT_TRUE(screen->query().isEmpty());
  // A filter that matches nothing says so, outside search mode too.
  screen->setFilters(QStringLiteral("money"), true);
  EXPECT_TRUE(screen->shownIds().empty());
  EXPECT_EQ(screen->emptyText(), AppLocalizations::current().searchNoResults());
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("passwordNoMatches"))->isVisibleTo(screen.get()));
}

TEST_F(PasswordListScreenTest, RowActionsChangeTheVaultAndReload) {
  const QString bank = add(QStringLiteral("Bank"), entry(QStringLiteral("one")));
  add(QStringLiteral("Mail"), entry(QStringLiteral("two")));
  auto screen = open();

  await(screen->toggleFavorite(bank));
  ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
  EXPECT_EQ(titles(*screen), (QStringList{"Bank", "Mail"}));
  // Read from the reloaded list, so the next steps use the id the screen shows now. Bank would
  // come first by title anyway, which is why the favourite flag itself is checked in the store.
  const QString favId = screen->shownIds().front();
  EXPECT_TRUE(await(store.read(favId)).favorite);

  // The dialog answers with the complete new tag list, not just the additions, so the old tags are
  // passed on with "finance" appended.
  engine::ScopedOverride tags(
      listDialogs.editTags, [](QWidget*, const QStringList& old) -> engine::Future<std::optional<QStringList>> {
        return engine::makeReadyFuture(std::optional<QStringList>(old + QStringList{QStringLiteral("finance")}));
      });
  await(screen->editTags(favId));
  EXPECT_EQ(screen->allTags(), QStringList{QStringLiteral("finance")});
  screen->setFilters(QStringLiteral("finance"), false);
  EXPECT_EQ(titles(*screen), QStringList{"Bank"});
  EXPECT_EQ(screen->subtitle(), QStringLiteral("finance"));

  // A declined confirmation keeps the entry; a confirmed one deletes it and the tag filter clears itself.
  bool answer = false;
  // Captures the answer by reference, so one override serves both the declined and the confirmed
  // deletion.
  engine::ScopedOverride confirm(listDialogs.confirm,
                                 [&answer](QWidget*, const QString&, const QString&, const QString&, bool) {
                                   return engine::makeReadyFuture(std::optional<bool>(answer));
                                 });
  const QString tagged = screen->shownIds().front();
  await(screen->deleteEntry(tagged));
  EXPECT_EQ(screen->entries().size(), 2u);
  answer = true;
  await(screen->deleteEntry(tagged));
  EXPECT_EQ(screen->entries().size(), 1u);
  // The deleted entry was the only one tagged "finance". Had the filter stayed on a tag that no
  // longer exists, Mail would be hidden.
  EXPECT_FALSE(screen->selectedTag());
  EXPECT_EQ(titles(*screen), QStringList{"Mail"});
  // Asks the store rather than the screen, which shows that the entry left the vault and not just
  // the list.
  EXPECT_EQ(await(store.listAll({})).size(), 1u);
}

TEST_F(PasswordListScreenTest, ExportWritesAnOwnerOnlyFileAndImportSkipsDuplicates) {
  // The spaces around this secret must survive the export, so they are part of the text searched
  // for in the CSV.
  add(QStringLiteral("Bank"), entry(QStringLiteral(" spaced secret ")));
  add(QStringLiteral("Mail"), entry(QStringLiteral("two")));
  auto screen = open();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("out.csv"));
  // The export runs in an unlocked session of the screen's vault and the user says yes to every question.
  appVault() = real.vault;
  appUnlocked().setValue(true);
  // Runs on every way out of the test, including a failed ASSERT, so later tests don't inherit
  // this vault or the unlocked state.
  const auto sessionEnds = qScopeGuard([] {
    appVault().reset();
    appUnlocked().setValue(false);
  });
  engine::ScopedOverride confirm(flowDialogs.confirm, [](QWidget*, const PasswordFlowQuestion&) {
    return engine::makeReadyFuture(std::optional<bool>(true));
  });
  engine::ScopedOverride informed(flowDialogs.importInfo,
                                  [](QWidget*) { return engine::makeReadyFuture(std::optional<bool>(true)); });
  engine::ScopedOverride pick(listDialogs.pickExportPath,
                              [path](QWidget*) { return engine::makeReadyFuture(std::optional<QString>(path)); });
  ::umask(022);
  await(screen->exportCsv());
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  // Under the umask of 022 a file created with the usual 0666 would end up as 0644. Getting 0600
  // therefore means the export restricts the mode itself.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray csv = file.readAll();
  EXPECT_TRUE(csv.contains(" spaced secret ")) << csv.constData();
  // Nothing but the chosen file may remain in the directory once the export has finished.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("out.csv")});

  // The exported file itself, imported back, is all duplicates; a new row and its
  // repeat in the same file give one entry.
  const QByteArray more = csv + "New,https://x.example,bob,pw,,\nNew,https://x.example,bob,pw,,\n";
  engine::ScopedOverride file2(listDialogs.pickImportFile,
                               [more](QWidget*) { return engine::makeReadyFuture(std::optional<QByteArray>(more)); });
  SnackMessenger* snacks = SnackMessenger::of(screen.get());
  ASSERT_NE(snacks, nullptr);
  // Clears any message left from earlier steps, so a snack found later can only come from an
  // import.
  snacks->clear();
  await(screen->importCsv());
  EXPECT_EQ(screen->entries().size(), 3u);
  const auto& texts = AppLocalizations::current();
  // The duplicates are named, so the report stays in the card until it is closed rather than in a snack.
  const QString expected =
      texts.importedCount(1) + QStringLiteral(" · ") + texts.duplicatesSkipped(3) + u'\n' +
      texts.importDuplicateNames(
          QLocale(texts.localeTag())
              .createSeparatedList({QStringLiteral("Bank"), QStringLiteral("Mail"), QStringLiteral("New")}));
  EXPECT_EQ(screen->feedbackText(), expected);
  EXPECT_FALSE(snacks->current().widget());

  // A file of new rows only, with every column read, reports its count in a snack.
  engine::ScopedOverride fresh(listDialogs.pickImportFile, [](QWidget*) {
    return engine::makeReadyFuture(std::optional<QByteArray>(QByteArray("name,password\nFresh,pw2\n")));
  });
  await(screen->importCsv());
  QWidget* bar = snacks->current().widget();
  auto* message = bar ? bar->findChild<FeedbackMessage*>() : nullptr;
  ASSERT_NE(message, nullptr) << "no snack";
  EXPECT_EQ(message->message(), texts.importedCount(1));
  // The report of the previous import must be gone from the card, not left beside the new snack.
  EXPECT_EQ(screen->feedbackText(), QString());

  // Neither column name is one the import can use, so no row is added and the count stays at 4.
  engine::ScopedOverride junk(listDialogs.pickImportFile, [](QWidget*) {
    return engine::makeReadyFuture(std::optional<QByteArray>(QByteArray("a,b\n1,2\n")));
  });
  await(screen->importCsv());
  EXPECT_EQ(screen->entries().size(), 4u);
}

// The heading and its count are read again when the interface language changes.
TEST_F(PasswordListScreenTest, HeadingAndCountFollowTheLanguage) {
  // Creates a scope only when the process has none. It is declared before the guard that restores
  // the language, so it is still alive when that guard runs.
  std::unique_ptr<LocaleScope> own;
  if (!LocaleScope::instance()) own = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
  LocaleScope* scope = LocaleScope::instance();
  const QString before = scope->requestedLanguage();
  const auto restore = qScopeGuard([&] { scope->setRequestedLanguage(before); });
  scope->setRequestedLanguage(QStringLiteral("en"));
  add(QStringLiteral("Bank"), entry(QStringLiteral("Zq9!vT#r2Lm$wX7p")));
  add(QStringLiteral("Mail"), entry(QStringLiteral("Pk3$uY8!nB2@fR6q")));
  auto screen = open();
  // Collects the text of labels visible within the screen, so stale text in a hidden part can't
  // satisfy a check.
  const auto heading = [&] {
    QStringList shown;
    for (const QLabel* label : screen->findChildren<QLabel*>())
      if (label->isVisibleTo(screen.get())) shown << label->text();
    return shown;
  };
  // English comes last because the screen opens in English; in this order each step is a real
  // change of language on the same screen.
  for (const QString& code : {QStringLiteral("de"), QStringLiteral("ja"), QStringLiteral("en")}) {
    scope->setRequestedLanguage(code);
    const auto& texts = AppLocalizations::current();
    const QStringList shown = heading();
    EXPECT_TRUE(shown.contains(texts.tabPasswords())) << code.toStdString() << ": " << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(texts.itemsCount(2))) << code.toStdString() << ": " << shown.join(u'|').toStdString();
    // Search mode is never entered here, so this covers the text of a field that is not in use at
    // the time.
    EXPECT_EQ(screen->findChild<QLineEdit*>(QStringLiteral("passwordSearchField"))->placeholderText(),
              texts.searchPasswordHint());
  }
  scope->setRequestedLanguage(QStringLiteral("de"));
  EXPECT_NE(AppLocalizations::current().tabPasswords(), QStringLiteral("Passwords"));  // the case shows a change
}

// An empty list's text is read again too: it stayed in the first language.
TEST_F(PasswordListScreenTest, EmptyListTextFollowsTheLanguage) {
  std::unique_ptr<LocaleScope> own;
  if (!LocaleScope::instance()) own = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
  LocaleScope* scope = LocaleScope::instance();
  const QString before = scope->requestedLanguage();
  const auto restore = qScopeGuard([&] { scope->setRequestedLanguage(before); });
  // Starts in a language the loop doesn't visit, so text kept from the first build would fail on
  // the first pass.
  scope->setRequestedLanguage(QStringLiteral("ja"));
  auto screen = open();
  auto* empty = screen->findChild<VaultEmptyState*>(QStringLiteral("passwordEmpty"));
  ASSERT_NE(empty, nullptr);
  for (const QString& code : {QStringLiteral("de"), QStringLiteral("en")}) {
    scope->setRequestedLanguage(code);
    // The cast is not checked at run time: it relies on titleLabel() returning a KitText.
    EXPECT_EQ(static_cast<const KitText*>(empty->titleLabel())->text(), AppLocalizations::current().passwordsEmpty())
        << code.toStdString();
  }
}

TEST(PasswordAvatarColor, IsStableAndFallsBackForBlankTitles) {
  EXPECT_EQ(avatarColor(QStringLiteral("Mail"), false), avatarColor(QStringLiteral("Mail"), false));
  // Three spaces make a title that is not empty but has nothing to show, so it must get the same
  // colour as "?".
  EXPECT_EQ(avatarColor(QStringLiteral("   "), true), avatarColor(QStringLiteral("?"), true));
  // Same title on both sides, so only the flag can account for the difference in lightness.
  EXPECT_NE(avatarColor(QStringLiteral("Mail"), false).lightnessF(),
            avatarColor(QStringLiteral("Mail"), true).lightnessF());
}

}  // namespace
}  // namespace orlimar
