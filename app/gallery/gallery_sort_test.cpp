/*
 * Checks the sort order from the pure functions up to a saved choice. Table rows run through
 * sortedItems, then nextSortChoice and the menu entries are tested without a level. The fixture
 * tests drive a real GalleryScreen against a preference store whose answers the test controls:
 * accepted, refused, or held back until answerAll. Holding them back lets a test act while
 * saveSort is suspended, which is how the cases of a newer write and of a disposed level are
 * reached.
 */
#include "gallery/gallery_filters.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_sort.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace orlimar {
namespace {

// Fields left out of a row stay 0 or false, so {"b"} is a file of size 0 without any time.
struct Entry {
  const char* name;
  bool folder = false;
  quint64 size = 0;
  quint64 addedMs = 0;
  quint64 originMs = 0;
};

TEST(GallerySort, FoldersFirstThenTheFieldThenTheLowerCasedName) {
  struct Row {
    const char* what;
    SortField field;
    bool ascending;
    bool photoOrigin;
    std::vector<Entry> items;
    QStringList expected;
  };
  // The size of "big" has all 64 bits set; compared as a signed number it would be -1 and come
  // first. In the row with origin times, late.jpg counts as 1, doc.txt as 10 because its origin of
  // 200 is ignored for a file that is no photo, and early.jpg as 50 because an origin of 0 falls
  // back to the added time.
  const std::vector<Row> rows = {
      {"name asc", SortField::name, true, false, {{"b"}, {"A"}, {"z", true}}, {"z", "A", "b"}},
      {"name desc", SortField::name, false, false, {{"b"}, {"A"}, {"z", true}}, {"z", "b", "A"}},
      {"size asc, unsigned",
       SortField::size,
       true,
       false,
       {{"big", false, ~quint64(0)}, {"small", false, 10}, {"two", false, 2'000'000}, {"dir", true, 5}},
       {"dir", "small", "two", "big"}},
      {"type asc: no dot first, case-blind extension, ties by name",
       SortField::type,
       true,
       false,
       {{"y.jpg"}, {"x.JPG"}, {"notes"}, {"a.png"}},
       {"notes", "x.JPG", "y.jpg", "a.png"}},
      {"date asc, ties by name",
       SortField::time,
       true,
       false,
       {{"b", false, 0, 5}, {"a", false, 0, 5}, {"c", false, 0, 1}},
       {"c", "a", "b"}},
      {"date desc reverses the name tie-break too",
       SortField::time,
       false,
       false,
       {{"b", false, 0, 5}, {"a", false, 0, 5}, {"c", false, 0, 1}},
       {"b", "a", "c"}},
      {"size desc: folders still first, equal sizes by name, reversed",
       SortField::size,
       false,
       false,
       {{"a", false, 7}, {"b", false, 7}, {"c", false, 9}, {"dir", true, 1}, {"box", true, 1}},
       {"dir", "box", "c", "b", "a"}},
      {"type desc",
       SortField::type,
       false,
       false,
       {{"y.jpg"}, {"notes"}, {"a.png"}, {"b.PNG"}},
       {"b.PNG", "a.png", "y.jpg", "notes"}},
      {"names compare by code units after lower-casing: digits are not numbers",
       SortField::name,
       true,
       false,
       {{"file2"}, {"File10"}, {"file1"}, {"Zeta"}, {"alpha"}},
       {"alpha", "file1", "File10", "file2", "Zeta"}},
      {"items without time come first ascending",
       SortField::time,
       true,
       false,
       {{"dated", false, 0, 50}, {"undated"}, {"early", false, 0, 10}},
       {"undated", "early", "dated"}},
      {"and last descending",
       SortField::time,
       false,
       false,
       {{"dated", false, 0, 50}, {"undated"}, {"early", false, 0, 10}},
       {"dated", "early", "undated"}},
      {"date uses the origin time of photos when asked",
       SortField::time,
       true,
       true,
       {{"late.jpg", false, 0, 100, 1}, {"early.jpg", false, 0, 50, 0}, {"doc.txt", false, 0, 10, 200}},
       {"late.jpg", "doc.txt", "early.jpg"}},
  };
  for (const Row& row : rows) {
    std::vector<VaultItem> items;
    for (const Entry& e : row.items) {
      VaultItem item;
      item.id = QStringLiteral("id-") + QString::fromUtf8(e.name);
      item.name = QString::fromUtf8(e.name);
      item.isFolder = e.folder;
      item.size = e.size;
      item.addedMs = e.addedMs;
      item.originMs = e.originMs;
      items.push_back(item);
    }
    // Kept to show that sortedItems returns a new list and leaves its argument in the old order.
    const std::vector<VaultItem> before = items;
    QStringList names;
    for (const VaultItem& item : sortedItems(items, row.field, row.ascending, row.photoOrigin, false))
      names << item.name;
    EXPECT_EQ(names, row.expected) << row.what;
    EXPECT_EQ(items, before) << row.what;  // the input list stays as it was
  }
}

// Walks the whole cycle for one field, ascending to descending and back, then changes the field
// from both directions: the new field starts ascending even when the old one was descending.
TEST(GallerySort, ChoosingTheStoredFieldTogglesAnotherStartsAscending) {
  const SortChoice dateAsc{SortField::time, true};
  const SortChoice dateDesc = nextSortChoice(dateAsc, SortField::time);
  EXPECT_EQ(dateDesc, (SortChoice{SortField::time, false}));
  EXPECT_EQ(nextSortChoice(dateDesc, SortField::time), dateAsc);
  EXPECT_EQ(nextSortChoice(dateDesc, SortField::name), (SortChoice{SortField::name, true}));
  EXPECT_EQ(nextSortChoice(dateAsc, SortField::size), (SortChoice{SortField::size, true}));
}

TEST(GallerySort, MenuEntriesMarkTheStoredFieldWithItsDirection) {
  // The scope makes AppLocalizations::current() usable for the rest of the test.
  LocaleScope english{QStringList{QStringLiteral("en")}};
  const AppLocalizations& texts = AppLocalizations::current();
  std::vector<SortField> chosen;
  for (const bool icons : {false, true}) {
    const auto entries =
        sortActions(texts, {SortField::size, false}, icons, [&](SortField field) { chosen.push_back(field); });
    ASSERT_EQ(entries.size(), 4u);
    QStringList labels;
    for (const VaultSheetAction& entry : entries) labels << entry.label;
    EXPECT_EQ(labels, QStringList({texts.nameHint(), texts.sortSize(), texts.sortType(), texts.sortTime()}));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Size is the second of the fixed order name, size, type, time, so index 1 must be the
      // selected entry.
      const bool stored = i == 1;
      EXPECT_EQ(entries[i].selected, stored);
      EXPECT_EQ(entries[i].subtitle, stored ? texts.sortDescending() : QString());
      // The stored field has its arrow in both passes; the other three have an icon only in the
      // pass with category icons.
      EXPECT_EQ(entries[i].icon.isNull(), !stored && !icons) << i;
    }
    EXPECT_EQ(entries[1].icon, sortDirectionGlyph(false));
    entries[3].onTap();
  }
  // The last entry, time, was tapped once in each of the two passes.
  EXPECT_EQ(chosen, (std::vector<SortField>{SortField::time, SortField::time}));
}

