// The Passwords list's model driven with no widget: the order of the
// listing, the filters and the query, a filter that clears itself, the
// superseded load, the reuse of an unchanged listing, favourites.

#include "password/password_list_model.h"
#include "password/secret_record.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// Builds a record with one account, so the tests vary just the password, tags and favourite flag.
SecretData listEntry(const QString& secret, QStringList tags = {}, bool favorite = false) {
  SecretData data;
  data.accounts.push_back({QStringLiteral("ann"), secret, QString(), QString()});
  data.tags = std::move(tags);
  data.favorite = favorite;
  return data;
}

// A screen that only counts what the model asks of it.
struct CountingListView : PasswordListModelView {
  int changes = 0;
  std::vector<bool> applied;  // the silent flag of every applied listing
  void listChanged() override { ++changes; }
  void entriesApplied(bool silent) override { applied.push_back(silent); }
};

// Runs the model against a real vault, with entries written through a separate store on that same
// vault. A new entry is thus unknown to the model until a load lists it.
class PasswordListModelTest : public ::testing::Test {
 protected:
  QString add(const QString& title, const SecretData& data) { return await(store.create(data, title)); }

  static QStringList titles(const std::vector<VaultItem>& items) {
    QStringList out;
    for (const VaultItem& item : items) out << secretTitleOf(item.name);
    return out;
  }
  QStringList shown() {
    const VaultItemRows rows = model.shownRows(false);
    return titles(*rows);
  }

  // Declaration order matters: store and model are built from real.vault, and the model keeps a
  // reference to view, so both must come first and be destroyed last.
  RealVault real;
  PasswordStore store{real.vault};
  CountingListView view;
  PasswordListModel model{real.vault, view};
};

TEST_F(PasswordListModelTest, ListsFavouritesFirstAndNarrowsByTagIssuesAndQuery) {
  EXPECT_TRUE(model.loading()) << "nothing listed yet";
  // The mix separates the cases: bank has its own long password, Mail and Chat share "123" and the
  // tag work, and Wiki is an untagged favourite.
  add(QStringLiteral("bank"), listEntry(QStringLiteral("Zq9!vT#r2Lm$wX7p"), {QStringLiteral("money")}));
  add(QStringLiteral("Mail"), listEntry(QStringLiteral("123"), {QStringLiteral("work")}));
  add(QStringLiteral("Chat"), listEntry(QStringLiteral("123"), {QStringLiteral("work")}));
  add(QStringLiteral("Wiki"), listEntry(QStringLiteral("Kp2#xW9!qL7$mZ4r"), {}, true));

  await(model.load(false, false));
  EXPECT_FALSE(model.loading());
  EXPECT_FALSE(model.loadFailed());
  EXPECT_EQ(view.applied, std::vector<bool>{false});
  // Wiki leads as the favourite; the rest sort without case, so bank comes before Chat although
  // lower-case letters have higher code units.
  EXPECT_EQ(titles(model.entries()), (QStringList{"Wiki", "bank", "Chat", "Mail"}));
  EXPECT_EQ(model.allTags(), (QStringList{"money", "work"}));
  // The list holds fingerprints, not entries, so two entries with one password give a size of one.
  EXPECT_EQ(model.reused().size(), 1) << "Mail and Chat share a password";
  EXPECT_FALSE(model.filtered(false));
  EXPECT_TRUE(model.filtered(true)) << "search mode narrows";

  const struct {
    std::optional<QString> tag;
    bool issuesOnly;
    QString query;
    QStringList rows;
  } cases[] = {
      {std::nullopt, false, "", {"Wiki", "bank", "Chat", "Mail"}},
      {QStringLiteral("work"), false, "", {"Chat", "Mail"}},
      {std::nullopt, true, "", {"Chat", "Mail"}},
      {std::nullopt, false, "  BAN ", {"bank"}},
      {QStringLiteral("money"), true, "", {}},
  };
  // The cases run in order on one model, so each also tests the step from the one before. The
  // first sets the filters already in place and must leave the generation alone; the later ones
  // raise it.
  for (const auto& c : cases) {
    const quint64 before = model.filterGeneration();
    const bool changed = model.setFilters(c.tag, c.issuesOnly);
    EXPECT_EQ(model.filterGeneration() != before, changed) << c.query.toStdString();
    model.setQuery(c.query);
    EXPECT_EQ(shown(), c.rows) << (c.tag ? c.tag->toStdString() : "-") << c.issuesOnly << c.query.toStdString();
    // The query is left out of filtered(), so the "  BAN " row, with no tag or issues switch, may
    // report false.
    EXPECT_TRUE(model.filtered(false) || (!c.tag && !c.issuesOnly));
  }
  EXPECT_FALSE(model.setFilters(QStringLiteral("money"), true)) << "the same filters change nothing";
  // The last case left an empty query, and a single space trims to the same.
  EXPECT_FALSE(model.setQuery(QStringLiteral(" ")));
  EXPECT_TRUE(model.setQuery(QStringLiteral("x")));
}

