// The text editor on a real vault: byte-exact reading and saving, saves
// that fail, new documents, the background save, the exit guard, and find
// and replace as the page runs them.

#include "documents/document_thumbnails.h"
#include "documents/editor_pieces.h"
#include "support/wait_until.h"
#include "documents/text_editor_screen.h"
#include "import/dedupe_index.h"
#include "import/document_sharing_install.h"
#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/feedback_buttons.h"
#include "security/app_lifecycle.h"
#include "security/testkit/hidden_test_support.h"
#include "shell/frame/desktop_exit.h"
#include "shell/frame/root_view.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QNativeGestureEvent>
#include <QPointingDevice>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollArea>
#include <QTest>
#include <QTextBlock>

#include <climits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// A vault whose writes fail while `failing` is set.
class FlakyVault : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  engine::Future<QString> replaceBytes(const QString& id, const QByteArray& bytes) override {
    ++writes;
    if (failing) return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("disk full")));
    return ForwardingVault::replaceBytes(id, bytes);
  }
  bool failing = false;
  int writes = 0;
};

class TextEditorTest : public testing::HiddenSessionTest {
 protected:
  void SetUp() override {
    HiddenSessionTest::SetUp();
    flaky = std::make_shared<FlakyVault>(real.vault);
    startSession(flaky);
  }

  QString store(const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(QString(), name, bytes, 0, INT_MIN, INT_MIN, 6));
  }
  QByteArray bytesOf(const QString& id) { return await(real.vault->readImage(id)); }

  std::unique_ptr<TextEditorScreen> open(TextEditorOptions options) {
    auto page = std::make_unique<TextEditorScreen>(flaky, std::move(options));
    page->resize(800, 600);
    page->show();
    EXPECT_TRUE(waitUntil([&] { return !page->isLoading() && page->acceptsInput(); }));
    return page;
  }

  // Types at the end of a line (0-based) as the user would.
  static void typeAtEndOfLine(TextEditorScreen& page, int line, const QString& typed) {
    const QString text = page.text();
    qsizetype end = -1;
    for (int i = 0; i <= line && (i == 0 || end >= 0); ++i) end = text.indexOf(QLatin1Char('\n'), end + 1);
    if (end < 0) end = text.size();
    page.setSelection({end, end});
    page.editor()->setFocus();
    QTest::keyClicks(page.editor(), typed);
  }

  RealVault real;
  std::shared_ptr<FlakyVault> flaky;
};

const QByteArray kMixed = "first\r\nbad \xC3( byte\rthird\xE2\x80\xA8still third\nlast \xFF";

TEST_F(TextEditorTest, OpensCleanAndStoresOnlyWhatWasEdited) {
  const QString id = store(QStringLiteral("notes.txt"), kMixed);
  auto page = open({.id = id, .name = QStringLiteral("notes.txt")});
  EXPECT_EQ(page->text(), QStringLiteral("first\nbad \uFFFD( byte\nthird\u2028still third\nlast \uFFFD"));
  EXPECT_FALSE(page->isDirty());
  EXPECT_FALSE(page->isEditing());
  EXPECT_TRUE(page->editor()->isReadOnly());

  // Not well-formed UTF-8: edited only once the user chooses to.
  ASSERT_TRUE(page->document().encodingLocked());
  page->beginEdit();
  EXPECT_FALSE(page->isEditing());
  page->editDespiteEncoding();
  ASSERT_TRUE(page->isEditing());

  // Nothing to store: no write, the same item.
  page->beginEdit();
  EXPECT_TRUE(await(page->save()));
  EXPECT_EQ(flaky->writes, 0);
  EXPECT_EQ(page->itemId(), id);

  // Typing a change and typing it back makes the document clean again.
  typeAtEndOfLine(*page, 0, QStringLiteral("!"));
  EXPECT_TRUE(page->isDirty());
  QTest::keyClick(page->editor(), Qt::Key_Backspace);
  EXPECT_FALSE(page->isDirty());

  // An edit of the third line keeps every other line byte for byte.
  installDocumentSharing();
  dedupeIndex().put(flaky, id, static_cast<quint64>(kMixed.size()), QStringLiteral("hash"));
  typeAtEndOfLine(*page, 2, QStringLiteral(" ok"));
  ASSERT_TRUE(page->isDirty());
  EXPECT_TRUE(await(page->save()));
  EXPECT_NE(page->itemId(), id);
  EXPECT_FALSE(page->isDirty());
  EXPECT_EQ(bytesOf(page->itemId()), QByteArray("first\r\nbad \xC3( byte\rthird\xE2\x80\xA8still third ok\nlast \xFF"));
  // The rewritten item's remembered hash is gone.
  EXPECT_EQ(dedupeIndex().get(id, static_cast<quint64>(kMixed.size())), std::nullopt);

  // Done leaves edit mode once nothing is left to store.
  EXPECT_TRUE(waitUntil([&] { return page->acceptsInput(); }));  // the guard checks the new item
  await(page->doneEditing());
  EXPECT_FALSE(page->isEditing());
}

