/*
 * Runs ffmpeg and ffprobe as child processes and assembles MP4 boxes byte by byte. Boxes are built
 * from the inside out: put32 and u32s write the fields, and box() puts the size and kind in front
 * of a finished payload. Both movie builders must store the position of media that follows the
 * header holding it, so they lay that header out twice, first with offset 0 to learn its length
 * and then with the real offset.
 */
#pragma once

// Test helpers: short clips made with the ffmpeg command line, ffprobe
// queries, and a builder of small fragmented MP4 files.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <vector>

namespace orlimar::video::test {

// Waits up to 120 seconds and does not look at the exit code, so a caller judges by the output.
// Error output is fetched just when err is given.
inline QByteArray runTool(const QString& program, const QStringList& args, QByteArray* err = nullptr) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(120000);
  if (err) *err = p.readAllStandardError();
  return p.readAllStandardOutput();
}

// Runs ffmpeg quietly; true when it succeeded.
inline bool ffmpeg(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  // A crash is told apart from a normal exit first, since the exit code means something only after
  // a normal one.
  return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// An unreadable file and an empty one both give an empty array.
inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

// One ffprobe entry, e.g. probe(path, "stream=codec_name", "v:0").
inline QString probe(const QString& path, const QString& entries, const QString& streams = {}) {
  // nw=1 and nk=1 drop the section wrappers and the key names, which leaves bare values, one per
  // line.
  QStringList args{"-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1"};
  if (!streams.isEmpty()) args << "-select_streams" << streams;
  return QString::fromUtf8(runTool(QStringLiteral("ffprobe"), args << path)).trimmed();
}

// Decodes the whole file; the decoder's complaints, empty when clean.
inline QByteArray decodeErrors(const QString& path) {
  QByteArray err;
  // The null output decodes the streams and discards the result. -xerror stops at the first error,
  // so the text need not list later ones.
  runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, &err);
  return err;
}

// ---- boxes -------------------------------------------------------------------------------------

