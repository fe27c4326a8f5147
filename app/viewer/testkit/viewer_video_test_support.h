#pragma once

// Short real videos for the player's tests and benches, made with ffmpeg,
// and a look at what the media proxy answers for a play URL.

#include "support/wait_until.h"
#include "viewer/viewer_player.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orlimar::testing {

struct ClipSpec {
  QString codec = QStringLiteral("libx264");  // or libx265
  int width = 320;
  int height = 240;
  double seconds = 1.5;
  int rotation = 0;  // ffmpeg's rotate tag (none at 0)
  int rate = 25;
};

// The encoded MP4, or empty when ffmpeg is missing or failed.
inline QByteArray makeClip(const QString& dir, const ClipSpec& spec) {
  const QString out = QDir(dir).filePath(
      QStringLiteral("clip-%1-%2x%3-%4.mp4").arg(spec.codec).arg(spec.width).arg(spec.height).arg(spec.rotation));
  QStringList args{QStringLiteral("-v"),
                   QStringLiteral("error"),
                   QStringLiteral("-nostdin"),
                   QStringLiteral("-y"),
                   QStringLiteral("-f"),
                   QStringLiteral("lavfi"),
                   QStringLiteral("-i"),
                   QStringLiteral("testsrc2=duration=%1:size=%2x%3:rate=%4")
                       .arg(spec.seconds)
                       .arg(spec.width)
                       .arg(spec.height)
                       .arg(spec.rate),
                   QStringLiteral("-c:v"),
                   spec.codec,
                   QStringLiteral("-preset"),
                   QStringLiteral("ultrafast"),
                   QStringLiteral("-pix_fmt"),
                   QStringLiteral("yuv420p")};
  if (spec.codec == QLatin1String("libx265"))
    args << QStringLiteral("-x265-params") << QStringLiteral("log-level=error") << QStringLiteral("-tag:v")
         << QStringLiteral("hvc1");
  const QString encoded = out + QStringLiteral(".raw.mp4");
  args << QStringLiteral("-movflags") << QStringLiteral("+faststart") << (spec.rotation ? encoded : out);
  const auto run = [](const QStringList& arguments) {
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
  };
  if (!run(args)) return {};
  // ffmpeg writes the rotation tag (a display matrix) only when copying.
  if (spec.rotation != 0 &&
      !run({QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
            QStringLiteral("-i"), encoded, QStringLiteral("-c"), QStringLiteral("copy"),
            QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=%1").arg(spec.rotation),
            QStringLiteral("-movflags"), QStringLiteral("+faststart"), out}))
    return {};
  QFile file(out);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The status the media proxy answers for the first bytes of url.
inline int proxyStatus(const QString& url) {
  QNetworkAccessManager network;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Range", "bytes=0-9");
  QNetworkReply* reply = network.get(request);
  testsupport::waitUntil([&] { return reply->isFinished(); });
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  return status;
}

// A round trip through the player's reports: a volume change comes back
// only after everything the player had to report before it, and then the
// events those reports queued have run. False when the player stopped
// answering.
inline bool playerCaughtUp(MediaPlayer& player) {
  const double volume = player.volume() == 50 ? 51 : 50;
  if (!player.setVolume(volume)) return false;
  if (!testsupport::waitUntil([&] { return player.volume() == volume; })) return false;
  return testsupport::drainEvents();
}

}  // namespace orlimar::testing
