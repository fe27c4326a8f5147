/*
 * Drives the gallery's open, hidden view and folder commands against a real vault, with recorders
 * standing in for the screens that would show a file. The fixture wraps the vault so that item
 * reads can be held back, then builds a window, a navigator and one hidden view session that the
 * levels share. Tests add content straight to the underlying vault, push a level, act through its
 * commands and read the result from the recorders, the navigator or the level's listing. Work
 * finishes asynchronously, so a check follows an await, a frame settle or a polling wait.
 */
#include "engine/platform/platform_hooks.h"
#include "engine/testkit/settle.h"
#include "gallery_commands/gallery_open.h"

#include "engine/async/frame_scheduler.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_folders.h"
#include "gallery_commands/gallery_hidden_view.h"
#include "l10n/app_localizations.h"
#include "security/hidden_bar.h"
#include "security/hidden_items.h"
#include "security/testkit/hidden_test_support.h"
#include "shell/dialogs/dialog_card.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include <algorithm>
#include <memory>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::settleFrames;
using testing::await;

// A real vault whose item reads wait until released while holdReads is set.
class HoldingVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Looked at when a read is requested, so turning it off lets later reads through but does not
  // answer those already held; release() does that.
  bool holdReads = false;
  int reads = 0;

  // The real read starts at once in both modes, and holding delays only the delivery of its
  // result. The caller gets the future of a separate promise, which stays unfinished until
  // release() copies the real result into it.
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>& ids, uint8_t mode) override {
    ++reads;
    auto read = ForwardingVault::getManyVisible(ids, mode);
    if (!holdReads) return read;
    engine::Promise<std::vector<VaultItem>> answer;
    held_.push_back({read, answer});
    return answer.future();
  }
  // Answers the held reads in the order they were requested. The list is moved out first because
  // waiting for a read or setting a value can let other code run and request another read; that
  // one then lands in the emptied list instead of changing the vector being walked.
  void release() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [read, answer] : held) answer.setValue(await(read));
  }
  std::size_t heldCount() const { return held_.size(); }

 private:
  // The real result paired with the promise the caller is waiting on, oldest request first.
  std::vector<std::pair<engine::Future<std::vector<VaultItem>>, engine::Promise<std::vector<VaultItem>>>> held_;
};

// One recorded opening: which hook ran, and the item name it was handed. The name shows whether
// the opener passed on the listed item or the one it read again.
struct Opened {
  QString kind;
  QString name;
};

// Levels of a real vault in a window with a navigator, under one hidden view session; the
// viewer, editors and sharing are recorded.
class GalleryOpenTest : public testing::HiddenSessionTest {
 protected:
  // Held as a member so that the hook changes made in SetUp, and those single tests add later,
  // last for one test only.
  engine::ScopedOverride<GalleryCommandHooks> hooks_{galleryCommandHooks()};
  // Reports the application as being in front, so the outcome does not depend on whether the test
  // window really has focus.
  engine::ScopedOverride<std::function<bool()>> foreground_{engine::platformHooks().foreground, [] { return true; }};