// A long document shows its first part at once and takes the rest in parts;
// until it is complete nothing edits or saves it.
TEST_F(TextEditorTest, ALongDocumentIsCompleteBeforeItCanBeEdited) {
  QByteArray bytes;
  for (int i = 0; bytes.size() < 3 * TextEditorScreen::kFillPart; ++i)
    bytes += "line " + QByteArray::number(i) + (i % 3 ? "\r\n" : "\n");
  const QString id = store(QStringLiteral("long.txt"), bytes);
  auto page = open({.id = id, .name = QStringLiteral("long.txt")});
  if (page->isFilling()) {
    page->beginEdit();
    EXPECT_FALSE(page->isEditing());
    EXPECT_FALSE(await(page->save(true)));
  }
  EXPECT_TRUE(waitUntil([&] { return !page->isFilling(); }));
  EXPECT_EQ(page->text(), QString::fromUtf8(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  EXPECT_FALSE(page->isDirty());
  EXPECT_FALSE(page->editor()->document()->isUndoAvailable());
  page->beginEdit();
  ASSERT_TRUE(page->isEditing());
  typeAtEndOfLine(*page, page->editor()->document()->blockCount() - 1, QStringLiteral("end"));
  EXPECT_TRUE(await(page->save()));
  EXPECT_EQ(bytesOf(page->itemId()), bytes + "end");
}

// Parts end just after a line break, so a long line is never cut and laid
// out again for every part.
TEST(TextEditorFill, PartsEndJustAfterALineBreak) {
  struct Case {
    const char* text;
    qsizetype from, part, end;
  };
  const Case cases[] = {
      {"abc\ndef\nghi", 0, 5, 4},  // the last break within the part
      {"abcdefgh\nx", 0, 3, 9},    // none within: the first one past it
      {"abcdefgh", 0, 3, 8},       // none at all: the whole rest
      {"ab\ncd", 3, 10, 5},        // the part reaches the end
      {"a\nbcdefg\nh", 2, 3, 9},   // counted from where the part starts
      {"a\n\n\nb", 1, 2, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextFill::partEnd(QString::fromLatin1(c.text), c.from, c.part), c.end) << c.text;
}

TEST_F(TextEditorTest, ADocumentOfVeryLongLinesFillsInWhole) {
  const QByteArray line(2 * TextEditorScreen::kFillPart + 17, 'x');
  const QByteArray bytes = "head\r\n" + line + "\n" + line + "\rtail";
  const QString id = store(QStringLiteral("wide.json"), bytes);
  auto page = open({.id = id, .name = QStringLiteral("wide.json")});
  EXPECT_TRUE(waitUntil([&] { return !page->isFilling(); }));
  // Every line whole in the text; no block of the editor as long as a line.
  EXPECT_EQ(page->text(), QString::fromLatin1("head\n" + line + "\n" + line + "\ntail"));
  for (QTextBlock block = page->editor()->document()->begin(); block.isValid(); block = block.next())
    EXPECT_LE(block.length() - 1, PiecedTextEdit::kLongLine);
  EXPECT_FALSE(page->isDirty());
}

// A 10 MB line (laid out plain, without colours) is still typed into,
// searched, undone and saved with every other byte, line ends included,
// as it was.
TEST_F(TextEditorTest, ATenMegabyteLineEditsAndSavesByteForByte) {
  QByteArray line;
  line.reserve(10 * 1024 * 1024 + 16);
  for (int i = 0; line.size() < 10 * 1024 * 1024; ++i) line += "{\"w\":" + QByteArray::number(i) + "},";
  const QByteArray tail = "\r\n\xC3\xA9t\xFF\r\n\r\nend";  // malformed UTF-8 kept too
  const QByteArray bytes = line + tail;
  const QString id = store(QStringLiteral("huge.json"), bytes);
  auto page = open({.id = id, .name = QStringLiteral("huge.json")});
  EXPECT_TRUE(waitUntil([&] { return !page->isFilling(); }));
  EXPECT_EQ(page->highlighter()->document(), nullptr);  // too long to colour
  EXPECT_EQ(page->text(), QString::fromLatin1(line) + QStringLiteral("\n\u00e9t\uFFFD\n\nend"));
  page->editDespiteEncoding();
  ASSERT_TRUE(page->isEditing());

  // Typed at the end of the long line.
  typeAtEndOfLine(*page, 0, QStringLiteral("]"));
  EXPECT_TRUE(page->isDirty());
  page->openFind();
  QTest::keyClicks(page->findField(), QStringLiteral("{\"w\":123456}"));
  ASSERT_EQ(page->matches().size(), 1u);
  const qsizetype at = line.indexOf("{\"w\":123456}");
  EXPECT_EQ(page->selection(), (TextSelection{at, at + 12}));
  page->closeFind();

  // Undone, the text is the stored one again; typed again, it is saved.
  page->stepHistory(false);
  EXPECT_FALSE(page->isDirty());
  typeAtEndOfLine(*page, 0, QStringLiteral("]"));
  ASSERT_TRUE(await(page->save()));
  const QByteArray saved = bytesOf(page->itemId());
  EXPECT_EQ(saved.size(), bytes.size() + 1);
  EXPECT_TRUE(saved == line + "]" + tail) << saved.right(16).toStdString();

  // In the middle of the line: a line break and a character typed, undone
  // to the saved text, typed again and saved with every other byte as it was.
  const qsizetype middle = line.size() / 2 + 3;
  const auto typeInTheMiddle = [&] {
    page->setSelection({middle, middle});
    QTest::keyClick(page->editor(), Qt::Key_Return);
    QTest::keyClicks(page->editor(), QStringLiteral("Z"));
  };
  EXPECT_TRUE(waitUntil([&] { return page->acceptsInput(); }));  // the guard checks the new item
  typeInTheMiddle();
  EXPECT_EQ(page->selection(), (TextSelection{middle + 2, middle + 2}));
  page->stepHistory(false);
  page->stepHistory(false);
  EXPECT_FALSE(page->isDirty());
  EXPECT_EQ(page->text().size(), line.size() + 1 + 9);
  typeInTheMiddle();
  ASSERT_TRUE(await(page->save()));
  const QByteArray edited = bytesOf(page->itemId());
  EXPECT_TRUE(edited == line.left(middle) + "\r\nZ" + line.mid(middle) + "]" + tail)
      << edited.mid(middle - 8, 16).toStdString();
}

// `text` in `encoding` as iconv writes it; a leading U+FEFF becomes the
// byte order mark of that encoding.
QByteArray iconvTo(const QString& text, const QString& encoding) {
  QProcess iconv;
  iconv.start(QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"), encoding});
  if (!iconv.waitForStarted()) return {};
  iconv.write(text.toUtf8());
  iconv.closeWriteChannel();
  iconv.waitForFinished();
  EXPECT_EQ(iconv.exitCode(), 0) << encoding.toStdString() << " " << iconv.readAllStandardError().toStdString();
  return iconv.readAllStandardOutput();
}

// Documents in every encoding, written by iconv, through open, edit and
// save: one in UTF-8, UTF-16 or UTF-32 (with its byte order mark) reads
// right and is stored back in its own encoding, every untouched byte kept;
// one that is not well-formed opens read-only and, edited anyway, keeps
// the bytes of its untouched lines. The preview of the item list reads the
// same text.
TEST_F(TextEditorTest, EveryEncodingIsReadAndStoredBackInItsOwn) {
  const QString bom(QChar(0xFEFF));
  const QString german = QString::fromUtf8(
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln");
  const QString japanese = QString::fromUtf8(
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE"
      "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88");
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  const QString text =
      german + QStringLiteral("\r\n") + japanese + QStringLiteral("\r\n") + emoji + QStringLiteral(" end");
  const QString edited =
      german + QStringLiteral("!\r\n") + japanese + QStringLiteral("\r\n") + emoji + QStringLiteral(" end");
  struct Case {
    const char* encoding;
    bool mark;
  };
  const Case wellFormed[] = {{"UTF-8", false},   {"UTF-8", true},    {"UTF-16LE", true},
                             {"UTF-16BE", true}, {"UTF-32LE", true}, {"UTF-32BE", true}};
  for (const Case& c : wellFormed) {
    const QString name = QStringLiteral("%1%2.txt").arg(QLatin1String(c.encoding), c.mark ? "-bom" : "");
    const QByteArray bytes = iconvTo((c.mark ? bom : QString()) + text, QLatin1String(c.encoding));
    ASSERT_FALSE(bytes.isEmpty()) << name.toStdString();
    const QString id = store(name, bytes);
    EXPECT_EQ(await(readTextPreview(real.vault, id)), text) << name.toStdString();
    auto page = open({.id = id, .name = name});
    EXPECT_EQ(page->text(), QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))) << name.toStdString();
    EXPECT_FALSE(page->document().encodingLocked()) << name.toStdString();
    page->beginEdit();
    ASSERT_TRUE(page->isEditing()) << name.toStdString();
    typeAtEndOfLine(*page, 0, QStringLiteral("!"));
    ASSERT_TRUE(await(page->save())) << name.toStdString();
    EXPECT_EQ(bytesOf(page->itemId()), iconvTo((c.mark ? bom : QString()) + edited, QLatin1String(c.encoding)))
        << name.toStdString();
  }

  // Latin-1, and UTF-8 with one stray byte: read-only with the notice, until
  // the user edits anyway; then the untouched first line keeps its bytes.
  const QString latin = german + QStringLiteral("\nzweite Zeile");
  const QByteArray stray = iconvTo(japanese + QStringLiteral("\n"), QStringLiteral("UTF-8")) + "\xFF\nzweite Zeile";
  struct Malformed {
    const char* name;
    QByteArray bytes;
    QByteArray head;  // the bytes of the first two lines, kept
  };
  const Malformed malformed[] = {
      {"latin1.txt", iconvTo(latin, QStringLiteral("ISO-8859-1")),
       iconvTo(german + QStringLiteral("\n"), QStringLiteral("ISO-8859-1"))},
      {"stray.txt", stray, stray.left(stray.indexOf("zweite"))},
  };
  for (const Malformed& c : malformed) {
    const QString name = QLatin1String(c.name);
    const QString id = store(name, c.bytes);
    auto page = open({.id = id, .name = name});
    EXPECT_TRUE(page->document().encodingLocked()) << c.name;
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("textEditorEdit"))) << c.name;
    auto* notice = page->findChild<VaultFeedbackCard*>(QStringLiteral("textEditorEncodingNotice"));
    ASSERT_TRUE(notice) << c.name;
    EXPECT_TRUE(notice->isVisibleTo(page.get())) << c.name;
    EXPECT_EQ(notice->fields().message, AppLocalizations::current().textNotUtf8Notice()) << c.name;
    page->beginEdit();
    EXPECT_FALSE(page->isEditing()) << c.name;
    ASSERT_TRUE(notice->actionButton()) << c.name;
    notice->actionButton()->click();
    ASSERT_TRUE(page->isEditing()) << c.name;
    EXPECT_FALSE(notice->isVisibleTo(page.get())) << c.name;
    typeAtEndOfLine(*page, page->editor()->document()->blockCount() - 1, QStringLiteral("!"));
    ASSERT_TRUE(await(page->save())) << c.name;
    EXPECT_EQ(bytesOf(page->itemId()), c.head + "zweite Zeile!") << c.name;
    // Saved, it stays editable.
    EXPECT_FALSE(page->document().encodingLocked()) << c.name;
  }

  // A UTF-16 text with an unpaired surrogate: read-only with its own notice.
  const QByteArray broken =
      iconvTo(bom + german + QStringLiteral("\n"), QStringLiteral("UTF-16LE")) + QByteArray::fromHex("00d8");
  const QString brokenId = store(QStringLiteral("broken.txt"), broken);
  auto page = open({.id = brokenId, .name = QStringLiteral("broken.txt")});
  EXPECT_TRUE(page->document().encodingLocked());
  EXPECT_EQ(page->text(), german + QStringLiteral("\n\uFFFD"));
  auto* notice = page->findChild<VaultFeedbackCard*>(QStringLiteral("textEditorEncodingNotice"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->fields().message, AppLocalizations::current().textMalformedNotice());
  EXPECT_EQ(notice->fields().actionLabel, AppLocalizations::current().editAnyway());
}

TEST_F(TextEditorTest, AFailedSaveKeepsTheTextAndSaysSo) {
  const QString id = store(QStringLiteral("a.md"), "# Title\n");
  auto page = open({.id = id, .name = QStringLiteral("a.md")});
  page->beginEdit();
  typeAtEndOfLine(*page, 1, QStringLiteral("body"));
  flaky->failing = true;
  await(page->doneEditing());
  EXPECT_TRUE(page->saveFailed());
  EXPECT_TRUE(page->isEditing());
  EXPECT_TRUE(page->isDirty());
  EXPECT_EQ(page->itemId(), id);
  EXPECT_EQ(page->text(), QStringLiteral("# Title\nbody"));
  QWidget* card = page->findChild<QWidget*>(QStringLiteral("textEditorSaveFailed"));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisibleTo(page.get()));
  EXPECT_EQ(bytesOf(id), QByteArray("# Title\n"));

  // Trying again once the vault writes again stores the edit.
  flaky->failing = false;
  await(page->doneEditing());
  EXPECT_TRUE(waitUntil([&] { return page->acceptsInput(); }));
  EXPECT_FALSE(page->saveFailed());
  EXPECT_FALSE(page->isEditing());
  EXPECT_FALSE(card->isVisibleTo(page.get()));
  EXPECT_EQ(bytesOf(page->itemId()), QByteArray("# Title\nbody"));
}

// The previews come with the options: a Markdown document opens on the
// given view (none given: on its source, as every other test here opens),
// and each save hands the stored text to the given thumbnail.
TEST_F(TextEditorTest, TheGivenPreviewsShowTheDocumentAndThumbItsSaves) {
  const QString id = store(QStringLiteral("p.md"), "# Title\n");
  QStringList thumbed;
  DocumentPreviews previews;
  previews.markdown = [](const DocumentPreviewArgs& args) -> QWidget* {
    auto* view = new QLabel(args.text);
    view->setObjectName(QStringLiteral("givenPreview"));
    return view;
  };
  previews.textThumbnail = [&](const QString& text) {
    thumbed << text;
    return engine::makeReadyFuture(std::optional<QByteArray>());
  };
  auto page = open({.id = id, .name = QStringLiteral("p.md"), .previews = previews});
  auto* shown = page->findChild<QLabel*>(QStringLiteral("givenPreview"));
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->isVisibleTo(page.get()));
  EXPECT_EQ(shown->text(), QStringLiteral("# Title\n"));

  page->beginEdit();
  EXPECT_FALSE(shown->isVisibleTo(page.get())) << "editing shows the source";
  typeAtEndOfLine(*page, 1, QStringLiteral("body"));
  EXPECT_TRUE(await(page->save()));
  EXPECT_EQ(thumbed, QStringList{QStringLiteral("# Title\nbody")});

  auto plain = open({.id = page->itemId(), .name = QStringLiteral("p.md")});
  EXPECT_FALSE(plain->findChild<QLabel*>(QStringLiteral("givenPreview")));
  EXPECT_TRUE(plain->editor()->isVisibleTo(plain.get()));
}

