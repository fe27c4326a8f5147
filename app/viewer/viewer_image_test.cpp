#include "viewer/viewer_image_page.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_badges.h"
#include "viewer/viewer_pages.h"
#include "viewer_test_support.h"

#include "engine/platform/scoped_override.h"
#include "engine/testkit/test_wait.h"
#include "l10n/texts.h"
#include "vault/sync_services.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using testing::ViewerFixture;

TEST(ViewerPreviewDecode, TheTargetWidthAndWhenTheLentDecodeServes) {
  // The page's width in device pixels, held to 256 … 1600.
  EXPECT_EQ(viewerPreviewDecodeWidth(1280, 1), 1280);
  EXPECT_EQ(viewerPreviewDecodeWidth(1280, 2), 1600);
  EXPECT_EQ(viewerPreviewDecodeWidth(100, 1.5), 256);
  EXPECT_EQ(viewerPreviewDecodeWidth(700.4, 1.25), 876);

  const QByteArray preview(64, 'p');
  const QByteArray equalCopy(preview.constData(), preview.size());  // equal bytes, another buffer
  struct Case {
    const char* what;
    std::optional<MediaDisplaySource> lent;
    ViewerPreviewDecode expected;
  };
  const Case cases[] = {
      {"nothing lent", std::nullopt, {1200, false}},
      {"the same buffer, decoded wider", MediaDisplaySource{preview, MediaSourceKind::preview, 1400}, {1400, true}},
      {"the same buffer, exactly wide enough",
       MediaDisplaySource{preview, MediaSourceKind::preview, 1200},
       {1200, true}},
      {"the same buffer at full size",
       MediaDisplaySource{preview, MediaSourceKind::preview, std::nullopt},
       {std::nullopt, true}},
      {"the same buffer, too narrow: decoded again",
       MediaDisplaySource{preview, MediaSourceKind::preview, 800},
       {1200, false}},
      {"equal bytes in another buffer", MediaDisplaySource{equalCopy, MediaSourceKind::preview, 1400}, {1200, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(viewerPreviewDecode(preview, c.lent, 1200), c.expected) << c.what;
}

TEST(ViewerFailureCardText, WordedByTheErrorOfTheOriginal) {
  const auto card = [](auto error) { return viewerOriginalFailureCard(std::make_exception_ptr(error)); };
  const ViewerFailureCard offline = card(SyncNetworkPaused(SyncNetworkBlock::offline));
  EXPECT_EQ(offline.message, texts().syncNetworkOffline());
  EXPECT_EQ(offline.tone, VaultFeedbackTone::neutral);
  EXPECT_EQ(card(SyncNetworkPaused(SyncNetworkBlock::lowData)).message, texts().syncNetworkLowData());
  const ViewerFailureCard sync = card(ICloudSyncException(QStringLiteral("E1")));
  EXPECT_EQ(sync.message, texts().syncFailed());
  EXPECT_EQ(sync.tone, VaultFeedbackTone::error);
  for (const ViewerFailureCard& other :
       {card(std::runtime_error("read failed")), card(MediaActionRetired()), viewerOriginalFailureCard(nullptr)}) {
    EXPECT_EQ(other.message, texts().photoLoadFailed());
    EXPECT_EQ(other.tone, VaultFeedbackTone::error);
  }
}

// The card shows on the current page only; its retry runs once at a time
// and asks before the network is used; a refusal shows the pause.
TEST_F(ViewerFixture, TheFailureCardShowsOnTheCurrentPageAndRetriesOnceAtATime) {
  std::vector<VaultItem> missing(2);
  for (int i = 0; i < 2; ++i) {
    missing[i].id = QStringLiteral("0123456789abcdef0123456789abcde%1").arg(i);
    missing[i].name = QStringLiteral("gone%1.jpg").arg(i);
  }
  std::vector<engine::Promise<std::optional<bool>>> asked;
  engine::ScopedOverride confirm(vaultHooks().localAvailability.confirmSyncNetwork,
                                 [&](QWidget*, qint64, bool, std::function<bool()>) {
                                   asked.emplace_back();
                                   return asked.back().future();
                                 });
  MediaViewerRequest r = request(0);
  r.items = missing;
  r.startIndex = 1;
  MediaViewerScreen screen(std::move(r), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  auto* current = qobject_cast<ViewerImagePage*>(screen.pageFor(missing[1].id));
  auto* neighbour = qobject_cast<ViewerImagePage*>(screen.pageFor(missing[0].id));
  ASSERT_TRUE(current && neighbour);
  ASSERT_TRUE(testsupport::waitUntil([&] { return current->originalFailed() && neighbour->originalFailed(); }));
  const auto cardOf = [](QWidget* page) {
    auto* card = page->findChild<ViewerRetryCard*>();
    return card && card->isVisible() ? card : nullptr;
  };
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(current) != nullptr; }));
  EXPECT_EQ(cardOf(neighbour), nullptr) << "a page that is not current shows no card";
  EXPECT_FALSE(current->showsSpinner());

  // Pressed twice quickly: one retry, asking once.
  cardOf(current)->fields().onRetry();
  cardOf(current)->fields().onRetry();
  EXPECT_TRUE(current->isRetrying());
  EXPECT_TRUE(cardOf(current)->fields().retrying);
  ASSERT_EQ(asked.size(), 1u);
  asked[0].setValue(std::nullopt);  // refused
  ASSERT_TRUE(testsupport::waitUntil([&] { return !current->isRetrying(); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(current) && !cardOf(current)->fields().retrying; }));
  EXPECT_EQ(cardOf(current)->fields().message, texts().syncNetworkUnknown());
  EXPECT_EQ(cardOf(current)->fields().tone, VaultFeedbackTone::neutral);

  // The neighbour shows its card once it becomes current.
  screen.jumpTo(0);
  screen.finishScroll();
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(neighbour) != nullptr; }));
  EXPECT_EQ(cardOf(neighbour)->fields().message, texts().photoLoadFailed());
}

}  // namespace
}  // namespace orlimar
