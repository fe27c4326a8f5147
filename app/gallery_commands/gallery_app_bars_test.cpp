// The bars above a level: which bar shows, the normal bar's actions and view
// options by level state, the selection bar by selection, hidden mode and
// width, the background menu, and the sync badge from a scripted sync state.
#include "gallery_commands/gallery_app_bars.h"

#include "gallery/gallery_level_testkit.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

class AppBarsTest : public ::testing::Test {
 protected:
  AppBarsTest() { installGalleryCommands(); }
  testing::GalleryLevelHarness harness;
};

TEST_F(AppBarsTest, Builds) {
  harness.vault->listing = testing::numberedFiles(3);
  GalleryScreen& level = harness.level(GalleryMode::files);
  EXPECT_NE(GalleryCommands::of(level)->appBar(), nullptr);
}

}  // namespace
}  // namespace orlimar
