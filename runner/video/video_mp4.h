#pragma once

// Fragmented MP4 (one init segment, moof/mdat fragments, one avc1 video track
// and at most one mp4a sound track, as the compression encoder writes it) to
// one progressive MP4: ftyp, moov with full sample tables, one mdat.
//
//   QByteArray mp4 = VideoMP4::remux(segments, 10.0);  // throws VideoMP4::Failure
//
// Pure byte work: no files, no platform calls. Only the shape the encoder
// writes is accepted (version-0 headers, fragments addressed relative to their
// moof, no composition offsets); everything else is refused, never repaired.
// Every track is trimmed to `seconds` after the first video sample.

#include <QByteArray>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace orlimar::video::VideoMP4 {

struct Failure : std::exception {
  enum class Kind { invalid, limits, unsupported };
  explicit Failure(Kind k) : kind(k) {}
  const char* what() const noexcept override;
  Kind kind;
};

inline constexpr qsizetype kMaxBytes = 67108864;

// Seconds to ticks of a timescale, halves away from zero; limits outside 0..2^32-1.
uint64_t ticks(uint32_t scale, double seconds);

// A track carried from the source unchanged: timed metadata ("mebx"), or
// the source's AAC sound when `audioEdit` is set (media ticks of priming
// before the edit starts).
struct CopiedTrack {
  struct Sample {
    uint32_t duration = 0;
    QByteArray bytes;
    bool operator==(const Sample&) const = default;
  };
  uint32_t scale = 0;
  QByteArray description;                     // one whole sample entry box
  std::vector<QByteArray> videoAssociations;  // "cdsc" or "cdep", pointing at the video track
  bool enabled = true;
  std::vector<Sample> samples;
  std::optional<uint32_t> audioEdit;
  bool operator==(const CopiedTrack&) const = default;
};

// The copied tracks follow the converted ones: `audio` first, then `metadata`.
QByteArray remux(const QByteArray& data, double seconds, const std::vector<CopiedTrack>& metadata = {},
                 const std::optional<CopiedTrack>& audio = std::nullopt);

}  // namespace orlimar::video::VideoMP4
