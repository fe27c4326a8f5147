/*
 * Turns a fragmented MP4 held in memory into a flat one with a single moov and a single mdat, cut
 * to a requested length, and adds tracks that were copied from elsewhere. remux() checks the
 * inputs and hands them to Mux, whose build() runs its steps in a fixed order: box headers,
 * fragments, video anchor, trimming, writing. The steps share one flat list of samples, and tracks
 * and chunks refer to it by index. Trimming records a duration for the samples it keeps, and the
 * writer treats a missing duration as "dropped". Bad input ends in a thrown Failure, so no partial
 * result is returned.
 */
#include "video/video_mp4.h"

#include "video/video_plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

namespace orlimar::video::VideoMP4 {

const char* Failure::what() const noexcept {
  switch (kind) {
    case Kind::invalid:
      return "invalid MP4";
    case Kind::limits:
      return "MP4 beyond limits";
    case Kind::unsupported:
      return "unsupported MP4";
  }
  return "MP4";
}

namespace {

using Kind = Failure::Kind;

[[noreturn]] void fail(Kind kind) { throw Failure(kind); }

constexpr uint32_t fourcc(const char (&s)[5]) { return fourCC(s); }

// A kind shorter than four bytes is padded with zeros and a longer one is cut to its first four.
uint32_t fourccOf(const QByteArray& kind) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(i < kind.size() ? kind[i] : 0);
  return v;
}

// Counts box headers over the whole life of one Mux, including repeated walks: a child() lookup
// and both passes of writeMovie() spend from it again.
constexpr int kMaxBoxHeaders = 20000;
constexpr int64_t kMaxMoovBody = 2097152;
constexpr uint32_t kMaxScale = 1000000;
constexpr int kMaxTopBoxes = 1024;
constexpr int kMaxTopMdat = 256;
constexpr int kMaxTopMoof = 256;
constexpr int64_t kMaxSamples = 100000;
constexpr double kMaxLeading = 2.0;
// The sample_is_non_sync_sample bit of ISO-BMFF sample flags; a video sample without it is listed
// in stss.
constexpr uint32_t kNonSync = 0x00010000;
constexpr size_t kMaxCopiedMetadata = 4;
constexpr size_t kMaxCopiedSamples = 7200;
constexpr int64_t kCopiedBudget = 4194304;
// Four metadata tracks plus one copied sound track.
constexpr size_t kMaxCopied = 5;
// Leaves room above the highest converted id: with five copies the ids end at 0x7FFFFFFD and
// next_track_ID is 0x7FFFFFFE, still positive as a signed 32-bit number.
constexpr uint32_t kMaxConvertedID = 0x7FFFFFF8;
constexpr qsizetype kMaxCopiedSample = 262144;

// Absolute offsets into the input: start is the header, from the first body byte, to one past the
// end. The header is 8 or 16 bytes, so the body must be found through from, not start + 8.
struct Box {
  uint32_t kind = 0;
  int64_t start = 0;
  int64_t from = 0;  // body
  int64_t to = 0;
  int64_t size() const { return from - start + (to - from); }
};

// One sample of the input: from and to are absolute byte offsets, time and duration are in the
// ticks of its own track. The duration stays as read; the trimmed one lives in durations_.
struct Sample {
  uint32_t track;
  int64_t from;
  int64_t to;
  uint64_t time;
  uint32_t duration;
  uint32_t flags;
};

// The samples of one trun, as indices into samples_. position is the source offset of the first
// one as parsed, and it serves only to order the chunks.
struct Chunk {
  uint32_t track;
  std::vector<int> samples;
  int64_t position;
};

struct Defaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// samples holds indices into samples_. trim() cuts that list down and fills first (start time of
// the first sample) and mediaDuration (sum of the kept durations), both in ticks of scale.
struct Track {
  uint32_t id = 0;
  Box box;
  uint32_t kind = 0;
  uint32_t scale = 0;
  std::vector<int> samples;
  uint64_t first = 0;
  uint64_t mediaDuration = 0;
};

void putWord(QByteArray& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

QByteArray words(std::initializer_list<uint32_t> list) {
  QByteArray out;
  out.reserve(qsizetype(list.size()) * 4);
  for (uint32_t v : list) putWord(out, v);
  return out;
}

// Writes only the compact 8-byte header, so the size is checked before it is narrowed to 32 bits.
QByteArray makeBox(uint32_t kind, const QByteArray& payload) {
  if (payload.size() > kMaxBytes - 8) fail(Kind::limits);
  QByteArray out;
  out.reserve(payload.size() + 8);
  putWord(out, uint32_t(payload.size() + 8));
  putWord(out, kind);
  out.append(payload);
  return out;
}

// Marks count samples as one group with a roll distance of -1 (the bytes FF FF): to start at an
// AAC packet, the decoder must first decode the one before it.
QByteArray rollGroups(uint32_t count) {
  QByteArray sgpd = words({0x01000000, fourcc("roll"), 2, 1});
  sgpd.append("\xFF\xFF", 2);
  return makeBox(fourcc("sgpd"), sgpd) + makeBox(fourcc("sbgp"), words({0, fourcc("roll"), 1, count, 1}));
}

// Good for one build() only, since the parsing steps append to members that are never reset.
class Mux {
 public:
  // Keeps a bare pointer into data, which must outlive this object. copiedOffsets_ is sized from
  // copied_, so copied_ has to stay declared before it.
  Mux(const QByteArray& data, std::vector<CopiedTrack> copied)
      : d_(reinterpret_cast<const uint8_t*>(data.constData())),
        n_(data.size()),
        copied_(std::move(copied)),
        copiedOffsets_(copied_.size(), 0) {}

  // The order matters: trim() needs leading_ from anchorVideo(), which needs the samples from
  // readFragments(), which needs the tracks and defaults from readInit().
  QByteArray build(double presentation) {
    presentation_ = presentation;
    readInit();
    readFragments();
    anchorVideo();
    for (auto& [id, track] : tracks_) trim(track);
    return write();
  }

 private:
  // Big-endian read of 1 to 8 bytes. Reads of input fields go through this bounds check, so a
  // wrong offset throws instead of leaving the buffer.
  uint64_t readUInt(int64_t offset, int width) const {
    if (offset < 0 || width < 1 || width > 8 || offset + width > n_) fail(Kind::invalid);
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | d_[offset + i];
    return v;
  }
  uint32_t u32(int64_t offset) const { return uint32_t(readUInt(offset, 4)); }
  // Reads at cursor and moves it on by four, refusing to pass end, so that optional fields cannot
  // run out of their own box.
  uint32_t readWord(int64_t& cursor, int64_t end) const {
    if (cursor > end - 4) fail(Kind::invalid);
    const uint32_t v = u32(cursor);
    cursor += 4;
    return v;
  }

  // Lists the boxes lying side by side in [from, to) without descending into them. They must fill
  // the range exactly; a tail shorter than 8 bytes is refused.
  std::vector<Box> boxes(int64_t from, int64_t to) {
    if (from < 0 || to > n_) fail(Kind::invalid);
    std::vector<Box> out;
    int64_t p = from;
    while (p < to) {
      const int64_t r = to - p;
      if (r < 8) fail(Kind::limits);
      if (visited_ >= kMaxBoxHeaders) fail(Kind::limits);
      ++visited_;
      int64_t size = u32(p);
      int64_t header = 8;
      // Size 0 means "to the end of the enclosing range", and size 1 means that a 64-bit size
      // follows the kind, which makes the header 16 bytes. Both are normalised here, so callers
      // see only offsets.
      if (size == 0) {
        size = r;
      } else if (size == 1) {
        if (r < 16) fail(Kind::invalid);
        const uint64_t large = readUInt(p + 8, 8);
        if (large < 16 || large > uint64_t(r)) fail(Kind::invalid);
        size = int64_t(large);
        header = 16;
      } else if (size < 8 || size > r) {
        fail(Kind::invalid);
      }
      out.push_back(Box{u32(p + 4), p, p + header, p + size});
      p += size;
    }
    return out;
  }
  std::vector<Box> boxes(const Box& parent) { return boxes(parent.from, parent.to); }

  // Demands exactly one child of that kind: none or a second one is invalid. It returns a copy
  // because the list it searched is local.
  Box child(const Box& parent, uint32_t kind) {
    const Box* found = nullptr;
    const std::vector<Box> list = boxes(parent);
    for (const Box& b : list) {
      if (b.kind != kind) continue;
      if (found) fail(Kind::invalid);
      found = &b;
    }
    if (!found) fail(Kind::invalid);
    return *found;
  }

  // ---- initialisation segment -------------------------------------------------------------

  void readInit() {
    const std::vector<Box> top = boxes(0, n_);
    int moovs = 0, mdats = 0, moofs = 0;
    for (const Box& b : top) {
      if (b.kind == fourcc("moov")) {
        ++moovs;
        moov_ = b;
      } else if (b.kind == fourcc("mdat")) {
        ++mdats;
        mdats_.push_back(b);
      } else if (b.kind == fourcc("moof")) {
        ++moofs;
        moofs_.push_back(b);
      }
    }
    if (top.empty() || moovs != 1) fail(Kind::invalid);
    // Bounds the moov body to 2 MiB before anything inside it is walked.
    if (moov_.to - moov_.from > kMaxMoovBody) fail(Kind::invalid);

    const Box mvhd = child(moov_, fourcc("mvhd"));
    // Only version 0 is accepted, because the fixed offsets used here and in rewriteHeader()
    // belong to the layout with 32-bit times.
    if (mvhd.to - mvhd.from < 100 || readUInt(mvhd.from, 1) != 0) fail(Kind::unsupported);
    movieScale_ = u32(mvhd.from + 12);
    if (movieScale_ < 1 || movieScale_ > kMaxScale) fail(Kind::unsupported);

    // A movie without mvex is refused, so only fragmented input gets past this point.
    const Box mvex = child(moov_, fourcc("mvex"));
    for (const Box& trex : boxes(mvex)) {
      if (trex.kind != fourcc("trex")) continue;
      if (trex.to - trex.from < 24 || readUInt(trex.from, 1) != 0) fail(Kind::unsupported);
      const uint32_t id = u32(trex.from + 4);
      // The default sample description must be the first, matching the single stsd entry demanded
      // below and the constant 1 written to stsc. A second trex for the same track is refused.
      if (u32(trex.from + 8) != 1 || defaults_.count(id)) fail(Kind::unsupported);
      defaults_[id] = Defaults{u32(trex.from + 12), u32(trex.from + 16), u32(trex.from + 20)};
    }

    int video = 0, sound = 0;
    for (const Box& trak : boxes(moov_)) {
      if (trak.kind != fourcc("trak")) continue;
      const Box tkhd = child(trak, fourcc("tkhd"));
      const Box mdia = child(trak, fourcc("mdia"));
      const Box mdhd = child(mdia, fourcc("mdhd"));
      const Box hdlr = child(mdia, fourcc("hdlr"));
      if (tkhd.to - tkhd.from < 84 || readUInt(tkhd.from, 1) != 0 || mdhd.to - mdhd.from < 24 ||
          readUInt(mdhd.from, 1) != 0 || hdlr.to - hdlr.from < 12 || readUInt(hdlr.from, 1) != 0)
        fail(Kind::unsupported);
      Track t;
      t.id = u32(tkhd.from + 12);
      t.scale = u32(mdhd.from + 12);
      t.kind = u32(hdlr.from + 8);
      t.box = trak;
      if (t.kind != fourcc("vide") && t.kind != fourcc("soun")) fail(Kind::unsupported);
      // A track needs its trex, because parseFragment() starts from those defaults.
      if (t.scale == 0 || t.scale > kMaxScale || tracks_.count(t.id) || !defaults_.count(t.id)) fail(Kind::unsupported);
      const Box stsd = child(child(child(mdia, fourcc("minf")), fourcc("stbl")), fourcc("stsd"));
      if (stsd.to - stsd.from < 16 || readUInt(stsd.from, 1) != 0 || u32(stsd.from + 4) != 1) fail(Kind::unsupported);
      const std::vector<Box> entries = boxes(stsd.from + 8, stsd.to);
      const uint32_t want = t.kind == fourcc("vide") ? fourcc("avc1") : fourcc("mp4a");
      if (entries.size() != 1 || entries[0].kind != want) fail(Kind::unsupported);
      (t.kind == fourcc("vide") ? video : sound)++;
      tracks_[t.id] = std::move(t);
    }
    // The result is one video track and at most one sound track; the code after this relies on
    // there being a video track.
    if (tracks_.size() > 2 || video != 1 || sound > 1) fail(Kind::unsupported);
    if (mdats > kMaxTopMdat || top.size() > size_t(kMaxTopBoxes)) fail(Kind::limits);
    if (moofs > kMaxTopMoof) fail(Kind::limits);
  }

  // ---- fragments ----------------------------------------------------------------------------

  void readFragments() {
    // Fragments are taken in file order, which sets the order of samples within a track; trim()
    // later checks that their times follow on.
    for (const Box& moof : moofs_) {
      for (const Box& traf : boxes(moof)) {
        if (traf.kind == fourcc("traf")) parseFragment(traf, moof.start);
      }
    }
  }

  void parseFragment(const Box& traf, int64_t moofStart) {
    const Box tfhd = child(traf, fourcc("tfhd"));
    const Box tfdt = child(traf, fourcc("tfdt"));
    if (tfhd.to - tfhd.from < 8 || readUInt(tfhd.from, 1) != 0) fail(Kind::unsupported);
    const uint32_t tfFlags = u32(tfhd.from);
    const uint32_t id = u32(tfhd.from + 4);
    auto track = tracks_.find(id);
    auto defaults = defaults_.find(id);
    // The mask leaves out the optional fields read below (0x02, 0x08, 0x10, 0x20). What remains
    // must be exactly default-base-is-moof, so an explicit base data offset or an empty-duration
    // fragment is refused and data offsets count from the moof.
    if (track == tracks_.end() || defaults == defaults_.end() || (tfFlags & 0xFFFFC5) != 0x020000)
      fail(Kind::unsupported);
    // A copy, so that the overrides in this tfhd apply to this traf alone and the trex values stay
    // intact for the next one.
    Defaults def = defaults->second;
    int64_t cursor = tfhd.from + 8;
    if (tfFlags & 0x000002) {
      if (readWord(cursor, tfhd.to) != 1) fail(Kind::unsupported);
    }
    if (tfFlags & 0x000008) def.duration = readWord(cursor, tfhd.to);
    if (tfFlags & 0x000010) def.size = readWord(cursor, tfhd.to);
    if (tfFlags & 0x000020) def.flags = readWord(cursor, tfhd.to);
    // The flags must account for the whole box; leftover bytes mean that they and the content
    // disagree.
    if (cursor != tfhd.to) fail(Kind::invalid);

    const int64_t tfdtBody = tfdt.to - tfdt.from;
    if (tfdtBody < 8) fail(Kind::invalid);
    const uint64_t version = readUInt(tfdt.from, 1);
    if (version > 1) fail(Kind::unsupported);
    // Decode time of the next sample. It starts at tfdt and runs on through the truns of this
    // traf.
    uint64_t time = 0;
    if (version == 1 && tfdtBody == 12)
      time = readUInt(tfdt.from + 4, 8);
    else if (version == 0 && tfdtBody == 8)
      time = readUInt(tfdt.from + 4, 4);
    else
      fail(Kind::unsupported);

    for (const Box& trun : boxes(traf)) {
      if (trun.kind != fourcc("trun")) continue;
      if (trun.to - trun.from < 8 || readUInt(trun.from, 1) > 1) fail(Kind::invalid);
      const uint32_t trFlags = u32(trun.from) & 0xFFFFFF;
      // The data offset must be present; apart from it only first-sample flags (0x004) and the
      // four per-sample fields (0x100 to 0x800) may be set.
      if ((trFlags & 0xFFF0FB) != 0x000001) fail(Kind::limits);
      const uint32_t count = u32(trun.from + 4);
      // The total over all fragments is capped before the loop, so a huge count is refused without
      // building any samples.
      if (int64_t(count) > kMaxSamples - int64_t(samples_.size())) fail(Kind::limits);
      int64_t c = trun.from + 8;
      const int32_t dataOffset = int32_t(readWord(c, trun.to));
      if (dataOffset < 0 || n_ - dataOffset < moofStart) fail(Kind::invalid);
      int64_t position = moofStart + dataOffset;
      // Flags are chosen from weakest to strongest: the default, then first-sample flags for
      // sample 0, then the sample's own flags if present.
      uint32_t firstFlags = def.flags;
      if (trFlags & 0x000004) firstFlags = readWord(c, trun.to);
      Chunk chunk{id, {}, 0};
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t duration = (trFlags & 0x000100) ? readWord(c, trun.to) : def.duration;
        const uint32_t size = (trFlags & 0x000200) ? readWord(c, trun.to) : def.size;
        uint32_t flags = i == 0 ? firstFlags : def.flags;
        if (trFlags & 0x000400) flags = readWord(c, trun.to);
        // Composition offsets must be zero. Decode order is therefore display order, and the
        // output needs no ctts box.
        if ((trFlags & 0x000800) && readWord(c, trun.to) != 0) fail(Kind::unsupported);
        if (duration == 0 || size == 0) fail(Kind::invalid);
        if (n_ - position < int64_t(size)) fail(Kind::invalid);
        if (time > UINT64_MAX - duration) fail(Kind::invalid);
        // The sample must lie wholly within the body of one mdat; bytes spanning two of them, or
        // reaching into a header, are refused.
        const bool inside = std::any_of(mdats_.begin(), mdats_.end(), [&](const Box& m) {
          return m.from <= position && m.to >= position + int64_t(size);
        });
        if (!inside) fail(Kind::invalid);
        // The index into samples_ is the sample's identity from here on: the chunk, the track and
        // durations_ all use it.
        const int index = int(samples_.size());
        chunk.samples.push_back(index);
        track->second.samples.push_back(index);
        samples_.push_back(Sample{id, position, position + size, time, duration, flags});
        time += duration;
        position += size;
      }
      if (c != trun.to) fail(Kind::invalid);
      if (!chunk.samples.empty()) {
        chunk.position = samples_[size_t(chunk.samples.front())].from;
        chunks_.push_back(std::move(chunk));
      }
    }
  }

  // ---- anchor and trimming ------------------------------------------------------------------

  void anchorVideo() {
    for (const auto& [id, track] : tracks_) {
      if (track.kind != fourcc("vide")) continue;
      if (track.samples.empty()) fail(Kind::invalid);
      if (!copied_.empty()) {
        // tracks_ is ordered by id, so its last key is the highest; copied tracks are numbered
        // upwards from the next one.
        const uint32_t highest = tracks_.rbegin()->first;
        const bool sound =
            std::any_of(tracks_.begin(), tracks_.end(), [](const auto& t) { return t.second.kind == fourcc("soun"); });
        const bool copiedSound =
            std::any_of(copied_.begin(), copied_.end(), [](const CopiedTrack& c) { return c.audioEdit.has_value(); });
        // Sound comes either from the converted movie or from the copy, never from both.
        if (copied_.size() > kMaxCopied || highest > kMaxConvertedID || (sound && copiedSound)) fail(Kind::limits);
        firstCopiedID_ = highest + 1;
        videoID_ = id;
      }
      // Start of the video in seconds, the zero point of the output. With a first sample at 3000
      // and a scale of 30000 it is 0.1; writeTrak() places the other track relative to it.
      leading_ = double(samples_[size_t(track.samples.front())].time) / double(track.scale);
      if (!std::isfinite(leading_) || leading_ > kMaxLeading) fail(Kind::unsupported);
    }
  }

  // Keeps the samples that start before the end of the presentation and shortens the last one to
  // fit. At scale 30000, with no leading time and 1.01 s wanted, the limit is 30300: samples of
  // 1000 ticks give 30 whole ones and a 31st cut to 300.
  void trim(Track& track) {
    if (track.samples.empty()) fail(Kind::invalid);
    track.first = samples_[size_t(track.samples.front())].time;
    const uint64_t limit = ticks(track.scale, leading_ + presentation_);
    uint64_t t = track.first;
    std::vector<int> kept;
    for (int index : track.samples) {
      const Sample& s = samples_[size_t(index)];
      // Samples must follow without gap or overlap, because stts stores only durations and could
      // not express either.
      if (s.time != t) fail(Kind::unsupported);
      if (t < limit) {
        const uint32_t duration = uint32_t(std::min<uint64_t>(limit - t, s.duration));
        durations_[index] = duration;
        track.mediaDuration += duration;
        kept.push_back(index);
      }
      t += s.duration;
    }
    if (kept.empty()) fail(Kind::invalid);
    // t is now the end of the untrimmed track. It may fall one tick short of the limit, which
    // allows for rounding, but no more.
    if (t + 1 < limit) fail(Kind::invalid);
    track.samples = std::move(kept);
  }

  // ---- writing -------------------------------------------------------------------------------

  QByteArray write() {
    // Trimmed samples have no entry in durations_. Removing them and sorting must come before the
    // layout, since offsets_ is keyed by position in chunks_; the sort keeps the interleaving of
    // the source.
    for (Chunk& c : chunks_) {
      std::erase_if(c.samples, [&](int i) { return !durations_.count(i); });
    }
    std::erase_if(chunks_, [](const Chunk& c) { return c.samples.empty(); });
    std::stable_sort(chunks_.begin(), chunks_.end(),
                     [](const Chunk& a, const Chunk& b) { return a.position < b.position; });

    QByteArray ftyp = words({32, fourcc("ftyp"), fourcc("isom"), 0x200});
    ftyp.append("isomiso2avc1mp41", 16);
    offsets_.clear();
    // A first pass with zero offsets, only to learn the size of the moov. The sample offsets
    // depend on that size, and stco entries are fixed 32-bit words, so filling them in later does
    // not change it.
    const QByteArray first = writeMovie(moov_, nullptr);
    // The 8 bytes are the mdat header; the first sample follows directly.
    int64_t offset = ftyp.size() + first.size() + 8;
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (offset > kMaxBytes) fail(Kind::limits);
      offsets_[i] = uint32_t(offset);
      for (int s : chunks_[i].samples) offset += samples_[size_t(s)].to - samples_[size_t(s)].from;
    }
    // Copied tracks come after the converted samples, each as one unbroken chunk, so one offset
    // per track is enough.
    for (size_t j = 0; j < copied_.size(); ++j) {
      if (offset > kMaxBytes) fail(Kind::limits);
      copiedOffsets_[j] = uint32_t(offset);
      for (const CopiedTrack::Sample& sample : copied_[j].samples) offset += sample.bytes.size();
    }
    const int64_t total = offset;
    if (total > kMaxBytes) fail(Kind::limits);
    const QByteArray moov = writeMovie(moov_, nullptr);
    // Had the size changed between the passes, the offsets just written would point at the wrong
    // bytes.
    if (moov.size() != first.size()) fail(Kind::invalid);

    QByteArray out;
    out.reserve(qsizetype(total));
    out.append(ftyp);
    out.append(moov);
    putWord(out, uint32_t(total - ftyp.size() - moov.size()));
    putWord(out, fourcc("mdat"));
    // Must write in the same order as the offsets were assigned above: chunks first, then the
    // copied tracks.
    for (const Chunk& c : chunks_) {
      for (int s : c.samples) {
        const Sample& sample = samples_[size_t(s)];
        out.append(reinterpret_cast<const char*>(d_ + sample.from), qsizetype(sample.to - sample.from));
      }
    }
    for (const CopiedTrack& c : copied_) {
      for (const CopiedTrack::Sample& sample : c.samples) out.append(sample.bytes);
    }
    if (out.size() != total) fail(Kind::invalid);
    return out;
  }

