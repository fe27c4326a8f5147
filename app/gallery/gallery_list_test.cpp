/*
 * Checks the gallery's list layout from the column arithmetic up to painted rows, then the
 * switching between grid, list and timeline, and the layout and focus of the path bar. Pure
 * functions are fed tables of inputs, while widgets get synthetic mouse events and are judged by
 * the commands they send, their geometry or their grabbed pixels. The level tests run a whole
 * GalleryScreen over a preference store that can refuse writes or hold them back, which exposes
 * the states in between. Locale, clock, text scale and integrity findings are shared by the
 * process, so a test that changes one has to put it back.
 */
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_list.h"
#include "settings_actions/integrity.h"
#include "gallery/gallery_path_bar.h"
#include "gallery/gallery_view_modes.h"
#include "l10n/app_localizations.h"
#include "shell/frame/root_view.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QScopeGuard>
#include <QTest>

namespace orlimar {
namespace {

using testing::await;
using testing::GalleryLevelHarness;
using testing::MemoryStore;

const QString kSize = QStringLiteral("size");
const QString kType = QStringLiteral("type");
const QString kDate = QStringLiteral("date");

// ---- Columns --------------------------------------------------------------------------------------------

TEST(GalleryListColumns, TheSortedColumnFitsFirstAndTheRestKeepTheirOrder) {
  // The room for columns is the width less 130 and less the name's max(190, 168 × scale). At scale
  // 1 and width 500 that leaves 180: sorted by date, 140 is taken and the remaining 40 holds no
  // 88; sorted by name, 88 + 88 = 176 fits and the date does not.
  struct Row {
    const char* what;
    QStringList stored;
    SortField sort;
    double scale;
    double width;
    // Both the order and the widths count: the sort field decides which columns get room first,
    // but the result is still listed in stored order.
    std::vector<ListColumn> expected;
  };
  const QStringList all = {kSize, kType, kDate};
  // In the type case 180 px go first to type (88), leaving 92, so the date (140) is passed over
  // and size (88) is still taken: a column that does not fit does not end the search. The 1.3 case
  // is an exact fit of 640 px, with 80 × 1.3 + 8 = 112 and 132 × 1.3 + 8 = 179.6. At width 320
  // nothing is left after 130 + 190.
  const std::vector<Row> rows = {
      {"all fit", all, SortField::time, 1, 900, {{kSize, 88}, {kType, 88}, {kDate, 140}}},
      {"narrow, by date: only the date", all, SortField::time, 1, 500, {{kDate, 140}}},
      {"narrow, by name: size and type", all, SortField::name, 1, 500, {{kSize, 88}, {kType, 88}}},
      {"the sorted column is kept before the others, shown in stored order",
       {kDate, kSize, kType},
       SortField::type,
       1,
       500,
       {{kSize, 88}, {kType, 88}}},
      {"a larger text scale widens the cells and the name",
       all,
       SortField::time,
       1.3,
       130 + 218.4 + 179.6 + 112,
       {{kSize, 112}, {kDate, 179.6}}},
      {"unknown ids take a default width",
       {QStringLiteral("x"), kSize},
       SortField::name,
       1,
       900,
       {{QStringLiteral("x"), 88}, {kSize, 88}}},
      {"nothing stored, nothing shown", {}, SortField::time, 1, 2000, {}},
      {"too narrow for any", all, SortField::time, 1, 320, {}},
  };
  for (const Row& row : rows) {
    const auto got = listColumnsForWidth(row.stored, row.sort, row.scale, row.width);
    // Fatal on purpose: the loop below indexes both vectors by the size of one of them.
    ASSERT_EQ(got.size(), row.expected.size()) << row.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, row.expected[i].id) << row.what;
      EXPECT_NEAR(got[i].width, row.expected[i].width, 1e-9) << row.what;
    }
  }
}

// Traces two drags in a row, the second starting from the result of the first, so that both
// directions are seen on an order that has already changed.
TEST(GalleryListColumns, DraggingATitleMovesItsColumnBeforeOrAfterTheTarget) {
  const QStringList start = {kDate, kSize, kType};
  const auto once = reorderedColumns(start, kDate, kType);  // to the right: after the target
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, QStringList({kSize, kType, kDate}));
  const auto twice = reorderedColumns(*once, kType, kSize);  // to the left: before it
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, QStringList({kType, kSize, kDate}));
  // No value means there is nothing to save: a title dropped on itself, a moved id that is not
  // stored, and a target that is not stored.
  EXPECT_FALSE(reorderedColumns(start, kDate, kDate));
  EXPECT_FALSE(reorderedColumns(start, QStringLiteral("nope"), kDate));
  EXPECT_FALSE(reorderedColumns({kSize}, kSize, kType));

  EXPECT_EQ(toggledColumn({kDate}, kSize, true), QStringList({kDate, kSize}));  // switched on: last
  // Switching on a column that is already there must neither duplicate it nor move it to the end.
  EXPECT_EQ(toggledColumn({kDate, kSize}, kDate, true), QStringList({kDate, kSize}));
  EXPECT_EQ(toggledColumn({kDate, kSize}, kDate, false), QStringList({kSize}));
}