  void SetUp() override {
    HiddenSessionTest::SetUp();
    // One object behind two pointers: vault is what the session and the levels receive, held gives
    // the tests the hold switch. Calls on real.vault go past the wrapper and are never held back.
    vault = held = std::make_shared<HoldingVault>(real.vault);
    startSession(vault);
    // Installation comes before the recorders are assigned below, so nothing it registers can
    // replace them.
    installGalleryCommands();
    installHiddenSourceAccess();
    // Builds a recorder for the hooks that share this signature. The ready future it returns makes
    // the screen look closed as soon as it was started, so a test never has to close one.
    const auto record = [this](const char* kind) {
      return [this, kind](QWidget*, std::shared_ptr<AppVault>, const VaultItem& item) {
        opened.push_back({QString::fromLatin1(kind), item.name});
        return engine::makeReadyFuture();
      };
    };
    GalleryCommandHooks& hooks = galleryCommandHooks();
    hooks.openSecret = record("secret");
    hooks.openText = record("text");
    hooks.openPdf = record("pdf");
    hooks.openMediaViewer = [this](QWidget*, MediaViewerRequest request) {
      // The name has to be read before the next statement moves the request away. A request
      // without a start item is recorded with an empty name.
      opened.push_back({QStringLiteral("media"), request.startItem ? request.startItem->name : QString()});
      requests.push_back(std::move(request));
      return engine::makeReadyFuture();
    };
    hooks.shareItems = [this](QWidget*, std::vector<VaultItem> items, QWidget*) {
      for (const VaultItem& item : items) shared.push_back(item.name);
      return engine::makeReadyFuture();
    };

    window = std::make_unique<QWidget>();
    window->resize(1000, 800);
    settings = std::make_unique<SettingsController>(preferences);
    SettingsScope::provide(window.get(), settings.get());
    nav = new engine::Navigator(window.get());
    // No layout manages the navigator, so it takes its size from the window by hand.
    nav->setGeometry(window->rect());
    session = new HiddenViewSession(vault, window.get());
    // Bound to the window before any level exists, so that levels pushed later work under the same
    // session and a visibility granted on one carries into the folders opened from it.
    bindHiddenScope(window.get(), session);
    window->show();
    settleFrames(nav);
  }

  void TearDown() override {
    // The window goes first, taking the navigator, levels and session created under it, while the
    // vault and the base fixture they use are still there.
    window.reset();
    HiddenSessionTest::TearDown();
  }

  // Returns the new item's id. An empty parent means the top of the vault. A level that is already
  // loaded does not list the file until it refreshes.
  QString file(const QString& parent, const QString& name) {
    return await(real.vault->importBytes(parent, name, QByteArray("bytes of ") + name.toUtf8(), 0, 0, 0, 2));
  }
  QString folder(const QString& parent, const QString& name) { return await(real.vault->createFolder(parent, name)); }

  // The section root, loaded.
  GalleryScreen& root(GalleryMode mode) {
    auto* level = new GalleryScreen(vault, mode, HiddenVisibility::exclude, {}, false, clock);
    nav->push(engine::fadeThrough(level));
    settleFrames(nav);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !level->state().loading; }));
    settleFrames(nav);
    return *level;
  }
  // The level on top of the navigator, loaded.
  GalleryScreen* top() {
    // The route's page may be the level itself or a widget that contains it, so both are tried.
    // The result is null when there is no route, no page or no level inside the page.
    engine::Route* route = nav->currentRoute();
    QWidget* page = route ? route->page() : nullptr;
    if (!page) return nullptr;
    auto* level = qobject_cast<GalleryScreen*>(page);
    if (!level) level = page->findChild<GalleryScreen*>();
    if (level) EXPECT_TRUE(testsupport::waitUntil([&] { return !level->state().loading; }));
    settleFrames(nav);
    return level;
  }
  static GalleryCommands& commands(GalleryScreen& level) { return *GalleryCommands::of(level); }
  // Looks only at what the level currently displays, so an empty result means "not listed", not
  // "not in the vault". The item is returned as a copy and stays usable, though possibly outdated,
  // after the listing is replaced.
  static std::optional<VaultItem> shown(const GalleryScreen& level, const QString& id) {
    const VaultItemList items = level.shownItems();
    const auto found = std::find_if(items->begin(), items->end(), [&](const VaultItem& item) { return item.id == id; });
    return found == items->end() ? std::nullopt : std::optional<VaultItem>(*found);
  }
  // Returns whatever level is on top afterwards. If the open was dropped, that is still the level
  // passed in, so a caller that must tell the two apart has to compare them.
  GalleryScreen* openFolder(GalleryScreen& level, const QString& id) {
    const std::optional<VaultItem> item = shown(level, id);
    EXPECT_TRUE(item);
    if (!item) return nullptr;
    await(commands(level).open().openItem(*item));
    settleFrames(nav);
    return top();
  }
  void open(GalleryScreen& level, const VaultItem& item) {
    await(commands(level).open().openItem(item));
    settleFrames(nav);
  }
  // Judges by the visibility the level ended up with, not by the request having completed: a
  // cancelled authentication also completes and gives false here. The listing may still be
  // reloading when this returns.
  bool grant(GalleryScreen& level, HiddenVisibility visibility) {
    await(commands(level).hiddenView().setHiddenVisibility(visibility));
    settleFrames(nav);
    return level.state().hiddenVisibility == visibility;
  }

  testing::RealVault real;
  std::shared_ptr<HoldingVault> held;
  std::shared_ptr<testing::MemoryStore> preferences = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<SettingsController> settings;
  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
  HiddenViewSession* session = nullptr;
  std::vector<Opened> opened;
  std::vector<MediaViewerRequest> requests;
  QStringList shared;
};

