#include "library_level/library_level.h"

#include "engine/async/frame_scheduler.h"
#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <utility>
#include <vector>

namespace orlimar {
namespace {

using testing::await;

// Records renames; fails them while failRenames holds.
class RenameVault final : public testing::ForwardingVault {
 public:
  std::vector<std::pair<QString, QString>> renames;
  bool failRenames = false;

  engine::Future<void> rename(const QString& id, const QString& name) override {
    renames.emplace_back(id, name);
    if (failRenames) return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("refused")));
    return engine::makeReadyFuture();
  }
};

// A view that only counts what it is asked for.
class CountingView final : public LibraryLevelView {
 public:
  int reloads = 0;
  int keyboardTaken = 0;
  int heldChanges = 0;
  QWidget* levelWidget() override { return nullptr; }
  engine::Future<void> reloadLevel(bool silent) override {
    EXPECT_TRUE(silent);
    ++reloads;
    return engine::makeReadyFuture();
  }
  bool showsTimeline() const override { return false; }
  void takeKeyboard() override { ++keyboardTaken; }
  void heldItemsChanged() override { ++heldChanges; }
};

// A command layer that records what the level tells it.
class RecordingCommands final : public LibraryLevelCommands {
 public:
  std::vector<QStringList> held;
  std::vector<QStringList> undone;
  bool renamingNow = false;
  void softDeleteHeld(const QStringList& ids) override { held.push_back(ids); }
  void softDeleteUndone(const QStringList& ids) override { undone.push_back(ids); }
  bool renaming() const override { return renamingNow; }
};

// A catalog whose queries cannot be opened: a paged query cannot leave ids out.
class UnopenableCatalogVault final : public testing::MemoryCatalogVault {
 public:
  engine::Future<CatalogQueryOpen> openCatalogQuery(const CatalogQueryFilter&, bool, uint32_t, bool) override {
    return engine::makeFailedFuture<CatalogQueryOpen>(std::make_exception_ptr(std::runtime_error("no query")));
  }
};

// Answers the ids it holds (those starting with "i"), recording every read.
class LookupVault final : public testing::ForwardingVault {
 public:
  std::vector<std::size_t> reads;  // ids per read
  std::vector<uint8_t> hiddenModes;
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>& ids, uint8_t hiddenMode) override {
    reads.push_back(ids.size());
    hiddenModes.push_back(hiddenMode);
    std::vector<VaultItem> found;
    for (const QString& id : ids)
      if (id.startsWith(u'i')) found.push_back(VaultItem{.id = id, .name = id + QStringLiteral(".txt")});
    return engine::makeReadyFuture(std::move(found));
  }
};

// Holds every delete until the test ends it.
class HeldDeleteVault final : public testing::ForwardingVault {
 public:
  std::vector<std::pair<QString, engine::Promise<void>>> deletes;
  engine::Future<void> delete_(const QString& id) override {
    deletes.emplace_back(id, engine::Promise<void>());
    return deletes.back().second.future();
  }
};

struct LevelFixture {
  std::shared_ptr<RenameVault> vault = std::make_shared<RenameVault>();
  CountingView view;
  LibraryLevel level{
      vault, GalleryMode::files,       HiddenVisibility::exclude, {{QStringLiteral("f1"), QStringLiteral("docs")}},
      false, engine::Clock::instance()};
  int changes = 0;
  LevelFixture() {
    level.setView(&view);
    QObject::connect(&level, &LibraryLevel::changed, [this] { ++changes; });
  }
};

VaultItem itemNamed(const QString& name) {
  VaultItem item;
  item.id = QStringLiteral("i1");
  item.name = name;
  return item;
}

TEST(LibraryLevelTest, RunFlagsTellTheViewAndRefuseNewRunsWithoutAScreen) {
  LevelFixture f;
  EXPECT_EQ(f.level.parentId(), QStringLiteral("f1"));
  EXPECT_FALSE(f.level.blockIfBusy());

  f.level.setImporting(true);
  EXPECT_TRUE(f.level.state().importing);
  EXPECT_EQ(f.changes, 1);
  EXPECT_TRUE(f.level.blockIfBusy());
  f.level.setImporting(false);
  f.level.setCopying(true);
  EXPECT_TRUE(f.level.blockIfBusy());
  f.level.setCopying(false);
  EXPECT_EQ(f.changes, 4);
  EXPECT_FALSE(f.level.blockIfBusy());

  // A disposed level moves its import generation on and no longer reloads.
  const quint64 generation = f.level.importGeneration();
  f.level.dispose();
  EXPECT_GT(f.level.importGeneration(), generation);
  await(f.level.refresh(true));
  EXPECT_EQ(f.view.reloads, 0);
}

