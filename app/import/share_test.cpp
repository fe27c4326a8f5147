// Sharing: the share folders and their sweep, the plain and redacted shares
// against a real vault with the share sheet and the runner's redaction
// replaced, and the library's share commands.

#include "documents/document_sharing.h"
#include "import/document_sharing_install.h"
#include "import/item_drag.h"
#include "import/private_temporaries.h"
#include "import/redact_channel.h"
#include "import/share_choices.h"
#include "import/share_pipeline.h"
#include "import/share_redaction.h"
#include "import/system_paste.h"

#include "engine/async/frame_scheduler.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/route.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_screen.h"
#include "gallery/folder_picker.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_folders.h"
#include "library_level/level_selection.h"
#include "gallery_commands/gallery_selection_control.h"
#include "import/import_sources.h"
#include "import/item_moves.h"
#include "import/item_moves_install.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "library_level/testkit/test_level_view.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "shell/dialogs/share_sheet.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/kit/kit_text.h"
#include "vault/bridge/native_handles.h"
#include "vault/media/testkit/jpeg_test_files.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QBuffer>
#include <QImage>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/time.h>

#include <limits>
#include <tuple>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;

// Sets the modification time of path (a link itself, not its target) to age seconds before now.
void age(const QString& path, const QDateTime& now, qint64 seconds) {
  const qint64 at = now.toSecsSinceEpoch() - seconds;
  const struct timeval times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::lutimes(QFile::encodeName(path).constData(), times), 0);
}

// The real vault, except that the export reports one byte more than it wrote.
class ShortExportVault final : public testing::ForwardingVault {
 public:
  explicit ShortExportVault(std::shared_ptr<AppVault> real) : ForwardingVault(real), real_(std::move(real)) {}
  engine::EventStream<ExportEvent> exportMany(const std::vector<ExportSpec>& specs) override {
    auto controller = std::make_shared<engine::StreamController<ExportEvent>>();
    const engine::EventStream<ExportEvent> out = controller->stream();
    listening_.push_back(std::make_shared<engine::Subscription>(real_->exportMany(specs).listen(
        [controller](const ExportEvent& event) {
          ExportEvent claimed = event;
          if (claimed.finished) claimed.total += 1;
          controller->add(claimed);
        },
        [controller](std::exception_ptr error) { controller->addError(error); },
        [controller] { controller->close(); })));
    return out;
  }

 private:
  std::shared_ptr<AppVault> real_;
  std::vector<std::shared_ptr<engine::Subscription>> listening_;
};

