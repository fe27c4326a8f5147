#include "settings/diag.h"

#include "engine/async/spawn.h"
#include "support/qt_print.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

namespace orlimar {
namespace {

template<typename T>
void waitForDiag(const engine::Future<T>& future) {
  if (future.isFinished()) return;
  QEventLoop loop;
  future.then(&loop, [&loop] { loop.quit(); });
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
}

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    appSupport = root.filePath(QStringLiteral("share/Orlimar"));
    Diag::init(appSupport);
    ASSERT_EQ(Diag::folder(), appSupport + QStringLiteral("/orlimar_diag"));
    waitForDiag(Diag::clear());  // drop the launch lines
  }

  QString logPath() const { return Diag::folder() + QStringLiteral("/diagnostic.log"); }
  QString oldPath() const { return Diag::folder() + QStringLiteral("/diagnostic.1.log"); }

  static QString read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // The text after "<time> [LEVEL] " of the one entry in the log.
  QString entryBody() const {
    const QString text = read(logPath());
    const int start = text.indexOf(QStringLiteral("] "));
    return start < 0 ? QString() : text.mid(start + 2);
  }

  QTemporaryDir root;
  QString appSupport;
};

Q_LOGGING_CATEGORY(lcOurs, "orlimar.test")
Q_LOGGING_CATEGORY(lcTheirs, "qt.other")

// Must run before any init in this process (each test runs in its own
// process under ctest; in one process this test comes first).
TEST(DiagBeforeInitTest, LogBeforeInitWritesNothing) {
  if (!Diag::folder().isEmpty()) GTEST_SKIP() << "Diag was initialised earlier in this process";
  Diag::log(QStringLiteral("too early"));
  const auto size = Diag::sizeBytes();
  ASSERT_TRUE(size.isFinished());
  EXPECT_EQ(size.result(), 0);
}

TEST_F(DiagTest, InitLogsLaunchAndBuild) {
  Diag::init(appSupport);
  const QString text = read(logPath());
  EXPECT_TRUE(text.contains(QStringLiteral("[INFO] launch \u00b7 linux "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("[INFO] build "))) << text.toStdString();
}

TEST_F(DiagTest, HooksRouteQtMessagesAndFailedBackgroundWork) {
  qCritical("critical in %s", qPrintable(appSupport));
  qCWarning(lcOurs) << "our warning";
  qCWarning(lcTheirs) << "their warning";
  qWarning("plain warning");
  engine::reportFailure(QStringLiteral("gallery.delete"), std::make_exception_ptr(std::runtime_error("disk full")));
  const QString text = read(logPath());
  EXPECT_TRUE(text.contains(QStringLiteral("[FATAL] host: critical in <app>\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("[WARN] our warning\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("[FATAL] gallery.delete: disk full\n"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("their warning")));
  EXPECT_FALSE(text.contains(QStringLiteral("plain warning")));
}

TEST_F(DiagTest, EntryFormat) {
  Diag::log(QStringLiteral("plain"));
  Diag::log(QStringLiteral("with error"), QStringLiteral("boom"), std::nullopt, QStringLiteral("WARN"));
  Diag::log(QStringLiteral("with stack"), std::runtime_error("bad"), QStringLiteral("#0 a\n#1 b"),
            QStringLiteral("INFO"));
  const QString text = read(logPath());
  static const QRegularExpression format(
      QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? \[ERROR\] plain\n)"
                     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? \[WARN\] with error \| boom\n)"
                     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})? \[INFO\] with stack \| bad\n#0 a\n#1 b\n$)"));
  EXPECT_TRUE(format.match(text).hasMatch()) << text.toStdString();
}