TEST(LibraryLevelTest, RenameWritesOnlyANewUsableNameAndReloadsAfterAWrite) {
  struct Case {
    QString name;
    bool fails;
    bool answer;
    QString written;  // empty: nothing is written
  };
  const std::vector<Case> cases{
      {QStringLiteral("   "), false, false, {}},
      {QStringLiteral(" a.txt "), false, false, {}},  // unchanged once trimmed
      {QStringLiteral("x/y.txt"), false, false, {}},
      {QStringLiteral(".."), false, false, {}},
      {QStringLiteral(" b.txt "), false, true, QStringLiteral("b.txt")},
      {QStringLiteral("c.txt"), true, false, QStringLiteral("c.txt")},
  };
  for (const Case& c : cases) {
    LevelFixture f;
    f.vault->failRenames = c.fails;
    EXPECT_EQ(await(f.level.renameItem(itemNamed(QStringLiteral("a.txt")), c.name)), c.answer) << c.name.toStdString();
    if (c.written.isEmpty()) {
      EXPECT_TRUE(f.vault->renames.empty()) << c.name.toStdString();
    } else {
      ASSERT_EQ(f.vault->renames.size(), 1u) << c.name.toStdString();
      EXPECT_EQ(f.vault->renames.front(), std::make_pair(QStringLiteral("i1"), c.written));
    }
    EXPECT_EQ(f.view.reloads, c.answer ? 1 : 0) << c.name.toStdString();
  }

  // A level that is gone writes nothing.
  LevelFixture gone;
  gone.level.dispose();
  EXPECT_FALSE(await(gone.level.renameItem(itemNamed(QStringLiteral("a.txt")), QStringLiteral("b.txt"))));
  EXPECT_TRUE(gone.vault->renames.empty());
}

