#pragma once

// Our own reading of a source movie's box structure (ISO-BMFF / QuickTime),
// for what FFmpeg does not tell: every track with its references, edits,
// sample entry and sample table, and the exact copy of timed-metadata tracks
// (and, alongside them, the AAC sound) that the remux carries unchanged.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "video/video_mp4.h"
#include "video/video_source.h"

namespace orlimar::video {

struct MovieTrack {
  struct Edit {
    uint64_t segmentDuration = 0;  // movie ticks
    int64_t mediaTime = 0;         // -1: empty edit
    int32_t rate = 0x10000;
  };
  struct Sample {
    int64_t offset = 0;
    uint32_t size = 0;
    uint32_t duration = 0;
  };
  uint32_t id = 0;
  bool enabled = false;
  uint32_t timescale = 0;
  uint32_t handler = 0;
  uint16_t language = 0;  // packed ISO-639-2 as in mdhd
  bool extendedLanguage = false;
  bool ownMetadata = false;
  std::vector<std::pair<QByteArray, std::vector<uint32_t>>> references;  // tref
  std::vector<Edit> edits;
  bool hasEdits = false;
  int entryCount = 0;
  QByteArray sampleEntry;  // the first sample entry box, whole
  std::vector<Sample> samples;
  uint64_t editedDuration() const;  // movie ticks
};

struct Movie {
  uint32_t timescale = 0;
  std::vector<MovieTrack> tracks;
  const MovieTrack* track(uint32_t handler) const;  // the first with that handler
  // Tracks with that handler and sample entry type (0: any entry).
  int count(uint32_t handler, uint32_t entry) const;
};

// Reads the moov of a source; nullopt when it has none that can be read.
std::optional<Movie> readMovie(VideoByteSource& source);

// The identifiers of a 'mebx' sample entry ("mdta/com.apple.quicktime....").
std::vector<QString> metadataIdentifiers(const QByteArray& sampleEntry);

// Copies of every timed-metadata track, checked to be carried exactly. Throws
// VideoCompressionReason (protected, limits, or `stop()`'s reason); `label`
// records the step in progress.
struct CopyContext {
  VideoByteSource& source;
  const Movie& movie;
  std::function<void(const QString&)> label;
  std::function<bool()> stopped;
};
std::vector<VideoMP4::CopiedTrack> copyTimedMetadataTracks(const CopyContext& context, const MovieTrack& video);
VideoMP4::CopiedTrack copyPassthroughAudio(const CopyContext& context, const MovieTrack& audio, double audioRate,
                                           uint64_t durationTicks /* movie ticks */);

}  // namespace orlimar::video