TEST_F(DiagTest, StackIsCutAfterFortyLines) {
  auto stackOf = [](int pieces, bool lastEmpty) {
    QStringList lines;
    for (int i = 0; i < pieces; ++i) lines << QStringLiteral("#%1").arg(i);
    if (lastEmpty) lines.last().clear();
    return lines.join(QLatin1Char('\n'));
  };
  struct Case {
    int pieces;
    bool lastEmpty;
    QString expectedTail;
  };
  const std::vector<Case> cases = {
      {40, false, stackOf(40, false) + QLatin1Char('\n')},
      {41, false, stackOf(40, false) + QStringLiteral("\n\u2026 (1 more)\n")},
      {41, true, stackOf(40, false) + QStringLiteral("\n\u2026 (1 more)\n")},
      {45, false, stackOf(40, false) + QStringLiteral("\n\u2026 (5 more)\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    waitForDiag(Diag::clear());
    Diag::log(QStringLiteral("m"), std::nullopt, stackOf(c.pieces, c.lastEmpty));
    EXPECT_EQ(entryBody(), QStringLiteral("m\n") + c.expectedTail);
  }
}

TEST_F(DiagTest, ApplicationSupportPathAndSecretsAreMasked) {
  const QString app = appSupport;
  // The home folder is "~" in the file itself, not only once exported.
  const QString home = QDir::homePath();
  ASSERT_GT(home.size(), 1);
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("cannot read %1/Pictures/a.jpg").arg(home), QStringLiteral("cannot read ~/Pictures/a.jpg")},
      {QStringLiteral("file://%1/My%20Photos").arg(QString::fromUtf8(QUrl::toPercentEncoding(home, "/"))),
       QStringLiteral("file://~/My%20Photos")},
      {QStringLiteral("in %1").arg(home), QStringLiteral("in ~")},
      {QStringLiteral("%1x/not-home").arg(home), QStringLiteral("%1x/not-home").arg(home)},
      {QStringLiteral("open %1/vault and %1/x").arg(app), QStringLiteral("open <app>/vault and <app>/x")},
      {QStringLiteral("Authorization: Bearer abc.def-ghi"), QStringLiteral("Authorization: ***")},
      {QStringLiteral("sent bearer eyJhbGciOi.J9x_y== to server"), QStringLiteral("sent bearer *** to server")},
      {QStringLiteral("login password=hunter2 ok"), QStringLiteral("login password=*** ok")},
      {QStringLiteral("{\"token\": \"s3cr3t\", \"n\": 1}"), QStringLiteral("{\"token\": ***, \"n\": 1}")},
      {QStringLiteral("client_secret=abc&grant=x"), QStringLiteral("client_secret=***&grant=x")},
      {QStringLiteral("refreshToken: r-123"), QStringLiteral("refreshToken: ***")},
      {QStringLiteral("GET https://user:pa55@dav.example.org/remote.php"),
       QStringLiteral("GET https://***@dav.example.org/remote.php")},
      {QStringLiteral("https://ghp_token@github.com/a"), QStringLiteral("https://***@github.com/a")},
      {QStringLiteral("https://b.s3.amazonaws.com/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=ab12cd&x=1"),
       QStringLiteral("https://b.s3.amazonaws.com/k?X-Amz-Credential=***&X-Amz-Signature=***&x=1")},
      {QStringLiteral("https://h/p?sig=xyz&signature=q&access_token=t#f"),
       QStringLiteral("https://h/p?sig=***&signature=***&access_token=***#f")},
      {QStringLiteral("design=flat config=1 tokens left"), QStringLiteral("design=flat config=1 tokens left")},
      {QStringLiteral("mail me at user@example.org"), QStringLiteral("mail me at user@example.org")},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.toStdString());
    waitForDiag(Diag::clear());
    Diag::log(input);
    EXPECT_EQ(entryBody(), expected + QLatin1Char('\n'));
  }
  // Error and stack are masked as well.
  waitForDiag(Diag::clear());
  Diag::log(QStringLiteral("m"), QStringLiteral("in %1: token=abc").arg(app), QStringLiteral("at %1/f").arg(app));
  EXPECT_EQ(entryBody(), QStringLiteral("m | in <app>: token=***\nat <app>/f\n"));
}

