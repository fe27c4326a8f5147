/*
 * Checks the masking rules on plain strings, then a whole export of a real log, then the settings
 * row's reaction to its outcomes. The export tests put a temporary folder behind the application
 * paths and replace the share sheet with functions that answer at once, so no dialog waits for a
 * user. The full export reads the shared file inside the fake clipboard, while the row tests count
 * how often the sheet was presented and switch it between failing and being dismissed.
 */
#include "settings_pages/diagnostic_export.h"

#include "engine/platform/paths.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "session/session_flags.h"
#include "settings/diag.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/share_sheet.h"
#include "support/qt_print.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orlimar {
namespace {

// Lets a plain test body, which is no coroutine, wait for a future and take its value.
template<typename T>
T await(const engine::Future<T>& future) {
  EXPECT_TRUE(testsupport::waitUntil([&] { return future.isFinished(); }));
  return future.result();
}

// The application folder and the vault both lie inside the home folder, so the cases also show
// that the more specific placeholder wins over "~". The space in the vault's name serves the
// percent-encoded case.
const DiagnosticMasks kMasks{QStringLiteral("/home/al/.local/share/Orlimar"), QStringLiteral("/home/al/My Vault"),
                             QStringLiteral("/home/al")};

TEST(DiagnosticMaskTest, FoldersQueriesAndAuthorisationValuesAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each row goes through the whole of maskDiagnosticText(), so a change in one step can show up
  // in a row meant for another. The URL rows also pin what must remain: scheme, host, port, path
  // and the "#f" fragment.
  const Case cases[] = {
      {"open /home/al/My Vault/objects/ab failed", "open <vault>/objects/ab failed"},
      {"state /home/al/.local/share/Orlimar/orlimar_state", "state <app>/orlimar_state"},
      {"picked /home/al/Pictures/x.jpg and /home/al", "picked ~/Pictures/x.jpg and ~"},
      {"file:///home/al/My%20Vault/vault.pvlt", "file://<vault>/vault.pvlt"},
      // Another user's folder that merely starts like the home folder.
      {"/home/alice/x", "/home/alice/x"},
      {"GET https://dav.example.com/orlimar/a?X-Amz-Signature=abc&part=2#f failed",
       "GET https://dav.example.com/orlimar/a?\u2026#f failed"},
      {"redirect http://127.0.0.1:8123/cb?code=secret-code&state=s1 refused",
       "redirect http://127.0.0.1:8123/cb?\u2026 refused"},
      {"headers Authorization: Basic dXNlcjpwYXNz", "headers Authorization: ***"},
      {"retry with authorization=Digest username=\"u\", response=\"9f\"", "retry with authorization=***"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(maskDiagnosticText(QString::fromUtf8(c.in), kMasks), QString::fromUtf8(c.out)) << c.in;
}

// Both halves pass empty masks, so only the length limits change the text.
TEST(DiagnosticMaskTest, LongRepliesAreCutPerLineAndPerEntry) {
  const QString time = QStringLiteral("2026-01-02T03:04:05.678 [ERROR] ");
  // One line holding a whole reply body.
  const QString longLine = time + QStringLiteral("gdrive list: 500 ") + QString(2000, QLatin1Char('x'));
  const QString cutLine = maskDiagnosticText(longLine + QLatin1Char('\n'), {});
  // The line has 2049 characters: 32 for time and level, 17 for the message and 2000 of filler.
  // The note must count what lies beyond the limit, without the line break.
  EXPECT_EQ(cutLine, longLine.left(kDiagnosticLineLimit) + QStringLiteral("\u2026 (") +
                         QString::number(longLine.size() - kDiagnosticLineLimit) +
                         QStringLiteral(" more characters)\n"));

  // A body spread over many lines ends with a note; the next entry is whole.
  QString body;
  // Adds 100 lines of 200 characters, 20100 with their line breaks, all belonging to the entry
  // above because none starts with a time.
  for (int i = 0; i < 100; ++i) body += QLatin1Char('\n') + QString(200, QLatin1Char('y'));
  const QString text =
      time + QStringLiteral("dropbox list: 409") + body + QLatin1Char('\n') + time + QStringLiteral("next\n");
  const QStringList lines = maskDiagnosticText(text, {}).split(QLatin1Char('\n'));
  // The least possible result is four pieces: the entry's first line, the note, the next entry,
  // and the empty piece that split() leaves after the final line break.
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines.first(), time + QStringLiteral("dropbox list: 409"));
  // Adds up the lines before the note, with one more for each line break, and leaves index at the
  // number of lines kept.
  qsizetype kept = 0;
  int index = 0;
  while (!lines[index].startsWith(QStringLiteral("\u2026 ("))) kept += lines[index++].size() + 1;
  EXPECT_LE(kept, kDiagnosticEntryLimit);
  // The entry has 101 lines, its first and the 100 of the body. If 5 were kept, the note would
  // have to say 96 more lines.
  EXPECT_EQ(lines[index], QStringLiteral("\u2026 (%1 more lines)").arg(101 - index));
  EXPECT_EQ(lines[index + 1], time + QStringLiteral("next"));
  EXPECT_EQ(lines.last(), QString());
}

// The real log, exported through the share sheet: what leaves is masked and
// the file is readable by this user only.
TEST(DiagnosticExportTest, SharedFileIsMaskedAndPrivate) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString home = root.filePath(QStringLiteral("home/al"));
  const QString vault = home + QStringLiteral("/Vaults/main");
  ASSERT_TRUE(QDir().mkpath(vault));
  const engine::Paths paths(home + QStringLiteral("/.local"));
  engine::ScopedOverride<std::optional<engine::Paths>> scopedPaths{engine::platformHooks().paths, paths};
  const QByteArray oldHome = qgetenv("HOME");
  // QDir::homePath() reads HOME on Unix, so this makes the temporary folder the home that the
  // export hides. The old value is put back once the export is done.
  qputenv("HOME", QFile::encodeName(home));
  qputenv("ORLIMAR_TEST_VAULT", QFile::encodeName(vault));

  Diag::init(paths.applicationSupportDir());
  ASSERT_FALSE(Diag::folder().isEmpty());
  await(Diag::clear());
  // Written straight into the file, as an older build without masking would have.
  {
    QFile old(Diag::folder() + QStringLiteral("/diagnostic.1.log"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // The vault path fills the first place and the home path the second, so the exported line must
    // read "thumb <vault>/p/1 | ~/pic.jpg". As the line bypasses Diag::log, only the export can
    // have masked it.
    old.write(QStringLiteral("2026-01-02T03:04:05.678 [ERROR] thumb %1/p/1 | %2/pic.jpg\n").arg(vault, home).toUtf8());
  }
  Diag::log(QStringLiteral("sync GET https://s3.example.com/b/k?X-Amz-Credential=AKIA&uploadId=7"),
            QStringLiteral("Authorization: AWS4-HMAC-SHA256 Credential=AKIA/x"));
  Diag::log(QStringLiteral("cache ") + paths.applicationSupportDir() + QStringLiteral("/orlimar_state"));

  QByteArray shared;
  QString sharedName;
  mode_t mode = 0;
  ShareSheetDesktop desktop;
  // Answers as if the user had chosen to copy, which leads the export to setClipboard below. The
  // fake deletes the sheet it is given.
  desktop.present = [](QWidget*, VaultShareSheet* sheet) {
    delete sheet;
    return engine::makeReadyFuture(ShareSheetChoice::copy);
  };
  // The file's path is known only from the clipboard data, so content, name and permissions are
  // all taken here before the data is deleted.
  desktop.setClipboard = [&](QMimeData* data) {
    const QString path = data->urls().value(0).toLocalFile();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) shared = file.readAll();
    sharedName = QFileInfo(path).fileName();
    struct stat st {};
    // Drops the file type and keeps the permission bits. If stat fails, mode stays 0 and the
    // comparison with 0600 fails too.
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) mode = st.st_mode & 0777;
    delete data;
  };
  engine::ScopedOverride<ShareSheetDesktop> scopedDesktop{shareSheetDesktop(), desktop};

  QWidget context;
  const DiagnosticExportResult result = await(exportDiagnostics(&context, [] { return true; }));
  qputenv("HOME", oldHome);
  qunsetenv("ORLIMAR_TEST_VAULT");

  EXPECT_EQ(result, DiagnosticExportResult::available);
  EXPECT_EQ(sharedName, QStringLiteral("orlimar-diagnostics.txt"));
  EXPECT_EQ(mode, 0600u);
  const QString text = QString::fromUtf8(shared);
  EXPECT_TRUE(text.startsWith(QStringLiteral("Orlimar diagnostics \u00b7 "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("] thumb <vault>/p/1 | ~/pic.jpg\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("] sync GET https://s3.example.com/b/k?\u2026 | Authorization: ***\n")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("] cache <app>/orlimar_state\n"))) << text.toStdString();
  // The home and application folders both lie under root.path(), so that entry catches either of
  // them left in full. "AKIA" was logged in a query and in an authorisation value, "uploadId" only
  // in the query.
  for (const QString& leak : {home, root.path(), QStringLiteral("AKIA"), QStringLiteral("uploadId")})
    EXPECT_FALSE(text.contains(leak)) << leak.toStdString();
}

// The row on a page: an export without log text says so, a failed share
// shows the error card, and its retry runs the export again.
class DiagnosticTileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    Diag::init(paths.applicationSupportDir());
    testsupport::waitUntil([] { return Diag::clear().isFinished(); });
    window.resize(800, 600);
    navigator = new engine::Navigator(&window);
    navigator->setGeometry(window.rect());
    tile = new DiagnosticExportTile;
    navigator->push(engine::fadeThrough(tile));
    navigator->finishAnimations();
    window.show();
    engine::testkit::pumpEvents();
  }

  // Waits on isBusy(), which the row clears after setting its other flags, so they are final on
  // return. A refused start is not busy either and returns at once, which is why the tests also
  // check presented.
  void exportAndSettle() {
    tile->startExport();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !tile->isBusy(); }));
  }
  bool cardShown() {
    auto* card = tile->findChild<VaultFeedbackCard*>(QStringLiteral("diagnostics-export-error"));
    // refresh() hides the box around the card and not the card, so visibility has to be judged
    // through the parents up to the window.
    return card && card->isVisibleTo(&window);
  }

  // Order matters here: paths needs root, and the overrides need paths. Members are destroyed in
  // reverse, so the window goes before the overrides are undone and the temporary folder is
  // removed.
  QTemporaryDir root;
  engine::Paths paths{root.path()};
  engine::ScopedOverride<std::optional<engine::Paths>> scopedPaths{engine::platformHooks().paths, paths};
  engine::ScopedOverride<std::function<bool()>> foreground{engine::platformHooks().foreground, [] { return true; }};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  int presented = 0;
  bool failSheet = true;
  engine::ScopedOverride<ShareSheetDesktop> desktop{
      shareSheetDesktop(), [this] {
        ShareSheetDesktop d;
        // Reads failSheet at each call, so a test can change the outcome between two exports of
        // the same row.
        d.present = [this](QWidget*, VaultShareSheet* sheet) {
          delete sheet;
          ++presented;
          if (failSheet)
            return engine::makeFailedFuture<ShareSheetChoice>(std::make_exception_ptr(std::runtime_error("no sheet")));
          return engine::makeReadyFuture(ShareSheetChoice::dismissed);
        };
        return d;
      }()};
  QWidget window;
  engine::Navigator* navigator = nullptr;
  DiagnosticExportTile* tile = nullptr;
};

