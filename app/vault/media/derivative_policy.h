#pragma once

// Which items get stored derivatives and how big they are. A derivative is a
// WebP the core keeps next to an item: a thumbnail (longest side 512) for
// every photo, video and document, and a browsing preview (longest side
// 1600) for photos that need one.

#include <QByteArray>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>

namespace orlimar {

inline constexpr int kThumbMaxSide = 512;
inline constexpr float kThumbQuality = 80.0f;
// Photos with less encoded data than this get no stored thumbnail: the item
// itself is small enough to be shown.
inline constexpr qint64 kThumbMinSourceBytes = 262144;
inline constexpr int kPreviewMaxSide = 1600;
inline constexpr float kPreviewQuality = 85.0f;
// JPEG, PNG and BMP files below this size are shown as they are.
inline constexpr qint64 kPreviewMinPlainImageBytes = 524288;

inline constexpr int kThumbJobsPerChunk = 12;
inline constexpr int kParallelThumbJobs = 2;
// Without the runner's thumbnail service the engine's decoder does all the
// work: one job at a time, each followed by this pause.
inline constexpr int kParallelThumbJobsWithoutService = 1;
inline constexpr std::chrono::milliseconds kPauseAfterThumbJobWithoutService{24};
inline constexpr std::chrono::milliseconds kPauseAfterThumbChunk{16};
inline constexpr std::chrono::milliseconds kPauseAfterPreviewJob{24};
inline constexpr int kLargeDerivativeBatch = 100;
inline constexpr std::chrono::milliseconds kVisualIndexDelayAfterLargeBatch{30000};

// Decoding refuses sources with more pixels than this (about 150
// megapixels), before any pixel memory is taken.
inline constexpr qint64 kMaxSourcePixels = 150'000'000;

// Whether an image with this file name and this many bytes gets a stored
// preview: never for gif, webp and apng; for jpg, jpeg, png and bmp only
// from 512 KiB on; always for anything else (HEIC, TIFF, ...).
bool needsBrowsingPreview(const QString& name, qint64 length);

// The size of a derivative of a width × height image whose longest side may
// be at most maxSide: scaled down keeping the aspect ratio (each side rounded
// half away from zero and clamped to 1 .. maxSide), never scaled up.
// std::invalid_argument "Invalid derivative dimensions" when any argument is
// 0 or less.
QSize derivativeSize(int width, int height, int maxSide);

// Premultiplied RGBA (4 bytes a pixel) into straight RGBA, in place.
// std::invalid_argument "Invalid RGBA buffer" when the length is not a
// multiple of 4.
void straightenDerivativeRgba(QByteArray& rgba);
void straightenDerivativeRgba(uint8_t* rgba, qsizetype length);

// True when every complete RGBA pixel has red, green and blue at most 2
// (alpha ignored); false for fewer than 4 bytes.
bool thumbRgbaLooksUniformBlack(const QByteArray& rgba);

}  // namespace orlimar