TEST(ShareNames, LastComponentTrimmedAndUniqueIgnoringCase) {
  struct Case {
    QStringList names;
    QStringList written;
  };
  const std::vector<Case> cases{
      {{"a.txt", "A.TXT", "a.txt"}, {"a.txt", "A (1).TXT", "a (2).txt"}},
      {{"IMG.JPG", "img.jpg"}, {"IMG.JPG", "img (1).jpg"}},
      {{".profile", ".profile"}, {".profile", ".profile (1)"}},
      {{"dir/sub\\x.jpg", "   ", "..", "a/"}, {"x.jpg", "file", "file (1)", "file (2)"}},
      {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (1).gz"}},
  };
  for (const Case& c : cases) {
    QSet<QString> used;
    QStringList written;
    for (const QString& name : c.names) written << shares::uniqueName(shares::safeName(name), used);
    EXPECT_EQ(written, c.written) << c.names.join(u',').toStdString();
  }
}

TEST(ShareSweep, RemovesStaleShareAndOpenFoldersAndEveryPickEntryButNeverFollowsLinks) {
  QTemporaryDir root, outside;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QDir dir(root.path());
  QFile(outside.filePath("keep.txt")).open(QIODevice::WriteOnly);
  struct Entry {
    const char* name;
    enum Kind { folder, file, link } kind;
    qint64 ageSeconds;
    bool stays;
  };
  const std::vector<Entry> entries{
      {"or_share_old", Entry::folder, 601, false},
      {"or_share_edge", Entry::folder, 600, true},
      {"or_share_new", Entry::folder, 10, true},
      {"or_open_old", Entry::folder, 700, false},
      {"or_share_file", Entry::file, 9999, true},
      {"or_pick_new", Entry::file, 0, false},
      {"or_pick_dir", Entry::folder, 0, false},
      {"or_share_link", Entry::link, 9999, false},
      {"other_old", Entry::folder, 9999, true},
      // Drag-out and paste folders go, whatever their age, once nobody holds them.
      {"drag-gone", Entry::folder, 0, false},
      {"paste-link", Entry::link, 0, false},
      // So do a sync store's copy fetched back for a comparison and an
      // object read whole from a store.
      {"check-sync-left", Entry::folder, 0, false},
      {"sync-left", Entry::folder, 0, false},
  };
  for (const Entry& e : entries) {
    const QString path = dir.filePath(QString::fromLatin1(e.name));
    if (e.kind == Entry::folder) {
      ASSERT_TRUE(dir.mkpath(path));
      QFile(path + "/inner.bin").open(QIODevice::WriteOnly);
    } else if (e.kind == Entry::file) {
      QFile(path).open(QIODevice::WriteOnly);
    } else {
      ASSERT_TRUE(QFile::link(outside.path(), path));
    }
    age(path, now, e.ageSeconds);
  }
  // Inside a folder the sweep removes, a link goes as a link.
  ASSERT_TRUE(QFile::link(outside.filePath("keep.txt"), dir.filePath("drag-gone/link.txt")));
  // A folder this process holds stays.
  OwnedTempFolder held(root.path(), QString::fromLatin1(OwnedTempFolder::kPastePrefix));
  QFile(held.filePath("picture.png")).open(QIODevice::WriteOnly);
  shares::sweepFolder(root.path(), now);
  EXPECT_TRUE(QFileInfo::exists(held.filePath("picture.png")));
  for (const Entry& e : entries) {
    const QFileInfo info(dir.filePath(QString::fromLatin1(e.name)));
    EXPECT_EQ(info.exists() || info.isSymLink(), e.stays) << e.name;
  }
  EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.txt")));
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::setReduceMotion(true);
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    clock.setWallTime(QDateTime::currentDateTimeUtc());
    installGalleryCommands();
    installGallerySharing();
    appVault() = real.vault;
    appUnlocked().setValue(true);
    root = engine::Paths::current().privateTempDir();
    host = std::make_unique<QWidget>();
    host->resize(1000, 800);
    SettingsScope::provide(host.get(), &settings);
    auto* overlay = new engine::Overlay(host.get());
    overlay->setGeometry(host->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    page = new QWidget;
    nav->push(engine::fadeThrough(page));
    host->show();
    nav->finishAnimations();
    runner.setMethodCallHandler(
        [this](engine::MethodCall call) -> QCoro::Task<engine::Value> { co_return redact(call); });
  }
  void TearDown() override {
    runner.setMethodCallHandler({});
    level_.reset();
    plainLevel_.reset();
    host.reset();
    settle();
    appVault() = nullptr;
    appUnlocked().setValue(false);
    engine::setReduceMotion(false);
  }

  QString add(const QString& name, const QByteArray& bytes = "bytes", const QString& parent = {}) {
    return await(real.vault->importBytes(parent, name, bytes, 0, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min(), 2));
  }
  void settle() {
    engine::testkit::settleFrames(nullptr, 5, [this] { clock.flush(); });
  }
  template<typename T>
  T run(const engine::Future<T>& future) {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      settle();
      if (nav) nav->finishAnimations();
      return future.isFinished();
    }));
    settle();
    return future.result();
  }
  // Clicks the named button of the route on top once it shows.
  bool click(const QString& name) {
    QAbstractButton* button = nullptr;
    testsupport::waitUntil([&] {
      settle();
      nav->finishAnimations();
      button = nullptr;
      for (QAbstractButton* candidate : host->findChildren<QAbstractButton*>(name)) {
        const engine::Route* route = engine::Route::of(candidate);
        if (candidate->isVisible() && route && route->isCurrent()) button = candidate;
      }
      return button != nullptr;
    });
    if (!button) return false;
    button->click();
    settle();
    return true;
  }
  QStringList shareFolders() const {
    return QDir(root).entryList({QStringLiteral("or_share_*")}, QDir::AllEntries | QDir::Hidden);
  }
  const AppLocalizations& t() { return AppLocalizations::current(); }

  // The runner's redaction: images come back behind "clean:", videos are copied behind it;
  // images fail while failImages.
  engine::Value redact(const engine::MethodCall& call) {
    redactCalls << call.method;
    if (call.method == QLatin1String("image")) {
      if (failImages) throw engine::PlatformException(QStringLiteral("failed"), QStringLiteral("no"));
      return engine::Value(QByteArray("clean:") + call.arguments["bytes"].toBytes());
    }
    const QString src = call.arguments["srcPath"].toString();
    const QString dst = call.arguments["dstPath"].toString();
    QFile in(src);
    in.open(QIODevice::ReadOnly);
    QFile out(dst);
    out.open(QIODevice::WriteOnly);
    out.write("clean:" + in.readAll());
    return engine::Value(dst);
  }

  // What reached the sheet and what the user then copied.
  struct Sheet {
    QString detail;
    QString note;
    bool offersOpen = false;
  };
  ShareSheetDesktop fakeDesktop() {
    ShareSheetDesktop desktop;
    desktop.present = [this](QWidget*, VaultShareSheet* sheet) {
      Sheet shown;
      if (auto* detail = sheet->findChild<KitText*>(QStringLiteral("share-sheet-detail")))
        shown.detail = detail->text();
      if (auto* note = sheet->findChild<KitText*>(QStringLiteral("share-sheet-note"))) shown.note = note->text();
      shown.offersOpen = sheet->button(ShareSheetChoice::open) != nullptr;
      sheets.push_back(shown);
      delete sheet;
      if (holdSheet) return held.emplace().future();
      return engine::makeReadyFuture(choice);
    };
    desktop.setClipboard = [this](QMimeData* data) {
      copied.clear();
      copiedText = data->text();
      for (const QUrl& url : data->urls()) {
        QFile file(url.toLocalFile());
        file.open(QIODevice::ReadOnly);
        copied.push_back({QFileInfo(file).fileName(), file.readAll()});
        copiedFolders << QFileInfo(file).absolutePath();
      }
      delete data;
    };
    return desktop;
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  QTemporaryDir home;
  engine::ScopedOverride<std::optional<engine::Paths>> paths{engine::platformHooks().paths, engine::Paths(home.path())};
  engine::ScopedOverride<GalleryCommandHooks> hooks{galleryCommandHooks()};
  engine::ScopedOverride<std::function<bool()>> foreground{engine::platformHooks().foreground, [] { return true; }};
  ShareSheetChoice choice = ShareSheetChoice::copy;
  bool opens = true;       // the desktop has an application for the copies
  bool holdSheet = false;  // the sheet stays open until held is completed
  std::optional<engine::Promise<ShareSheetChoice>> held;
  std::vector<Sheet> sheets;
  std::vector<std::pair<QString, QByteArray>> copied;
  QStringList copiedFolders;
  QString copiedText;
  engine::ScopedOverride<ShareSheetDesktop> desktop{shareSheetDesktop(), fakeDesktop()};
  engine::ScopedOverride<std::function<bool(const QUrl&)>> open{engine::platformHooks().openUrl,
                                                                [this](const QUrl&) { return opens; }};
  engine::MethodChannel runner{redact_channel::name.toString(), engine::BinaryMessenger::platform()};
  QStringList redactCalls;
  bool failImages = false;
  RealVault real;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QString root;
  std::unique_ptr<QWidget> host;
  engine::Navigator* nav = nullptr;
  QWidget* page = nullptr;
  std::unique_ptr<GalleryScreen> level_;
  std::unique_ptr<testing::TestLevelView> plainLevel_;
  std::unique_ptr<LocaleScope> locale_;
};

