#pragma once

// What the compression pages (video, PDF) share: the chosen quality, the
// result on show and its export through the share sheet, and the steps that
// start and end a run. A page derives from MediaCompressionPage<Result>,
// builds its frame_ and keeps its own source, progress and texts.
//
// generation_ is the page's generation: a page raises it on each start and
// each retirement, and every asynchronous continuation checks it.
//
// UI thread only.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "engine/async/future.h"
#include "optimization/media_compression_route.h"
#include "settings/settings_values.h"

namespace orlimar {

// How a copy leaves: context, the copy's bytes, its file name and the test
// that it is still wanted.
using MediaCompressionShare = std::function<engine::Future<void>(QWidget* context, QByteArray bytes, QString fileName,
                                                                 std::function<bool()> stillCurrent)>;

struct MediaCompressionPageOptions {
  std::function<bool()> allowed;
  // None: shareBytes.
  MediaCompressionShare share;
  // The file name the copy leaves under.
  QString fileName;
  // The task name of an export.
  QString exportTask;
};

template<class Result>
class MediaCompressionPage : public QWidget {
 public:
  // State, for tests.
  PhotoQuality quality() const { return quality_; }
  bool running() const { return running_; }
  bool exporting() const { return exporting_; }
  const std::optional<Result>& result() const { return result_; }

  // Mounted, allowed and the source is current.
  bool isCurrent() const;

  virtual void start() = 0;
  void exportCopy();

 protected:
  MediaCompressionPage(MediaCompressionPageOptions options, std::function<bool(const Result&)> exportable,
                       QWidget* parent);

  virtual void refresh() = 0;

  // Ties the frame's action to the result on show: export it, start (again
  // after a failure) or leave.
  void connectAction(std::function<void()> leave);
  void chooseQuality(PhotoQuality quality);
  // Pops the page's route when it is on top.
  void popRoute();

  // A run with generation: the test that it is still the page's, and the
  // page's state as the run begins and once its result is in.
  std::function<bool()> runIsCurrent(int generation) const;
  void beginRun();
  void finishRun(Result result);

  PhotoQuality quality_ = PhotoQuality::balanced;
  std::optional<Result> result_;
  // Identity of the shown result: an export acts only while it is still shown.
  std::shared_ptr<const Result> shown_;
  bool running_ = false;
  bool exporting_ = false;
  int generation_ = 0;
  bool disposed_ = false;
  MediaCompressionFrame frame_;

 private:
  QCoro::Task<> runExport(std::shared_ptr<const Result> shown);

  MediaCompressionPageOptions options_;
  std::function<bool(const Result&)> exportable_;
};

}  // namespace orlimar
