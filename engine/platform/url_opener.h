#pragma once

#include <QUrl>

#include <stdexcept>

namespace orlimar::engine {

class UrlOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens web and mail links in the user's default application. Every other
// kind of URL (files, custom schemes, scripts) is refused.
class UrlOpener {
 public:
  // Throws UrlOpenError naming why the URL may not be opened: not a valid
  // URL, a scheme other than http, https and mailto, a web link without a
  // host or a mail link without an address.
  static void check(const QUrl& url);
  // check(), then handOver(); throws UrlOpenError when it is refused or the
  // desktop cannot open it.
  static void open(const QUrl& url);
  // Hands url to the desktop as it is, files included, through
  // platformHooks().openUrl when a test put one in, else
  // QDesktopServices::openUrl. False when the desktop did not take it.
  static bool handOver(const QUrl& url);
};

}  // namespace orlimar::engine
