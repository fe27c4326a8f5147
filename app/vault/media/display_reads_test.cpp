// Which stored bytes the screens show, and in which order they fall back.
#include <gtest/gtest.h>

#include "vault/media/display_reads.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/testkit/test_vault.h"

namespace orlimar {
namespace {

using namespace testing;

// The stored and returned bytes are one letter for each source, P, O or T, so a wrong fallback
// shows in the bytes as well as in the kind.
TEST(DisplayReads, GalleryDisplayFallsBackInOrder) {
  struct Case {
    const char* what;
    bool preview;       // a stored preview
    bool previewFails;  // reading it fails
    bool originalFails;
    bool thumbnail;     // a stored thumbnail
    // The limit is compared with the number of calls so far: with 0 the first call already answers
    // false, with 1 the first says yes and the second no. -1 skips the counting.
    int unwantedAfter;  // isWanted answers false from this call on (-1: never)
    std::optional<DisplayBytes> expected;
    int originalReads;
  } cases[] = {
      {"preview", true, false, false, true, -1, DisplayBytes{"P", MediaSourceKind::preview}, 0},
      {"no preview: original", false, false, false, true, -1, DisplayBytes{"O", MediaSourceKind::original}, 1},
      {"preview read fails: original", true, true, false, true, -1, DisplayBytes{"O", MediaSourceKind::original}, 1},
      {"original fails: thumbnail", false, false, true, true, -1, DisplayBytes{"T", MediaSourceKind::thumbnail}, 1},
      {"nothing at all", false, false, true, false, -1, std::nullopt, 1},
      {"tile gone during the preview read", false, false, false, true, 0, std::nullopt, 0},
      {"tile gone during the original read", false, false, true, true, 1, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vault = std::make_shared<TestVault>();
    if (c.preview) vault->previews["i"] = "P";
    vault->previewReadsFail = c.previewFails;
    if (c.thumbnail) vault->thumbnails["i"] = "T";
    int wantedCalls = 0;
    int originalReads = 0;
    const auto result = settle(readGalleryDisplay(
        vault, "i", [&] { return c.unwantedAfter < 0 || wantedCalls++ < c.unwantedAfter; },
        [&] {
          // Counted before the outcome is chosen, so a read that fails counts as one too.
          ++originalReads;
          return c.originalFails
                     ? engine::makeFailedFuture<QByteArray>(std::make_exception_ptr(std::runtime_error("x")))
                     : engine::makeReadyFuture(QByteArray("O"));
        }));
    EXPECT_EQ(result, c.expected);
    // The result alone can't show a needless read: with a stored preview or a tile already gone,
    // the original must not have been asked for at all.
    EXPECT_EQ(originalReads, c.originalReads);
  }
}

TEST(DisplayReads, ThumbnailOrTheWholeItem) {
  auto vault = std::make_shared<TestVault>();
  vault->content["small"] = QByteArray(100'000, 's');
  vault->content["big"] = QByteArray(400'000, 'b');
  vault->thumbnails["big"] = "thumb";
  EXPECT_EQ(settle(thumbOrFull(vault, "small")), vault->content["small"]);
  EXPECT_EQ(settle(thumbOrFull(vault, "big")), "thumb");
  // The thumbnail is still stored here, so this covers a failed read and not a missing thumbnail.
  vault->thumbnailReadsFail = true;
  EXPECT_EQ(settle(thumbOrFull(vault, "big")), vault->content["big"]);
  // With neither thumbnail nor content there is nothing left to fall back to, and the failure must
  // reach the caller instead of turning into empty bytes.
  EXPECT_THROW(settle(thumbOrFull(vault, "missing")), NativeCallException);
}

}  // namespace
}  // namespace orlimar
