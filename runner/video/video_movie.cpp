/*
 * Parses the moov box of an MP4 or QuickTime source and copies its timed metadata and AAC tracks
 * packet by packet. readMovie() finds and loads the box, and readTrack() flattens the sample
 * tables into one offset, size and duration per sample. The copy functions get that Movie through
 * a CopyContext, check that a track can be carried exactly, then fetch its samples by offset.
 * Malformed boxes end as an empty result, while a refused copy throws a VideoCompressionReason.
 * Labels are set ahead of the checks they cover, so the one standing at a throw tells which check
 * refused.
 */
#include "video/video_movie.h"

#include <algorithm>
#include <cmath>

#include "video/video_plan.h"

namespace orlimar::video {

namespace {

using R = VideoCompressionReason;

constexpr int64_t kMaxMoov = 16 * 1024 * 1024;
constexpr int kMaxMovieTopBoxes = 1024;
// Counts in the tables are 32-bit numbers from the file; this bounds the memory they can claim.
constexpr size_t kMaxTableEntries = 1000000;
constexpr size_t kMaxTimedTracks = 4;
// Bytes held in memory: shared by all timed metadata tracks of a movie, and granted once more to
// the audio track.
constexpr int64_t kTimedBudget = 4194304;
constexpr qsizetype kMaxDescription = 65536;
constexpr uint32_t kMaxTimedSample = 262144;
constexpr size_t kMaxTimedSamples = 7200;
// Three letters of five bits, each counted from 0x60: u is 21, n is 14, d is 4, and 21<<10 | 14<<5
// | 4 gives 0x55C4.
constexpr uint16_t kUndetermined = 0x55C4;  // "und"
constexpr uint32_t kAacFrame = 1024;
constexpr int64_t kMaxPriming = 4096;

// Thrown when a box or number does not fit its surroundings. readMovie() and metadataIdentifiers()
// catch it and return an empty result.
struct BadBox {};

// A box body as offsets into the Reader's data, with the end exclusive. A box at 100 with size 24
// and a plain header gives from 108 and to 124.
struct Span {
  uint32_t kind;
  int from;  // body
  int to;
};

// Bounds-checked access to big-endian boxes. It keeps only a reference, so the byte array must
// outlive it.
class Reader {
 public:
  explicit Reader(const QByteArray& d) : d_(d) {}

  uint64_t uint(int at, int width) const {
    if (at < 0 || width < 1 || at + width > d_.size()) throw BadBox{};
    uint64_t v = 0;
    // Without the cast to uint8_t, a byte of 0x80 or more could be sign-extended and overwrite the
    // higher bits.
    for (int i = 0; i < width; ++i) v = v << 8 | uint8_t(d_[at + i]);
    return v;
  }
  uint32_t u32(int at) const { return uint32_t(uint(at, 4)); }

  // Lists the boxes between two offsets without descending. Size 1 means that a 64-bit size
  // follows the type, size 0 that the box reaches to the end of its parent. Fewer than 8 trailing
  // bytes are ignored.
  std::vector<Span> children(int from, int to) const {
    std::vector<Span> out;
    for (int p = from; p + 8 <= to;) {
      uint64_t size = u32(p);
      int header = 8;
      if (size == 1) {
        size = uint(p + 8, 8);
        header = 16;
      } else if (size == 0) {
        size = uint64_t(to - p);
      }
      // Keeps a box inside its parent and makes each step move forward; a size below the header
      // length could otherwise loop forever. It also makes the casts to int below lossless.
      if (size < uint64_t(header) || size > uint64_t(to - p)) throw BadBox{};
      out.push_back(Span{u32(p + 4), p + header, p + int(size)});
      p += int(size);
    }
    return out;
  }
  std::vector<Span> children(const Span& s) const { return children(s.from, s.to); }
  // Returns the first match, but only after parsing all siblings, so a broken box after the match
  // still throws.
  std::optional<Span> child(const Span& s, uint32_t kind) const {
    for (const Span& c : children(s)) {
      if (c.kind == kind) return c;
    }
    return std::nullopt;
  }
  Span need(const Span& s, uint32_t kind) const {
    const std::optional<Span> c = child(s, kind);
    if (!c) throw BadBox{};
    return *c;
  }
  QByteArray bytes(int from, int to) const { return d_.mid(from, to - from); }