TEST(GalleryListColumns, CellTexts) {
  // The expected texts are English; the scope has to be in place before the current texts are
  // fetched on the next line.
  LocaleScope english{QStringList{QStringLiteral("en")}};
  const AppLocalizations& texts = AppLocalizations::current();
  // The id doubles as the name, and a time of 0 stands for no time, which the rows below rely on
  // for the empty date of README.
  const auto make = [](const char* name, bool folder, quint64 size, quint64 added, quint64 origin) {
    VaultItem item;
    item.id = QString::fromUtf8(name);
    item.name = QString::fromUtf8(name);
    item.isFolder = folder;
    item.size = size;
    item.addedMs = added;
    item.originMs = origin;
    return item;
  };
  // Built from local date and time, like the expected strings, so the result does not depend on
  // the time zone of the machine.
  const qint64 added = QDateTime(QDate(2024, 5, 1), QTime(9, 30)).toMSecsSinceEpoch();
  const qint64 taken = QDateTime(QDate(2023, 1, 2), QTime(3, 4)).toMSecsSinceEpoch();
  const VaultItem folder = make("album", true, 4096, quint64(added), 0);
  const VaultItem readme = make("README", false, 1'234'567, 0, 0);
  const VaultItem archive = make("a.tar.GZ", false, 12, quint64(added), 0);
  const VaultItem photo = make("p.jpg", false, 10, quint64(added), quint64(taken));
  struct Row {
    const VaultItem* item;
    QString id;
    QString expected;
  };
  // The folder has a size of 4096 that must stay hidden. The type is what follows the last dot, so
  // a.tar.GZ gives GZ, and a name without a dot gives nothing. The photo carries both times and
  // shows the earlier origin time because the loop passes true for photoTimeUseOrigin.
  const std::vector<Row> rows = {
      {&folder, kSize, QString()},
      {&folder, kType, texts.typeFolder()},
      {&folder, kDate, QStringLiteral("2024-05-01 09:30")},
      {&readme, kSize, QStringLiteral("1.2 MB")},
      {&readme, kType, QString()},
      {&readme, kDate, QString()},  // no time at all
      {&archive, kType, QStringLiteral("GZ")},
      {&photo, kDate, QStringLiteral("2023-01-02 03:04")},  // the photo's own time
      {&photo, QStringLiteral("other"), QString()},
  };
  for (const Row& row : rows)
    EXPECT_EQ(listColumnValue(texts, row.id, *row.item, true, false), row.expected)
        << row.item->name.toStdString() << " " << row.id.toStdString();
}

TEST(GalleryListColumns, TheChoiceSurvivesARestartAndFailuresShowInTheDialog) {
  auto preferences = std::make_shared<MemoryStore>();
  // A fresh controller over the same store stands in for a restart: it can know only what was
  // really written.
  const auto reopened = [&] { return SettingsController(preferences).listColumns(); };
  EXPECT_EQ(reopened(), QStringList({kSize, kType, kDate}));  // nothing stored

  // An empty choice has to survive as empty and not turn back into the three defaults, which apply
  // only when nothing was stored. An id this code does not know is kept in its place too, so
  // saving does not lose it.
  for (const QStringList& columns : {QStringList{}, QStringList{kDate, QStringLiteral("future"), kSize}}) {
    SettingsController settings(preferences);
    await(settings.setListColumns(columns));
    EXPECT_EQ(settings.listColumns(), columns);
    EXPECT_EQ(reopened(), columns);
  }
  EXPECT_EQ(preferences->values.value(QStringLiteral("listCols")),
            engine::PreferenceValue(QStringLiteral("date,future,size")));

  // The dialog: a refused toggle stays open with Try again, which repeats it.
  LocaleScope english{QStringList{QStringLiteral("en")}};
  // Created after the loop, so it starts from the last stored choice: date, future, size. The
  // toggles below build on that list.
  SettingsController settings(preferences);
  int lateFailures = 0;
  GalleryColumnSettings dialog(settings, [&] { ++lateFailures; });
  preferences->refuse = true;
  dialog.toggle(kType, true);
  // The save is a coroutine, so its outcome is known only once saving() turns false; checking
  // failed() earlier could read the state before the store has answered.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !dialog.saving(); }));
  EXPECT_TRUE(dialog.failed());
  // A refused write leaves the controller's columns as they were; type must not appear until a
  // save has succeeded.
  EXPECT_EQ(settings.listColumns(), QStringList({kDate, QStringLiteral("future"), kSize}));
  auto* retry = dialog.findChild<QAbstractButton*>(QStringLiteral("vault-feedback-card-action"));
  ASSERT_NE(retry, nullptr);
  preferences->refuse = false;
  retry->click();
  // Waits for both the new column and the end of the save, since the failure flag is checked right
  // after.
  ASSERT_TRUE(testsupport::waitUntil([&] { return settings.listColumns().contains(kType) && !dialog.saving(); }));
  EXPECT_FALSE(dialog.failed());
  EXPECT_EQ(settings.listColumns(), QStringList({kDate, QStringLiteral("future"), kSize, kType}));

  // A failure after the dialog closed goes to the level instead.
  preferences->gated = true;
  // With the store holding its answers this save stays open, which gives the next toggle a running
  // save to collide with and lets the dialog close before the failure arrives.
  dialog.toggle(kDate, false);
  dialog.toggle(kSize, false);  // ignored while the first save runs
  dialog.markClosing();
  preferences->answerAll(false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return lateFailures == 1; }));
  // Two writes from the loop, the refused toggle, its retry and the held one make five. A sixth
  // would mean that the toggle made during the running save was not dropped.
  EXPECT_EQ(preferences->writes.size(), 5);
}

