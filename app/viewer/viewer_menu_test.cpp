/*
 * Checks the card above an item's context menu and the looping clip it plays for a video, with a
 * fake vault and fake players in place of real ones. The first tests drive a clip session from the
 * URL request over the first frame or an error to its disposal, and count what is given back. Then
 * come the startup check alone, the plain rules for lines, widths and placement, and last whole
 * cards. Promises held by the fixtures decide when each request answers, so a test can act while
 * one is still out. Tests wait for a condition and then drain events, so that a second release or
 * late failure would still be seen.
 */
#include "gallery_commands/gallery_item_menu.h"
#include "viewer/viewer_clip_player.h"
#include "viewer/viewer_menu_clip.h"
#include "viewer/viewer_menu_preview.h"

#include "engine/platform/scoped_override.h"
#include "engine/testkit/test_wait.h"
#include "engine/ui/scope.h"
#include "vault/media/derivative_jobs.h"
#include "vault/vault_hooks.h"
#include "vault/testkit/test_vault.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTest>

#include <memory>
#include <vector>

namespace orlimar {
namespace {

// A vault whose play URLs come when the test says so and whose releases are
// counted.
struct ClipVault : testing::TestVault {
  // Stays pending until a test sets it, so the session can be disposed while its request is still
  // out.
  engine::Promise<QString> url;
  int urlRequests = 0;
  QStringList released;
  engine::Future<QString> playUrl(const QString&) override {
    ++urlRequests;
    return url.future();
  }
  engine::Future<void> releasePlay(const QString& u) override {
    released << u;
    return engine::makeReadyFuture();
  }
};

// A player that decodes nothing and records what the session asks of it. The test settles frame to
// let the first picture arrive, and sets idle and emits the signals itself to imitate a stream
// that stops.
class FakeClip final : public ViewerClipPlayer {
 public:
  QString url;
  bool idle = false;
  // Audio, looping and volume start at values the session must change, so the checks for a muted
  // loop cannot pass unless the setters were called.
  bool audio = true;
  bool looping = false;
  double volume = -1;
  // Outlives the clip, which the session deletes once it is done with it.
  std::shared_ptr<int> disposals = std::make_shared<int>(0);
  engine::Promise<bool> frame;

  void open(const QString& u, bool) override { url = u; }
  void play() override {}
  void pause() override {}
  void seek(std::chrono::milliseconds) override {}
  void setVolume(double v) override { volume = v; }
  void setLooping(bool l) override { looping = l; }
  void setAudioTrack(bool on) override { audio = on; }
  void setExtraRotation(int) override {}
  int appliedRotation() const override { return 0; }
  bool isIdle() const override { return idle; }
  bool hasFrame() const override { return frame.isFinished(); }
  QSize displaySize() const override { return {320, 180}; }
  engine::Future<bool> firstFrame(std::chrono::milliseconds) override { return frame.future(); }
  QWidget* view(QWidget* parent) override { return new QWidget(parent); }
  engine::Future<void> dispose() override {
    ++*disposals;
    // Whoever still waits for the first frame gets an answer when the player goes. The check keeps
    // a promise the test already settled from being set twice.
    if (!frame.isFinished()) frame.setValue(false);
    return engine::makeReadyFuture();
  }
};

struct MenuClipFixture : ::testing::Test {
  std::shared_ptr<ClipVault> vault = std::make_shared<ClipVault>();
  // The pointers turn null when the session deletes a player, so a test that needs the disposal
  // count afterwards copies the shared counter first.
  std::vector<QPointer<FakeClip>> clips;
  // Each player made is noted here, so an empty clips list proves that none was made.
  ViewerClipPlayers players{[this] {
    auto* clip = new FakeClip;
    clips.push_back(clip);
    return clip;
  }};
  const QString url = QStringLiteral("http://127.0.0.1:9/clip");
  // The sessions and cards hang on it and take their fake players from it.
  QWidget host;

  // host is declared after players and the vault and therefore destroyed before them: sessions and
  // cards that still hang on it go while both exist.
  MenuClipFixture() { engine::Scope<ViewerClipPlayers>::provide(&host, &players); }
};

TEST_F(MenuClipFixture, AMenuClosedBeforeTheUrlArrivesGivesItBackAndMakesNoPlayer) {
  auto* session = new MenuClipSession(vault, QStringLiteral("v"), &host);
  session->start();
  // Both calls come while the URL request is still open. The second must change nothing, and the
  // URL that arrives afterwards must still be given back.
  session->dispose();
  session->dispose();
  vault->url.setValue(url);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !vault->released.isEmpty(); }));
  // Lets work that is still queued run, so a second release or a late player would show in the
  // checks below.
  testsupport::drainEvents();
  EXPECT_EQ(vault->released, QStringList{url}) << "given back once";
  EXPECT_TRUE(clips.empty());
  delete session;
}

