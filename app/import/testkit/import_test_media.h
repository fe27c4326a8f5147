#pragma once

// Media for the import tests, written by independent tools: small photos by
// ffmpeg and vips with their metadata written by exiftool, clips by ffmpeg;
// and hand-built movie boxes for shapes no tool writes.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <initializer_list>

namespace orlimar::testing {

// Runs a tool quietly; true when it succeeded.
inline bool runTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline bool ffmpeg(const QStringList& args) {
  return runTool(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
}

// Writes tags into a file in place ("-DateTimeOriginal=2021:05:04 10:20:30").
inline bool exiftool(const QString& path, const QStringList& tags) {
  return runTool(QStringLiteral("exiftool"), QStringList{"-q", "-overwrite_original"} + tags + QStringList{path});
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A 64×48 photo at path: "jpg" and "png" by ffmpeg, "tif" (uncompressed
// RGB, 1024×512 so that it passes 1 MiB) by ffmpeg, "heic" by vips from a
// JPEG. Then the tags, when given, by exiftool.
inline bool makePhoto(const QString& path, const QStringList& tags = {}) {
  const QString ext = path.section(u'.', -1);
  bool made = false;
  if (ext == u"tif") {
    made = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1024x512", "-frames:v", "1", "-pix_fmt", "rgb24",
                   "-compression_algo", "raw", path});
  } else if (ext == u"heic") {
    const QString jpeg = path + QStringLiteral(".src.jpg");
    made = makePhoto(jpeg) && runTool(QStringLiteral("vips"), {"copy", jpeg, path});
    QFile::remove(jpeg);
  } else {
    made = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", path});
  }
  return made && (tags.isEmpty() || exiftool(path, tags));
}

// A one-second clip by ffmpeg with the given extra options before the path.
inline bool makeClip(const QString& path, const QStringList& options) {
  return ffmpeg(QStringList{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "libx264"} +
                options + QStringList{path});
}

// ---- hand-built boxes

inline QByteArray be32(quint32 v) {
  QByteArray out(4, '\0');
  qToBigEndian(v, out.data());
  return out;
}

inline QByteArray be64(quint64 v) {
  QByteArray out(8, '\0');
  qToBigEndian(v, out.data());
  return out;
}

inline QByteArray box(const char* type, const QByteArray& payload) {
  return be32(quint32(payload.size() + 8)) + QByteArray(type, 4) + payload;
}

// A box with a 64-bit size.
inline QByteArray largeBox(const char* type, const QByteArray& payload) {
  return be32(1) + QByteArray(type, 4) + be64(quint64(payload.size() + 16)) + payload;
}

// mvhd of version 0 (32-bit creation time) or 1 (64-bit), padded as a real one.
inline QByteArray mvhd(quint64 created, bool wide = false) {
  QByteArray payload = QByteArray(1, char(wide ? 1 : 0)) + QByteArray(3, '\0');
  payload += wide ? be64(created) : be32(quint32(created));
  return box("mvhd", payload + QByteArray(wide ? 88 : 80, '\0'));
}

// The QuickTime location text box ("\xA9xyz").
inline QByteArray locationText(const QByteArray& text) {
  QByteArray payload(4, '\0');
  qToBigEndian(quint16(text.size()), payload.data());
  return box("\xA9xyz", payload + text);
}

// moov/meta in QuickTime layout with the ISO 6709 location key and value.
inline QByteArray locationKeyMeta(const QByteArray& value) {
  const QByteArray key("com.apple.quicktime.location.ISO6709");
  const QByteArray keys = box("keys", be32(0) + be32(2) + be32(8 + 4) + QByteArray("mdtaname") + be32(8 + key.size()) +
                                          QByteArray("mdta") + key);
  const QByteArray item = be32(quint32(8 + 16 + value.size())) + be32(2) + box("data", be32(1) + be32(0) + value);
  return box("meta", box("hdlr", QByteArray(24, '\0')) + keys + box("ilst", item));
}

}  // namespace orlimar::testing