TEST_F(ShareTest, RepeatedIdsShareOnceAndTheFolderLastsUntilTheSweepAfterAHandOff) {
  std::vector<ShareItem> items;
  for (int i = 0; i < 9; ++i) {
    const QString name = QStringLiteral("n%1.pdf").arg(i);
    items.push_back({add(name, name.toUtf8()), name});
  }
  const ShareItem again = items[7];
  items.insert(items.begin() + 3, again);  // ten items, one id twice
  ASSERT_EQ(items.size(), 10u);

  run(dispatchShare(
      page, real.vault, items, [] { return true; }, false));
  ASSERT_EQ(copied.size(), 9u);
  QStringList order;
  for (const auto& [name, bytes] : copied) {
    order << name;
    EXPECT_EQ(bytes, name.toUtf8());
  }
  EXPECT_EQ(order,
            QStringList({"n0.pdf", "n1.pdf", "n2.pdf", "n7.pdf", "n3.pdf", "n4.pdf", "n5.pdf", "n6.pdf", "n8.pdf"}));
  // Handed on: the copies stay for the receiver, in a folder only this user may enter.
  ASSERT_EQ(shareFolders().size(), 1);
  const QString handedOff = copiedFolders.first();
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(handedOff).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Dismissed: that share's folder goes at once; the handed-off one is still young.
  choice = ShareSheetChoice::dismissed;
  run(dispatchShare(
      page, real.vault, {items[0]}, [] { return true; }, false));
  EXPECT_EQ(shareFolders(), QStringList({QFileInfo(handedOff).fileName()}));

  // After a restart more than 600 s later the start-up sweep removes it.
  age(handedOff, clock.wallNow(), 0);
  clock.advance(601s);
  run(sweepShareTemp());
  EXPECT_TRUE(shareFolders().isEmpty());
}

TEST_F(ShareTest, AnExportOneByteShortFailsAndLeavesNoFolder) {
  const QString id = add(QStringLiteral("doc.pdf"), QByteArray(300, 'p'));
  auto vault = std::make_shared<ShortExportVault>(real.vault);
  const engine::Future<ShareOutcome> shared =
      shareVaultFiles(page, vault, {{id, QStringLiteral("doc.pdf")}}, [] { return true; });
  EXPECT_TRUE(testsupport::waitUntil([&] {
    settle();
    return shared.isFinished();
  }));
  EXPECT_THROW(shared.result(), std::runtime_error);
  EXPECT_TRUE(sheets.empty());
  EXPECT_TRUE(shareFolders().isEmpty());
}

TEST_F(ShareTest, ASingleTextFileGoesAsTextEvenRedactedAndABlankOneSharesNothing) {
  const QString notes = add(QStringLiteral("notes.txt"), QByteArray("line one\nline two"));
  const QString blank = add(QStringLiteral("blank.md"), QByteArray(" \n\t"));
  run(dispatchShare(
      page, real.vault, {{notes, QStringLiteral("notes.txt")}}, [] { return true; }, true));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_FALSE(sheets[0].offersOpen);
  EXPECT_EQ(copiedText, QStringLiteral("line one\nline two"));
  EXPECT_TRUE(redactCalls.isEmpty());
  run(dispatchShare(
      page, real.vault, {{blank, QStringLiteral("blank.md")}}, [] { return true; }, true));
  EXPECT_EQ(sheets.size(), 1u);
  EXPECT_TRUE(shareFolders().isEmpty());
  // A UTF-16 text goes as the words it holds, read by its byte order mark.
  const QString words = QStringLiteral("Grüße aus Köln, 日本語");
  QByteArray utf16("\xFF\xFE", 2);
  for (const QChar c : words) utf16.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
  const QString greeting = add(QStringLiteral("greeting.txt"), utf16);
  run(dispatchShare(
      page, real.vault, {{greeting, QStringLiteral("greeting.txt")}}, [] { return true; }, true));
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(copiedText, words);
}

