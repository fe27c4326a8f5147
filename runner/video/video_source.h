#pragma once

// Random-access bytes that the compression job's demuxer reads: a local file,
// the native core's media proxy on loopback (HTTP range requests of at most
// 512 KiB, every response checked before a byte is used) or a buffer in memory.
// close() may come from any thread: reads in flight fail and later ones too.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orlimar::video {

class VideoByteSource {
 public:
  virtual ~VideoByteSource() = default;
  virtual int64_t size() const = 0;
  // Bytes copied (at most `length`), 0 at the end, negative on failure.
  virtual int read(int64_t offset, uint8_t* buffer, int length) = 0;
  virtual void close() = 0;
};

class FileByteSource : public VideoByteSource {
 public:
  // Opens the file read-only; nullptr when it cannot be opened.
  static std::shared_ptr<FileByteSource> open(const QString& path);
  ~FileByteSource() override;
  int64_t size() const override { return size_; }
  int read(int64_t offset, uint8_t* buffer, int length) override;
  void close() override { closed_ = true; }

 private:
  FileByteSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
  std::atomic<bool> closed_{false};
};

// An MP4 held in memory: 1 byte to VideoMP4::kMaxBytes (64 MiB), else the
// constructor throws VideoMP4::Failure of kind limits.
class VideoMemoryAsset : public VideoByteSource {
 public:
  explicit VideoMemoryAsset(QByteArray bytes);
  int64_t size() const override { return size_; }
  int read(int64_t offset, uint8_t* buffer, int length) override;
  void close() override;

 private:
  std::mutex lock_;
  QByteArray bytes_;
  bool closed_ = false;
  int64_t size_;
};

class VideoProxyAsset : public VideoByteSource {
 public:
  static constexpr int64_t kChunk = 524288;
  static constexpr int64_t kMaxCount = 536870912;
  // nullptr unless `url` is a media proxy address and 1 <= count <= 512 MiB.
  static std::shared_ptr<VideoProxyAsset> create(const QString& url, int64_t count);
  int64_t size() const override { return count_; }
  int read(int64_t offset, uint8_t* buffer, int length) override;
  void close() override;

 private:
  VideoProxyAsset(quint16 port, QByteArray path, int64_t count) : port_(port), path_(std::move(path)), count_(count) {}
  // Fetches [from, to) into chunk_; false on any failure.
  bool fetch(int64_t from, int64_t to);

  quint16 port_;
  QByteArray path_;
  int64_t count_;
  std::mutex lock_;  // guards socket_ and closed_
  int socket_ = -1;
  bool closed_ = false;
  QByteArray chunk_;
  int64_t chunkStart_ = -1;
};

}  // namespace orlimar::video
