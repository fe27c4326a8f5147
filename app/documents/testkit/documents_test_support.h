#pragma once

// Test helpers of documents: PDFs written by Qt's PDF writer, and an
// unlocked session for programs that run outside a test (benchmarks, demos).

#include "security/testkit/hidden_test_support.h"

#include <QBuffer>
#include <QByteArray>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>

#include <memory>

namespace orlimar::testing {

// A PDF of A4 pages, one per title, each title near the top of its page and
// followed by fillerLines lines of text.
inline QByteArray writeTestPdf(const QStringList& titles, QPageLayout::Orientation orientation = QPageLayout::Portrait,
                               int fillerLines = 0) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageOrientation(orientation);
  writer.setResolution(72);
  QPainter painter(&writer);
  for (qsizetype i = 0; i < titles.size(); ++i) {
    if (i > 0) writer.newPage();
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 24));
    painter.drawText(QPointF(60, 80), titles[i]);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
    for (int line = 0; line < fillerLines; ++line)
      painter.drawText(QPointF(60, 130 + line * 14), QStringLiteral("Line %1 of a quiet report.").arg(line + 1));
  }
  painter.end();
  return bytes;
}

// The unlocked, resumed session of vault that the readers' access checks need.
class UnlockedSession : public HiddenSessionTest {
 public:
  explicit UnlockedSession(std::shared_ptr<AppVault> vault) {
    SetUp();
    startSession(std::move(vault));
  }
  ~UnlockedSession() override { TearDown(); }
  void TestBody() override {}
};

}  // namespace orlimar::testing