// ---- Saving a choice from a level ------------------------------------------------------------------------

class GallerySortSave : public ::testing::Test {
 protected:
  // A report counts in whichever stage it is: waiting for its place, published as a status, or
  // held as a failure. A level that never failed has no feedback object at all, which also means
  // nothing was reported.
  static bool reported(const GalleryScreen& level) {
    const VaultActionFeedback* feedback = level.sortFeedback();
    return feedback && (feedback->hasPendingPlacement() || feedback->hasPublishedStatus() || feedback->ownedFailure());
  }
  static QStringList shownNames(const GalleryScreen& level) {
    QStringList out;
    for (const VaultItem& v : *level.state().shownItems) out << v.name;
    return out;
  }
  testing::GalleryLevelHarness harness;
};

TEST_F(GallerySortSave, AnAcknowledgedChoiceIsAdoptedAndReordersTheLevel) {
  // Only the first and last names change. By name the three then sort in the opposite way to their
  // dates, except for f001.txt, so a reordering can't be missed.
  std::vector<VaultItem> files = testing::numberedFiles(3);
  files[0].name = QStringLiteral("c.txt");
  files[2].name = QStringLiteral("a.txt");
  harness.vault->listing = files;
  GalleryScreen& level = harness.level(GalleryMode::files);
  ASSERT_EQ(shownNames(level), QStringList({"c.txt", "f001.txt", "a.txt"}));  // date ascending

  auto done = level.chooseSort(SortField::name);
  // saveSort sets the pending field before it first suspends, so it is visible as soon as
  // chooseSort returns.
  EXPECT_EQ(level.pendingSortField(), SortField::name);
  testing::await(done);
  EXPECT_FALSE(level.pendingSortField());
  // Field and direction are stored together as one number: name ascending is 0 here and name
  // descending is 1 below.
  EXPECT_EQ(harness.preferences->values.value(QStringLiteral("sortOrderV1")), engine::PreferenceValue(qint64(0)));
  EXPECT_EQ(shownNames(level), QStringList({"a.txt", "c.txt", "f001.txt"}));
  EXPECT_FALSE(reported(level));

  testing::await(level.chooseSort(SortField::name));  // the current field again: descending
  EXPECT_EQ(harness.preferences->values.value(QStringLiteral("sortOrderV1")), engine::PreferenceValue(qint64(1)));
  EXPECT_EQ(shownNames(level), QStringList({"f001.txt", "c.txt", "a.txt"}));
}