// The sheet names a text by its document, never by its words: the shared text document and
// the text editor's share alike.
TEST_F(ShareTest, TheSheetOfATextDocumentShowsItsNameNotItsWords) {
  engine::ScopedOverride<DocumentSharing> sharing{documentSharing()};
  installDocumentSharing();
  const QByteArray words("my secret plans for tomorrow");
  const QString diary = add(QStringLiteral("diary.md"), words);
  run(dispatchShare(
      page, real.vault, {{diary, QStringLiteral("diary.md")}}, [] { return true; }, false));
  run(documentSharing().shareText(page, QString::fromUtf8(words), QStringLiteral("draft.txt"), [] { return true; }));
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].detail, QStringLiteral("diary.md"));
  EXPECT_EQ(sheets[1].detail, QStringLiteral("draft.txt"));
  // What goes on is still the text itself.
  EXPECT_EQ(copiedText, QString::fromUtf8(words));
}

// Every copy on disk goes at once when the copies are removed (what quitting and locking
// do): a share the sheet handed on, one whose sheet is still open, a drag-out copy the
// receiver still holds and a pasted picture an import still uses. Their owners may let go
// afterwards; nothing of the content is left.
TEST_F(ShareTest, RemovingThePrivateCopiesLeavesNoCopyOfAnyKind) {
  const QByteArray marker("ORLIMAR-PRIVATE-COPY");
  const QString id = add(QStringLiteral("photo.jpg"), marker);
  const auto holding = [&](const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (file.open(QIODevice::ReadOnly) && file.readAll().contains(marker)) out << file.fileName();
    }
    return out;
  };
  run(dispatchShare(
      page, real.vault, {{id, QStringLiteral("photo.jpg")}}, [] { return true; }, false));
  ASSERT_EQ(copied.size(), 1u);  // handed on by "Copy": the folder stays for the receiver
  holdSheet = true;
  const engine::Future<void> open = dispatchShare(
      page, real.vault, {{id, QStringLiteral("photo.jpg")}}, [] { return true; }, false);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return held.has_value();
  }));
  DragOutCopy dragged = writeDragOutCopy(real.vault, id, QStringLiteral("photo.jpg"), quint64(marker.size()));
  PastedPaths pasted =
      pastedPathsFor({ClipboardFile{.name = QStringLiteral("clipboard-image.png"), .path = {}, .bytes = marker}});
  ASSERT_EQ(holding(root).size(), 4) << holding(root).join(u' ').toStdString();

  EXPECT_EQ(removePrivateCopies(), 4);
  EXPECT_EQ(holding(root), QStringList());
  EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
  // Nothing is left to remove a second time; the owners let go without a fault.
  EXPECT_EQ(removePrivateCopies(), 0);
  dragged = {};
  pasted = {};
  held->setValue(ShareSheetChoice::dismissed);
  run(open);
  EXPECT_TRUE(shareFolders().isEmpty());
}

TEST_F(ShareTest, RedactedShareSendsRunnerCopiesAndLeavesOtherFilesUnchanged) {
  const QString photo = add(QStringLiteral("a.png"), "png");
  const QString clip = add(QStringLiteral("clip.mp4"), "movie");
  const QString doc = add(QStringLiteral("doc.pdf"), "pdf");
  // TIFF and camera raw files carry metadata too, though they are not of the image kind.
  const QString scan = add(QStringLiteral("scan.TIF"), "tiff");
  const QString raw = add(QStringLiteral("RAW_01.dng"), "dng");
  run(dispatchShare(
      page, real.vault,
      {{photo, QStringLiteral("a.png")},
       {clip, QStringLiteral("clip.mp4")},
       {doc, QStringLiteral("doc.pdf")},
       {scan, QStringLiteral("scan.TIF")},
       {raw, QStringLiteral("RAW_01.dng")}},
      [] { return true; }, true));
  const std::vector<std::pair<QString, QByteArray>> expected{{"a.png", "clean:png"},
                                                             {"clip.mp4", "clean:movie"},
                                                             {"doc.pdf", "pdf"},
                                                             {"scan.TIF", "clean:tiff"},
                                                             {"RAW_01.dng", "clean:dng"}};
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(redactCalls, QStringList({"image", "video", "image", "image"}));
  // The plain video copy is gone once its redacted copy exists.
  ASSERT_EQ(shareFolders().size(), 1);
  EXPECT_TRUE(QDir(root + "/" + shareFolders().first() + "/.src").isEmpty());
}