QStringList ids(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

TEST(LibraryLevelTest, TheLevelKeepsItsSelectionAndEndingItGivesTheKeyboardBack) {
  struct Case {
    const char* what;
    GalleryMode mode;
    bool renaming;     // an inline rename runs when the frame comes
    bool reselect;     // a new selection starts before the frame
    int keyboardBack;  // times the view takes the keyboard
  };
  const std::vector<Case> cases{
      {"files", GalleryMode::files, false, false, 1},
      {"photos", GalleryMode::media, false, false, 1},
      {"a rename keeps the keyboard", GalleryMode::files, true, false, 0},
      {"a new selection keeps it", GalleryMode::files, false, true, 0},
  };
  for (const Case& c : cases) {
    auto vault = std::make_shared<RenameVault>();
    CountingView view;
    RecordingCommands commands;
    LibraryLevel level{vault, c.mode, HiddenVisibility::exclude, {}, false, engine::Clock::instance()};
    level.setView(&view);
    level.setCommands(&commands);
    EXPECT_EQ(level.selection().files(), c.mode == GalleryMode::files) << c.what;
    EXPECT_FALSE(level.selectMode()) << c.what;

    level.selection().toggleWithAnchor(QStringLiteral("a"));
    level.selection().toggleWithAnchor(QStringLiteral("b"));
    EXPECT_TRUE(level.selectMode()) << c.what;
    EXPECT_EQ(level.selectedIds(), ids("a b")) << c.what;

    commands.renamingNow = c.renaming;
    level.endSelection();
    EXPECT_FALSE(level.selectMode()) << c.what;
    EXPECT_TRUE(level.selectedIds().isEmpty()) << c.what;
    if (c.reselect) level.selection().selectOne(QStringLiteral("c"));
    engine::FrameScheduler::instance().pumpFrame();
    EXPECT_EQ(view.keyboardTaken, c.keyboardBack) << c.what;

    // Outside select mode ending it does nothing, not even the keyboard.
    if (!c.reselect) {
      level.endSelection();
      engine::FrameScheduler::instance().pumpFrame();
      EXPECT_EQ(view.keyboardTaken, c.keyboardBack) << c.what;
    }
  }
}

TEST(LibraryLevelTest, HoldingASoftDeleteHidesTheIdsUntilUndoneOrDeleting) {
  enum class Query { none, opens, fails };
  struct Case {
    const char* what;
    Query query;
    bool commands;
    bool held;  // the answer of softDeleteWithoutAsking and of holdSoftDelete
  };
  const std::vector<Case> cases{
      {"no paged query", Query::none, true, true},
      {"a paged query leaves them out", Query::opens, true, true},
      {"a paged query that cannot", Query::fails, true, false},
      {"no command layer: nothing is held without asking", Query::none, false, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<testing::MemoryCatalogVault> vault = c.query == Query::fails
                                                             ? std::make_shared<UnopenableCatalogVault>()
                                                             : std::make_shared<testing::MemoryCatalogVault>();
    vault->items = testing::numberedItems(4);
    const QStringList all{vault->items[0].id, vault->items[1].id, vault->items[2].id, vault->items[3].id};
    CountingView view;
    RecordingCommands commands;
    LibraryLevel level{vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, engine::Clock::instance()};
    level.setView(&view);
    if (c.commands) level.setCommands(&commands);
    if (c.query != Query::none) level.state().pagedQuery = std::make_shared<PagedCatalogQuery>(vault, true, 0, false);
    int changes = 0;
    QObject::connect(&level, &LibraryLevel::changed, [&changes] { ++changes; });
    level.selection().selectAll(all);
    ASSERT_TRUE(level.selectMode()) << c.what;

    const QStringList gone{all[1], all[2]};
    EXPECT_EQ(await(level.softDeleteWithoutAsking(gone)), c.held) << c.what;
    const QSet<QString> held = c.held ? QSet<QString>{all[1], all[2]} : QSet<QString>{};
    EXPECT_EQ(level.state().pendingDeleteIds, held) << c.what;
    EXPECT_EQ(commands.held, c.held ? std::vector<QStringList>{gone} : std::vector<QStringList>{}) << c.what;
    // A held delete ends select mode; a refused one leaves the selection and redraws.
    EXPECT_EQ(level.selectMode(), !c.held) << c.what;
    EXPECT_EQ(view.heldChanges, c.held ? 1 : 0) << c.what;
    if (c.query == Query::fails) {
      EXPECT_EQ(changes, 1) << c.what;
    }
    if (c.query == Query::opens) {
      EXPECT_EQ(level.state().pagedQuery->total(), 2) << c.what;
      EXPECT_FALSE(await(level.state().pagedQuery->indexOf(all[1])).has_value()) << c.what;
    }
    if (!c.held) {
      EXPECT_FALSE(level.undoHeldSoftDelete()) << c.what;
      continue;
    }
    EXPECT_EQ(level.lastSoftDelete(), gone) << c.what;

    // Once one of them is being deleted, undo brings back only the other.
    level.state().deleteOperations.insert(all[2], engine::makeReadyFuture());
    EXPECT_TRUE(level.undoHeldSoftDelete()) << c.what;
    EXPECT_EQ(commands.undone, std::vector<QStringList>{{all[1]}}) << c.what;
    EXPECT_EQ(level.state().pendingDeleteIds, QSet<QString>{all[2]}) << c.what;
    EXPECT_EQ(view.heldChanges, 2) << c.what;
    if (c.query == Query::opens) {
      EXPECT_EQ(level.state().pagedQuery->total(), 3) << c.what;
    }
    // Nothing of the newest soft delete is left to bring back.
    EXPECT_FALSE(level.undoHeldSoftDelete()) << c.what;
    EXPECT_TRUE(level.undoSoftDelete(gone).isEmpty()) << c.what;
    EXPECT_EQ(commands.undone.size(), 1u) << c.what;
  }
}

TEST(LibraryLevelTest, ADisposedLevelHoldsNothingNewAndBringsNothingBack) {
  auto vault = std::make_shared<RenameVault>();
  CountingView view;
  RecordingCommands commands;
  LibraryLevel level{vault, GalleryMode::files, HiddenVisibility::exclude, {}, false, engine::Clock::instance()};
  level.setView(&view);
  level.setCommands(&commands);
  EXPECT_TRUE(await(level.holdSoftDelete({QStringLiteral("a")})));
  EXPECT_TRUE(commands.held.empty());  // held without the question's bar: the caller shows it
  level.dispose();
  EXPECT_FALSE(await(level.holdSoftDelete({QStringLiteral("b")})));
  EXPECT_FALSE(await(level.softDeleteWithoutAsking({QStringLiteral("b")})));
  EXPECT_FALSE(level.undoHeldSoftDelete());
  // What was held stays held for the disposal to delete.
  EXPECT_EQ(level.state().pendingDeleteIds, QSet<QString>{QStringLiteral("a")});
  EXPECT_EQ(view.heldChanges, 1);
}

// Id lookups read the vault in chunks in the level's hidden mode, each id
// once; ids the vault does not answer are absent, and a lookup told to stop
// reads no further chunk.
TEST(LibraryLevelTest, IdLookupsReadInChunksAndStopWhenTold) {
  const auto vault = std::make_shared<LookupVault>();
  LibraryLevel level{vault, GalleryMode::files, HiddenVisibility::include, {}, false, engine::Clock::instance()};
  const qsizetype count = 2 * qsizetype(LibraryLevel::kLookupChunk) + 7;
  QStringList ids;
  for (qsizetype i = 0; i < count; ++i) ids << QStringLiteral("i%1").arg(i);
  ids << QStringLiteral("gone") << QStringLiteral("i0") << QStringLiteral("i5");  // unknown, and repeated

  const QHash<QString, VaultItem> found = await(level.catalogItemsByIds(ids));
  EXPECT_EQ(found.size(), count);
  EXPECT_FALSE(found.contains(QStringLiteral("gone")));
  EXPECT_EQ(found.value(QStringLiteral("i5")).name, QStringLiteral("i5.txt"));
  EXPECT_EQ(vault->reads, (std::vector<std::size_t>{LibraryLevel::kLookupChunk, LibraryLevel::kLookupChunk, 8}));
  for (const uint8_t mode : vault->hiddenModes) EXPECT_EQ(mode, level.hiddenModeValue());

  vault->reads.clear();
  int asked = 0;
  const QHash<QString, VaultItem> partial = await(level.catalogItemsByIds(ids, [&] { return ++asked < 2; }));
  EXPECT_EQ(partial.size(), qsizetype(LibraryLevel::kLookupChunk));
  EXPECT_EQ(vault->reads.size(), 1u) << "no chunk after canContinue said no";
}

// Without a command layer the level commits what it holds itself: every
// held id's delete starts once, the ids stay held until all deletes ended
// (a failed one too), and then the level redraws and reloads.
TEST(LibraryLevelTest, HeldDeletesCommitOnceAndLeaveTheHeldSetWhenAllEnded) {
  const auto vault = std::make_shared<HeldDeleteVault>();
  CountingView view;
  LibraryLevel level{vault, GalleryMode::files, HiddenVisibility::exclude, {}, false, engine::Clock::instance()};
  level.setView(&view);
  int changes = 0;
  QObject::connect(&level, &LibraryLevel::changed, [&] { ++changes; });
  await(level.commitHeldDeletes());
  EXPECT_TRUE(vault->deletes.empty()) << "nothing held, nothing deleted";

  level.state().pendingDeleteIds = {QStringLiteral("a"), QStringLiteral("b")};
  auto first = level.commitHeldDeletes();
  auto second = level.commitHeldDeletes();  // the relock's flush while the first runs
  ASSERT_EQ(vault->deletes.size(), 2u) << "each id's delete starts once";
  vault->deletes[0].second.setValue();
  testsupport::drainEvents();
  EXPECT_EQ(level.state().pendingDeleteIds.size(), 2) << "held until every delete ended";
  EXPECT_EQ(changes, 0);
  vault->deletes[1].second.setException(std::runtime_error("refused"));
  await(first);
  await(second);
  EXPECT_TRUE(level.state().pendingDeleteIds.isEmpty());
  EXPECT_TRUE(level.state().deleteOperations.isEmpty());
  EXPECT_GE(changes, 1);
  testsupport::drainEvents();
  EXPECT_GE(view.reloads, 1) << "the reload shows again what failed";
}

// A load's result applies only while nothing newer came: no newer load
// applied, the same privacy epoch and hidden visibility, the level alive.
TEST(LibraryLevelTest, ALoadIsSupersededByANewerLoadPrivacyVisibilityOrDisposal) {
  LevelFixture f;
  f.level.state().appliedLoadGen = 5;
  f.level.state().privacyEpoch = 2;
  EXPECT_FALSE(f.level.superseded(5, 2, HiddenVisibility::exclude));
  EXPECT_FALSE(f.level.superseded(6, 2, HiddenVisibility::exclude));
  EXPECT_TRUE(f.level.superseded(4, 2, HiddenVisibility::exclude)) << "a newer load applied";
  EXPECT_TRUE(f.level.superseded(6, 1, HiddenVisibility::exclude)) << "the privacy epoch moved on";
  EXPECT_TRUE(f.level.superseded(6, 2, HiddenVisibility::include)) << "the hidden visibility changed";
  f.level.dispose();
  EXPECT_TRUE(f.level.superseded(6, 2, HiddenVisibility::exclude));
}

}  // namespace
}  // namespace orlimar
