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
#include <QNetworkDatagram>
#include <QUdpSocket>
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
  // This attribute and the scheme both have to be set before an application object exists. A
  // global's initialiser runs ahead of main, so it is early enough.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  registerHtmlPageScheme();
  return true;
}();

// The page reports through its title. The script ends by setting "ran" or "opened"; a fetch that
// succeeds later overwrites that with "fetched" or "file", so a title that stays "ran" rules out
// all three.
TEST(HtmlWebView, PageReachesNoServerAndNoFile) {
  ASSERT_TRUE(kEngineReady);
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    // One signal may stand for several waiting connections, so the queue is drained and each one
    // counted.
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      ++requests;
      socket->close();
    }
  });
  // listen() was given no port, so the system picks a free one and the page has to be told which.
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
  // Loading also ends when it fails, so this wait alone does not prove success; hasFailed() is
  // checked at the end.
  ASSERT_TRUE(waitUntil([&] { return view.page() && !view.isLoading(); }, 60s)) << "the page never loaded";
  // The title comes from the engine's own process and may arrive after the load has finished,
  // hence a second wait.
  ASSERT_TRUE(waitUntil([&] { return view.page()->title() == QLatin1String("ran"); }))
      << "scripts did not run: " << view.page()->title().toStdString();
  // Give stray requests time to arrive.
  QEventLoop loop;
  QTimer::singleShot(1500, &loop, &QEventLoop::quit);
  // The server lives on this thread, so its connections are counted only while an event loop runs;
  // a plain sleep would miss them.
  loop.exec();
  EXPECT_EQ(requests, 0);
  // Read again after the pause, since a fetch that got through would have changed the title in the
  // meantime.
  EXPECT_EQ(view.page()->title(), QStringLiteral("ran"));
  EXPECT_FALSE(view.hasFailed());
}

TEST(HtmlWebView, LoadsAPageOfSeveralMegabytes) {
  ASSERT_TRUE(kEngineReady);
  // Well past what the engine takes as a data address (2 MB).
  QString html = QStringLiteral("<html><body><p id=\"first\">start</p>");
  const QString filler = QStringLiteral("<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n");
  while (html.size() < 3 * 1024 * 1024) html += filler;
  // The script stands at the very end, so it runs only when the text arrived that far, and it then
  // reports how many paragraphs the engine built.
  html += QStringLiteral(
      "<p id=\"last\">end</p><script>document.title = document.getElementById('last') ? "
      "'whole:' + document.getElementsByTagName('p').length : 'cut';</script></body></html>");
  // Counts opening tags: the first, the last and the fillers. Closing tags begin with "</" and do
  // not match.
  const qsizetype paragraphs = html.count(QStringLiteral("<p"));
  HtmlWebView view(html);
  view.resize(800, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() && !view.isLoading(); }, 60s)) << "the page never loaded";
  EXPECT_FALSE(view.hasFailed());
  ASSERT_TRUE(waitUntil([&] { return view.page()->title().startsWith(QLatin1String("whole")); }))
      << view.page()->title().toStdString();
  // An equal count shows that nothing was lost in the middle either, which finding the last
  // paragraph would not.
  EXPECT_EQ(view.page()->title(), QStringLiteral("whole:%1").arg(paragraphs));
}

// A page's WebRTC gathers no candidates that reach out: a STUN server on
// loopback hears nothing, and no host address (nor an mDNS name for one) is
// offered to the page.
TEST(HtmlWebView, WebRtcReachesNoServerAndShowsNoAddress) {
  ASSERT_TRUE(kEngineReady);
  QUdpSocket stun;
  // Port 0 lets the system choose; the page gets the number through localPort().
  ASSERT_TRUE(stun.bind(QHostAddress::LocalHost, 0));
  int datagrams = 0;
  QObject::connect(&stun, &QUdpSocket::readyRead, [&] {
    while (stun.hasPendingDatagrams()) {
      // Taking the datagram off the queue is what ends the loop; its content does not matter.
      stun.receiveDatagram();
      ++datagrams;
    }
  });
  // Candidates are collected one by one, and the event without a candidate marks the end of
  // gathering. The title is set only then, so it holds the full list, joined by "|".
  const QString html = QStringLiteral(
                           "<html><body><script>"
                           "var found = [];"
                           "try {"
                           "  var pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:%1'}]});"
                           "  pc.createDataChannel('x');"
                           "  pc.onicecandidate = function(e) {"
                           "    if (e.candidate) { found.push(e.candidate.candidate); return; }"
                           "    document.title = 'gathered:' + found.join('|');"
                           "  };"
                           "  pc.createOffer().then(function(o) { return pc.setLocalDescription(o); })"
                           "    .catch(function() { document.title = 'gathered:'; });"
                           "} catch (err) { document.title = 'gathered:'; }"
                           "</script></body></html>")
                           .arg(stun.localPort());
  HtmlWebView view(html);
  view.resize(800, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.page() && !view.isLoading(); }, 60s)) << "the page never loaded";
  ASSERT_TRUE(waitUntil([&] { return view.page()->title().startsWith(QLatin1String("gathered:")); }, 60s))
      << view.page()->title().toStdString();
  // Nothing may follow the colon: a single candidate would already show up there.
  EXPECT_EQ(view.page()->title(), QStringLiteral("gathered:"));
  EXPECT_EQ(datagrams, 0);
}

TEST(HtmlWebView, AsRootWithItsSandboxOnTheEngineIsNotStarted) {
  struct Case {
    uint user;
    QByteArray disable, flags;
    bool refuses;
  };
  // User 1000 is let through before the strings are looked at. As root, "0" still means that the
  // sandbox is on, so the third case refuses. The flags are compared as whole words: "--a
  // --no-sandbox" holds the switch, "--no-sandboxing" does not.
  const Case cases[] = {
      {1000, "", "", false},
      {0, "", "", true},
      {0, "0", "--proxy-server=x", true},
      {0, "1", "", false},
      {0, "", "--a --no-sandbox", false},
      {0, "", "--no-sandboxing", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webEngineRefusesToStart(c.user, c.disable, c.flags), c.refuses)
        << c.user << " " << c.disable.constData() << " " << c.flags.constData();
  // Here, as root: the view shows its failure card and the program lives on.
  if (::geteuid() != 0) return;
  // kEngineReady set this variable for the whole process when running as root, so it is put back
  // below for the tests that follow.
  const QByteArray disabled = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
  qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  {
    // load() runs inside the constructor and refuses at once, so the state can be checked without
    // waiting. The block ends the view before the variable is restored.
    HtmlWebView view(QStringLiteral("<p>x</p>"));
    EXPECT_TRUE(view.hasFailed());
    EXPECT_FALSE(view.isLoading());
    EXPECT_EQ(view.page(), nullptr);
  }
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", disabled);
}

}  // namespace
}  // namespace orlimar
