#include "engine/platform/foreground.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"

namespace orlimar::engine {
namespace {

TEST(ForegroundTest, ThePlatformSlotDecidesElseQtsStateBeforeAnyReport) {
  bool foreground = false;
  {
    ScopedOverride<std::function<bool()>> probe(platformHooks().foreground, [&] { return foreground; });
    EXPECT_FALSE(appIsForeground());
    foreground = true;
    EXPECT_TRUE(appIsForeground());
  }
  // No window has been activated here, so Qt has reported no state yet: that
  // counts as the foreground.
  EXPECT_FALSE(platformHooks().foreground);
  EXPECT_TRUE(appIsForeground());
}

}  // namespace
}  // namespace orlimar::engine