  QByteArray raw(const Box& b) const { return QByteArray(reinterpret_cast<const char*>(d_ + b.start), b.size()); }

  // Rebuilds a box recursively: containers are rewritten, headers get new durations, sample tables
  // are made anew and unlisted kinds are copied byte for byte. track is null until writeTrak()
  // supplies it, so an mdhd or stbl outside a trak is invalid.
  QByteArray writeMovie(const Box& box, Track* track) {
    const uint32_t k = box.kind;
    // Dropped because the output has no fragments left.
    if (k == fourcc("mvex")) return {};
    if (k == fourcc("mvhd") || k == fourcc("tkhd")) return rewriteHeader(box, ticks(movieScale_, presentation_));
    if (k == fourcc("mdhd")) {
      if (!track) fail(Kind::invalid);
      return rewriteHeader(box, track->mediaDuration);
    }
    if (k == fourcc("trak")) return writeTrak(box);
    if (k == fourcc("stbl")) {
      if (!track) fail(Kind::invalid);
      return writeSampleTable(box, *track);
    }
    if (k == fourcc("moov") || k == fourcc("mdia") || k == fourcc("minf")) {
      QByteArray payload;
      for (const Box& c : boxes(box)) payload.append(writeMovie(c, track));
      if (k == fourcc("moov")) {
        for (size_t i = 0; i < copied_.size(); ++i) payload.append(writeCopiedTrack(i));
      }
      return makeBox(k, payload);
    }
    return raw(box);
  }