// ---- Rows and header ------------------------------------------------------------------------------------------

// A list of numbered photos whose commands are recorded.
class RecordingList : public GalleryGridModel, public GalleryListHost {
 public:
  // Tests change these fields directly between gestures. The view keeps references to this object,
  // so it has to outlive the view.
  std::vector<VaultItem> items = testing::numberedItems(40);
  bool files = false;
  bool selectMode = false;
  bool busy = false;
  // One string per command in the order received, which lets a test compare a whole run of
  // gestures at once and notice a command too many as well as one missing.
  QStringList calls;

  qint64 gridItemCount() const override { return qint64(items.size()); }
  // An index outside 0 … count − 1 gives no item, so the view may ask past the ends.
  std::optional<VaultItem> gridItemAt(qint64 index) override {
    if (index < 0 || index >= gridItemCount()) return std::nullopt;
    return items[std::size_t(index)];
  }
  std::optional<QImage> gridThumbnail(const VaultItem&, int) override { return std::nullopt; }
  std::optional<QColor> gridPlaceholderColor(const QString&) const override { return std::nullopt; }
  bool gridShowsAsMedia(const VaultItem& item) const override { return !item.isFolder; }
  void gridScrolled() override {}
  void gridLaidOut() override {}

  bool listFilesSection() const override { return files; }
  bool listSelectMode() const override { return selectMode; }
  // The stored list stays the same even after a reorder command, so the geometry a test reads from
  // the header does not shift between gestures.
  QStringList listStoredColumns() const override { return {kSize, kType, kDate}; }
  SortChoice listSort() const override { return {SortField::time, true}; }
  std::optional<SortField> listPendingSort() const override { return std::nullopt; }
  bool listHeaderBusy() const override { return busy; }
  std::pair<bool, bool> listTimeOrigin() const override { return {true, false}; }
  void listChooseSort(SortField field) override { calls << QStringLiteral("sort %1").arg(int(field)); }
  void listReorderColumn(const QString& moved, const QString& target) override {
    calls << QStringLiteral("reorder %1 %2").arg(moved, target);
  }
  void listShowColumnSettings() override { calls << QStringLiteral("columns"); }
  void listLaidOut() override {}
  // A primary click on a row arrives here as well, through the default listItemClicked.
  void activateItem(const VaultItem& item) override { calls << "open " + item.id; }
  // Also reached by the row's own menu button, because showRowMenu is not overridden and forwards
  // here; both ways therefore record the same "menu" entry.
  void showItemMenu(const VaultItem& item, QPoint) override { calls << "menu " + item.id; }
  void renameItem(const VaultItem& item) override { calls << "rename " + item.id; }
  void moveItem(const VaultItem& item) override { calls << "move " + item.id; }
  void deleteItem(const VaultItem& item) override { calls << "delete " + item.id; }
};

