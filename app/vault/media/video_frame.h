#pragma once

// A still frame for a video's thumbnail, read straight from the vault: the
// encrypted content is streamed through AppVault::readRange into FFmpeg's
// demuxer and decoder on the media pool (never the whole file at once).
// Up to three positions are tried; the first frame that does not look blank
// wins.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "vault/media/derivative_policy.h"

namespace orlimar {

class AppVault;

struct VideoFrameGrab {
  std::optional<qint64> durMs;  // the video's duration, when known
  QImage frame;                 // null when no frame was found; else oriented, straight RGBA
};

// The positions to try, in order, for a video of this duration (0: unknown).
std::vector<std::chrono::milliseconds> videoThumbnailTargets(std::chrono::milliseconds duration);

// True when at least 98 % of the complete RGBA pixels are near black (red,
// green and blue each at most 8) or at least 98 % near white (each above
// 246); alpha ignored. True for 3 bytes or fewer.
bool videoFramePixelsLookBlank(const QByteArray& rgba);

// The blank test on encoded image bytes, decoded at a longest side of 32
// pixels; true when they do not decode.
engine::Future<bool> encodedVideoFrameLooksBlank(const QByteArray& bytes);

// The frame of item id, at most maxSide on its longest side, and the
// duration. Tries videoThumbnailTargets(duration); gives the first frame
// that is not blank, else the last blank one. Never fails: anything that
// goes wrong (not a video, damaged or truncated content, a failed read)
// gives no duration and no frame.
engine::Future<VideoFrameGrab> grabVideoFrame(std::shared_ptr<AppVault> vault, const QString& id,
                                              int maxSide = kThumbMaxSide);

}  // namespace orlimar
