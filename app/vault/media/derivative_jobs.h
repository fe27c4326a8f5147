#pragma once

// The gallery's derivative jobs: making and storing thumbnails and previews
// after an import, for a pasted item, when the gallery heals a missing or
// black thumbnail, and when maintenance rebuilds previews. Every producer
// answers true when it stored something and false otherwise; none of them
// fails. UI thread only.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/media/thumb_native.h"

namespace orlimar {

class AppVault;

// What the jobs need of the gallery that runs them.
class DerivativeHost {
 public:
  virtual ~DerivativeHost() = default;

  virtual bool isMounted() const = 0;
  virtual std::shared_ptr<AppVault> vault() const = 0;
  // The import generation: moves on whenever the vault is closed or changed.
  virtual uint64_t importGeneration() const = 0;
  // Drops every cached thumbnail, decoded image, pending read and display
  // bytes of the item.
  virtual void invalidateThumb(const QString& id) = 0;
  // Keeps new thumbnail bytes in the byte cache of video-like items (video
  // true) or of images, and trims that cache.
  virtual void storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) = 0;
  // Forgets the item's cached display bytes, so its tile reads the new preview.
  virtual void dropDisplayBytes(const QString& id) = 0;
  // Rebuilds the gallery and re-syncs its chrome.
  virtual void rebuild() = 0;
  // Reloads the items without a visible loading state.
  virtual void refreshSilently() = 0;
  virtual void setVideoDurationMs(const QString& id, qint64 milliseconds) = 0;
  // Visual search is on and its indexing is not paused.
  virtual bool visualIndexingWanted() const = 0;
  // Starts the quiet indexing pass of newly imported photos.
  virtual void indexNewQuietly(const std::shared_ptr<AppVault>& vault) = 0;
};

// The quiet indexing pass that visual search installs for hosts to start;
// empty until it does (the host then wants no indexing).
std::function<void(const std::shared_ptr<AppVault>& vault)>& visualIndexNewItems();

// The document subsystem's thumbnail renderers. Answers are WebP bytes
// stored as they are, or none when nothing could be rendered or stillWanted
// turned false.
class DocumentThumbnailer {
 public:
  virtual ~DocumentThumbnailer() = default;

  using Loader = std::function<engine::Future<QByteArray>()>;
  using StillWanted = std::function<bool()>;

  // id names the item, whose PDF is not drawn again once it ran out of time.
  virtual engine::Future<std::optional<QByteArray>> renderPdfThumb(const QString& id, Loader load,
                                                                   StillWanted stillWanted, int size) = 0;
  virtual engine::Future<std::optional<QByteArray>> renderTextThumb(const QString& text, StillWanted stillWanted,
                                                                    int size) = 0;
  // The start of a text item, as the text thumbnail shows it.
  virtual engine::Future<QString> readTextPreview(const std::shared_ptr<AppVault>& vault, const QString& id) = 0;
};

// The installed renderers: vaultHooks().documentThumbnailer, none until the
// document subsystem installs them (documents then get no thumbnail).
std::shared_ptr<DocumentThumbnailer> documentThumbnailer();

inline constexpr int kDocumentThumbSize = 256;

class DerivativeJobs {
 public:
  // A job answers true when it stored something.
  using Job = std::function<engine::Future<bool>()>;

  explicit DerivativeJobs(DerivativeHost& host, engine::Clock& clock = engine::Clock::instance());
  ~DerivativeJobs();
  DerivativeJobs(const DerivativeJobs&) = delete;
  DerivativeJobs& operator=(const DerivativeJobs&) = delete;

  // ---- producers

  // A thumbnail from a photo's bytes; none for photos under 256 KiB and for
  // photos that decode to uniformly black pixels.
  engine::Future<bool> makeImageThumbBytes(const QString& id, const QByteArray& bytes);
  engine::Future<bool> makeImageThumb(const QString& id);
  // The thumbnail WebP of decoded pixels.
  engine::Future<QByteArray> encodeThumb(ThumbPixels pixels);
  engine::Future<bool> storeThumb(const QString& id, const QByteArray& webp, bool video = false);
  // A browsing preview, when the photo needs one and it is worth storing.
  engine::Future<bool> makePreviewBytes(const QString& id, const QString& name, const QByteArray& bytes);
  // A video's thumbnail (and its duration, noted in the settings).
  engine::Future<bool> makeThumb(const QString& id);
  // A PDF or text item's thumbnail through the document renderers.
  engine::Future<bool> makeDocThumb(const QString& id, const QString& name);

  // ---- queues and background runs

  std::vector<Job>& thumbJobs() { return thumbJobs_; }
  std::vector<Job>& previewJobs() { return previewJobs_; }
  // The jobs for one item imported on its own (a paste); they run at the
  // next scheduleImportDerivatives.
  void queueClipboardDerivatives(const QString& id, const QString& name);
  // Takes both queues and runs them in the background under generation:
  // thumbnails, then previews, then (30 s later for a large batch) the quiet
  // visual indexing pass.
  void scheduleImportDerivatives(uint64_t generation);
  // The pending background run; invalid when none.
  const engine::Future<void>& derivativeRun() const { return derivativeRun_; }

  engine::Future<void> runThumbJobsBackground(std::vector<Job> jobs);
  engine::Future<void> runPreviewJobsBackground(std::vector<Job> jobs);

 private:
  class Work;

  bool mounted() const { return host_.isMounted(); }

  DerivativeHost& host_;
  engine::Clock& clock_;
  std::vector<Job> thumbJobs_;
  std::vector<Job> previewJobs_;
  engine::Future<void> derivativeRun_;
  uint64_t runSequence_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // work stops touching us once we are gone
};

}  // namespace orlimar