TEST_F(MenuClipFixture, TheClipPlaysMutedAndLoopingAndAnErrorAfterTheFirstFrameIsHarmless) {
  MenuClipSession session(vault, QStringLiteral("v"), &host);
  session.start();
  vault->url.setValue(url);
  // Waits for the URL as well as the player, since making a player and opening it are two steps.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !clips.empty() && !clips[0]->url.isEmpty(); }));
  FakeClip* clip = clips[0];
  // Holds the counter beyond the clip's life; clip itself must not be touched after the session is
  // disposed.
  const std::shared_ptr<int> disposals = clip->disposals;
  EXPECT_EQ(clip->url, url);
  EXPECT_FALSE(clip->audio);
  EXPECT_EQ(clip->volume, 0);
  EXPECT_TRUE(clip->looping);
  EXPECT_TRUE(session.state().attached);
  clip->frame.setValue(true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return session.state().hasFrame; }));
  EXPECT_EQ(session.state().displaySize, QSize(320, 180));
  // An error followed by idle is what fails a clip that has no picture yet. Here the first frame
  // came before, so the same sequence must leave the session running and the URL held.
  emit clip->errorOccurred(QStringLiteral("late decoder hiccup"));
  clip->idle = true;
  emit clip->idleChanged(true);
  testsupport::drainEvents();
  EXPECT_FALSE(session.state().failed);
  EXPECT_TRUE(vault->released.isEmpty());
  // Closing lets go of the player and the URL exactly once.
  session.dispose();
  session.dispose();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !vault->released.isEmpty(); }));
  testsupport::drainEvents();
  EXPECT_EQ(vault->released, QStringList{url});
  EXPECT_EQ(*disposals, 1);
}

TEST_F(MenuClipFixture, AnUndecodableClipFailsOnceItIsIdleAndLetsGoOfEverything) {
  MenuClipSession session(vault, QStringLiteral("v"), &host);
  session.start();
  vault->url.setValue(url);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !clips.empty() && !clips[0]->url.isEmpty(); }));
  FakeClip* clip = clips[0];
  const std::shared_ptr<int> disposals = clip->disposals;
  emit clip->errorOccurred(QStringLiteral("   "));  // blank: no error
  // Idle alone is no failure either: without a real error before it the session goes on.
  clip->idle = true;
  emit clip->idleChanged(true);
  testsupport::drainEvents();
  EXPECT_FALSE(session.state().failed);
  // The clip is already idle, so this error has to lead to the failure without another idle
  // change.
  emit clip->errorOccurred(QStringLiteral("no decoder for this stream"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return session.state().failed; }));
  EXPECT_FALSE(session.state().hasFrame);
  // The failure itself gives back the URL and the player, before anyone calls dispose.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !vault->released.isEmpty(); }));
  EXPECT_EQ(vault->released, QStringList{url});
  EXPECT_EQ(*disposals, 1);
  // A failure is final.
  session.dispose();
  // A second release caused by disposing after the failure would arrive here and make the count 2.
  testsupport::drainEvents();
  EXPECT_EQ(vault->released.size(), 1);
}

// Of quick idle changes after an error only the last answer may fail the clip.
TEST(MenuClipStartupCheck, OnlyTheLatestIdleAnswerCounts) {
  // One promise for each idle query, so the test can answer them one by one and see that an
  // outdated answer is ignored.
  std::vector<engine::Promise<bool>> answers;
  int failures = 0;
  MenuClipStartupCheck check(
      [&] {
        answers.emplace_back();
        return answers.back().future();
      },
      [&] { ++failures; });
  check.idleChanged();
  EXPECT_TRUE(answers.empty()) << "not opened, no error: no query";
  check.opened();
  EXPECT_TRUE(answers.empty());
  // The error asks at once, and the idle change after it asks again while the first query is still
  // open: two queries.
  check.error();
  check.idleChanged();
  ASSERT_EQ(answers.size(), 2u) << "each change after the error asks again";
  answers[0].setValue(true);  // stale: a newer change came in
  testsupport::drainEvents();
  EXPECT_EQ(failures, 0);
  // A latest answer of "not idle" fails nothing but does not end the watch: the next idle change
  // makes the third query.
  answers[1].setValue(false);  // the latest: not idle
  testsupport::drainEvents();
  EXPECT_EQ(failures, 0);
  check.idleChanged();
  answers[2].setValue(true);
  ASSERT_TRUE(testsupport::waitUntil([&] { return failures == 1; }));
  check.idleChanged();
  EXPECT_EQ(answers.size(), 3u) << "a verdict ends the watch";

  // A frame (finish) before the answer ends the watch too.
  std::vector<engine::Promise<bool>> later;
  MenuClipStartupCheck framed(
      [&] {
        later.emplace_back();
        return later.back().future();
      },
      [&] { ++failures; });
  // The error makes one query and finish comes before its answer. The late "idle" must then be
  // ignored, so failures stays at the 1 left by the first check.
  framed.opened();
  framed.error();
  framed.finish();
  ASSERT_EQ(later.size(), 1u);
  later[0].setValue(true);
  testsupport::drainEvents();
  EXPECT_EQ(failures, 1);
}