 private:
  const QByteArray& d_;
};

// Builds one track from its trak box. Missing mandatory boxes and tables that contradict each
// other throw BadBox; optional boxes leave the defaults.
MovieTrack readTrack(const Reader& r, const Span& trak) {
  MovieTrack t;
  const Span tkhd = r.need(trak, fourCC("tkhd"));
  const uint32_t versionFlags = r.u32(tkhd.from);
  t.enabled = versionFlags & 1;
  // Version 1 stores the two dates before the id in 8 bytes each instead of 4: 4+8+8 is 20, 4+4+4
  // is 12.
  t.id = r.u32(tkhd.from + ((versionFlags >> 24) == 1 ? 20 : 12));
  if (const auto tref = r.child(trak, fourCC("tref"))) {
    for (const Span& ref : r.children(*tref)) {
      std::vector<uint32_t> ids;
      for (int p = ref.from; p + 4 <= ref.to; p += 4) ids.push_back(r.u32(p));
      // Puts the type back into its four characters in file order, so that it can be compared with
      // text such as cdsc.
      const char kind[4] = {char(ref.kind >> 24), char(ref.kind >> 16), char(ref.kind >> 8), char(ref.kind)};
      t.references.emplace_back(QByteArray(kind, 4), std::move(ids));
    }
  }
  if (const auto edts = r.child(trak, fourCC("edts"))) {
    if (const auto elst = r.child(*edts, fourCC("elst"))) {
      t.hasEdits = true;
      const bool wide = r.uint(elst->from, 1) == 1;
      const uint32_t n = r.u32(elst->from + 4);
      if (n > kMaxTableEntries) throw BadBox{};
      int p = elst->from + 8;
      for (uint32_t i = 0; i < n; ++i) {
        MovieTrack::Edit e;
        // The segment duration counts in movie ticks, the media time below in the track's own
        // ticks.
        e.segmentDuration = wide ? r.uint(p, 8) : r.u32(p);
        // The media time is signed, with -1 marking an empty edit. Without the int32_t step the
        // narrow form would read as 4294967295.
        e.mediaTime = wide ? int64_t(r.uint(p + 8, 8)) : int64_t(int32_t(r.u32(p + 4)));
        // Fixed point with 16 fraction bits: 0x10000 is normal speed.
        e.rate = int32_t(r.u32(p + (wide ? 16 : 8)));
        p += wide ? 20 : 12;
        t.edits.push_back(e);
      }
    }
  }
  // An empty udta box does not count as metadata, but a meta box on the next line counts whatever
  // it holds.
  if (const auto udta = r.child(trak, fourCC("udta"))) t.ownMetadata = !r.children(*udta).empty();
  if (r.child(trak, fourCC("meta"))) t.ownMetadata = true;

  const Span mdia = r.need(trak, fourCC("mdia"));
  const Span mdhd = r.need(mdia, fourCC("mdhd"));
  const bool wideMdhd = r.uint(mdhd.from, 1) == 1;
  t.timescale = r.u32(mdhd.from + (wideMdhd ? 20 : 12));
  // The language follows timescale and duration, and the duration too is 8 bytes wide in version
  // 1.
  t.language = uint16_t(r.uint(mdhd.from + (wideMdhd ? 32 : 20), 2));
  t.handler = r.u32(r.need(mdia, fourCC("hdlr")).from + 8);
  t.extendedLanguage = r.child(mdia, fourCC("elng")).has_value();

  const Span stbl = r.need(r.need(mdia, fourCC("minf")), fourCC("stbl"));
  const Span stsd = r.need(stbl, fourCC("stsd"));
  t.entryCount = int(r.u32(stsd.from + 4));
  const std::vector<Span> entries = r.children(stsd.from + 8, stsd.to);
  if (!entries.empty()) {
    const Span& e = entries.front();
    // Keeps the 8 header bytes, so the entry's type is at index 4 and its data reference index at
    // 14. Only the first entry is kept; entryCount tells callers whether there were more.
    t.sampleEntry = r.bytes(e.from - 8, e.to);
    if (e.from - 8 < stsd.from + 8) throw BadBox{};
  }

  std::vector<uint32_t> durations;
  const Span stts = r.need(stbl, fourCC("stts"));
  // Expands run lengths to one duration per sample: runs of 3 times 512 and 1 time 256 give 512,
  // 512, 512, 256. The cap is tested before the insert, so a huge count allocates nothing.
  for (uint32_t i = 0, n = r.u32(stts.from + 4); i < n; ++i) {
    const uint32_t count = r.u32(stts.from + 8 + int(i) * 8), delta = r.u32(stts.from + 12 + int(i) * 8);
    if (durations.size() + count > kMaxTableEntries) throw BadBox{};
    durations.insert(durations.end(), count, delta);
  }
  std::vector<uint32_t> sizes;
  const Span stsz = r.need(stbl, fourCC("stsz"));
  const uint32_t fixed = r.u32(stsz.from + 4), count = r.u32(stsz.from + 8);
  // The sizes must match the durations in number, because both are indexed by the same sample
  // below.
  if (count > kMaxTableEntries || count != durations.size()) throw BadBox{};
  // A nonzero fixed size applies to each sample, and then no size table is read.
  for (uint32_t i = 0; i < count; ++i) sizes.push_back(fixed ? fixed : r.u32(stsz.from + 12 + int(i) * 4));
  std::vector<int64_t> chunks;
  if (const auto stco = r.child(stbl, fourCC("stco"))) {
    for (uint32_t i = 0, n = r.u32(stco->from + 4); i < n && i < kMaxTableEntries; ++i)
      chunks.push_back(r.u32(stco->from + 8 + int(i) * 4));
  } else {
    const Span co64 = r.need(stbl, fourCC("co64"));
    for (uint32_t i = 0, n = r.u32(co64.from + 4); i < n && i < kMaxTableEntries; ++i)
      chunks.push_back(int64_t(r.uint(co64.from + 8 + int(i) * 8, 8)));
  }
  const Span stsc = r.need(stbl, fourCC("stsc"));
  const uint32_t runs = r.u32(stsc.from + 4);
  size_t sample = 0;
  // Each run holds from its first chunk, counted from 1, up to the next run's first; the last run
  // reaches the final chunk. With 4 chunks, runs (1, 3 samples) and (3, 2 samples) place 3, 3, 2
  // and 2 samples.
  for (uint32_t i = 0; i < runs && sample < sizes.size(); ++i) {
    const uint32_t first = r.u32(stsc.from + 8 + int(i) * 12), perChunk = r.u32(stsc.from + 12 + int(i) * 12);
    const uint32_t next = i + 1 < runs ? r.u32(stsc.from + 8 + int(i + 1) * 12) : uint32_t(chunks.size() + 1);
    // Runs must not go backwards or past the chunk table, which keeps chunks[c - 1] in range.
    if (first < 1 || next < first || next > chunks.size() + 1) throw BadBox{};
    for (uint32_t c = first; c < next; ++c) {
      // Samples lie back to back in a chunk: from 1000, sizes 200 and 300 start at 1000 and 1200.
      int64_t offset = chunks[c - 1];
      for (uint32_t k = 0; k < perChunk && sample < sizes.size(); ++k, ++sample) {
        t.samples.push_back({offset, sizes[sample], durations[sample]});
        offset += sizes[sample];
      }
    }
  }
  // Samples left without a chunk have no offset, so the track is unusable.
  if (sample != sizes.size()) throw BadBox{};
  return t;
}

// Fills out with exactly length bytes, asking for at most 1 MiB at a time and accepting short
// reads. The end of the source counts as failure, and out then holds partly unread contents.
bool readAll(VideoByteSource& source, int64_t offset, QByteArray& out, int64_t length) {
  out.resize(qsizetype(length));
  for (int64_t at = 0; at < length;) {
    const int n = source.read(offset + at, reinterpret_cast<uint8_t*>(out.data()) + at,
                              int(std::min<int64_t>(length - at, 1 << 20)));
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

// Rounds to the nearest tick: 1200 ticks at 600 per second become 88200 at 44100. The source scale
// must not be zero; readMovie() refuses a movie with a zero timescale.
uint64_t convertTicks(uint64_t value, uint32_t from, uint32_t to) {
  return uint64_t(std::llround(double(value) * double(to) / double(from)));
}

// A CopiedTrack is given neither language nor track metadata here, so a track that has them is
// refused instead of losing them silently.
void noTrackMetadata(const MovieTrack& t) {
  if (t.ownMetadata || (t.language != kUndetermined && t.language != 0) || t.extendedLanguage)
    throw R::protectedContent;
}

// Returns a copy of the sample entry, charged to the budget when there is one. 16 bytes are the
// minimum: header, six reserved bytes and the data reference index.
QByteArray description(const MovieTrack& t, int64_t* budget) {
  QByteArray d = t.sampleEntry;
  if (d.size() > kMaxDescription || (budget && d.size() > *budget)) throw R::limits;
  if (budget) *budget -= d.size();
  if (d.size() < 16) throw R::protectedContent;
  // The index pointed into the source track's own data reference table, which is not copied, so it
  // is set to 1.
  d[14] = 0;
  d[15] = 1;
  return d;
}

// A sample that cannot be read counts as protected content, not as a failed job.
QByteArray sampleBytes(const CopyContext& c, const MovieTrack::Sample& s) {
  QByteArray bytes;
  if (!readAll(c.source, s.offset, bytes, s.size)) throw R::protectedContent;
  return bytes;
}

// Throws cancelled whatever the actual reason for stopping was.
void checkStop(const CopyContext& c) {
  if (c.stopped()) throw R::cancelled;
}

// Copies one track or throws. The budget is the caller's, so what this track uses is gone for the
// next one.
VideoMP4::CopiedTrack copyTimedMetadata(const CopyContext& c, const MovieTrack& t, const MovieTrack& video,
                                        int64_t& budget) {
  c.label(QStringLiteral("timed-metadata-track"));
  checkStop(c);
  const uint32_t ts = t.timescale;
  if (ts < 1 || ts > 1000000) throw R::protectedContent;
  if (t.references.size() > 2) throw R::protectedContent;
  std::vector<QByteArray> associations;
  for (const auto& [type, ids] : t.references) {
    if ((type != "cdsc" && type != "cdep") || ids.size() != 1 || ids[0] != video.id) throw R::protectedContent;
    associations.push_back(type);
  }
  // Sorting makes the result independent of the order in the file: cdep comes before cdsc.
  std::sort(associations.begin(), associations.end());
  noTrackMetadata(t);

  c.label(QStringLiteral("timed-metadata-edit"));
  // Only a single edit is accepted, from time 0 at normal speed and as long as the video's edits
  // together. Both lengths are in movie ticks, so they compare directly.
  if (t.edits.size() != 1 || t.edits[0].mediaTime != 0 || t.edits[0].rate != 0x10000 ||
      t.edits[0].segmentDuration == 0 || t.edits[0].segmentDuration != video.editedDuration())
    throw R::protectedContent;

  c.label(QStringLiteral("timed-metadata-description"));
  if (t.entryCount != 1 || t.sampleEntry.mid(4, 4) != "mebx") throw R::protectedContent;
  const std::vector<QString> ids = metadataIdentifiers(t.sampleEntry);
  if (ids.empty() || ids.size() > 64) throw R::protectedContent;
  bool family = false;
  // At least one key must have the QuickTime prefix, and one listed word in any key refuses the
  // whole track. The location key passes; a camera.depth key fails despite its prefix.
  for (const QString& id : ids) {
    const QString lower = id.toLower();
    family = family || lower.startsWith(QLatin1String("mdta/com.apple.quicktime."));
    for (const char* word :
         {"still-image", "content.identifier", "cinematic", "spatial", "depth", "disparity", "stereo"})
      if (lower.contains(QLatin1String(word))) throw R::protectedContent;
  }
  if (!family) throw R::protectedContent;
  VideoMP4::CopiedTrack out;
  out.scale = ts;
  out.description = description(t, &budget);
  out.videoAssociations = associations;
  out.enabled = t.enabled;

  c.label(QStringLiteral("timed-metadata-reader"));
  uint64_t total = 0;
  for (const MovieTrack::Sample& s : t.samples) {
    checkStop(c);
    c.label(QStringLiteral("timed-metadata-samples"));
    // A sample of zero duration is refused, as is one more than the cap.
    if (out.samples.size() >= kMaxTimedSamples || s.duration < 1) throw R::protectedContent;
    // Tested before the sample is read, so an oversized one is never loaded.
    if (s.size > kMaxTimedSample || s.size > budget) throw R::limits;
    budget -= s.size;
    out.samples.push_back({s.duration, sampleBytes(c, s)});
    total += s.duration;
  }
  c.label(QStringLiteral("timed-metadata-reader-status-2"));
  c.label(QStringLiteral("timed-metadata-empty"));
  if (out.samples.empty()) throw R::protectedContent;
  // Converts the edit to the track's ticks, the unit in which total was summed.
  const uint64_t whole = convertTicks(t.edits[0].segmentDuration, c.movie.timescale, ts);
  const uint64_t last = out.samples.back().duration;
  c.label(QStringLiteral("timed-metadata-duration-%1").arg(int64_t(total) - int64_t(whole)));
  // The samples may end at most a tenth of a second before the edit, and the last one must start
  // before the edit ends. At 600 ticks per second, an edit of 1200 and a last sample of 300,
  // totals from 1140 to 1499 pass.
  if (whole == 0 || total < last || total - last >= whole || total + ts / 10 < whole) throw R::protectedContent;
  return out;
}

}  // namespace

// In movie ticks; a track without edits gives 0, which copyTimedMetadata() does not accept as an
// edit length.
uint64_t MovieTrack::editedDuration() const {
  uint64_t sum = 0;
  for (const Edit& e : edits) sum += e.segmentDuration;
  return sum;
}

// The first match in file order, or null. The pointer goes stale when the movie's track list
// changes or is destroyed.
const MovieTrack* Movie::track(uint32_t handler) const {
  for (const MovieTrack& t : tracks) {
    if (t.handler == handler) return &t;
  }
  return nullptr;
}

// An entry of 0 matches any sample entry, including a missing one.
int Movie::count(uint32_t handler, uint32_t entry) const {
  int n = 0;
  for (const MovieTrack& t : tracks) {
    const QByteArray e = t.sampleEntry.mid(4, 4);
    const uint32_t kind = e.size() == 4 ? uint32_t(uint8_t(e[0])) << 24 | uint32_t(uint8_t(e[1])) << 16 |
                                              uint32_t(uint8_t(e[2])) << 8 | uint8_t(e[3])
                                        : 0;
    if (t.handler == handler && (entry == 0 || kind == entry)) ++n;
  }
  return n;
}

// Steps over top-level boxes by their sizes, reading only their headers, so a moov after the media
// data is found without loading that data.
std::optional<Movie> readMovie(VideoByteSource& source) {
  try {
    QByteArray header;
    QByteArray moov;
    for (int64_t p = 0, boxes = 0; p + 8 <= source.size() && boxes < kMaxMovieTopBoxes; ++boxes) {
      // A 64-bit size needs 16 bytes, but a last box may have fewer left. If such a box still
      // claims a 64-bit size, Reader throws and the result is empty.
      if (!readAll(source, p, header, std::min<int64_t>(16, source.size() - p))) return std::nullopt;
      const Reader h(header);
      uint64_t size = h.u32(0);
      if (size == 1) size = h.uint(8, 8);
      if (size == 0) size = uint64_t(source.size() - p);
      if (size < 8 || size > uint64_t(source.size() - p)) return std::nullopt;
      if (h.u32(4) == fourCC("moov")) {
        // The size limit is applied before the box is loaded into memory.
        if (size > uint64_t(kMaxMoov) || !readAll(source, p, moov, int64_t(size))) return std::nullopt;
        break;
      }
      p += int64_t(size);
    }
    if (moov.isEmpty()) return std::nullopt;
    const Reader r(moov);
    const std::vector<Span> top = r.children(0, int(moov.size()));
    if (top.empty()) return std::nullopt;
    // The buffer starts at the moov header, so box offsets are relative to it, while the sample
    // offsets in the tables stay positions in the source.
    const Span& box = top.front();
    Movie movie;
    const Span mvhd = r.need(box, fourCC("mvhd"));
    movie.timescale = r.u32(mvhd.from + (r.uint(mvhd.from, 1) == 1 ? 20 : 12));
    if (movie.timescale == 0) return std::nullopt;
    for (const Span& c : r.children(box)) {
      // One malformed track makes the whole movie unreadable; it is not skipped.
      if (c.kind == fourCC("trak")) movie.tracks.push_back(readTrack(r, c));
    }
    return movie;
  } catch (const BadBox&) {
    return std::nullopt;
  }
}

// Walks keys, then one box per key, then keyd, whose body is a four-byte namespace followed by the
// key. Child boxes start at 16, after the entry's header and fixed fields.
std::vector<QString> metadataIdentifiers(const QByteArray& entry) {
  std::vector<QString> out;
  try {
    const Reader r(entry);
    if (entry.size() < 16) return out;
    for (const Span& keys : r.children(16, int(entry.size()))) {
      if (keys.kind != fourCC("keys")) continue;
      for (const Span& key : r.children(keys)) {
        for (const Span& keyd : r.children(key)) {
          if (keyd.kind != fourCC("keyd") || keyd.to - keyd.from < 4) continue;
          out.push_back(QString::fromUtf8(r.bytes(keyd.from, keyd.from + 4)) + QLatin1Char('/') +
                        QString::fromUtf8(r.bytes(keyd.from + 4, keyd.to)));
        }
      }
    }
  } catch (const BadBox&) {
    // A damaged entry gives no identifiers at all instead of a partial list, and
    // copyTimedMetadata() refuses an empty list.
    out.clear();
  }
  return out;
}

std::vector<VideoMP4::CopiedTrack> copyTimedMetadataTracks(const CopyContext& c, const MovieTrack& video) {
  std::vector<const MovieTrack*> timed;
  for (const MovieTrack& t : c.movie.tracks) {
    if (t.handler == fourCC("meta")) timed.push_back(&t);
  }
  // Counted before anything is copied, so too many tracks cost no reads.
  if (timed.size() > kMaxTimedTracks) throw R::protectedContent;
  int64_t budget = kTimedBudget;
  std::vector<VideoMP4::CopiedTrack> out;
  for (const MovieTrack* t : timed) out.push_back(copyTimedMetadata(c, *t, video, budget));
  return out;
}

// Copies the AAC packets without decoding them. The duration is in movie ticks, like the edit it
// is compared with.
VideoMP4::CopiedTrack copyPassthroughAudio(const CopyContext& c, const MovieTrack& t, double audioRate,
                                           uint64_t durationTicks) {
  c.label(QStringLiteral("timed-metadata-audio-format"));
  // With the timescale equal to the sample rate, one tick is one audio sample, so packet durations
  // can be tested against 1024.
  if (t.timescale == 0 || double(t.timescale) != audioRate) throw R::protectedContent;
  noTrackMetadata(t);
  if (!t.references.empty() || t.entryCount != 1 || t.sampleEntry.mid(4, 4) != "mp4a") throw R::protectedContent;
  if (t.edits.size() != 1 || t.edits[0].mediaTime < 0 || t.edits[0].rate != 0x10000 ||
      t.edits[0].segmentDuration != durationTicks)
    throw R::protectedContent;
  VideoMP4::CopiedTrack out;
  out.scale = t.timescale;
  out.description = description(t, nullptr);
  // These two bytes are the version of the sound description; only the version 0 layout is
  // accepted.
  if (out.description.size() < 18 || out.description[16] != 0 || out.description[17] != 0) throw R::protectedContent;
  out.enabled = t.enabled;

  c.label(QStringLiteral("timed-metadata-audio-packets"));
  int64_t budget = kTimedBudget;
  for (const MovieTrack::Sample& s : t.samples) {
    checkStop(c);
    // Every AAC packet holds 1024 samples; only the table entry of the last
    // one may be shorter (the edit ends before it does).
    const bool last = &s == &t.samples.back();
    // The cap of 7200 packets is also a limit on length, about 167 seconds at 44100 Hz.
    if (out.samples.size() >= kMaxTimedSamples || s.size == 0 ||
        (s.duration != kAacFrame && !(last && s.duration > 0 && s.duration < kAacFrame)))
      throw R::protectedContent;
    if (s.size > budget) throw R::limits;
    budget -= s.size;
    // The full frame length is stored even for a shorter last entry: 500 in the table becomes 1024
    // here.
    out.samples.push_back({kAacFrame, sampleBytes(c, s)});
  }
  c.label(QStringLiteral("timed-metadata-audio-edit"));
  const int64_t edit = t.edits[0].mediaTime;
  // The edit's start is the number of priming samples to skip, at most four packets' worth. The
  // range check also makes the cast below lossless.
  if (out.samples.empty() || edit < 0 || edit > kMaxPriming) throw R::protectedContent;
  out.audioEdit = uint32_t(edit);
  return out;
}

}  // namespace orlimar::video