inline void put32(QByteArray& out, uint32_t v) {
  // MP4 numbers are big-endian: 600 is 0x258 and becomes 00 00 02 58.
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline QByteArray u32s(std::initializer_list<uint32_t> list) {
  QByteArray out;
  for (uint32_t v : list) put32(out, v);
  return out;
}
inline QByteArray box(const char* kind, const QByteArray& payload) {
  QByteArray out;
  // The size counts the eight header bytes too, so two words of payload make a box of 16.
  put32(out, uint32_t(payload.size() + 8));
  // Exactly four bytes are copied, zeros included, which lets withTimedMetadata pass a number as
  // the kind.
  out.append(kind, 4);
  return out + payload;
}

// A one-track (video) fragmented MP4 in one moof and one mdat.
struct Fragmented {
  uint32_t scale = 600;
  std::vector<uint32_t> durations = std::vector<uint32_t>(30, 20);  // 1 s at 30 fps
  std::vector<uint32_t> flags;  // per sample; default: the first a sync sample, the rest not
  // Once it is not empty it needs an entry for each duration, as build() indexes it without a
  // check. flags may be shorter, and its missing entries take the default.
  std::vector<uint32_t> cts;    // composition offsets, written when not empty
  uint32_t sampleSize = 16;
  uint64_t start = 0;
  // The default sample description; 1 names the single stsd entry.
  uint32_t trexIndex = 1;
  // 0x020000 is default-base-is-moof: the data offset in trun counts from the start of the moof.
  uint32_t tfFlags = 0x020000;
  // Bytes cut from the end of the media. The mdat size follows the cut, so trun then describes
  // more data than the box holds.
  int mdatShortBy = 0;
  QByteArray moovExtra;
  QByteArray trailing;

  QByteArray build() const {
    // The fourth word is the time scale. Zeros fill the payload to the 100 bytes of a version 0
    // mvhd, and tkhd below is filled to 84 in the same way.
    QByteArray mvhd = u32s({0, 0, 0, scale, 0});
    mvhd.append(QByteArray(100 - mvhd.size(), '\0'));
    QByteArray tkhd = u32s({0x00000001, 0, 0, 1, 0, 0});
    tkhd.append(QByteArray(84 - tkhd.size(), '\0'));
    // 0x55C4 is the packed language code "und".
    const QByteArray mdhd = u32s({0, 0, 0, scale, 0, 0x55C40000});
    const QByteArray hdlr = u32s({0, 0}) + "vide" + QByteArray(12, '\0') + QByteArray("Video", 6);
    // 78 zero bytes stand for the fixed fields of a video sample entry; there is no avcC box after
    // them.
    const QByteArray avc1 = box("avc1", QByteArray(78, '\0'));
    const QByteArray stsd = box("stsd", u32s({0, 1}) + avc1);
    const QByteArray trak = box("trak", box("tkhd", tkhd) + box("mdia", box("mdhd", mdhd) + box("hdlr", hdlr) +
                                                                            box("minf", box("stbl", stsd))));
    const QByteArray mvex = box("mvex", box("trex", u32s({0, 1, trexIndex, 0, 0, 0})));
    const QByteArray moov = box("moov", box("mvhd", mvhd) + mvex + trak + moovExtra);

    const uint32_t n = uint32_t(durations.size());
    // 0x701 announces a data offset and, per sample, duration, size and flags. 0x800 adds
    // composition offsets, so it must be set exactly when the loop below writes them.
    const uint32_t trFlags = 0x000701 | (cts.empty() ? 0 : 0x000800);
    auto trunWith = [&](uint32_t dataOffset) {
      QByteArray t = u32s({trFlags, n, dataOffset});
      for (uint32_t i = 0; i < n; ++i) {
        // 0x02000000 marks a sample that depends on no other; 0x01010000 marks one that does and
        // is not a sync sample.
        const uint32_t f = i < flags.size() ? flags[i] : (i == 0 ? 0x02000000 : 0x01010000);
        t.append(u32s({durations[i], sampleSize, f}));
        if (!cts.empty()) put32(t, cts[i]);
      }
      return box("trun", t);
    };
    // Version 1 of tfdt has a 64-bit time, written as high word and then low word.
    QByteArray tfdt = u32s({0x01000000});
    put32(tfdt, uint32_t(start >> 32));
    put32(tfdt, uint32_t(start));
    auto moofWith = [&](uint32_t dataOffset) {
      return box("moof", box("mfhd", u32s({0, 1})) +
                             box("traf", box("tfhd", u32s({tfFlags, 1})) + box("tfdt", tfdt) + trunWith(dataOffset)));
    };
    // The offset has a fixed width, so its value does not change the length. With the default 30
    // samples the moof is 448 bytes and the data offset 456, the extra 8 stepping over the mdat
    // header.
    const qsizetype moofSize = moofWith(0).size();
    QByteArray media;
    for (uint32_t i = 0; i < n * sampleSize; ++i) media.append(char(i * 7));
    media.chop(mdatShortBy);
    const QByteArray ftyp = box("ftyp", QByteArray("iso6") + u32s({0}) + "iso6mp41");
    return ftyp + moov + moofWith(uint32_t(moofSize + 8)) + box("mdat", media) + trailing;
  }
};

// Adds a timed-metadata ("mebx") track to a movie whose moov comes last (as
// ffmpeg writes it): samples of 20 ticks at time scale 600 reaching `shortBy`
// ticks before the video's edited end (negative: past it), a cdsc reference
// to track `describes`, and the given key identifiers (namespace "mdta").
inline QByteArray withTimedMetadata(const QByteArray& movie, const QStringList& keys, uint32_t describes = 1,
                                    int shortBy = 0) {
  // Reads a big-endian number without a range check, so the movie must contain the moov, mvhd and
  // elst boxes looked up below.
  auto word = [&](qsizetype at) {
    const auto* d = reinterpret_cast<const uint8_t*>(movie.constData() + at);
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  };
  qsizetype moov = 0;
  while (moov + 8 <= movie.size() && movie.mid(moov + 4, 4) != "moov") moov += word(moov);
  const qsizetype moovEnd = moov + word(moov);
  // indexOf finds the kind, not the start of the box: 4 bytes skip the kind, and 12 skip version,
  // creation and modification time.
  const uint32_t movieScale = word(movie.indexOf("mvhd", moov) + 4 + 12);
  const qsizetype elst = movie.indexOf("elst", moov);  // the first track's: the video
  uint32_t edited = 0;
  // Entries of a version 0 edit list are 12 bytes long with the duration first; the sum is in
  // movie time scale.
  for (uint32_t i = 0, n = word(elst + 8); i < n; ++i) edited += word(elst + 12 + 12 * i);
  const uint32_t whole = uint32_t(std::llround(double(edited) * 600 / movieScale));
  // Adding 19 rounds up to whole samples: 600 ticks give 30, and with shortBy 30 the remaining 570
  // give 29.
  const uint32_t count = uint32_t((int64_t(whole) - shortBy + 19) / 20);

  QByteArray keyBoxes;
  // Each key box has its 1-based number as its kind. Byte 7 is the last byte of that kind, and
  // being a single byte it limits the list to 255 keys.
  for (int i = 0; i < keys.size(); ++i)
    keyBoxes += box("\0\0\0\1", box("keyd", "mdta" + keys[i].toUtf8())).replace(7, 1, QByteArray(1, char(i + 1)));
  const QByteArray mebx = box("mebx", QByteArray(6, '\0') + QByteArray("\0\1", 2) + box("keys", keyBoxes));
  QByteArray sizes, media;
  for (uint32_t i = 0; i < count; ++i) {
    // The text grows from "sample 9" to "sample 10", so the sizes differ and stsz has to list
    // them.
    const QByteArray sample = "sample " + QByteArray::number(i);
    put32(sizes, uint32_t(sample.size()));
    media += sample;
  }
  // The track number is 9, which the movie must not use yet. The duration is in movie time scale,
  // unlike the 600 of the media header.
  QByteArray tkhd = u32s({1, 0, 0, 9, 0, edited, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000, 0, 0});
  auto trakWith = [&](uint32_t offset) {
    // The samples form one chunk, so one stsc entry and one stco offset describe them.
    const QByteArray stbl = box("stsd", u32s({0, 1}) + mebx) + box("stts", u32s({0, 1, count, 20})) +
                            box("stsc", u32s({0, 1, 1, count, 1})) + box("stsz", u32s({0, 0, count}) + sizes) +
                            box("stco", u32s({0, 1, offset}));
    const QByteArray minf =
        box("nmhd", u32s({0})) + box("dinf", box("dref", u32s({0, 1}) + box("url ", u32s({1})))) + box("stbl", stbl);
    const QByteArray mdia = box("mdhd", u32s({0, 0, 0, 600, count * 20, 0x55C40000})) +
                            box("hdlr", u32s({0, 0}) + "meta" + QByteArray(13, '\0')) + box("minf", minf);
    return box("trak", box("tkhd", tkhd) + box("edts", box("elst", u32s({0, 1, edited, 0, 0x10000}))) +
                           box("tref", box("cdsc", u32s({describes}))) + box("mdia", mdia));
  };
  const QByteArray body = movie.mid(moov + 8, moovEnd - moov - 8);
  // Measured with offset 0. The real offset is the moov's position plus this size plus the 8 bytes
  // of the mdat header.
  const qsizetype newMoovSize = 8 + body.size() + trakWith(0).size();
  const QByteArray newMoov = box("moov", body + trakWith(uint32_t(moov + newMoovSize + 8)));
  // What precedes the moov keeps its place, so the chunk offsets of the existing tracks still
  // hold. This is why the moov has to come after the media.
  return movie.left(moov) + newMoov + box("mdat", media) + movie.mid(moovEnd);
}

}  // namespace orlimar::video::test