// The file on disk holds no more of a reply body than the limits allow:
// nothing waits for the export to cut it.
TEST_F(DiagTest, LongRepliesAreCutBeforeTheyReachTheFile) {
  // A server's reply as the error: one long line, then many lines.
  const QString body = QStringLiteral("<html>") + QString(20000, QLatin1Char('b'));
  Diag::log(QStringLiteral("WebDAV PUT failed"), body);
  const QString line = read(logPath());
  EXPECT_FALSE(line.contains(QString(kDiagnosticLineLimit, QLatin1Char('b'))));
  EXPECT_TRUE(line.contains(QStringLiteral(" more characters)"))) << line.left(200).toStdString();
  EXPECT_LT(line.size(), kDiagnosticLineLimit + 100);

  waitForDiag(Diag::clear());
  QStringList lines;
  for (int i = 0; i < 2000; ++i) lines << QStringLiteral("<p>reply line %1 of the server</p>").arg(i);
  Diag::log(QStringLiteral("S3 error"), lines.join(QLatin1Char('\n')));
  const QString entry = read(logPath());
  EXPECT_LE(entry.size(), kDiagnosticEntryLimit + 100);
  EXPECT_TRUE(entry.contains(QStringLiteral(" more lines)"))) << entry.right(200).toStdString();
  EXPECT_TRUE(entry.endsWith(QLatin1Char('\n')));
}

TEST_F(DiagTest, RotatesAboveTheLimit) {
  auto fill = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  // At most 262,144 bytes afterwards: no rotation.
  fill(logPath(), QByteArray(262000, 'x'));
  Diag::log(QStringLiteral("small"));
  EXPECT_FALSE(QFile::exists(oldPath()));
  EXPECT_LE(QFile(logPath()).size(), 262144);

  // 262,100 bytes plus an entry of about 100: the file becomes the backup,
  // replacing the one that was there.
  fill(oldPath(), "stale backup\n");
  fill(logPath(), QByteArray(262100, 'x'));
  Diag::log(QString(70, QLatin1Char('y')));
  EXPECT_FALSE(QFile::exists(logPath()));
  const QString backup = read(oldPath());
  EXPECT_GT(backup.size(), 262144);
  EXPECT_TRUE(backup.endsWith(QString(70, QLatin1Char('y')) + QLatin1Char('\n')));

  Diag::log(QStringLiteral("fresh"));
  EXPECT_TRUE(read(logPath()).endsWith(QStringLiteral("] fresh\n")));
  EXPECT_EQ(Diag::sizeBytes().result(), QFile(logPath()).size() + QFile(oldPath()).size());
}

TEST_F(DiagTest, ClearRemovesBothFilesAndToleratesMissingOnes) {
  QFile old(oldPath());
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("only the backup\n");
  old.close();
  const auto cleared = Diag::clear();
  ASSERT_TRUE(cleared.isFinished());
  EXPECT_FALSE(cleared.hasError());
  EXPECT_FALSE(QFile::exists(oldPath()));
  EXPECT_EQ(Diag::sizeBytes().result(), 0);
}

TEST_F(DiagTest, ExportSharesHeaderThenBackupThenCurrent) {
  QObject context;
  int shared = 0;
  QByteArray bytes;
  QString fileName;
  const Diag::ShareBytes share = [&](QObject*, const QByteArray& b, const QString& name, std::function<bool()>) {
    ++shared;
    bytes = b;
    fileName = name;
    return engine::makeReadyFuture();
  };
  const auto always = [] { return true; };

  // Nothing but white space: empty, nothing shared.
  {
    QFile f(logPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(" \n\t\n");
  }
  auto result = Diag::exportLog(&context, always, share);
  waitForDiag(result);
  EXPECT_EQ(result.result(), DiagnosticExportResult::empty);
  EXPECT_EQ(shared, 0);

  waitForDiag(Diag::clear());
  {
    QFile f(oldPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("older entry\n");
  }
  Diag::log(QStringLiteral("newer entry"));
  result = Diag::exportLog(&context, always, share);
  waitForDiag(result);
  EXPECT_EQ(result.result(), DiagnosticExportResult::available);
  ASSERT_EQ(shared, 1);
  EXPECT_EQ(fileName, QStringLiteral("orlimar-diagnostics.txt"));
  const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 4);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Orlimar diagnostics \u00b7 ")));
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" \u00b7 linux")));
  EXPECT_EQ(lines[1], QString(40, QLatin1Char('=')));
  EXPECT_EQ(lines[2], QStringLiteral("older entry"));
  EXPECT_TRUE(lines[3].endsWith(QStringLiteral("] newer entry")));

  // The requester stopped being current: cancelled, nothing shared.
  result = Diag::exportLog(
      &context, [] { return false; }, share);
  waitForDiag(result);
  EXPECT_EQ(result.result(), DiagnosticExportResult::cancelled);
  EXPECT_EQ(shared, 1);
}

}  // namespace
}  // namespace orlimar