  // Copies the body and patches the duration in place, at offset 20 in tkhd and 16 in mvhd and
  // mdhd. The caller passes the unit that fits: movie ticks for mvhd and tkhd, media ticks for
  // mdhd.
  QByteArray rewriteHeader(const Box& box, uint64_t duration) const {
    const bool tkhd = box.kind == fourcc("tkhd");
    if (box.to - box.from < (tkhd ? 84 : 24) || readUInt(box.from, 1) != 0) fail(Kind::unsupported);
    if (duration > UINT32_MAX) fail(Kind::limits);
    QByteArray payload(reinterpret_cast<const char*>(d_ + box.from), qsizetype(box.to - box.from));
    auto put = [&payload](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) payload[at + i] = char(v >> (24 - 8 * i));
    };
    put(tkhd ? 20 : 16, uint32_t(duration));
    if (box.kind == fourcc("mvhd") && !copied_.empty()) {
      if (payload.size() < 100) fail(Kind::unsupported);
      // next_track_ID must be above the ids in use: with a highest converted id of 2 and three
      // copies, those get 3 to 5 and this becomes 6.
      put(96, firstCopiedID_ + uint32_t(copied_.size()));
    }
    return makeBox(box.kind, payload);
  }

  // Replaces any source edit list with a new one. It is needed because stts restarts the media at
  // zero and so loses where the track began relative to the video.
  QByteArray writeTrak(const Box& trak) {
    const Box tkhd = child(trak, fourcc("tkhd"));
    auto found = tracks_.find(u32(tkhd.from + 12));
    if (found == tracks_.end()) fail(Kind::invalid);
    Track& track = found->second;
    QByteArray payload;
    for (const Box& c : boxes(trak)) {
      if (c.kind != fourcc("edts")) payload.append(writeMovie(c, &track));
    }
    const double k = double(track.first) / double(track.scale);
    // A track starting after the video gets an empty edit in movie ticks; one starting earlier
    // skips media ticks. With video at 0.1 s, sound at 0.15 s and a movie scale of 1000, empty is
    // 50; sound at 0.05 s and scale 48000 gives a skip of 2400. For the video both are 0.
    const uint64_t empty = k - leading_ > 0 ? ticks(movieScale_, k - leading_) : 0;
    const uint64_t movie = ticks(movieScale_, presentation_);
    const uint64_t skip = leading_ - k > 0 ? ticks(track.scale, leading_ - k) : 0;
    // The empty part must leave something to play, and media_time is a signed 32-bit field.
    if (empty >= movie || skip >= (uint64_t(1) << 31)) fail(Kind::unsupported);
    QByteArray elst = words({0, empty > 0 ? 2u : 1u});
    if (empty > 0) elst.append(words({uint32_t(empty), 0xFFFFFFFF, 0x00010000}));
    elst.append(words({uint32_t(movie - empty), uint32_t(skip), 0x00010000}));
    payload.append(makeBox(fourcc("edts"), makeBox(fourcc("elst"), elst)));
    return makeBox(fourcc("trak"), payload);
  }

  // Keeps only stsd from the source and derives the other tables from the kept samples and chunks.
  QByteArray writeSampleTable(const Box& stbl, const Track& track) {
    QByteArray out = raw(child(stbl, fourcc("stsd")));

    QByteArray stts;
    uint32_t runs = 0;
    // Run-length coding: thirty samples of 1000 and one of 300 become the two entries (30, 1000)
    // and (1, 300).
    for (size_t i = 0; i < track.samples.size();) {
      const uint32_t delta = durations_.at(track.samples[i]);
      size_t j = i;
      while (j < track.samples.size() && durations_.at(track.samples[j]) == delta) ++j;
      putWord(stts, uint32_t(j - i));
      putWord(stts, delta);
      ++runs;
      i = j;
    }
    out.append(makeBox(fourcc("stts"), words({0, runs}) + stts));

    QByteArray stsc, stco;
    uint32_t stscEntries = 0, chunkNumber = 0, previous = 0;
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].track != track.id) continue;
      ++chunkNumber;
      const uint32_t count = uint32_t(chunks_[i].samples.size());
      // An entry holds until the next one, so it is written only when the count changes: chunks of
      // 10, 10 and 4 samples give entries for chunks 1 and 3.
      if (chunkNumber == 1 || count != previous) {
        stsc.append(words({chunkNumber, count, 1}));
        ++stscEntries;
      }
      previous = count;
      // In the measuring pass offsets_ is empty and zeros take the place of the real values.
      const auto offset = offsets_.find(i);
      putWord(stco, offset == offsets_.end() ? 0 : offset->second);
    }
    out.append(makeBox(fourcc("stsc"), words({0, stscEntries}) + stsc));

    // A common sample size of 0 announces that a size per sample follows.
    QByteArray stsz = words({0, 0, uint32_t(track.samples.size())});
    for (int s : track.samples) putWord(stsz, uint32_t(samples_[size_t(s)].to - samples_[size_t(s)].from));
    out.append(makeBox(fourcc("stsz"), stsz));
    out.append(makeBox(fourcc("stco"), words({0, chunkNumber}) + stco));

    if (track.kind == fourcc("vide")) {
      QByteArray stss;
      uint32_t syncs = 0;
      for (size_t i = 0; i < track.samples.size(); ++i) {
        if (samples_[size_t(track.samples[i])].flags & kNonSync) continue;
        // Playback has to begin on a sync sample, so a video whose first kept sample is not one is
        // refused. The numbers in stss count from 1.
        if (syncs == 0 && i != 0) fail(Kind::invalid);
        putWord(stss, uint32_t(i + 1));
        ++syncs;
      }
      if (syncs == 0) fail(Kind::invalid);
      out.append(makeBox(fourcc("stss"), words({0, syncs}) + stss));
    } else {
      out.append(rollGroups(uint32_t(track.samples.size())));
    }
    return makeBox(fourcc("stbl"), out);
  }

  // Builds a trak from scratch for a track the input does not contain. Having an audioEdit is what
  // marks it as sound; otherwise it is timed metadata.
  QByteArray writeCopiedTrack(size_t index) {
    const CopiedTrack& c = copied_[index];
    const uint32_t id = firstCopiedID_ + uint32_t(index);
    const bool sound = c.audioEdit.has_value();
    const uint32_t entryType = sound ? fourcc("mp4a") : fourcc("mebx");
    const uint32_t editTime = sound ? *c.audioEdit : 0;
    if (c.scale == 0 || c.samples.empty() || c.samples.size() > kMaxCopiedSamples || c.videoAssociations.size() > 2)
      fail(Kind::unsupported);
    for (const QByteArray& a : c.videoAssociations) {
      if (a != "cdsc" && a != "cdep") fail(Kind::unsupported);
    }
    const QByteArray& d = c.description;
    if (d.size() < 16 || d.size() > 65536) fail(Kind::unsupported);
    const auto* db = reinterpret_cast<const uint8_t*>(d.constData());
    // Bytes 4 to 7 of a sample entry are its type, and 14 and 15 its data reference index, which
    // must be 1 because a single dref entry is written below.
    if ((uint32_t(db[4]) << 24 | uint32_t(db[5]) << 16 | uint32_t(db[6]) << 8 | db[7]) != entryType || db[14] != 0 ||
        db[15] != 1)
      fail(Kind::unsupported);
    uint64_t sum = 0;
    for (const CopiedTrack::Sample& sample : c.samples) {
      if (sample.duration == 0 || sample.bytes.size() > kMaxCopiedSample) fail(Kind::limits);
      sum += sample.duration;
    }
    const uint64_t last = c.samples.back().duration;
    const uint64_t movie = ticks(movieScale_, presentation_);
    const uint64_t need = ticks(c.scale, presentation_) + editTime;
    // The last sample must start before the needed end, and the samples may fall short of it by at
    // most a tenth of a second. At scale 600 with 2 s wanted and no edit, need is 1200: two
    // samples of 600 pass, a third would start at 1200 and is refused, and a sum of 1140 is the
    // least allowed.
    if (sum >= (uint64_t(1) << 32) || last > sum || sum - last >= need || need > sum + c.scale / 10)
      fail(Kind::unsupported);
    if (movie > UINT32_MAX) fail(Kind::limits);

    // Together with the words appended next this is the 84-byte version 0 body: flag 1 marks the
    // track enabled, and volume is 1.0 for sound and 0 for metadata.
    QByteArray tkhd = words({c.enabled ? 1u : 0u, 0, 0, id, 0, uint32_t(movie), 0, 0, 0, sound ? 0x01000000u : 0u});
    tkhd.append(words({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000, 0, 0}));
    QByteArray trak = makeBox(fourcc("tkhd"), tkhd);
    // One edit spans the whole movie; for sound it starts editTime media ticks in, which hides the
    // packets before that point without removing them.
    trak.append(makeBox(fourcc("edts"), makeBox(fourcc("elst"), words({0, 1, uint32_t(movie), editTime, 0x00010000}))));
    if (!c.videoAssociations.empty()) {
      QByteArray tref;
      // References are pointed at the id of the converted video track, set in anchorVideo().
      for (const QByteArray& a : c.videoAssociations) tref.append(makeBox(fourccOf(a), words({videoID_})));
      trak.append(makeBox(fourcc("tref"), tref));
    }
    QByteArray stts;
    uint32_t runs = 0;
    for (size_t i = 0; i < c.samples.size();) {
      size_t j = i;
      while (j < c.samples.size() && c.samples[j].duration == c.samples[i].duration) ++j;
      stts.append(words({uint32_t(j - i), c.samples[i].duration}));
      ++runs;
      i = j;
    }
    const uint32_t count = uint32_t(c.samples.size());
    QByteArray stsz = words({0, 0, count});
    for (const CopiedTrack::Sample& sample : c.samples) putWord(stsz, uint32_t(sample.bytes.size()));
    // The samples lie back to back in the mdat, so one chunk holding count samples describes them,
    // with a single offset.
    QByteArray stbl = makeBox(fourcc("stsd"), words({0, 1}) + d) + makeBox(fourcc("stts"), words({0, runs}) + stts) +
                      makeBox(fourcc("stsc"), words({0, 1, 1, count, 1})) + makeBox(fourcc("stsz"), stsz) +
                      makeBox(fourcc("stco"), words({0, 1, copiedOffsets_[index]}));
    if (sound) stbl.append(rollGroups(count));
    // Flag 1 in the url entry says that the media is in this same file, so no location follows.
    const QByteArray dinf =
        makeBox(fourcc("dinf"), makeBox(fourcc("dref"), words({0, 1}) + makeBox(fourcc("url "), words({1}))));
    const QByteArray header = sound ? makeBox(fourcc("smhd"), words({0, 0})) : makeBox(fourcc("nmhd"), words({0}));
    QByteArray hdlr = words({0, 0, sound ? fourcc("soun") : fourcc("meta"), 0, 0, 0});
    // The lengths include the terminating zero byte that the handler name needs.
    hdlr.append(sound ? QByteArray("Core Media Audio", 17) : QByteArray("Core Media Metadata", 20));
    // The media duration covers the full copied samples; the edit list alone limits what is
    // played. The language is the packed code for "und".
    const QByteArray mdia = makeBox(fourcc("mdhd"), words({0, 0, 0, c.scale, uint32_t(sum), 0x55C40000})) +
                            makeBox(fourcc("hdlr"), hdlr) +
                            makeBox(fourcc("minf"), header + dinf + makeBox(fourcc("stbl"), stbl));
    trak.append(makeBox(fourcc("mdia"), mdia));
    return makeBox(fourcc("trak"), trak);
  }

  const uint8_t* d_;
  int64_t n_;
  std::vector<CopiedTrack> copied_;
  std::vector<uint32_t> copiedOffsets_;
  uint32_t firstCopiedID_ = 0;
  uint32_t videoID_ = 0;
  Box moov_;
  std::vector<Box> mdats_;
  std::vector<Box> moofs_;
  std::map<uint32_t, Defaults> defaults_;
  std::map<uint32_t, Track> tracks_;
  std::vector<Sample> samples_;
  std::vector<Chunk> chunks_;
  // Trimmed duration by sample index. Being present here is also what marks a sample as kept.
  std::unordered_map<int, uint32_t> durations_;
  // Output offset by index in chunks_; empty during the first writeMovie() pass.
  std::map<size_t, uint32_t> offsets_;
  double leading_ = 0;
  double presentation_ = 0;
  uint32_t movieScale_ = 0;
  int visited_ = 0;
};

}  // namespace