TEST_F(TextEditorTest, ANewDocumentIsCreatedOnceThenReplaced) {
  QStringList created;
  auto page =
      open({.name = QStringLiteral("new.txt"), .startEditing = true, .onCreate = [&](const QByteArray& bytes) {
              created << QString::fromUtf8(bytes);
              return real.vault->importBytes(QString(), QStringLiteral("new.txt"), bytes, 0, INT_MIN, INT_MIN, 6);
            }});
  EXPECT_TRUE(page->isEditing());
  // Blank after trimming: never stored, the required marker shows.
  page->editor()->setFocus();
  QTest::keyClicks(page->editor(), QStringLiteral("  "));
  EXPECT_FALSE(await(page->save()));
  EXPECT_TRUE(page->contentRequired());
  EXPECT_TRUE(created.isEmpty());
  QTest::keyClicks(page->editor(), QStringLiteral("x"));
  EXPECT_FALSE(page->contentRequired());

  EXPECT_TRUE(await(page->save()));
  EXPECT_EQ(created, QStringList{QStringLiteral("  x")});
  const QString first = page->itemId();
  EXPECT_FALSE(first.isEmpty());
  EXPECT_TRUE(waitUntil([&] { return page->acceptsInput(); }));  // the guard checks the new item
  QTest::keyClicks(page->editor(), QStringLiteral("y"));
  EXPECT_TRUE(await(page->save()));
  EXPECT_EQ(created.size(), 1);
  EXPECT_NE(page->itemId(), first);
  EXPECT_EQ(bytesOf(page->itemId()), QByteArray("  xy"));
}