TEST_F(DiagnosticTileTest, EmptyLogFailedShareAndRetry) {
  exportAndSettle();
  // An export without log text must end before any sheet is made.
  EXPECT_EQ(presented, 0);
  EXPECT_TRUE(tile->row()->subtitle().contains(texts().diagnosticsEmpty()));
  EXPECT_FALSE(cardShown());

  Diag::log(QStringLiteral("something failed"));
  exportAndSettle();
  EXPECT_EQ(presented, 1);
  EXPECT_TRUE(cardShown());
  EXPECT_FALSE(tile->row()->subtitle().contains(texts().diagnosticsEmpty()));

  // The card's retry runs the export again; a share that works clears it.
  failSheet = false;
  auto* card = tile->findChild<VaultFeedbackCard*>(QStringLiteral("diagnostics-export-error"));
  ASSERT_TRUE(card && card->fields().onAction);
  // Calls the handler that refresh() put into the card, the same one its retry button is given.
  card->fields().onAction();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !tile->isBusy(); }));
  EXPECT_EQ(presented, 2);
  // The sheet was dismissed this time, and the card still goes: a dismissed sheet is no failure
  // and does not count as a cancelled export, which would have left the card up.
  EXPECT_FALSE(cardShown());

  // The privacy lock covering the application: a tap does nothing.
  appPrivacyLocked().setValue(true);
  tile->startExport();
  // Checked without waiting: a start that got past the first test would have set the busy flag
  // before returning.
  EXPECT_FALSE(tile->isBusy());
  // The lock is not part of the fixture, so it is released here and not left on for later tests.
  appPrivacyLocked().setValue(false);
  EXPECT_EQ(presented, 2);
}

}  // namespace
}  // namespace orlimar
