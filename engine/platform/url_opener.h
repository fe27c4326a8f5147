#pragma once

#include <QUrl>

#include <chrono>

#include <stdexcept>

#include "engine/async/future.h"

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
  // Hands url to the desktop like handOver() and answers whether an
  // application took it. Where the desktop opens through xdg-open, its exit
  // tells: 0 took it; any other exit (3: no application handles the kind,
  // 4: the application failed, 2: the file is gone) did not. xdg-open that
  // still runs after `settle` runs the application itself, which took the
  // URL; it is left running. A test's platformHooks().openUrl answers at
  // once.
  static Future<bool> handOverWatched(const QUrl& url,
                                      std::chrono::milliseconds settle = std::chrono::milliseconds(3000));
};

}  // namespace orlimar::engine
