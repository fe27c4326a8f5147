#include "engine/platform/url_opener.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orlimar::engine