TEST_F(ShareTest, WhatCannotBeRedactedStopsTheWholeShareAndOffersARetry) {
  struct Case {
    const char* name;
    bool failImages;
  };
  // A PNG the runner fails on (beside a file that would redact), and a video the runner does not take.
  for (const Case& c : {Case{"b.png", true}, Case{"clip.avi", false}}) {
    SCOPED_TRACE(c.name);
    failImages = c.failImages;
    sheets.clear();
    const QString id = add(QString::fromLatin1(c.name), "media");
    const QString other = add(QStringLiteral("ok.mp4"), "movie");
    const engine::Future<void> shared = dispatchShare(
        page, real.vault, {{other, QStringLiteral("ok.mp4")}, {id, QString::fromLatin1(c.name)}}, [] { return true; },
        true);
    ASSERT_TRUE(click(QStringLiteral("VaultDialogConfirm")));  // "Try again": the same again
    ASSERT_TRUE(click(QStringLiteral("VaultDialogCancel")));
    run(shared);
    EXPECT_TRUE(sheets.empty());
    EXPECT_TRUE(shareFolders().isEmpty());
  }
}

TEST_F(ShareTest, WithoutTheRunnerAJpegLosesEveryMetadataSegmentButItsOrientation) {
  runner.setMethodCallHandler({});
  // The orientation segment the strip writes back: Exif, big-endian TIFF, one entry 0x0112 = 6.
  const QByteArray orientation =
      QByteArray::fromHex("ffe100224578696600004d4d002a00000008000101120003000000010006000000000000");
  ASSERT_EQ(orientation.size(), 36);
  QByteArray plain;
  QBuffer buffer(&plain);
  buffer.open(QIODevice::WriteOnly);
  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(&buffer, "JPEG"));
  const QByteArray xmp =
      testing::jpegSegment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/", 29) +
                                     "<x:xmpmeta><exif:GPSLatitude>48,51N</exif:GPSLatitude></x:xmpmeta>");
  const QByteArray photo = plain.left(2) + orientation + xmp + plain.mid(2);
  const QString id = add(QStringLiteral("p.JPG"), photo);
  run(dispatchShare(
      page, real.vault, {{id, QStringLiteral("p.JPG")}}, [] { return true; }, true));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].second, plain.left(2) + orientation + plain.mid(2));

  // Other pictures have no fallback: nothing is shared.
  const QString png = add(QStringLiteral("p.png"), "png");
  const engine::Future<void> refused = dispatchShare(
      page, real.vault, {{png, QStringLiteral("p.png")}}, [] { return true; }, true);
  ASSERT_TRUE(click(QStringLiteral("VaultDialogCancel")));
  run(refused);
  EXPECT_EQ(sheets.size(), 1u);
}

TEST_F(ShareTest, AnEmptyScopeAsksAndThenSharesThePlainFiles) {
  for (RedactField field : kRedactFields) await(settings.setRedactField(field, false));
  const QString photo = add(QStringLiteral("p.jpg"), "jpeg with metadata");
  const engine::Future<void> shared = dispatchShare(
      page, real.vault, {{photo, QStringLiteral("p.jpg")}}, [] { return true; }, true);
  ASSERT_TRUE(click(QStringLiteral("VaultDialogConfirm")));  // "Share with metadata"
  run(shared);
  const std::vector<std::pair<QString, QByteArray>> expected{{"p.jpg", "jpeg with metadata"}};
  EXPECT_EQ(copied, expected);
  EXPECT_TRUE(redactCalls.isEmpty());
}

TEST_F(ShareTest, TheRedactedChoiceAndTheSheetSayWhatTheScopeRemoves) {
  const QString dot = QStringLiteral(" \u00B7 ");
  const QString photo = add(QStringLiteral("p.jpg"), "jpeg");
  const QString doc = add(QStringLiteral("d.pdf"), "pdf");
  struct Case {
    qint64 bits;
    QString subtitle;
  };
  const std::vector<Case> cases{
      {RedactScope::kAllBits, t().shareRedactedSubtitle()},
      {1 | 2 | 4, t().shareRedactedSubtitle()},
      {1, t().shareRedactedFields(t().redactGps())},
      {2 | 4 | 8, t().shareRedactedFields(t().redactDevice() + dot + t().redactTime() + dot + t().redactSoftware())},
      {4 | 16, t().shareRedactedFields(t().redactTime() + dot + t().redactMaker())},
      {0, t().shareNormalSubtitle()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    for (RedactField field : kRedactFields)
      await(settings.setRedactField(field, RedactScope::fromBits(c.bits).contains(field)));
    const std::vector<VaultSheetAction> entries = shareChoiceActions(page, {}, {});
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].subtitle, c.subtitle);
    if (c.bits == 0) continue;  // asks first; the plain share then says it keeps everything (below)
    sheets.clear();
    run(dispatchShare(
        page, real.vault, {{photo, QStringLiteral("p.jpg")}}, [] { return true; }, true));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].note, t().shareRedactedShort() + dot + c.subtitle);
  }
  // Originals say so, and so does a redacted share that had nothing to redact.
  for (RedactField field : kRedactFields) await(settings.setRedactField(field, true));
  const QString original = t().shareNormalShort() + dot + t().shareNormalSubtitle();
  for (const auto& [id, name, redacted] :
       {std::tuple{photo, QStringLiteral("p.jpg"), false}, std::tuple{doc, QStringLiteral("d.pdf"), true}}) {
    sheets.clear();
    run(dispatchShare(
        page, real.vault, {{id, name}}, [] { return true; }, redacted));
    ASSERT_EQ(sheets.size(), 1u) << name.toStdString();
    EXPECT_EQ(sheets[0].note, original) << name.toStdString();
  }
}