// Rounds to the nearest tick: 1.001 s at scale 30000 gives 30030. The negated comparison also
// catches NaN, and results above 32 bits are refused, so callers may narrow the value.
uint64_t ticks(uint32_t scale, double seconds) {
  const double v = std::round(double(scale) * seconds);
  if (!(v >= 0) || !std::isfinite(v) || v > 4294967295.0) fail(Kind::limits);
  return uint64_t(v);
}

QByteArray remux(const QByteArray& data, double seconds, const std::vector<CopiedTrack>& metadata,
                 const std::optional<CopiedTrack>& audio) {
  if (data.isEmpty() || data.size() > kMaxBytes) fail(Kind::limits);
  if (!(seconds > 0) || !std::isfinite(seconds) || seconds > 120.0) fail(Kind::limits);
  if (metadata.size() > kMaxCopiedMetadata) fail(Kind::limits);
  // One budget of 4 MiB is shared by the descriptions and sample bytes of all metadata tracks, and
  // it is checked before the tracks are copied into the list below.
  int64_t budget = kCopiedBudget;
  for (const CopiedTrack& t : metadata) {
    if (t.samples.size() > kMaxCopiedSamples) fail(Kind::limits);
    auto charge = [&](qsizetype n) {
      if (n > budget) fail(Kind::limits);
      budget -= n;
    };
    charge(t.description.size());
    for (const CopiedTrack::Sample& sample : t.samples) charge(sample.bytes.size());
  }
  std::vector<CopiedTrack> copied;
  // Sound goes first, so it gets the first id after the converted tracks and its bytes precede the
  // metadata in the mdat.
  if (audio) copied.push_back(*audio);
  copied.insert(copied.end(), metadata.begin(), metadata.end());
  return Mux(data, std::move(copied)).build(seconds);
}

}  // namespace orlimar::video::VideoMP4
