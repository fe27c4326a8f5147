// One PDF compression job: the document's JPEG images are handed out one by
// one, replaced by smaller versions, and the document is written again.
//
// Opening never fails: a document that cannot be worked on gets a status
// (protected, unsupported, limits) and offers nothing. Calls are serialised
// by the session's own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class QPDF;

namespace nla::pdf {

enum class Status { ready, limits, protected_, unsupported, verification, noSavings, optimized, closed };

// A call the session cannot answer (unknown image, hash mismatch, not a JPEG, released).
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Image {
  std::uint32_t objectNumber = 0;
  std::uint16_t generation = 0;
  std::vector<std::uint8_t> bytes;  // the JPEG stream as stored
};

struct Output {
  Status status = Status::noSavings;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::uint32_t replaced = 0;
};

class PdfSession {
 public:
  static constexpr std::size_t kMaxDocumentBytes = 16u << 20;
  static constexpr std::uint64_t kMaxImagePixels = 16'000'000;
  static constexpr int kMaxObjects = 1'000'000;

  explicit PdfSession(std::vector<std::uint8_t> document) noexcept;
  ~PdfSession();
  PdfSession(const PdfSession&) = delete;
  PdfSession& operator=(const PdfSession&) = delete;

  Status status() const;
  std::uint32_t imageCount() const;

  // Image `index` of the offered ones, or nothing past the end.
  std::optional<Image> image(std::uint32_t index) const;
  // Replaces an offered image's stream by `jpeg`. `sourceHash` is the
  // SHA-256 (hex) of the bytes image() handed out for it.
  void replaceImage(std::uint32_t objectNumber, std::uint16_t generation, std::string_view sourceHash,
                    std::span<const std::uint8_t> jpeg);
  // Writes the document and checks the result: optimized with the bytes when
  // images were replaced and the result is smaller, noSavings without them
  // otherwise, verification when the result does not read back.
  Output finish();
  // Drops the document; later calls see `closed`.
  void release() noexcept;

 private:
  struct Offered {
    int objectNumber;
    int generation;
    int components;
    std::string sourceHash;  // SHA-256 hex of the stream as offered
    bool replaced = false;
  };

  void open() noexcept;
  void requireReady() const;

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> document_;
  std::unique_ptr<QPDF> qpdf_;
  Status status_ = Status::unsupported;
  std::vector<Offered> offered_;
  std::size_t pageCount_ = 0;
  std::uint32_t replaced_ = 0;
};

}  // namespace nla::pdf