// Follows Qt's rules for mouse events: a move names no button but reports the held one in
// buttons(), and a release names its button while none is held any more. Handlers that test either
// value would otherwise miss the gesture. sendEvent delivers at once, so the effect can be checked
// on return.
void mouse(QWidget* target, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  QMouseEvent event(type, pos, target->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}
void click(QWidget* target, QPointF pos, Qt::MouseButton button = Qt::LeftButton) {
  mouse(target, QEvent::MouseButtonPress, pos, button);
  mouse(target, QEvent::MouseButtonRelease, pos, button);
}
// Moves in two steps, so the widget sees the pointer under way before it reaches the end: from 500
// to 200 it passes 350. The release comes at the same place as the last move.
void drag(QWidget* target, QPointF from, QPointF to) {
  mouse(target, QEvent::MouseButtonPress, from);
  mouse(target, QEvent::MouseMove, (from + to) / 2);
  mouse(target, QEvent::MouseMove, to);
  mouse(target, QEvent::MouseButtonRelease, to);
}

// A list 600 × 400 over 40 photos.
class GalleryListRows : public ::testing::Test {
 protected:
  void SetUp() override {
    view.resize(600, 400);
    view.show();
  }
  LocaleScope english{QStringList{QStringLiteral("en")}};
  // The tests on this fixture never advance the clock, so nothing that waits for its time moves on
  // between a gesture and its check.
  engine::FakeClock clock;
  engine::ScopedClock scoped{clock};
  RecordingList model;
  // Declared last and so destroyed first: the view refers to the clock and to the model, which it
  // takes both as model and as host.
  GalleryListView view{model, model, clock};
};

// A new integrity finding badges its row at once, and only its row.
TEST_F(GalleryListRows, IntegrityFindingsBadgeTheirRowsAtOnce) {
  // Findings are shared by the process. Leftovers from another test would spoil the zero count
  // below, and the guard clears them again even when a check fails.
  integrityReset();
  const auto reset = qScopeGuard([] { integrityReset(); });
  // Drains pending events before grabbing, so queued updates are applied, and counts badge pixels
  // inside the one row's box.
  const auto redIn = [&](qint64 index) {
    testsupport::drainEvents();
    return testing::integrityBadgePixels(view.viewport()->grab().toImage(), view.rowRect(index).toAlignedRect());
  };
  EXPECT_EQ(redIn(1), 0);
  // The two findings carry different flags, and both must draw a badge. Row 0 has no finding and
  // must stay free of one.
  integrityIssues().setValue({{model.items[1].id, false}, {model.items[2].id, true}});
  EXPECT_GT(redIn(1), 40);
  EXPECT_GT(redIn(2), 40);
  EXPECT_EQ(redIn(0), 0);
  integrityReset();
  EXPECT_EQ(redIn(1), 0);
}

TEST_F(GalleryListRows, SwipeActionsTapsAndTheMenuButton) {
  QWidget* rows = view.viewport();
  const double row0 = view.rowRect(0).center().y();
  const double row1 = view.rowRect(1).center().y();
  ASSERT_DOUBLE_EQ(view.rowExtent(), 64);
  // Row i starts at 6 + i × 64 while the list is at its top; the 6 is the padding above the first
  // row.
  ASSERT_DOUBLE_EQ(view.rowRect(1).top(), 6 + 64);

  // A swipe past half the actions' width opens them: rename, move, delete.
  drag(rows, {500, row0}, {200, row0});
  EXPECT_EQ(view.openRow(), model.items[0].id);
  EXPECT_DOUBLE_EQ(view.swipeExtent(), rows->width() * 0.66);
  // The actions cover x from 204 to 600 at that width, 132 px each. 550 lies in the last third,
  // which is delete, and running an action also closes the row.
  click(rows, {550, row0});
  EXPECT_FALSE(view.openRow());
  // A short swipe falls back closed.
  drag(rows, {500, row0}, {420, row0});
  EXPECT_FALSE(view.openRow());
  // With a row open, a tap elsewhere only closes it.
  drag(rows, {500, row0}, {200, row0});
  click(rows, {100, row1});
  EXPECT_FALSE(view.openRow());
  // Each action takes a third of the drawer.
  const auto actionX = [&](int slot) { return rows->width() - view.swipeExtent() * (1 - (slot + 0.5) / 3); };
  drag(rows, {500, row1}, {150, row1});
  click(rows, {actionX(1), row1});
  drag(rows, {500, row1}, {150, row1});
  click(rows, {actionX(0), row1});
  // Scrolling closes an open row.
  drag(rows, {500, row0}, {150, row0});
  view.verticalScrollBar()->setValue(10);
  EXPECT_FALSE(view.openRow());
  // Back to the top, because row0 and row1 were measured at offset 0 and the clicks below reuse
  // them.
  view.verticalScrollBar()->setValue(0);

  click(rows, {100, row0});
  click(rows, {560, row1});  // the menu button
  click(rows, {100, row1}, Qt::RightButton);
  // The tap on row 1 while row 0 was open has left no entry: it was spent on closing. The single
  // "open" comes from the later tap with no row open.
  EXPECT_EQ(model.calls,
            QStringList({"delete " + model.items[0].id, "move " + model.items[1].id, "rename " + model.items[1].id,
                         "open " + model.items[0].id, "menu " + model.items[1].id, "menu " + model.items[1].id}));

  // Desktop file rows and select mode do not swipe.
  for (const auto& [files, select] : {std::pair(true, false), std::pair(false, true)}) {
    model.files = files;
    model.selectMode = select;
    drag(rows, {500, row0}, {150, row0});
    EXPECT_FALSE(view.openRow()) << files;
  }
}

// Tab into the grid or the list: a ring around the body shows where the
// keyboard is, also while no item has the focus; focus from a click draws none.
TEST(GalleryBodies, KeyboardFocusDrawsARing) {
  RecordingList model;
  struct Body {
    const char* what;
    std::function<QAbstractScrollArea*(QWidget*)> make;
  };
  const Body bodies[] = {
      {"grid", [&](QWidget* parent) { return new GalleryGridView(model, engine::Clock::instance(), parent); }},
      {"list", [&](QWidget* parent) { return new GalleryListView(model, model, engine::Clock::instance(), parent); }},
  };
  for (const Body& body : bodies) {
    QWidget window;
    auto* field = new QLineEdit(&window);
    QAbstractScrollArea* area = body.make(&window);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(field);
    column->addWidget(area);
    window.resize(400, 600);
    window.show();
    window.activateWindow();
    // Qt gives keyboard focus only within an active window, so without this wait the focus checks
    // could fail at random.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << body.what;
    // The field comes first in the tab order and holds the focus for the reference picture, so one
    // Tab leads into the body and Shift+Tab leads back out.
    field->setFocus(Qt::OtherFocusReason);
    const auto shot = [&] {
      testsupport::drainEvents();
      return area->viewport()->grab().toImage();
    };
    const QImage unfocused = shot();

    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(area->hasFocus()) << body.what;
    const QImage tabbed = shot();
    // Pixels are compared by position, which means something only while both pictures have the
    // same size.
    ASSERT_EQ(tabbed.size(), unfocused.size()) << body.what;
    // The ring runs along the edges; the middle is untouched.
    const QPoint edges[] = {
        {tabbed.width() / 2, 1}, {1, tabbed.height() / 2}, {tabbed.width() / 2, tabbed.height() - 2}};
    for (const QPoint& at : edges)
      EXPECT_NE(tabbed.pixel(at), unfocused.pixel(at)) << body.what << " " << at.x() << "," << at.y();
    EXPECT_EQ(tabbed.pixel(tabbed.rect().center()), unfocused.pixel(tabbed.rect().center())) << body.what;

    QTest::keyClick(area, Qt::Key_Tab, Qt::ShiftModifier);
    ASSERT_TRUE(field->hasFocus()) << body.what;
    // Compares whole pictures, so not a single pixel of the ring may remain after the focus has
    // left.
    EXPECT_EQ(shot(), unfocused) << body.what;

    area->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(area->hasFocus()) << body.what;
    EXPECT_EQ(shot(), unfocused) << body.what;
  }
}

TEST_F(GalleryListRows, ALargerTextKeepsTheReadingPosition) {
  // The text scale is shared by the process. The checks up to the line that restores it are not
  // fatal, so it is put back even if one of them fails.
  const double scale = appTextScale().value();
  // Puts the middle of row 10 at the top edge: 6 + 10.5 × 64 = 678. After the relayout the same
  // half row must be there, so the expected offset uses the new extent, with 1 px of tolerance for
  // rounding.
  view.scrollToOffset(6 + 10.5 * 64);
  appTextScale().setValue(3);
  view.itemsChanged();
  const double extent = view.rowExtent();
  EXPECT_GT(extent, 64);
  EXPECT_NEAR(view.scrollOffset(), 6 + 10.5 * extent, 1);
  // The end is a case of its own: when the rows shrink, a list that stood at its end must stay
  // exactly there and not keep a row position.
  view.scrollToEnd();
  appTextScale().setValue(scale);
  view.itemsChanged();
  EXPECT_EQ(view.scrollOffset(), view.maxScrollOffset());
}

TEST_F(GalleryListRows, HeaderTitlesSortReorderAndOpenTheSettings) {
  // At 600 px the date column (the sorted one) and the size column fit.
  ASSERT_EQ(view.columns(), (std::vector<ListColumn>{{kSize, 88}, {kDate, 140}}));
  GalleryListHeader* header = view.header();
  const double y = GalleryListHeader::kHeight / 2;
  click(header, {header->nameRect().center().x(), y});
  click(header, {header->columnRect(kSize).center().x(), y});
  click(header, {header->settingsRect().center().x(), y});
  drag(header, {header->columnRect(kSize).center().x(), y}, {header->columnRect(kDate).center().x(), y});
  // A drag that ends within its own title is neither a reorder nor a click, so it must add nothing
  // to the calls.
  drag(header, {header->columnRect(kDate).center().x(), y}, {header->columnRect(kDate).center().x() + 30, y});
  model.busy = true;  // a save or a switch runs: the titles wait
  click(header, {header->nameRect().center().x(), y});
  // The numbers are the values of SortField for name and size. The click made while busy is
  // absent, so a third sort entry here would mean the titles did not wait.
  EXPECT_EQ(model.calls, QStringList({"sort 0", "sort 1", "columns", "reorder size date"}));
}

// ---- View modes ----------------------------------------------------------------------------------------------

TEST(GalleryViewModes, TheTimelineExistsOnlyAtTheRoot) {
  EXPECT_EQ(browseViewMode(ViewMode::timeline, false), ViewMode::timeline);
  // With the second argument true only the timeline is replaced, by the grid; the list passes
  // through unchanged.
  EXPECT_EQ(browseViewMode(ViewMode::timeline, true), ViewMode::grid);
  EXPECT_EQ(browseViewMode(ViewMode::list, true), ViewMode::list);
}

class GalleryViewModeSwitch : public ::testing::Test {
 protected:
  // The item at the centre of the shown grid or list.
  static std::optional<qint64> centreItem(GalleryScreen& level) {
    if (level.currentBody() == level.list()) {
      const QWidget* view = level.list()->viewport();
      return level.list()->itemAtViewport(QPointF(view->width() / 2.0, view->height() / 2.0));
    }
    const QWidget* view = level.grid()->viewport();
    return level.grid()->itemAtViewport(QPointF(view->width() / 2.0, view->height() / 2.0));
  }
  // Whether the row or cell of an item crosses the middle height of the view.
  static bool crossesMiddle(GalleryScreen& level, qint64 index) {
    if (level.currentBody() == level.list()) {
      const QRectF row = level.list()->rowRect(index);
      const double middle = level.list()->viewport()->height() / 2.0;
      return row.top() <= middle && middle <= row.bottom();
    }
    const auto cell = level.grid()->layout().itemRect(index);
    const double middle = level.grid()->scrollOffset() + level.grid()->viewport()->height() / 2.0;
    return cell && cell->top() <= middle && middle <= cell->bottom();
  }
  GalleryLevelHarness harness;
};

TEST_F(GalleryViewModeSwitch, GridToListAndBackKeepsTheItemInView) {
  harness.vault->listing = testing::numberedFiles(400);
  GalleryScreen& level = harness.level(GalleryMode::files);
  ASSERT_EQ(level.currentBody(), level.grid());
  QScrollBar* gridBar = level.grid()->verticalScrollBar();
  // Without room to scroll, top, middle and bottom would be the same place and the test would
  // prove nothing.
  ASSERT_GT(gridBar->maximum(), 0);

  struct Row {
    const char* where;
    std::function<void()> place;
    std::function<bool()> kept;
  };
  const auto listVisible = [&](qint64 index) {
    const auto range = level.list()->visibleRange();
    return range && range->first <= index && index <= range->second;
  };
  // The ends are checked by offset and not by the centre item: a view at its top or bottom has to
  // arrive at the matching end of the other layout. 399 is the last of the 400 items.
  const std::vector<Row> rows = {
      {"top", [&] { gridBar->setValue(0); }, [&] { return level.list()->scrollOffset() == 0; }},
      {"bottom", [&] { gridBar->setValue(gridBar->maximum()); },
       [&] { return listVisible(399) && level.list()->scrollOffset() == level.list()->maxScrollOffset(); }},
  };
  for (const Row& row : rows) {
    row.place();
    await(level.setViewMode(ViewMode::list));
    ASSERT_EQ(level.currentBody(), level.list()) << row.where;
    EXPECT_TRUE(row.kept()) << row.where;
    await(level.setViewMode(ViewMode::grid));
    ASSERT_EQ(level.currentBody(), level.grid()) << row.where;
  }

  // In the middle the item at the centre stays at the centre, both ways.
  gridBar->setValue(gridBar->maximum() / 3);
  const auto centre = centreItem(level);
  ASSERT_TRUE(centre);
  await(level.setViewMode(ViewMode::list));
  ASSERT_EQ(level.currentBody(), level.list());
  EXPECT_EQ(centreItem(level), centre);
  EXPECT_TRUE(crossesMiddle(level, *centre));
  EXPECT_EQ(harness.settings().viewMode(false), ViewMode::list);
  // Moves to another place first, so the way back must follow the list and cannot pass by
  // restoring the grid's old offset.
  level.list()->scrollToOffset(level.list()->maxScrollOffset() / 2);
  const auto listCentre = centreItem(level);
  ASSERT_TRUE(listCentre);
  await(level.setViewMode(ViewMode::grid));
  // Weaker than the check on the way to the list, because cells side by side share a grid row: the
  // item must be at the middle height, though another cell may hold the exact centre.
  EXPECT_TRUE(crossesMiddle(level, *listCentre));
  EXPECT_EQ(level.state().appliedLoadGen, 1u);  // never reloaded
}

TEST_F(GalleryViewModeSwitch, TimelineChosenInAFolderShowsAGridWithoutReloading) {
  // Stored before the level is created, since the level takes its first view from it; the check
  // below confirms that this value gives the list.
  harness.preferences->values.insert(QStringLiteral("mediaView"), qint64(2));
  const QString album = await(harness.real.vault->createFolder(QString(), QStringLiteral("album")));
  std::vector<VaultItem> photos = testing::numberedFiles(5);
  // The listing helper names its items .txt; the new extension turns them into photos for the
  // media level.
  for (VaultItem& photo : photos) photo.name.replace(QStringLiteral(".txt"), QStringLiteral(".jpg"));
  harness.vault->listing = photos;
  GalleryScreen& level = harness.level(GalleryMode::media, {{album, QStringLiteral("album")}});
  ASSERT_EQ(level.currentBody(), level.list());

  await(level.setViewMode(ViewMode::timeline));
  // The choice and what is shown part here: the timeline is saved as the preference, while inside
  // a folder the level falls back to the grid over the five items it already has.
  EXPECT_EQ(harness.settings().viewMode(true), ViewMode::timeline);
  EXPECT_EQ(level.browseViewMode(), ViewMode::grid);
  EXPECT_EQ(level.currentBody(), level.grid());
  EXPECT_FALSE(level.usingPagedTimeline());
  EXPECT_EQ(level.state().appliedLoadGen, 1u);
  EXPECT_EQ(level.state().shownItems->size(), 5u);

  // Choosing what the level shows already changes nothing.
  const auto writes = harness.preferences->writes.size();
  // The stored mode is the timeline, yet choosing the grid is no change, because the comparison is
  // with what the level shows. A write here would overwrite the saved timeline.
  await(level.setViewMode(ViewMode::grid));
  EXPECT_EQ(harness.preferences->writes.size(), writes);
}

TEST_F(GalleryViewModeSwitch, ASwitchWhileOneRunsDoesNothingAndTheRootTimelineReloads) {
  harness.vault->listing = testing::numberedFiles(5);
  GalleryScreen& level = harness.level(GalleryMode::files);
  // Holds the save of the first switch open, so the calls below meet a switch that is really
  // running.
  harness.preferences->gated = true;
  auto first = level.setViewMode(ViewMode::timeline);
  EXPECT_TRUE(level.state().viewModeSwitching);
  auto second = level.setViewMode(ViewMode::list);
  // Finished at once, without waiting for the first: the request is dropped, not queued. Sorting
  // is turned away in the same way, and the single write belongs to the first switch.
  EXPECT_TRUE(second.isFinished());
  EXPECT_TRUE(level.chooseSort(SortField::name).isFinished());
  EXPECT_EQ(harness.preferences->writes.size(), 1);
  EXPECT_EQ(level.currentBody(), level.grid());

  // The timeline pages through the catalogue: the level reloads.
  harness.preferences->gated = false;
  harness.preferences->answerAll(true);
  await(first);
  EXPECT_FALSE(level.state().viewModeSwitching);
  EXPECT_EQ(harness.settings().viewMode(false), ViewMode::timeline);
  EXPECT_TRUE(level.usingPagedTimeline());
  // The first load counts as 1 and the reload for the timeline as 2; a switch between grid and
  // list leaves the number at 1.
  EXPECT_EQ(level.state().appliedLoadGen, 2u);
}

TEST_F(GalleryViewModeSwitch, AFailedReloadShowsTryAgainWhichReloads) {
  harness.vault->listing = testing::numberedFiles(5);
  GalleryScreen& level = harness.level(GalleryMode::files);
  // Set only after the level has loaded, so the failure hits the reload and not the first listing.
  harness.vault->failQueries = true;
  await(level.setViewMode(ViewMode::timeline));
  EXPECT_EQ(harness.settings().viewMode(false), ViewMode::timeline);  // the choice was saved
  EXPECT_TRUE(level.viewModeLoadFailed());
  EXPECT_EQ(level.currentBody()->objectName(), QStringLiteral("galleryError"));
  EXPECT_FALSE(level.state().loading);

  harness.vault->failQueries = false;
  // The retry is started but not awaited here, so the next check sees the state while it runs; the
  // end shows when viewModeSwitching falls back to false.
  level.retryViewModeLoad();
  EXPECT_TRUE(level.viewModeLoadFailed());  // the error view stays while the retry runs
  ASSERT_TRUE(testsupport::waitUntil([&] { return !level.state().viewModeSwitching; }));
  EXPECT_FALSE(level.viewModeLoadFailed());
  EXPECT_TRUE(level.usingPagedTimeline());
  EXPECT_NE(level.currentBody()->objectName(), QStringLiteral("galleryError"));
}

// ---- Path bar -----------------------------------------------------------------------------------------------

TEST(GalleryPathBarLayout, NearestAncestorsStayTheCurrentIsCappedAndLeftoverRoomIsShared) {
  // Width 500: the current name may take 210 until the ancestors are placed.
  const PathBarLayout roomy = layOutPathBar(500, {60, 70}, 100, 0, true);
  EXPECT_EQ(roomy.hidden, 0);
  EXPECT_EQ(roomy.ancestors, (std::vector<PathSegmentWidth>{{60, 60}, {70, 70}}));
  EXPECT_EQ(roomy.current, (PathSegmentWidth{100, 100}));
  EXPECT_FALSE(roomy.menuEnabled);

  // A long current name is capped at 0.42 of the width while ancestors compete,
  // then takes what they leave.
  const PathBarLayout capped = layOutPathBar(500, {60}, 400, 0, true);
  EXPECT_EQ(capped.hidden, 0);
  // The cap would be 210, but with the one ancestor placed the name gets the rest: 386 px. That is
  // still less than the 400 it wants, so it counts as truncated.
  EXPECT_DOUBLE_EQ(capped.current.used, 500 - 32 - 11 - 11 - 60);
  EXPECT_TRUE(capped.current.truncated());

  // Narrow: the far ancestors collapse into the overflow, the nearest stays.
  const PathBarLayout narrow = layOutPathBar(300, {80, 80, 80}, 100, 0, true);
  // Keeping two ancestors would need at least 80 + 80 + 43 for the overflow + 100 for the current
  // name = 303 px, more than the 300 there are.
  EXPECT_EQ(narrow.hidden, 2);
  EXPECT_DOUBLE_EQ(narrow.overflowWidth, 43);
  ASSERT_EQ(narrow.ancestors.size(), 1u);
  EXPECT_EQ(narrow.ancestors[0], (PathSegmentWidth{80, 80}));
  EXPECT_TRUE(narrow.menuEnabled);
  EXPECT_DOUBLE_EQ(narrow.current.used, 100);

  // Very narrow: every ancestor collapses and the current shrinks to nothing,
  // the fixed parts keep their widths.
  const PathBarLayout tiny = layOutPathBar(60, {80, 80}, 100, 0, true);
  EXPECT_EQ(tiny.hidden, 2);
  EXPECT_DOUBLE_EQ(tiny.overflowWidth, 43);
  // The overflow alone takes 43 of the 60 px, and the 32 px taken off in the capped case no longer
  // fit beside it; the rest is held at zero and never turns negative.
  EXPECT_DOUBLE_EQ(tiny.current.used, 0);

  // One entry: no ancestors, no overflow whatever the width.
  const PathBarLayout single = layOutPathBar(40, {}, 100, 0, true);
  EXPECT_EQ(single.hidden, 0);
  EXPECT_DOUBLE_EQ(single.overflowWidth, 0);

  // Above the minimum depth the hidden part is a plain mark, not a menu.
  const PathBarLayout picker = layOutPathBar(200, {80, 80, 80}, 60, 3, true);
  EXPECT_GT(picker.hidden, 0);
  EXPECT_LT(picker.hidden, 3);
  EXPECT_TRUE(picker.plainPrefix);
  EXPECT_DOUBLE_EQ(picker.overflowWidth, 16 + 11);
  EXPECT_FALSE(picker.menuEnabled);
  // The same sizes as in the narrow case, whose menu was enabled; only the last argument differs.
  EXPECT_FALSE(layOutPathBar(300, {80, 80, 80}, 100, 0, false).menuEnabled);  // nowhere to go
}

TEST(GalleryPathBarWidget, OverflowEntriesNavigationAndFocus) {
  LocaleScope english{QStringList{QStringLiteral("en")}};
  QWidget window;
  window.resize(800, 60);
  auto* bar = new GalleryPathBar(&window);
  std::vector<int> visited;
  // Two folders share the name Trips on purpose: the overflow has to tell them apart further down.
  const std::vector<GalleryFolderEntry> path = {{QStringLiteral("1"), QStringLiteral("Trips")},
                                                {QStringLiteral("2"), QStringLiteral("2024")},
                                                {QStringLiteral("3"), QStringLiteral("Trips")},
                                                {QStringLiteral("4"), QStringLiteral("Alps")},
                                                {QStringLiteral("5"), QStringLiteral("Day one")}};
  bar->setPath(path, QStringLiteral("Photos"), [&](int depth) { visited.push_back(depth); });
  bar->setGeometry(0, 0, 800, 40);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_EQ(bar->layoutNow().hidden, 0);
  bar->ancestorButton(QStringLiteral("4"))->click();
  bar->homeButton()->click();
  // The callback gets a depth: 0 is the home entry and the fourth folder is 4.
  EXPECT_EQ(visited, (std::vector<int>{4, 0}));

  // Narrowed while an ancestor that goes into the overflow has the focus: the
  // overflow button takes it; widened again, the ancestor gets it back.
  QAbstractButton* second = bar->ancestorButton(QStringLiteral("2"));
  second->setFocus();
  ASSERT_TRUE(testsupport::waitUntil([&] { return second->hasFocus(); }));
  bar->setGeometry(0, 0, 250, 40);
  // The farthest ancestors are hidden first, so two hidden ones are enough to put the focused
  // second folder into the overflow.
  ASSERT_GE(bar->layoutNow().hidden, 2);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bar->overflowButton()->hasFocus(); }));
  bar->setGeometry(0, 0, 800, 40);
  ASSERT_TRUE(testsupport::waitUntil([&] { return second->hasFocus(); }));

  // Hidden ancestors with the same name show where they lie.
  bar->setGeometry(0, 0, 250, 40);
  const auto entries = bar->overflowEntries();
  ASSERT_EQ(int(entries.size()), bar->layoutNow().hidden);
  // Fatal because the third entry is read below.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], std::make_pair(QStringLiteral("Trips"), QStringLiteral("Photos")));
  EXPECT_EQ(entries[1], std::make_pair(QStringLiteral("2024"), QString()));
  // The place is the path of names above the folder, starting at the home title. The name 2024
  // occurs once among the hidden entries, so its place stays empty.
  EXPECT_EQ(entries[2], std::make_pair(QStringLiteral("Trips"), QStringLiteral("Photos \u203A Trips \u203A 2024")));

  // An entry chosen after the path changed under it does nothing.
  visited.clear();
  // The position counts from 0 and the depth from 1, so entry 1 leads to depth 2. The id goes
  // along to prove that the position still means the same folder; after the path below has changed
  // it no longer matches, and the second call adds no visit.
  bar->chooseOverflowEntry(1, QStringLiteral("2"));
  auto moved = path;
  moved[1].id = QStringLiteral("other");
  bar->setPath(moved, QStringLiteral("Photos"), [&](int depth) { visited.push_back(depth); });
  bar->chooseOverflowEntry(1, QStringLiteral("2"));
  EXPECT_EQ(visited, std::vector<int>{2});

  // Without navigation every control is disabled.
  bar->setPath(path, QStringLiteral("Photos"), {});
  EXPECT_FALSE(bar->homeButton()->isEnabled());
}

}  // namespace
}  // namespace orlimar
