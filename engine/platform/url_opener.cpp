/*
 * Vets links and passes URLs on to the desktop. open() runs check() first and throws UrlOpenError
 * on a refusal, while handOver() and handOverWatched() do not vet what they get, so that stays
 * with their caller. In both of these a hook set in platformHooks() goes before the real desktop.
 * The watched way starts xdg-open as a child process and takes its answer from the exit, a failed
 * start or a timer.
 */
#include "engine/platform/url_opener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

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
    // The address of a mail link is its path and the part after "?" is not, so
    // "mailto:?subject=Hi" is refused too.
    if (url.path().trimmed().isEmpty()) refuse(QStringLiteral("mail link without an address"));
    return;
  }
  // Text such as "example.org" parses as a relative path without a scheme; it gets its own message
  // because the one below would quote an empty kind.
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

Future<bool> UrlOpener::handOverWatched(const QUrl& url, std::chrono::milliseconds settle) {
  if (platformHooks().openUrl) return makeReadyFuture(platformHooks().openUrl(url));
  const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdgOpen.isEmpty() || !url.isValid()) return makeReadyFuture(QDesktopServices::openUrl(url));
  Promise<bool> promise;
  // Lives until xdg-open ends, or goes with the application.
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProgram(xdgOpen);
  // A file goes by its path (always absolute, never taken for an option).
  process->setArguments({url.isLocalFile() ? url.toLocalFile() : QString::fromUtf8(url.toEncoded())});
  // With its default channels QProcess would collect the output in memory, and nothing here reads
  // it, however long the application runs.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process,
                   [process, promise](int code, QProcess::ExitStatus status) mutable {
                     promise.setValue(status == QProcess::NormalExit && code == 0);
                     process->deleteLater();
                   });
  // QProcess does not emit finished when the start fails, so that case is answered here. A crash
  // emits both signals and is left to the handler above.
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, promise](QProcess::ProcessError error) mutable {
                     if (error != QProcess::FailedToStart) return;
                     promise.setValue(false);
                     process->deleteLater();
                   });
  // With the process as context the timer dies with it: an xdg-open that exits with 3 after 50 ms
  // is deleted long before a 3000 ms timer could answer true.
  QTimer::singleShot(settle, process, [promise]() mutable { promise.setValue(true); });
  process->start();
  return promise.future();
}

}  // namespace orlimar::engine
