#include "gallery/gallery_filters.h"
#include "gallery/gallery_sort.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace orlimar {
namespace {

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
    const std::vector<VaultItem> before = items;
    QStringList names;
    for (const VaultItem& item : sortedItems(items, row.field, row.ascending, row.photoOrigin, false))
      names << item.name;
    EXPECT_EQ(names, row.expected) << row.what;
    EXPECT_EQ(items, before) << row.what;  // the input list stays as it was
  }
}

TEST(GallerySort, ChoosingTheStoredFieldTogglesAnotherStartsAscending) {
  const SortChoice dateAsc{SortField::time, true};
  const SortChoice dateDesc = nextSortChoice(dateAsc, SortField::time);
  EXPECT_EQ(dateDesc, (SortChoice{SortField::time, false}));
  EXPECT_EQ(nextSortChoice(dateDesc, SortField::time), dateAsc);
  EXPECT_EQ(nextSortChoice(dateDesc, SortField::name), (SortChoice{SortField::name, true}));
  EXPECT_EQ(nextSortChoice(dateAsc, SortField::size), (SortChoice{SortField::size, true}));
}

}  // namespace
}  // namespace orlimar