// The extension alone decides. "notes." has an empty one, while "README" and "pdf" have none, so
// all three are unsupported even though the last spells a known type.
TEST(GalleryOpenKindTest, DispatchesByNameIgnoringCase) {
  const std::vector<std::pair<const char*, GalleryOpenKind>> cases = {
      {"Notes.MD", GalleryOpenKind::text},          {"page.HTML", GalleryOpenKind::text},
      {"setup.conf", GalleryOpenKind::text},        {"Logins.PVSECRET", GalleryOpenKind::secret},
      {"report.pdf", GalleryOpenKind::pdf},         {"Report.PDF", GalleryOpenKind::pdf},
      {"backup.zip", GalleryOpenKind::unsupported}, {"README", GalleryOpenKind::unsupported},
      {"notes.", GalleryOpenKind::unsupported},     {"trip.JPG", GalleryOpenKind::media},
      {"clip.mov", GalleryOpenKind::media},         {"pdf", GalleryOpenKind::unsupported},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(galleryOpenKind(QString::fromLatin1(name)), kind) << name;
}

TEST_F(GalleryOpenTest, OpensByTheNameReadAgainAndOffersToShareWhatItCannotShow) {
  const QString notes = file("", "listed.zip");
  const QString zip = file("", "backup.zip");
  GalleryScreen& level = root(GalleryMode::files);
  // This copy keeps the name "listed.zip" while the vault's item is renamed below. Opening by the
  // stale name would lead to the share question; reaching the text editor proves that the name
  // read again was used.
  const std::optional<VaultItem> listed = shown(level, notes);
  ASSERT_TRUE(listed);
  await(real.vault->rename(notes, QStringLiteral("Notes.MD")));

  open(level, *listed);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, QStringLiteral("text"));
  EXPECT_EQ(opened[0].name, QStringLiteral("Notes.MD"));

  // Without a screen for it: the share question, whose confirm button shares the file.
  open(level, *shown(level, zip));
  EXPECT_EQ(opened.size(), 1u);
  VaultDialogButton* confirm = nullptr;
  // The dialog appears some frames later, so the search is repeated. The label comes from the
  // current localization, and hidden buttons are skipped because the click needs one on screen.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    for (auto* button : window->findChildren<VaultDialogButton*>())
      if (button->isVisible() && button->label() == AppLocalizations::current().share()) confirm = button;
    return confirm != nullptr;
  }));
  QTest::mouseClick(confirm, Qt::LeftButton);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return !shared.isEmpty();
  }));
  EXPECT_EQ(shared, QStringList{QStringLiteral("backup.zip")});

  // An editor that is not installed falls back to the same question.
  galleryCommandHooks().openPdf = {};
  shared.clear();
  const QString pdf = file("", "report.pdf");
  // The level was loaded before the PDF was added; without this refresh shown() would be empty and
  // dereferencing it undefined.
  await(level.refresh(true));
  open(level, *shown(level, pdf));
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(GalleryOpenTest, ASecondActivationIsIgnoredAndANewerOpenSupersedesTheFirst) {
  const QString a = file("", "a.txt");
  const QString b = file("", "b.txt");
  GalleryScreen& level = root(GalleryMode::files);
  const VaultItem itemA = *shown(level, a);
  const VaultItem itemB = *shown(level, b);

  // Holding the read keeps the first open in its preparing stage, the only time at which a second
  // activation can meet it.
  held->holdReads = true;
  auto first = commands(level).open().openItem(itemA);
  ASSERT_TRUE(testsupport::waitUntil([&] { return held->heldCount() == 1; }));
  auto again = commands(level).open().openItem(itemA);
  settleFrames(nav);
  EXPECT_TRUE(again.isFinished());
  // Still one held read: the repeated activation finished at once without asking the vault for
  // anything.
  EXPECT_EQ(held->heldCount(), 1u);
  held->release();
  await(first);
  settleFrames(nav);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, QStringLiteral("a.txt"));
  EXPECT_FALSE(commands(level).open().openInFlight());

  opened.clear();
  auto older = commands(level).open().openItem(itemA);
  ASSERT_TRUE(testsupport::waitUntil([&] { return held->heldCount() == 1; }));
  auto newer = commands(level).open().openItem(itemB);
  ASSERT_TRUE(testsupport::waitUntil([&] { return held->heldCount() == 2; }));
  // Switched off before the release so that any read made while the opens complete is answered
  // directly. The older read is answered first, yet only b.txt may be recorded, so the order of
  // the answers does not decide which open wins.
  held->holdReads = false;
  held->release();
  await(older);
  await(newer);
  settleFrames(nav);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].name, QStringLiteral("b.txt"));
}

