#include "engine/platform/url_opener.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>

#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/testing.h"

namespace orlimar::engine {
namespace {

TEST(UrlOpenerTest, OnlyWebAndMailLinksPass) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://example.org/help?x=1#top", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"mailto:support@example.org?subject=Hi", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.org/file", false},
      {"smb://server/share", false},
      {"orlimar://open", false},
      {"/home/user/file.txt", false},
      {"example.org", false},
      {"https:///path-without-host", false},
      {"mailto:", false},
      {"", false},
      {"http://exa mple.org", false},
  };
  for (const auto& [text, allowed] : cases) {
    SCOPED_TRACE(text);
    const QUrl url(QString::fromUtf8(text), QUrl::StrictMode);
    if (allowed) {
      EXPECT_NO_THROW(UrlOpener::check(url));
    } else {
      EXPECT_THROW(UrlOpener::check(url), UrlOpenError);
    }
  }
}

// open() hands only links that pass the check to the desktop, and a link the
// desktop does not take fails; handOver() passes anything, files included.
TEST(UrlOpenerTest, TheDesktopIsAskedOnlyForCheckedLinks) {
  QList<QUrl> asked;
  bool takes = true;
  ScopedOverride<std::function<bool(const QUrl&)>> desktop(platformHooks().openUrl, [&](const QUrl& url) {
    asked << url;
    return takes;
  });
  const QUrl web(QStringLiteral("https://example.org/help"));
  const QUrl file = QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"));
  EXPECT_NO_THROW(UrlOpener::open(web));
  EXPECT_THROW(UrlOpener::open(file), UrlOpenError);
  EXPECT_TRUE(UrlOpener::handOver(file));
  takes = false;
  EXPECT_THROW(UrlOpener::open(web), UrlOpenError);
  EXPECT_FALSE(UrlOpener::handOver(file));
  EXPECT_EQ(asked, QList<QUrl>({web, file, web, file}));
}

// Puts a folder first on PATH for the test's lifetime, and takes the desktop's
// own choices (the desktop's name, a browser) out of the environment, so that
// xdg-open decides by its generic rules.
class PathFirst {
 public:
  explicit PathFirst(const QString& folder) : path_(qgetenv("PATH")) {
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "BROWSER", "XDG_DATA_DIRS", "XDG_DATA_HOME"}) {
      if (qEnvironmentVariableIsSet(name)) saved_.append({name, qgetenv(name)});
      qunsetenv(name);
    }
    qputenv("PATH", (folder + QLatin1Char(':')).toLocal8Bit() + path_);
  }
  ~PathFirst() {
    qputenv("PATH", path_);
    for (const auto& [name, value] : saved_) qputenv(name, value);
  }

 private:
  QByteArray path_;
  QList<std::pair<const char*, QByteArray>> saved_;
};

void writeScript(const QString& path, const QByteArray& body) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("#!/bin/sh\n" + body + "\n");
  file.close();
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// xdg-open's exit tells whether an application took the URL: 0 did, any
// other exit did not, and one still running runs the application itself. The
// URL reaches it as the one argument: a file by its path, a link encoded.
TEST(UrlOpenerTest, XdgOpenExitTellsWhetherTheUrlWasTaken) {
  QTemporaryDir bin;
  const PathFirst first(bin.path());
  const QString seen = bin.filePath(QStringLiteral("seen"));
  const QUrl file = QUrl::fromLocalFile(bin.filePath(QStringLiteral("a b.pdf")));
  const QUrl web(QStringLiteral("https://example.org/a b?q=ü"));
  struct Case {
    const char* script;
    QUrl url;
    bool taken;
    QString argument;
  };
  const Case cases[] = {
      {"exit 0", file, true, bin.filePath(QStringLiteral("a b.pdf"))},
      {"exit 3", file, false, bin.filePath(QStringLiteral("a b.pdf"))},
      {"exit 4", web, false, QStringLiteral("https://example.org/a%20b?q=%C3%BC")},
      {"kill -9 $$", web, false, QStringLiteral("https://example.org/a%20b?q=%C3%BC")},
      {"exec sleep 30", file, true, bin.filePath(QStringLiteral("a b.pdf"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    QFile::remove(seen);
    writeScript(bin.filePath(QStringLiteral("xdg-open")),
                QByteArray("printf '%s' \"$*\" > '") + seen.toLocal8Bit() + "'\n" + c.script);
    EXPECT_EQ(testkit::waitFor(UrlOpener::handOverWatched(c.url, std::chrono::milliseconds(300))), c.taken);
    QFile argument(seen);
    ASSERT_TRUE(argument.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(argument.readAll()), c.argument);
  }
}

// The real xdg-open, with no application for the kind of file and no browser
// to fall back on, says so by its exit.
TEST(UrlOpenerTest, AFileNothingOpensIsNotTaken) {
  if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) GTEST_SKIP() << "xdg-open not installed";
  QTemporaryDir bin;
  const PathFirst first(bin.path());
  // No browser of the fallback list may be found either.
  for (const char* browser : {"x-www-browser", "www-browser", "firefox", "chromium", "sensible-browser"})
    writeScript(bin.filePath(QString::fromLatin1(browser)), "exit 1");
  const QString path = bin.filePath(QStringLiteral("notes.orlimar-unknown"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("nothing reads this");
  file.close();
  EXPECT_FALSE(testkit::waitFor(UrlOpener::handOverWatched(QUrl::fromLocalFile(path))));
  EXPECT_FALSE(
      testkit::waitFor(UrlOpener::handOverWatched(QUrl::fromLocalFile(bin.filePath(QStringLiteral("gone.pdf"))))));
}

// A test's desktop answers at once; xdg-open is not asked.
TEST(UrlOpenerTest, TheTestDesktopAnswersTheWatchedHandOver) {
  QTemporaryDir bin;
  const PathFirst first(bin.path());
  writeScript(bin.filePath(QStringLiteral("xdg-open")), "exit 3");
  ScopedOverride<std::function<bool(const QUrl&)>> desktop(platformHooks().openUrl, [](const QUrl&) { return true; });
  EXPECT_TRUE(testkit::waitFor(UrlOpener::handOverWatched(QUrl::fromLocalFile(bin.filePath(QStringLiteral("a"))))));
}

}  // namespace
}  // namespace orlimar::engine
