// The one-item menu of a list row: which commands it offers for an item, that it opens for
// an unselected item even beside a selection, that a selection of several opens the action
// sheet instead, and that a command of a stale menu does nothing.
#include "gallery_commands/gallery_item_overlay.h"

#include "gallery/gallery_level_testkit.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_item_menu.h"
#include "gallery_commands/gallery_selection_control.h"
#include "session/session_flags.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using testing::await;

VaultItem named(const QString& name, std::optional<bool> hidden = {}, std::optional<bool> mark = {}) {
  VaultItem item;
  item.id = QStringLiteral("id-") + name;
  item.name = name;
  item.size = 10;
  item.addedMs = 1000;
  item.hidden = hidden;
  item.hiddenMark = mark;
  return item;
}

class ItemOverlayTest : public ::testing::Test {
 protected:
  ItemOverlayTest() {
    installGalleryCommands();
    appUnlocked().setValue(true);
    galleryCommandHooks().shareItems = [](QWidget*, std::vector<VaultItem>, QWidget*) {
      return engine::makeReadyFuture();
    };
    galleryCommandHooks().openInWebEngine = [](QWidget*, std::shared_ptr<AppVault>, const VaultItem&,
                                               std::function<bool()>) { return engine::makeReadyFuture(); };
  }
  ~ItemOverlayTest() override {
    appUnlocked().setValue(false);
    galleryCommandHooks().shareItems = {};
    galleryCommandHooks().shareBusy = {};
    galleryCommandHooks().openInWebEngine = {};
  }
  GalleryScreen& files(std::vector<VaultItem> items) {
    harness.vault->listing = std::move(items);
    return harness.level(GalleryMode::files);
  }
  testing::GalleryLevelHarness harness;
};

TEST_F(ItemOverlayTest, CommandsByItem) {
  GalleryScreen& level = files({named("a.txt")});
  GalleryCommands& c = *GalleryCommands::of(level);
  struct Case {
    const char* what;
    VaultItem item;
    bool shareBusy;
    bool share, web, hideToggle;
  };
  const Case cases[] = {
      {"a plain file", named("a.txt"), false, true, false, true},
      {"HTML in any letter case", named("Page.HTM"), false, true, true, true},
      {"a share runs: no share", named("b.html"), true, false, true, true},
      {"hidden through its folder: no hide or unhide", named("c.txt", true, std::nullopt), false, true, false, false},
      {"its own mark: unhide", named("d.txt", true, true), false, true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    galleryCommandHooks().shareBusy = [busy = k.shareBusy](const LibraryLevel&) { return busy; };
    const ItemMenuCommands commands = itemOverlayCommands(c, k.item);
    EXPECT_EQ(bool(commands.share), k.share);
    EXPECT_EQ(bool(commands.shareAt), false);  // no choice menu installed
    EXPECT_EQ(bool(commands.openAsWebPage), k.web);
    EXPECT_EQ(bool(commands.hideToggle), k.hideToggle);
    EXPECT_TRUE(commands.remove && commands.rename && commands.duplicate && commands.properties);
  }
  // Restricted web rendering off: no web-engine entry.
  await(harness.settings().setRestrictWebRendering(false));
  EXPECT_FALSE(itemOverlayCommands(c, named("e.html")).openAsWebPage);
}

TEST_F(ItemOverlayTest, OneItemOpensTheOverlaySeveralTheSheetAndANewerMenuReplacesAnOlder) {
  GalleryScreen& level = files({named("a.txt"), named("b.txt"), named("c.txt"), named("d.txt")});
  GalleryCommands& c = *GalleryCommands::of(level);
  const VaultItemList shown = level.state().shownItems;
  LevelSelection& model = c.selection().model();
  model.enterExplicitSelectMode();
  for (int i = 0; i < 3; ++i) model.toggleWithAnchor((*shown)[std::size_t(i)].id);
  // The unselected row gets its own menu even beside the selection.
  await(showItemMenu(c, (*shown)[3]));
  QWidget* first = openItemOverlay(c);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  await(showItemMenu(c, (*shown)[3]));
  engine::testkit::settle();
  QWidget* second = openItemOverlay(c);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);
  c.itemMenu().dismissMenu();
  engine::testkit::settle();
  EXPECT_EQ(openItemOverlay(c), nullptr);
  // A selected row of three: the selection's commands (an action sheet), not the one-item menu.
  EXPECT_EQ(c.itemMenu().menuIds((*shown)[1]).size(), 3);
  auto sheet = showItemMenu(c, (*shown)[1]);
  engine::testkit::settle();
  EXPECT_EQ(openItemOverlay(c), nullptr);
}

}  // namespace
}  // namespace orlimar