TEST_F(GalleryOpenTest, TheViewerGetsTheFoldersPhotosAndVideosOrAPagedTimeline) {
  const QString trip = folder("", "Trip");
  // The sub-folder and the text file are there to be left out of the viewer's list, whose index
  // must count media only. If the level showed Sub, 1.jpg, 2.mp4, 3.png, then 2.mp4 would have
  // index 1 in the request, not 2.
  const QString one = file(trip, "1.jpg");
  folder(trip, "Sub");
  file(trip, "notes.txt");
  const QString two = file(trip, "2.mp4");
  const QString three = file(trip, "3.png");
  // A Photos folder level lists the folder's sub-folders and media.
  auto* inside = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude,
                                   {{trip, QStringLiteral("Trip")}}, false, clock);
  nav->push(engine::fadeThrough(inside));
  ASSERT_EQ(top(), inside);
  ASSERT_TRUE(shown(*inside, two));

  open(*inside, *shown(*inside, two));
  ASSERT_EQ(requests.size(), 1u);
  // Refers into requests, so it must not be read once that vector is cleared further down.
  const MediaViewerRequest& list = requests[0];
  QStringList ids;
  for (const VaultItem& item : list.items) ids << item.id;
  // The expected order is taken from the level instead of being written out, so the check holds
  // under whatever sort order the level uses.
  const VaultItemList order = inside->shownItems();
  QStringList expected;
  for (const VaultItem& item : *order)
    if (item.id == one || item.id == two || item.id == three) expected << item.id;
  EXPECT_EQ(ids, expected);
  ASSERT_GE(list.startIndex, 0);
  EXPECT_EQ(ids[list.startIndex], two);
  EXPECT_FALSE(list.totalCount);
  EXPECT_FALSE(list.itemLoader);
  EXPECT_EQ(list.hiddenMode, 0);

  // The Photos root on the paged timeline: the viewer pages through the catalog itself.
  nav->pop();
  settleFrames(nav);
  auto* photos = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock);
  nav->push(engine::fadeThrough(photos));
  settleFrames(nav);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !photos->state().loading && photos->usingPagedTimeline(); }));
  settleFrames(nav);
  const std::optional<VaultItem> photo = await(photos->state().pagedQuery->item(0));
  ASSERT_TRUE(photo);
  requests.clear();
  open(*photos, *photo);
  ASSERT_EQ(requests.size(), 1u);
  const MediaViewerRequest& paged = requests[0];
  // With paging the request carries no list: the start index is a position in the whole catalog,
  // and the start item comes along so that it is known before the loader is asked.
  EXPECT_TRUE(paged.items.empty());
  EXPECT_EQ(paged.startIndex, 0);
  EXPECT_EQ(paged.totalCount, photos->state().pagedQuery->total());
  ASSERT_TRUE(paged.startItem);
  EXPECT_EQ(paged.startItem->id, photo->id);
  ASSERT_TRUE(paged.itemLoader);
  EXPECT_EQ(await(paged.itemLoader(0))->id, photo->id);
}

