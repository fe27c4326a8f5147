#include "engine/platform/url_opener.h"

#include <QDesktopServices>

#include "engine/platform/platform_hooks.h"

namespace orlimar::engine {

namespace {

[[noreturn]] void refuse(const QString& why) {
  throw UrlOpenError(QStringLiteral("cannot open the link: %1").arg(why).toStdString());
}

}  // namespace

void UrlOpener::check(const QUrl& url) {
  if (!url.isValid() || url.isEmpty()) refuse(QStringLiteral("not a valid URL"));
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    if (url.host().isEmpty()) refuse(QStringLiteral("web link without a host"));
    return;
  }
  if (scheme == QLatin1String("mailto")) {
    if (url.path().trimmed().isEmpty()) refuse(QStringLiteral("mail link without an address"));
    return;
  }
  if (scheme.isEmpty()) refuse(QStringLiteral("the link has no scheme"));
  refuse(QStringLiteral("links of the kind \"%1\" are not opened").arg(scheme));
}

void UrlOpener::open(const QUrl& url) {
  check(url);
  if (!handOver(url)) refuse(QStringLiteral("no application could open it"));
}

bool UrlOpener::handOver(const QUrl& url) {
  const std::function<bool(const QUrl&)>& open = platformHooks().openUrl;
  return open ? open(url) : QDesktopServices::openUrl(url);
}

}  // namespace orlimar::engine
