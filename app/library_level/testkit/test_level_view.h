#pragma once

// A library level shown by a plain widget, for tests that need a level (its
// run flags, its thumbnail jobs, a widget for its dialogs and snacks) but not
// the gallery's grid. It counts the reloads the level asks for and what its
// thumbnail jobs tell it; its items are the vault's, read by the tests.
//
//   testing::TestLevelView files(vault);
//   nav->push(engine::fadeThrough(&files));     // dialogs find a navigator
//   co_await importIntoLevel(files.model(), request);
//   EXPECT_EQ(files.reloads, 1);
//
// UI thread only.

#include "engine/async/clock.h"
#include "library_level/library_level.h"
#include "vault/media/derivative_jobs.h"

#include <QHash>
#include <QSet>
#include <QWidget>

#include <memory>
#include <vector>

namespace orlimar::testing {

class TestLevelView final : public QWidget, public LibraryLevelView, private DerivativeHost {
 public:
  explicit TestLevelView(std::shared_ptr<AppVault> vault, GalleryMode mode = GalleryMode::files,
                         std::vector<GalleryFolderEntry> folderPath = {},
                         engine::Clock& clock = engine::Clock::instance(), QWidget* parent = nullptr)
      : QWidget(parent),
        level_(std::move(vault), mode, HiddenVisibility::exclude, std::move(folderPath), false, clock) {
    setObjectName(QStringLiteral("testLevelView"));
    level_.setView(this);
    level_.setDerivatives(std::make_unique<DerivativeJobs>(static_cast<DerivativeHost&>(*this), clock));
  }
  ~TestLevelView() override { level_.dispose(); }

  LibraryLevel& model() { return level_; }
  LibraryLevelState& state() { return level_.state(); }
  DerivativeJobs& derivatives() { return level_.derivatives(); }
  bool blockIfBusy() { return level_.blockIfBusy(); }

  int reloads = 0;             // reloads the level asked for
  QSet<QString> thumbsStored;  // ids whose thumbnail bytes the jobs stored
  QHash<QString, qint64> videoDurations;

  // ---- LibraryLevelView
  QWidget* levelWidget() override { return this; }
  engine::Future<void> reloadLevel(bool silent) override {
    (void)silent;
    ++reloads;
    return engine::makeReadyFuture();
  }
  bool showsTimeline() const override { return false; }
  void takeKeyboard() override { setFocus(Qt::OtherFocusReason); }

 private:
  // ---- DerivativeHost
  bool isMounted() const override { return !level_.isDisposed(); }
  std::shared_ptr<AppVault> vault() const override { return level_.vault(); }
  uint64_t importGeneration() const override { return level_.importGeneration(); }
  void invalidateThumb(const QString& id) override { thumbsStored.remove(id); }
  void storeThumbBytes(const QString& id, const QByteArray& bytes, bool video) override {
    (void)bytes;
    (void)video;
    thumbsStored.insert(id);
  }
  void dropDisplayBytes(const QString& id) override { (void)id; }
  void rebuild() override { level_.rebuild(); }
  void refreshSilently() override { (void)level_.refresh(true); }
  void setVideoDurationMs(const QString& id, qint64 milliseconds) override { videoDurations.insert(id, milliseconds); }
  bool visualIndexingWanted() const override { return false; }
  void indexNewQuietly(const std::shared_ptr<AppVault>& vault) override { (void)vault; }

  LibraryLevel level_;
};

}  // namespace orlimar::testing