TEST_F(GalleryOpenTest, ANestedLevelOpensOnTheNavigatorAndItsParentRefreshesSilentlyAfterwards) {
  const QString trip = folder("", "Trip");
  const QString inner = folder(trip, "Day 1");
  GalleryScreen& level = root(GalleryMode::files);
  GalleryScreen* inside = openFolder(level, trip);
  ASSERT_TRUE(inside);
  ASSERT_NE(inside, &level);
  ASSERT_EQ(inside->folderPath().size(), 1u);
  EXPECT_EQ(inside->folderPath()[0].id, trip);
  GalleryScreen* deeper = openFolder(*inside, inner);
  ASSERT_TRUE(deeper);
  ASSERT_EQ(deeper->folderPath().size(), 2u);

  // Meanwhile a file arrives at the root; the path bar's root button goes back to it.
  const QString added = file("", "added.txt");
  commands(*deeper).folders().goToFolderDepth(0);
  bool sawLoading = false;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    // Sampled on every round and kept once seen, because a loading state could come and go before
    // the wait ends and the final check alone would miss it.
    sawLoading = sawLoading || level.state().loading;
    return nav->routes().size() == 1 && shown(level, added).has_value();
  }));
  EXPECT_FALSE(sawLoading);
  EXPECT_FALSE(level.state().loading);
}

TEST_F(GalleryOpenTest, ExcludingInsideAHiddenTreeLeavesIt) {
  const QString privateFolder = folder("", ".private");
  const QString trips = folder(privateFolder, "trips");
  const QString flagged = folder("", "Flagged");
  const QString inner = folder(flagged, "inner");
  // Only the outer folder gets the flag. The inner one has neither a flag nor a leading dot and
  // counts as hidden solely through its parent.
  await(real.vault->setHidden({flagged}, true));
  file("", ".secret.txt");

  GalleryScreen& level = root(GalleryMode::files);
  ASSERT_TRUE(grant(level, HiddenVisibility::include));
  ASSERT_TRUE(shown(level, privateFolder));

  // .private/trips: back to the level that lists .private, which then excludes.
  GalleryScreen* p = openFolder(level, privateFolder);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state().hiddenVisibility, HiddenVisibility::include);
  GalleryScreen* t = openFolder(*p, trips);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->insideHiddenTree());
  // Requested on the deepest level but checked on the root: the nested levels are left, and it is
  // the root that takes the new visibility.
  await(commands(*t).hiddenView().setHiddenVisibility(HiddenVisibility::exclude));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return top() == &level && level.state().hiddenVisibility == HiddenVisibility::exclude && !level.state().loading;
  }));
  EXPECT_FALSE(shown(level, privateFolder));

  // A folder hidden by its flag (no leading dot): back to the section root.
  ASSERT_TRUE(grant(level, HiddenVisibility::include));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return shown(level, flagged).has_value();
  }));
  GalleryScreen* f = openFolder(level, flagged);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->insideHiddenTree());
  GalleryScreen* i = openFolder(*f, inner);
  ASSERT_TRUE(i);
  await(commands(*i).hiddenView().setHiddenVisibility(HiddenVisibility::exclude));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return top() == &level && level.state().hiddenVisibility == HiddenVisibility::exclude;
  }));
  EXPECT_EQ(nav->routes().size(), 1u);
  EXPECT_FALSE(shown(level, flagged));
}

