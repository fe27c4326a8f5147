#include "engine/platform/url_opener.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"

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

}  // namespace
}  // namespace orlimar::engine