TEST_F(ShareTest, TheSettingsEntryOpensTheSharingPageWhereTheApplicationServesIt) {
  // Nothing served: the two choices alone.
  EXPECT_EQ(shareChoiceActions(page, {}, {}).size(), 2u);
  std::vector<QWidget*> opened;
  ShareSettingsOpener opener{.open = [&](QWidget* context) { opened.push_back(context); }};
  engine::Scope<ShareSettingsOpener>::provide(page->window(), &opener);
  const std::vector<VaultSheetAction> entries = shareChoiceActions(page, {}, {});
  engine::Scope<ShareSettingsOpener>::withdraw(page->window());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].label, t().redactSettingsEntry());
  entries[3].onTap();
  EXPECT_EQ(opened, std::vector<QWidget*>{page});
}

TEST_F(ShareTest, CopiesNoApplicationCanOpenGoAtOnceAndTheShareFails) {
  const QString photo = add(QStringLiteral("p.jpg"), "jpeg");
  choice = ShareSheetChoice::open;
  opens = false;
  struct Case {
    const char* what;
    std::function<engine::Future<void>()> share;
    bool throws;  // shareBytes hands the failure to its caller, dispatchShare reports it
  };
  const auto dispatched = [&](bool redacted) {
    return [&, redacted] { return dispatchShare(page, real.vault, {{photo, "p.jpg"}}, {}, redacted); };
  };
  const std::vector<Case> cases{
      {"plain", dispatched(false), false},
      {"redacted", dispatched(true), false},
      {"bytes", [&] { return shareBytes(page, "csv", QStringLiteral("list.csv"), [] { return true; }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VaultActionFeedback& feedback = shareFailureFeedback(page);
    feedback.clear();
    const engine::Future<void> shared = c.share();
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settle();
      return shared.isFinished();
    }));
    EXPECT_EQ(shared.hasError(), c.throws);
    if (!c.throws)
      EXPECT_TRUE(feedback.ownedFailure() || feedback.hasPendingPlacement() || feedback.hasPublishedStatus());
    EXPECT_TRUE(shareFolders().isEmpty());
  }
  // Opened: the copies stay for the application reading them.
  opens = true;
  run(dispatchShare(
      page, real.vault, {{photo, QStringLiteral("p.jpg")}}, [] { return true; }, false));
  EXPECT_EQ(shareFolders().size(), 1);
}

// ---- The library's commands ------------------------------------------------------------------

class GalleryShareTest : public ShareTest {
 protected:
  // The gallery's level, for what needs its grid and its keys.
  GalleryScreen& level() {
    level_ = std::make_unique<GalleryScreen>(real.vault, GalleryMode::files, HiddenVisibility::exclude,
                                             std::vector<GalleryFolderEntry>{}, false, clock, page);
    level_->resize(1000, 800);
    level_->show();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !level_->state().loading; }));
    settle();
    return *level_;
  }
  // A level alone on the page: what the share commands work on.
  testing::TestLevelView& plainLevel() {
    plainLevel_ = std::make_unique<testing::TestLevelView>(real.vault, GalleryMode::files,
                                                           std::vector<GalleryFolderEntry>{}, clock, page);
    plainLevel_->resize(1000, 800);
    plainLevel_->show();
    settle();
    return *plainLevel_;
  }
  std::vector<VaultItem> files(const QString& stem, int count, const QString& parent = {}) {
    std::vector<VaultItem> out;
    for (int i = 0; i < count; ++i) {
      const QString name = QStringLiteral("%1%2.pdf").arg(stem).arg(i);
      out.push_back(VaultItem{.id = add(name, name.toUtf8(), parent), .name = name});
    }
    return out;
  }
};