TEST_F(GalleryOpenTest, TheBarNamesTheVisibilityAndRestoresTheDefaultView) {
  const QString hidden = file("", ".diary.txt");
  const QString plain = file("", "plain.txt");
  GalleryScreen& level = root(GalleryMode::files);
  GalleryHiddenView& view = commands(level).hiddenView();
  // The bar may not have been created yet or may exist hidden; both count as not showing.
  EXPECT_TRUE(!view.bar() || view.bar()->isHidden());

  // A cancelled authentication changes nothing.
  answerVerify(false);
  EXPECT_FALSE(grant(level, HiddenVisibility::include));
  EXPECT_TRUE(!view.bar() || view.bar()->isHidden());
  EXPECT_FALSE(shown(level, hidden));

  answerVerify(true);
  ASSERT_TRUE(grant(level, HiddenVisibility::include));
  ASSERT_TRUE(view.bar());
  EXPECT_TRUE(view.bar()->isVisible());
  EXPECT_EQ(view.bar()->title(), AppLocalizations::current().showingHiddenFiles());
  ASSERT_TRUE(testsupport::waitUntil([&] { return shown(level, hidden) && shown(level, plain); }));

  ASSERT_TRUE(grant(level, HiddenVisibility::only));
  EXPECT_EQ(view.bar()->title(), AppLocalizations::current().showingOnlyHiddenFiles());
  // The title follows the visibility at once, but the plain file leaves the listing only after the
  // reload, hence the wait.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return shown(level, hidden) && !shown(level, plain);
  }));

  QTest::mouseClick(view.bar()->endButton(), Qt::LeftButton);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settleFrames(nav);
    return level.state().hiddenVisibility == HiddenVisibility::exclude && !shown(level, hidden) && shown(level, plain);
  }));
  EXPECT_TRUE(view.bar()->isHidden());
}

TEST_F(GalleryOpenTest, TheCreateMenuFollowsTheSectionAndANewFolderTakesTheDefaultName) {
  const auto labels = [](const std::vector<VaultSheetAction>& entries) {
    QStringList out;
    for (const VaultSheetAction& entry : entries) out << (entry.isSeparator ? QStringLiteral("-") : entry.label);
    return out;
  };
  const AppLocalizations& texts = AppLocalizations::current();
  // An entry is offered only while its hook is set. Import is missing from the first check and
  // appears, with its separator, once importFiles is assigned.
  galleryCommandHooks().newTextDocument = [](QWidget*, std::shared_ptr<AppVault>, const QString&, const QString&) {
    return engine::makeReadyFuture();
  };
  GalleryScreen& files = root(GalleryMode::files);
  EXPECT_EQ(labels(commands(files).folders().creationActions()), (QStringList{texts.newFolder(), texts.newTextFile()}));
  galleryCommandHooks().importFiles = [](LibraryLevel&) { return engine::makeReadyFuture(); };
  EXPECT_EQ(labels(commands(files).folders().creationActions()),
            (QStringList{texts.importMedia(), QStringLiteral("-"), texts.newFolder(), texts.newTextFile()}));

  // The same default name goes to the vault again; the level lists both folders.
  folder("", texts.newFolder());
  await(commands(files).folders().newFolder());
  settleFrames(nav);
  int named = 0;
  // Counts by prefix because the two folders need not end up with identical names.
  for (const VaultItem& item : *files.shownItems()) named += item.isFolder && item.name.startsWith(texts.newFolder());
  EXPECT_EQ(named, 2);
  EXPECT_FALSE(commands(files).folders().creatingFolder());

  // The Photos root shown as a timeline has no folder context: Import alone.
  nav->pop();
  settleFrames(nav);
  auto* photos = new GalleryScreen(vault, GalleryMode::media, HiddenVisibility::exclude, {}, false, clock);
  nav->push(engine::fadeThrough(photos));
  ASSERT_EQ(top(), photos);
  ASSERT_TRUE(photos->timelineNoCtx());
  EXPECT_EQ(labels(commands(*photos).folders().creationActions()), QStringList{texts.importPhotos()});
  // Counted in the vault itself, since a timeline would not list a new folder. The equal count
  // afterwards shows that newFolder() creates nothing where there is no folder context.
  const std::size_t before = await(real.vault->listVisible(QString(), 0)).size();
  await(commands(*photos).folders().newFolder());
  EXPECT_EQ(await(real.vault->listVisible(QString(), 0)).size(), before);
}

}  // namespace
}  // namespace orlimar
