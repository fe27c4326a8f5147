#include "library_level/library_level.h"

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

// A view that only counts the reloads it is asked for.
class CountingView final : public LibraryLevelView {
 public:
  int reloads = 0;
  QWidget* levelWidget() override { return nullptr; }
  engine::Future<void> reloadLevel(bool silent) override {
    EXPECT_TRUE(silent);
    ++reloads;
    return engine::makeReadyFuture();
  }
  bool showsTimeline() const override { return false; }
};

struct LevelFixture {
  std::shared_ptr<RenameVault> vault = std::make_shared<RenameVault>();
  CountingView view;
  LibraryLevel level{vault, GalleryMode::files, HiddenVisibility::exclude, {{QStringLiteral("f1"), QStringLiteral("docs")}},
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

}  // namespace
}  // namespace orlimar