TEST_F(TextEditorTest, LeavingTheForegroundSavesSilently) {
  const QString id = store(QStringLiteral("log.txt"), "a\r\nb\r\n");
  auto page = open({.id = id, .name = QStringLiteral("log.txt")});
  // Clean: a pause stores nothing.
  AppLifecycle::instance().report(AppLifecycleState::paused);
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  EXPECT_EQ(flaky->writes, 0);

  page->beginEdit();
  typeAtEndOfLine(*page, 2, QStringLiteral("c"));
  AppLifecycle::instance().report(AppLifecycleState::paused);
  EXPECT_TRUE(waitUntil([&] { return !page->isSaving() && !page->isDirty(); }));
  EXPECT_EQ(flaky->writes, 1);
  EXPECT_EQ(bytesOf(page->itemId()), QByteArray("a\r\nb\r\nc"));
  EXPECT_TRUE(page->isEditing());
}

TEST_F(TextEditorTest, AQuitSavesADirtyDocumentFirst) {
  const QString id = store(QStringLiteral("q.txt"), "keep\n");
  auto page = open({.id = id, .name = QStringLiteral("q.txt")});
  page->beginEdit();
  typeAtEndOfLine(*page, 1, QStringLiteral("more"));
  const auto participants = DesktopExitParticipant::participants();
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_TRUE(participants.front()->isDirty());
  EXPECT_FALSE(participants.front()->isNew());

  // The guard shows its progress over the application's navigator.
  QWidget window;
  auto* navigator = new engine::Navigator(&window);
  window.resize(800, 600);
  navigator->setGeometry(window.rect());
  window.show();
  setAppNavigator(navigator);
  DesktopExitGuard guard(nullptr);
  auto decision = guard.requestExit();
  // The dialog's transitions run on the test's clock.
  ASSERT_TRUE(
      waitUntil([&] { return decision.isFinished(); }, testsupport::kWaitDeadline, [&] { clock.advance(50ms); }));
  setAppNavigator(nullptr);
  EXPECT_TRUE(decision.result());
  EXPECT_FALSE(page->isDirty());
  EXPECT_EQ(bytesOf(page->itemId()), QByteArray("keep\nmore"));

  page.reset();
  EXPECT_TRUE(DesktopExitParticipant::participants().empty());
}