TEST_F(GallerySortSave, ARefusedSaveIsReportedAndChangesNothing) {
  harness.vault->listing = testing::numberedFiles(3);
  GalleryScreen& level = harness.level(GalleryMode::files);
  harness.preferences->refuse = true;
  testing::await(level.chooseSort(SortField::size));
  EXPECT_TRUE(reported(level));
  EXPECT_FALSE(level.pendingSortField());
  EXPECT_EQ(harness.settings().sortField(), SortField::time);
  // A refused first choice must leave no value behind, and the settings must still answer with the
  // default field, time.
  EXPECT_FALSE(harness.preferences->values.contains(QStringLiteral("sortOrderV1")));

  // The next choice takes the report back.
  harness.preferences->refuse = false;
  // saveSort clears the earlier report before it starts its own write, so a success leaves nothing
  // on show.
  testing::await(level.chooseSort(SortField::size));
  EXPECT_FALSE(reported(level));
  EXPECT_EQ(harness.settings().sortField(), SortField::size);
}

TEST_F(GallerySortSave, AFailureAfterANewerWriteOrAfterLeavingIsNotReported) {
  harness.vault->listing = testing::numberedFiles(3);
  GalleryScreen& level = harness.level(GalleryMode::files);
  harness.preferences->gated = true;
  auto first = level.chooseSort(SortField::size);
  // The write has reached the store although nothing was awaited yet; the save now hangs until
  // answerAll.
  ASSERT_EQ(harness.preferences->pending.size(), 1u);

  // While the save runs, further choices of the level are ignored.
  auto ignored = level.chooseSort(SortField::type);
  // The second call returns at the first check of saveSort, so its future is finished at once and
  // the pending field stays size.
  EXPECT_TRUE(ignored.isFinished());
  EXPECT_TRUE(level.sortActions().empty());  // the menus offer no order meanwhile
  EXPECT_EQ(level.pendingSortField(), SortField::size);

  // Another level starts a newer write of the order; then the first is refused.
  auto newer = harness.settings().setSort(SortField::type, true);
  harness.preferences->answerAll(false);
  harness.preferences->gated = false;
  testing::await(first);
  testing::await(newer);
  EXPECT_FALSE(reported(level));
  // The pending field is cleared even when the failure is kept quiet, so the level can take
  // choices again.
  EXPECT_FALSE(level.pendingSortField());
  EXPECT_EQ(harness.settings().sortField(), SortField::type);

  // A level disposed while its save runs reports nothing either.
  harness.preferences->gated = true;
  auto left = level.chooseSort(SortField::name);
  level.dispose();
  harness.preferences->answerAll(false);
  // The save must still complete after dispose, otherwise this wait would hang; the disposed level
  // merely fails the ownership test and so stays silent.
  testing::await(left);
  EXPECT_FALSE(reported(level));
}

}  // namespace
}  // namespace orlimar