TEST_F(PasswordListModelTest, AFilterNoEntryMatchesAnyMoreClearsItselfOnTheNextListing) {
  const QString mail = add(QStringLiteral("Mail"), listEntry(QStringLiteral("123"), {QStringLiteral("work")}));
  add(QStringLiteral("Bank"), listEntry(QStringLiteral("Zq9!vT#r2Lm$wX7p")));
  await(model.load(false, false));
  ASSERT_TRUE(model.setFilters(QStringLiteral("work"), true));
  const quint64 generation = model.filterGeneration();

  // Carries no tags and a password of its own, so both the work tag and the issues switch lose
  // their last match in one load.
  SecretData strong = listEntry(QStringLiteral("Kp2#xW9!qL7$mZ4r"));
  await(store.save(mail, strong));
  await(model.load(true, true));
  EXPECT_EQ(model.selectedTag(), std::nullopt);
  EXPECT_FALSE(model.issuesOnly());
  // One step for the tag and one for the issues switch, for example from 1 to 3.
  EXPECT_EQ(model.filterGeneration(), generation + 2) << "each filter that clears itself counts";
  EXPECT_EQ(shown(), (QStringList{"Bank", "Mail"}));
  EXPECT_EQ(view.applied, (std::vector<bool>{false, true}));
}

TEST_F(PasswordListModelTest, OnlyTheNewestLoadAppliesAndAnUnchangedListingIsKept) {
  add(QStringLiteral("Mail"), listEntry(QStringLiteral("123")));
  await(model.load(false, false));
  // Kept until the end of the test, so the old list stays allocated and the later pointer
  // comparison cannot meet a reused address.
  const VaultItemRows first = model.shownRows(false);

  // Two loads at once: the older finds itself superseded and leaves the listing alone.
  add(QStringLiteral("Bank"), listEntry(QStringLiteral("456")));
  // Both loads start before either is awaited, and the second raises the generation the first one
  // captured. The first then ends without applying.
  const engine::Future<void> older = model.load(true, true);
  const engine::Future<void> newer = model.load(true, true);
  await(older);
  await(newer);
  EXPECT_EQ(titles(model.entries()), (QStringList{"Bank", "Mail"}));
  EXPECT_EQ(view.applied.size(), 2u) << "the first load and the newest";

  // The same listing and metadata again keep the rows as they are.
  const VaultItemRows rows = model.shownRows(false);
  await(model.load(true, true, /*reuseUnchanged*/ true));
  EXPECT_EQ(view.applied.size(), 2u);
  EXPECT_EQ(model.shownRows(false), rows);
  // Applying the newest load dropped the projection, so its rows are a different object from those
  // of the first load.
  EXPECT_NE(rows, first);

  // Forgetting (a privacy change) empties the listing until the next load.
  model.forget();
  EXPECT_TRUE(model.loading());
  EXPECT_TRUE(model.entries().empty());
  // Even a silent load ends the loading state that forget() set, because apply() clears the flag
  // whatever silent says.
  await(model.load(true, true));
  EXPECT_FALSE(model.loading());
  EXPECT_EQ(model.entries().size(), 2u);
}

// flipFavorite() writes to the vault and leaves the listing alone, so each flip is followed by a
// load before the order is checked.
TEST_F(PasswordListModelTest, AFavouriteFlipsInTheVaultAndMovesUpOnTheNextListing) {
  add(QStringLiteral("Bank"), listEntry(QStringLiteral("456")));
  const QString mail = add(QStringLiteral("Mail"), listEntry(QStringLiteral("123")));
  await(model.load(false, false));
  // Title order puts Bank first, so Mail can move to the front only through the favourite flag.
  ASSERT_EQ(titles(model.entries()), (QStringList{"Bank", "Mail"}));
  ASSERT_TRUE(model.entryById(mail));
  EXPECT_EQ(model.entryById(QStringLiteral("missing")), nullptr);

  // A write gives the item a new id: the listing names it.
  await(engine::toFuture(model.flipFavorite(mail)));
  await(model.load(true, true));
  EXPECT_EQ(titles(model.entries()), (QStringList{"Mail", "Bank"}));
  // Read from the new listing, since the id used for the first flip no longer names the entry
  // after the write.
  const QString favourite = model.entries().front().id;
  EXPECT_TRUE(await(store.read(favourite)).favorite);

  await(engine::toFuture(model.flipFavorite(favourite)));
  await(model.load(true, true));
  EXPECT_EQ(titles(model.entries()), (QStringList{"Bank", "Mail"}));
  // Without the flag Mail sorts behind Bank again, so the last entry is the one flipped back.
  EXPECT_FALSE(await(store.read(model.entries().back().id)).favorite);
}

}  // namespace
}  // namespace orlimar