TEST(ItemMenuPreviewRules, TextLinesBreakAtEveryLineEnd) {
  struct Case {
    const char* text;
    QStringList lines;
  };
  // CR LF is one line end, but LF followed by CR is two, which leaves an empty line between them.
  const Case cases[] = {
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo", {"one", "two"}},
      {"one\rtwo\rthree", {"one", "two", "three"}},  // a file that ends its lines with CR alone
      {"one\r\rtwo", {"one", "", "two"}},
      {"one\n\rtwo", {"one", "", "two"}},
      {"plain", {"plain"}},
  };
  for (const Case& c : cases) EXPECT_EQ(itemMenuPreviewLines(QString::fromLatin1(c.text)), c.lines) << c.text;
}

TEST(ItemMenuPreviewRules, DecodeWidthsAndTheUnavailableBlockFit) {
  // ceil(dpr × 280); the lent decode serves when at least that wide.
  EXPECT_EQ(itemMenuPreviewDecodeWidth(std::nullopt, 2), 560);
  // 512 is below the 560 device pixels the card needs at a ratio of 2, so the lent width is not
  // used; the next case is the exact limit.
  EXPECT_EQ(itemMenuPreviewDecodeWidth(512, 2), 560);
  EXPECT_EQ(itemMenuPreviewDecodeWidth(560, 2), 560);
  EXPECT_EQ(itemMenuPreviewDecodeWidth(1024, 2), 1024);
  EXPECT_EQ(itemMenuPreviewDecodeWidth(std::nullopt, 1.25), 350);

  struct Case {
    double height;
    double scale;
    ItemMenuUnavailableFit fit;
  };
  const Case cases[] = {
      {160, 1, {true, 2}},     // the card's box: icon and two lines
      {160, 2.5, {false, 2}},  // large text: no icon, two lines
      {70, 2, {false, 1}},     // very short: one line, never fewer
      {95, 1, {false, 2}},     // one pixel short of the icon's room
  };
  for (const Case& c : cases)
    EXPECT_EQ(itemMenuUnavailableFit(c.height, c.scale), c.fit) << c.height << " at " << c.scale;
}

// The expected places follow from a gap of 8. Above: 300 - 160 - 8 = 132. With the menu at 40
// there is no room above, so below: 40 + 200 + 8 = 248. At the right edge the card's last column
// is 1191, since 1200 - 8 = 1192 and QRect::right() is one less than left plus width. A menu 700
// high leaves only the sides: left at 600 - 8 - 280 = 312, or, when that would be negative, right
// at 100 + 220 + 8 = 328.
TEST(ItemMenuPreviewRules, TheCardSitsAboveTheMenuElseBelowElseBeside) {
  const QRect window(0, 0, 1200, 800);
  const QSize card(280, 160);
  EXPECT_EQ(itemMenuPreviewRect(card, QRect(400, 300, 220, 200), window), QRect(QPoint(400, 132), card));
  EXPECT_EQ(itemMenuPreviewRect(card, QRect(400, 40, 220, 200), window), QRect(QPoint(400, 248), card));
  EXPECT_EQ(itemMenuPreviewRect(card, QRect(1100, 300, 220, 200), window).right(), 1191) << "kept inside";
  EXPECT_EQ(itemMenuPreviewRect(card, QRect(600, 40, 220, 700), window), QRect(QPoint(312, 40), card));
  EXPECT_EQ(itemMenuPreviewRect(card, QRect(100, 40, 220, 700), window), QRect(QPoint(328, 40), card));
}