TEST_F(GalleryShareTest, MoreThanTwentyFilesAskWithTheirCountAndFoldersShareTheirFiles) {
  testing::TestLevelView& shown = plainLevel();
  // Twenty files: no question, and only documents: no choice menu either.
  run(GalleryShare::of(shown.model()).shareChoiceMenu(files("d", 20), nullptr, QPoint(10, 10)));
  EXPECT_EQ(copied.size(), 20u);
  EXPECT_EQ(host->findChild<FrostedMenu*>(), nullptr);

  // A folder of thirty files shared alone asks for thirty; the folder itself is not shared.
  const QString folder = await(real.vault->createFolder(QString(), QStringLiteral("box")));
  files("f", 30, folder);
  copied.clear();
  const engine::Future<void> shared =
      GalleryShare::of(shown.model())
          .shareItems({VaultItem{.id = folder, .name = QStringLiteral("box"), .isFolder = true}});
  testsupport::waitUntil([&] {
    settle();
    return host->findChild<QWidget*>(QStringLiteral("VaultDialogConfirm")) != nullptr;
  });
  auto* message = host->findChild<KitText*>(QStringLiteral("VaultConfirmMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), t().shareManyConfirm(30));
  ASSERT_TRUE(click(QStringLiteral("VaultDialogConfirm")));
  run(shared);
  EXPECT_EQ(copied.size(), 30u);
}

TEST_F(GalleryShareTest, AShareFromAScreenOverTheLevelStartsThere) {
  testing::TestLevelView& shown = plainLevel();
  const std::vector<VaultItem> one = files("v", 1);
  // The viewer covers the level: the share is the viewer's, not the covered level's.
  auto* viewer = new QWidget;
  nav->push(engine::fadeThrough(viewer));
  nav->finishAnimations();
  run(GalleryShare::of(shown.model()).shareItems(one));
  EXPECT_TRUE(copied.empty());
  run(GalleryShare::of(shown.model()).shareItems(one, viewer));
  EXPECT_EQ(copied.size(), 1u);
}

TEST_F(GalleryShareTest, AFolderOpensTheChoicesWhereOneChoiceStartsOneShareAndTheRouteTakesOneAtATime) {
  testing::TestLevelView& shown = plainLevel();
  const QString folder = await(real.vault->createFolder(QString(), QStringLiteral("docs")));
  files("x", 2, folder);
  const VaultItem box{.id = folder, .name = QStringLiteral("docs"), .isFolder = true};
  // Without an anchor or a position the choices come as an action sheet.
  holdSheet = true;
  const engine::Future<void> choosing = GalleryShare::of(shown.model()).shareChoiceMenu({box});
  VaultActionSheet* choices = nullptr;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    nav->finishAnimations();
    choices = host->findChild<VaultActionSheet*>();
    return choices != nullptr;
  }));
  ASSERT_EQ(choices->entries().front().label, t().shareNormal());
  // The plain choice twice in quick succession: one share.
  choices->activate(0, false);
  choices->activate(0, false);
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return !sheets.empty();
  }));
  EXPECT_TRUE(GalleryShare::of(shown.model()).shareBusy());
  // While that share's sheet is open, a second share from the same route does nothing.
  run(GalleryShare::of(shown.model()).shareItems(files("y", 1)));
  EXPECT_EQ(sheets.size(), 1u);
  held->setValue(ShareSheetChoice::copy);
  run(choosing);
  EXPECT_EQ(copied.size(), 2u);
  EXPECT_EQ(sheets.size(), 1u);
  EXPECT_FALSE(GalleryShare::of(shown.model()).shareBusy());
}

// ---- The keyboard after a dialog over the level -------------------------------------------------

// The keyboard is back on the library level once the import dialog, the folder picker (Move,
// Duplicate) or the share sheet closes, however it closed: the next key acts on the level
// without a click. Real key events on a level over a real vault, with the real sheet.
enum class Dialog { importFiles, move, duplicate, share };
enum class Close { cancelled, accepted };

class LevelFocusTest : public GalleryShareTest {
 protected:
  void SetUp() override {
    GalleryShareTest::SetUp();
    installItemMoves();
    installImportSources();
    box = await(real.vault->createFolder(QString(), QStringLiteral("box")));
    for (const char* name : {"a.txt", "b.txt"}) add(QString::fromLatin1(name), "text");
    host->activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return QApplication::activeWindow() == host.get(); }));
  }

  GalleryCommands& commands() { return *GalleryCommands::of(*level_); }
  void settleAll() {
    settle();
    nav->finishAnimations();
    settle();
  }
  template<typename T>
  T* waitFor(const std::function<T*()>& find) {
    T* found = nullptr;
    testsupport::waitUntil([&] {
      settleAll();
      found = find();
      return found != nullptr;
    });
    return found;
  }
  FolderPicker* readyPicker(FolderPicker* not_ = nullptr) {
    return waitFor<FolderPicker>([&]() -> FolderPicker* {
      engine::Route* route = nav->currentRoute();
      auto* top = route ? qobject_cast<FolderPicker*>(route->page()) : nullptr;
      if (!top && route && route->page()) top = route->page()->findChild<FolderPicker*>();
      return top && top != not_ && !top->isLoading() && top->ready() ? top : nullptr;
    });
  }
  // Goes into box and chooses it, or cancels at the root.
  void answerPicker(Close close) {
    FolderPicker* atRoot = readyPicker();
    ASSERT_TRUE(atRoot);
    if (close == Close::cancelled) {
      atRoot->cancel();
      return;
    }
    const auto it = std::find_if(atRoot->folders().begin(), atRoot->folders().end(),
                                 [&](const VaultItem& folder) { return folder.id == box; });
    ASSERT_NE(it, atRoot->folders().end());
    atRoot->openFolder(*it);
    FolderPicker* inBox = readyPicker(atRoot);
    ASSERT_TRUE(inBox);
    inBox->chooseButton()->click();
  }

  // The sheet is the real one on the navigator.
  engine::ScopedOverride<decltype(ShareSheetDesktop::present)> realSheet{shareSheetDesktop().present,
                                                                         desktop.previous().present};
  QTemporaryDir outside;
  QString box;
};