TEST_F(TextEditorTest, FindWalksAndReplacesInTheDocument) {
  const QString id = store(QStringLiteral("f.txt"), "a.b axb A.B\na.b");
  auto page = open({.id = id, .name = QStringLiteral("f.txt")});
  page->openFind();
  ASSERT_TRUE(page->findOpen());
  QTest::keyClicks(page->findField(), QStringLiteral("a.b"));
  EXPECT_EQ(page->matches().size(), 3u);
  EXPECT_EQ(page->counterText(), QStringLiteral("1/3"));
  EXPECT_EQ(page->selection(), (TextSelection{0, 3}));
  page->findPrev();
  EXPECT_EQ(page->counterText(), QStringLiteral("3/3"));
  QTest::keyClick(page->findField(), Qt::Key_Return);  // next wraps
  EXPECT_EQ(page->counterText(), QStringLiteral("1/3"));
  QTest::keyClick(page->findField(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(page->counterText(), QStringLiteral("3/3"));
  EXPECT_TRUE(page->findField()->hasFocus());

  // Replacing needs edit mode.
  page->replaceAll();
  EXPECT_EQ(page->text(), QStringLiteral("a.b axb A.B\na.b"));
  page->beginEdit();
  page->openFind(true);
  ASSERT_TRUE(page->replacementShown());
  page->findPrev();  // the second match (index 1) becomes current
  EXPECT_EQ(page->counterText(), QStringLiteral("2/3"));
  page->replaceField()->setText(QStringLiteral("$0"));
  page->replaceOne();
  EXPECT_EQ(page->text(), QStringLiteral("a.b axb $0\na.b"));
  EXPECT_EQ(page->counterText(), QStringLiteral("2/2"));  // the match after the caret
  page->replaceAll();
  EXPECT_EQ(page->text(), QStringLiteral("$0 axb $0\n$0"));
  EXPECT_EQ(page->counterText(), QStringLiteral("0"));
  // Replace all is one step of the undo history.
  page->stepHistory(false);
  EXPECT_EQ(page->text(), QStringLiteral("a.b axb $0\na.b"));

  page->escape();
  EXPECT_FALSE(page->findOpen());
  EXPECT_EQ(page->highlighter()->searchMatch(), std::nullopt);
}

TEST_F(TextEditorTest, FindAdoptsASingleLineSelection) {
  const QString id = store(QStringLiteral("s.txt"), "Hello x hello\nHello");
  auto page = open({.id = id, .name = QStringLiteral("s.txt")});
  page->editor()->setFocus();
  page->setSelection({8, 13});  // the second "hello"
  page->openFind();
  EXPECT_EQ(page->findField()->text(), QStringLiteral("hello"));
  EXPECT_EQ(page->counterText(), QStringLiteral("2/3"));
  page->closeFind();
  page->editor()->setFocus();
  page->setSelection({10, 16});  // spans the line break: the query stays
  page->openFind();
  EXPECT_EQ(page->findField()->text(), QStringLiteral("hello"));
  EXPECT_EQ(page->counterText(), QStringLiteral("1/3"));
}

TEST_F(TextEditorTest, ZoomStaysWithinItsLimits) {
  const QString id = store(QStringLiteral("z.txt"), "z");
  auto page = open({.id = id, .name = QStringLiteral("z.txt")});
  // The keys reach the editor once it has the focus, as after a click: the
  // cover shown while the page loaded took the new window's first focus.
  page->editor()->setFocus();
  for (int i = 0; i < 40; ++i) QTest::keyClick(page->editor(), Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->scale(), TextEditorScreen::kMaxScale);
  for (int i = 0; i < 40; ++i) QTest::keyClick(page->editor(), Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->scale(), TextEditorScreen::kMinScale);
  QTest::keyClick(page->editor(), Qt::Key_0, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(page->scale(), 1.0);
}

// Two fingers on the document scale its text by how far they spread from
// where they landed, within 0.6 to 3.0; one finger or a third never zooms,
// and lifting one ends the pinch. The scale is the page's own: a page opened
// afterwards starts at 1.0.
TEST_F(TextEditorTest, TwoFingersPinchTheTextSize) {
  const QString id = store(QStringLiteral("p.txt"), "pinch me\n");
  auto page = open({.id = id, .name = QStringLiteral("p.txt")});
  auto* document = page->findChild<QWidget*>(QStringLiteral("textEditorDocument"));
  ASSERT_TRUE(document);
  const QPoint centre = document->mapTo(page.get(), document->rect().center());
  const auto apart = [&](int distance) {
    return std::pair(centre - QPoint(distance / 2, 0), centre + QPoint(distance - distance / 2, 0));
  };
  QPointingDevice* touch = QTest::createTouchDevice();
  auto fingers = QTest::touchEvent(page.get(), touch);

  // One finger dragging does not zoom.
  fingers.press(0, apart(100).first).commit();
  fingers.move(0, apart(300).first).commit();
  EXPECT_DOUBLE_EQ(page->scale(), 1.0);

  // A second finger 100 pixels from the first, then spread to 150: 1.5.
  fingers.move(0, apart(100).first).commit();
  fingers.stationary(0).press(1, apart(100).second).commit();
  fingers.move(0, apart(150).first).move(1, apart(150).second).commit();
  EXPECT_NEAR(page->scale(), 1.5, 0.02);
  // Far apart it stops at 3.0, pinched together at 0.6.
  fingers.move(0, apart(700).first).move(1, apart(700).second).commit();
  EXPECT_DOUBLE_EQ(page->scale(), TextEditorScreen::kMaxScale);
  fingers.move(0, apart(10).first).move(1, apart(10).second).commit();
  EXPECT_DOUBLE_EQ(page->scale(), TextEditorScreen::kMinScale);
  fingers.move(0, apart(100).first).move(1, apart(100).second).commit();
  EXPECT_NEAR(page->scale(), 1.0, 0.02);
  const double settled = page->scale();

  // With a third finger down nothing zooms; once two remain the pinch goes
  // on against where it began.
  fingers.stationary(0).stationary(1).press(2, centre + QPoint(0, 40)).commit();
  fingers.move(0, apart(200).first).move(1, apart(200).second).stationary(2).commit();
  EXPECT_DOUBLE_EQ(page->scale(), settled);
  fingers.stationary(0).stationary(1).release(2, centre + QPoint(0, 40)).commit();
  fingers.move(0, apart(120).first).move(1, apart(120).second).commit();
  EXPECT_NEAR(page->scale(), 1.2, 0.02);

  // Lifting one finger ends the pinch.
  const double lifted = page->scale();
  fingers.stationary(0).release(1, apart(120).second).commit();
  fingers.move(0, apart(400).first).commit();
  EXPECT_DOUBLE_EQ(page->scale(), lifted);
  fingers.release(0, apart(400).first).commit();

  page.reset();
  auto again = open({.id = id, .name = QStringLiteral("p.txt")});
  EXPECT_DOUBLE_EQ(again->scale(), 1.0);
}

// A trackpad pinch scales the text against the scale it began at; zoom steps
// of a pinch whose beginning this page did not record change nothing.
TEST_F(TextEditorTest, ATrackpadPinchScalesOnlyFromItsOwnBeginning) {
  const QString id = store(QStringLiteral("t.txt"), "pinch me\n");
  auto page = open({.id = id, .name = QStringLiteral("t.txt")});
  QWidget* viewport = page->editor()->viewport();
  const QPointF at = viewport->rect().center();
  const auto gesture = [&](Qt::NativeGestureType type, double value) {
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at, viewport->mapToGlobal(at),
                              value, QPointF());
    QApplication::sendEvent(viewport, &event);
  };
  gesture(Qt::ZoomNativeGesture, 0.5);  // no beginning: nothing
  EXPECT_DOUBLE_EQ(page->scale(), 1.0);
  gesture(Qt::BeginNativeGesture, 0);
  gesture(Qt::ZoomNativeGesture, 0.25);
  gesture(Qt::ZoomNativeGesture, 0.25);
  EXPECT_NEAR(page->scale(), 1.5, 0.01);
  gesture(Qt::EndNativeGesture, 0);
  gesture(Qt::ZoomNativeGesture, 0.5);  // after its end: nothing
  EXPECT_NEAR(page->scale(), 1.5, 0.01);
}

// Below 460 pixels the find bar stacks: the query line keeps the field and
// Close, the counter and the arrows get a line of their own once there is a
// query, and the replacement buttons go under their field, at its end.
// Nothing is cut off at either width.
TEST_F(TextEditorTest, TheFindBarStacksBelow460Pixels) {
  const QString id = store(QStringLiteral("r.txt"), "one two one\n");
  auto page = open({.id = id, .name = QStringLiteral("r.txt")});
  page->beginEdit();
  page->openFind(true);
  QWidget* bar = page->findChild<QWidget*>(QStringLiteral("textEditorFindBar"));
  ASSERT_TRUE(bar);
  const auto widget = [&](const char* name) { return bar->findChild<QWidget*>(QLatin1String(name)); };
  const auto box = [&](const char* name) {
    QWidget* w = widget(name);
    return QRect(w->mapTo(bar, QPoint(0, 0)), w->size());
  };
  const auto shown = [&](const char* name) { return widget(name)->isVisibleTo(bar); };
  const auto nothingClipped = [&] {
    auto* panel = page->findChild<QScrollArea*>(QStringLiteral("textEditorTopPanel"));
    const QRect view = panel->viewport()->rect();
    for (const char* name : {"findReplaceToggleOpen", "findQuery", "findCounter", "findPrevious", "findNext",
                             "findClose", "findReplacement", "findReplaceOne", "findReplaceAll"}) {
      QWidget* w = widget(name);
      if (!w->isVisibleTo(bar)) continue;
      const QRect inView(w->mapTo(panel->viewport(), QPoint(0, 0)), w->size());
      EXPECT_TRUE(view.contains(inView)) << name << " at " << inView.x() << "," << inView.y() << " " << inView.width()
                                         << "x" << inView.height();
    }
  };
  testsupport::drainEvents();
  const int margins = page->width() - bar->width();  // the page around the bar
  for (const int barWidth : {768, 461, 460, 459, 300, 560}) {
    SCOPED_TRACE(barWidth);
    page->resize(barWidth + margins, 600);
    testsupport::drainEvents();
    ASSERT_EQ(bar->width(), barWidth);
    const bool compact = barWidth < 460;
    for (const bool query : {false, true}) {
      SCOPED_TRACE(query);
      page->findField()->clear();
      if (query) QTest::keyClicks(page->findField(), QStringLiteral("one"));
      testsupport::drainEvents();
      EXPECT_TRUE(shown("findQuery"));
      EXPECT_TRUE(shown("findClose"));
      EXPECT_EQ(box("findClose").center().y(), box("findQuery").center().y());
      EXPECT_GT(box("findClose").left(), box("findQuery").right());
      const bool arrows = !compact || query;
      EXPECT_EQ(shown("findCounter"), arrows);
      EXPECT_EQ(shown("findPrevious"), arrows);
      EXPECT_EQ(shown("findNext"), arrows);
      if (arrows) {
        EXPECT_LT(box("findCounter").right(), box("findPrevious").left());
        EXPECT_LT(box("findPrevious").right(), box("findNext").left());
        if (compact) {
          // Below the query line, the counter filling it from the start.
          EXPECT_GE(box("findCounter").top(), box("findQuery").bottom());
          EXPECT_EQ(box("findCounter").left(), 0);
          EXPECT_EQ(box("findNext").right(), bar->width() - 1);
        } else {
          EXPECT_EQ(box("findCounter").width(), 80);
          EXPECT_LT(box("findCounter").left(), box("findClose").left());
          EXPECT_GT(box("findCounter").left(), box("findQuery").right());
        }
      }
      EXPECT_EQ(page->counterText(), query ? QStringLiteral("1/2") : QString());
      // The replacement row: beside its field, or under it at its end.
      EXPECT_TRUE(shown("findReplacement"));
      EXPECT_LT(box("findReplaceOne").right(), box("findReplaceAll").left());
      EXPECT_EQ(box("findReplaceAll").right(), bar->width() - 1);
      if (compact)
        EXPECT_GE(box("findReplaceOne").top(), box("findReplacement").bottom());
      else
        EXPECT_GT(box("findReplaceOne").left(), box("findReplacement").right());
      nothingClipped();
    }
  }
}

// Below 400 pixels search and text size move into a menu and Done becomes a check mark.
TEST_F(TextEditorTest, ANarrowPageFoldsItsActionsIntoAMenu) {
  const QString id = store(QStringLiteral("n.md"), "# n");
  auto page = open({.id = id, .name = QStringLiteral("n.md")});
  const auto shown = [&](const char* name) {
    auto* w = page->findChild<QWidget*>(QLatin1String(name));
    return w && w->isVisibleTo(page.get());
  };
  testsupport::drainEvents();  // new buttons show on the next turn
  EXPECT_TRUE(shown("textEditorSearch"));
  EXPECT_TRUE(shown("textEditorTextSize"));
  EXPECT_FALSE(shown("textEditorMenu"));
  page->beginEdit();
  ASSERT_TRUE(page->commitButton());
  EXPECT_FALSE(dynamic_cast<EditorCommitButton*>(page->commitButton())->showsCheckMark());
  page->resize(380, 600);
  testsupport::drainEvents();
  EXPECT_EQ(page->width(), 380);
  EXPECT_TRUE(shown("textEditorMenu"));
  EXPECT_FALSE(shown("textEditorSearch"));
  EXPECT_FALSE(shown("textEditorTextSize"));
  EXPECT_TRUE(dynamic_cast<EditorCommitButton*>(page->commitButton())->showsCheckMark());
}

TEST(EditorBackgroundSave, OneRequestWaitsForTheRunningSave) {
  bool dirty = true;
  bool saving = true;
  int saves = 0;
  EditorBackgroundSave background([&] { return dirty; }, [&] { return !saving; }, [&] { ++saves; });
  background.lifecycle(AppLifecycleState::paused);
  background.lifecycle(AppLifecycleState::hidden);
  EXPECT_EQ(saves, 0);  // a save runs: the request waits
  saving = false;
  background.finished(true);
  EXPECT_EQ(saves, 1);  // still dirty: one more save
  background.finished(true);
  EXPECT_EQ(saves, 1);

  saving = true;
  background.lifecycle(AppLifecycleState::paused);
  background.finished(false);  // a failed save drops the request
  saving = false;
  background.finished(true);
  EXPECT_EQ(saves, 1);

  dirty = false;
  background.lifecycle(AppLifecycleState::paused);
  EXPECT_EQ(saves, 1);
  dirty = true;
  background.lifecycle(AppLifecycleState::inactive);
  EXPECT_EQ(saves, 1);
  background.dispose();
  background.lifecycle(AppLifecycleState::paused);
  EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace orlimar
