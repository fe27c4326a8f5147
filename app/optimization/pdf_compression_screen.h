#pragma once

// The page that makes a compressed copy of one PDF and lets the user export
// it through the share sheet; the PDF in the vault never changes. The PDF
// viewer opens it through the PdfCompression it is served (pdfCompression()),
// by way of openMediaCompression.
//
// Every asynchronous continuation checks the page's generation, raised on
// each start, on close and on disposal: an abandoned run ends as cancelled
// at its next check and its late result and progress are ignored. Only an
// optimised result with bytes can be exported.
//
// UI thread only.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "engine/async/future.h"
#include "documents/pdf_viewer_screen.h"
#include "engine/async/subscription.h"
#include "optimization/media_compression_page.h"
#include "optimization/media_compression_route.h"
#include "optimization/pdf_compression.h"
#include "settings/settings_values.h"

namespace orlimar {

struct PdfCompressionPageConfig {
  QByteArray bytes;
  QString name;
  std::function<bool()> allowed;
  // Where the work goes and how the copy leaves; none: the shared
  // compressor and shareBytes.
  PdfCompressor* compressor = nullptr;
  MediaCompressionShare share;
};

class PdfCompressionPage final : public MediaCompressionPage<PdfCompressionResult> {
  Q_OBJECT

 public:
  explicit PdfCompressionPage(PdfCompressionPageConfig config, QWidget* parent = nullptr);
  ~PdfCompressionPage() override;

  // State, for tests.
  using Progress = std::tuple<PdfCompressionStage, int, int>;
  const std::optional<Progress>& progress() const { return progress_; }

  void start() override;
  void close();

 private:
  QCoro::Task<> runStart();
  void refresh() override;

  PdfCompressionPageConfig config_;
  std::optional<Progress> progress_;

  engine::Subscription themeSub_;
};

// The text of an outcome without a copy.
QString pdfCompressionReasonText(PdfCompressionReason reason);

// Opens the page for a PDF's bytes (as read for viewing) and name through
// the guarded opener; completes when the page has left.
engine::Future<void> openPdfCompression(QWidget* context, QByteArray bytes, QString name,
                                        std::function<bool()> stillCurrent);

// The PDF viewer's compression: this page.
PdfCompression pdfCompression();

}  // namespace orlimar
