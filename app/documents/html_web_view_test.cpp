// The web-engine reader runs the page's scripts but reaches nothing outside
// the text it was given: a loopback server counts every request the page
// could make (remote images, style sheets, fetches), and file addresses stay
// unread.

#include "documents/html_web_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebEnginePage>

#include <unistd.h>

#include "support/wait_until.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

// The engine's sandbox cannot start as root (the CI runs tests as root); only
// this test process turns it off.
const bool kEngineReady = [] {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  registerHtmlPageScheme();
  return true;
}();

TEST(HtmlWebView, PageReachesNoServerAndNoFile) {
  ASSERT_TRUE(kEngineReady);
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      ++requests;
      socket->close();
    }
  });
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
  const QString html = QStringLiteral(
                           "<html><head><link rel=\"stylesheet\" href=\"%1/s.css\">"
                           "<style>@import url(%1/i.css); body { background: url(%1/bg.png) }</style></head><body>"
                           "<img src=\"%1/a.png\"><img src=\"file:///etc/hostname\">"
                           "<iframe src=\"file:///etc/passwd\"></iframe>"
                           "<script>"
                           "var opened = window.open('%1/w');"
                           "fetch('%1/f').then(function(){document.title='fetched';}).catch(function(){});"
                           "fetch('file:///etc/hostname').then(function(){document.title='file';})"
                           ".catch(function(){});"
                           "document.title = opened ? 'opened' : 'ran';"
                           "</script></body></html>")
                           .arg(base);
  HtmlWebView view(html);
  view.resize(800, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() && !view.isLoading(); }, 60s)) << "the page never loaded";
  ASSERT_TRUE(waitUntil([&] { return view.page()->title() == QLatin1String("ran"); }))
      << "scripts did not run: " << view.page()->title().toStdString();
  // Give stray requests time to arrive.
  QEventLoop loop;
  QTimer::singleShot(1500, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(view.page()->title(), QStringLiteral("ran"));
  EXPECT_FALSE(view.hasFailed());
}

TEST(HtmlWebView, LoadsAPageOfSeveralMegabytes) {
  ASSERT_TRUE(kEngineReady);
  // Well past what the engine takes as a data address (2 MB).
  QString html = QStringLiteral("<html><body><p id=\"first\">start</p>");
  const QString filler = QStringLiteral("<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n");
  while (html.size() < 3 * 1024 * 1024) html += filler;
  html += QStringLiteral(
      "<p id=\"last\">end</p><script>document.title = document.getElementById('last') ? "
      "'whole:' + document.getElementsByTagName('p').length : 'cut';</script></body></html>");
  const qsizetype paragraphs = html.count(QStringLiteral("<p"));
  HtmlWebView view(html);
  view.resize(800, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() && !view.isLoading(); }, 60s)) << "the page never loaded";
  EXPECT_FALSE(view.hasFailed());
  ASSERT_TRUE(waitUntil([&] { return view.page()->title().startsWith(QLatin1String("whole")); }))
      << view.page()->title().toStdString();
  EXPECT_EQ(view.page()->title(), QStringLiteral("whole:%1").arg(paragraphs));
}

}  // namespace
}  // namespace orlimar