// What the card shows while and after its requests answer.
struct PreviewFixture : MenuClipFixture {
  // Both thumbnail requests stay open until a test answers them; an answer of nullopt means there
  // is no thumbnail.
  engine::Promise<std::optional<QByteArray>> thumb;
  engine::Promise<std::optional<QByteArray>> videoThumb;
  int textReads = 0;

  ItemMenuPreviewArgs args(const QString& name) {
    ItemMenuPreviewArgs a;
    a.vault = vault;
    a.item.id = QStringLiteral("i");
    a.item.name = name;
    a.item.size = 1234;
    // The promise is looked up when the card asks, so a test that puts a new one in its place gets
    // the new one served.
    a.thumbnail = [this](const QString&, quint64) { return thumb.future(); };
    a.videoThumbnail = [this](const QString&) { return videoThumb.future(); };
    return a;
  }
};

TEST_F(PreviewFixture, APhotoWithoutAThumbnailSaysThePreviewIsNotAvailable) {
  ItemMenuPreview preview(args(QStringLiteral("a.jpg")));
  EXPECT_EQ(preview.kind(), ItemMenuPreview::Kind::photo);
  EXPECT_EQ(preview.shows(), ItemMenuPreview::Shows::loading);
  thumb.setValue(std::nullopt);
  ASSERT_TRUE(testsupport::waitUntil([&] { return preview.shows() == ItemMenuPreview::Shows::unavailable; }));
}

// Until a reader of documents is installed a text document's card says
// that there is no preview, with the item's name.
TEST_F(PreviewFixture, ATextDocumentWithoutAReaderSaysThePreviewIsNotAvailable) {
  // Declared before the card, so the hook stays empty for as long as the card lives.
  engine::ScopedOverride<std::shared_ptr<DocumentThumbnailer>> none(vaultHooks().documentThumbnailer, nullptr);
  ItemMenuPreview preview(args(QStringLiteral("notes.md")));
  EXPECT_EQ(preview.kind(), ItemMenuPreview::Kind::text);
  ASSERT_TRUE(testsupport::waitUntil([&] { return preview.shows() == ItemMenuPreview::Shows::unavailable; }));
}

TEST_F(PreviewFixture, APasswordItemShowsItsIconNeverItsContent) {
  ItemMenuPreview secret(args(QStringLiteral("Bank.PVSECRET")));
  EXPECT_EQ(secret.kind(), ItemMenuPreview::Kind::other);
  EXPECT_EQ(secret.shows(), ItemMenuPreview::Shows::icon);
  ItemMenuPreviewArgs folder = args(QStringLiteral("Trips"));
  folder.item.isFolder = true;
  EXPECT_EQ(ItemMenuPreview(folder).shows(), ItemMenuPreview::Shows::icon);
  // Checked after both cards, so it covers the file and the folder.
  EXPECT_TRUE(vault->calls.empty()) << "nothing read";
}

TEST_F(PreviewFixture, AVideoWhoseClipFailsWaitsForItsThumbnail) {
  for (bool thumbArrives : {false, true}) {
    SCOPED_TRACE(thumbArrives);
    // Each round needs its own vault and promises: a promise can be settled only once, and
    // released must hold this round's URL alone.
    vault = std::make_shared<ClipVault>();
    clips.clear();
    thumb = {};
    videoThumb = {};
    // The card hangs on host because that is where the fake players are provided. args() runs
    // after the vault was replaced and so hands over the new one.
    ItemMenuPreview preview(args(QStringLiteral("clip.mp4")), &host);
    ASSERT_NE(preview.session(), nullptr);
    vault->url.setValue(url);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !clips.empty() && !clips.back()->url.isEmpty(); }));
    // Set before the error, so the query the error causes already finds the player idle and no
    // idle change is needed.
    clips.back()->idle = true;
    emit clips.back()->errorOccurred(QStringLiteral("bad stream"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return preview.session()->state().failed; }));
    EXPECT_EQ(preview.shows(), ItemMenuPreview::Shows::loading) << "the thumbnail request is still out";
    // The card decodes the bytes it gets, so the thumbnail has to be a real PNG.
    QImage frame(64, 36, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "PNG");
    // Answered only after the clip has failed: with a picture the card falls back to it, without
    // one nothing is left to show.
    videoThumb.setValue(thumbArrives ? std::optional<QByteArray>(png) : std::nullopt);
    const auto expected = thumbArrives ? ItemMenuPreview::Shows::picture : ItemMenuPreview::Shows::unavailable;
    ASSERT_TRUE(testsupport::waitUntil([&] { return preview.shows() == expected; }));
    EXPECT_EQ(vault->released, QStringList{url});
  }
}

}  // namespace
}  // namespace orlimar