TEST_F(LevelFocusTest, AfterTheImportDialogThePickerAndTheShareSheetTheNextKeyActsOnTheLevel) {
  struct Case {
    Dialog dialog;
    Close close;
    QKeyCombination key;
  };
  const Case cases[] = {
      {Dialog::importFiles, Close::cancelled, Qt::Key_Home},
      {Dialog::importFiles, Close::accepted, Qt::CTRL | Qt::Key_F},
      {Dialog::move, Close::cancelled, Qt::CTRL | Qt::Key_F},
      {Dialog::move, Close::accepted, Qt::CTRL | Qt::Key_Z},
      {Dialog::duplicate, Close::cancelled, Qt::Key_Home},
      {Dialog::duplicate, Close::accepted, Qt::CTRL | Qt::Key_Z},
      {Dialog::share, Close::cancelled, Qt::Key_Home},
      {Dialog::share, Close::accepted, Qt::CTRL | Qt::Key_F},
  };
  QFile picked(outside.filePath(QStringLiteral("picked.txt")));
  ASSERT_TRUE(picked.open(QIODevice::WriteOnly));
  picked.write("picked");
  picked.close();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dialog " << int(c.dialog) << " close " << int(c.close) << " key "
                                      << QKeySequence(c.key).toString().toStdString());
    GalleryScreen& shown = level();
    ASSERT_TRUE(shown.state().shownItems);
    const auto firstFile = std::find_if(shown.state().shownItems->begin(), shown.state().shownItems->end(),
                                        [](const VaultItem& item) { return !item.isFolder; });
    ASSERT_NE(firstFile, shown.state().shownItems->end());
    const VaultItem a = *firstFile;
    // Where a click on the level's app bar leaves the keyboard.
    if (auto* bar = commands().appBar()) {
      bar->setFocusPolicy(Qt::StrongFocus);
      bar->setFocus(Qt::MouseFocusReason);
    }
    engine::Future<void> done = engine::makeReadyFuture();
    switch (c.dialog) {
      case Dialog::importFiles: {
        done = galleryCommandHooks().importFiles(shown.model());
        auto* dialog = waitFor<QFileDialog>([] {
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QFileDialog*>(top); found && found->isVisible()) return found;
          return static_cast<QFileDialog*>(nullptr);
        });
        ASSERT_TRUE(dialog);
        if (c.close == Close::cancelled) {
          dialog->reject();
        } else {
          dialog->selectFile(picked.fileName());
          QMetaObject::invokeMethod(dialog, "accept");
        }
        // The window manager gives the main window its activation back.
        host->activateWindow();
        break;
      }
      case Dialog::move:
        done = galleryCommandHooks().moveTo(shown.model(), {a.id});
        answerPicker(c.close);
        break;
      case Dialog::duplicate:
        done = commands().folders().duplicate(a);
        answerPicker(c.close);
        break;
      case Dialog::share: {
        done = GalleryShare::of(shown.model()).shareItems({a});
        auto* sheet = waitFor<VaultShareSheet>([&]() -> VaultShareSheet* {
          for (VaultShareSheet* open : host->findChildren<VaultShareSheet*>())
            if (!open->isDone() && open->isVisible()) return open;
          return nullptr;
        });
        ASSERT_TRUE(sheet);
        sheet->button(c.close == Close::cancelled ? ShareSheetChoice::dismissed : ShareSheetChoice::copy)->click();
        break;
      }
    }
    // The import an accepted dialog starts goes on while the keys act; everything else has ended.
    if (c.dialog == Dialog::importFiles && c.close == Close::accepted)
      settleAll();
    else
      run(done);
    ASSERT_TRUE(testsupport::waitUntil([&] {
      settleAll();
      return QApplication::activeWindow() == host.get();
    }));

    // The key goes where the desktop sends it: to the widget with the keyboard focus.
    ASSERT_TRUE(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), c.key.key(), c.key.keyboardModifiers());
    settleAll();
    const QWidget* focus = QApplication::focusWidget();
    const std::string where =
        focus ? focus->metaObject()->className() + std::string(" ") + focus->objectName().toStdString()
              : std::string("nothing");
    if (c.key.key() == Qt::Key_Home) {
      ASSERT_TRUE(shown.state().shownItems && !shown.state().shownItems->empty());
      EXPECT_EQ(commands().selection().model().focusId(), shown.state().shownItems->front().id) << where;
    } else if (c.key.key() == Qt::Key_F) {
      EXPECT_TRUE(shown.state().searching) << where;
    } else {
      // Undo took the level's newest entry (the move, the copy) over to the redo list.
      EXPECT_TRUE(testsupport::waitUntil([&] {
        settleAll();
        return LevelHistory::of(shown.model()).redoCount() == 1;
      })) << where;
    }
    // The next case starts on a fresh level.
    run(shown.flushPendingDeletes());
    level_.reset();
    settleAll();
  }
}

}  // namespace
}  // namespace orlimar
