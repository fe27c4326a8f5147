// The real screens on hostile files (viewer/testkit/hostile_files.h): the
// import takes each of them, the viewer pages through every photo and
// video, and every page ends in a shown state (its picture, the video
// playing) or its failure card, while the process grows by at most 1 GiB.
// How long the window stalls meanwhile is measured by bench/hostile.

#include "documents/testkit/documents_test_support.h"
#include "viewer/testkit/hostile_files.h"
#include "viewer/testkit/hostile_screens.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

namespace orlimar {
namespace {

TEST(HostileFiles, EveryPageEndsShownOrWithItsFailureAndMemoryStaysBounded) {
  QTemporaryDir dir;
  QStringList files = testing::makeHostileFiles(dir.path());
  ASSERT_FALSE(files.isEmpty()) << "the tools could not make the hostile files";
  const auto put = [&](const QString& name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    files << f.fileName();
  };
  put(QStringLiteral("loop.pdf"), testing::loopingPdf());
  put(QStringLiteral("slow.pdf"), testing::pdfWithASlowThirdPage());

  const testing::HostileOutcome out = testing::runScreensOnFiles(files, [](const char*) {});
  const QString pages = out.pages.join(QStringLiteral("\n"));
  EXPECT_EQ(out.imported, files.size()) << "failed imports: " << out.failedImports;
  // The photos and videos among them, each a page; the rest are documents.
  const qsizetype media = std::count_if(files.cbegin(), files.cend(), [](const QString& f) {
    return QRegularExpression(QStringLiteral("\\.(mp4|mkv|jpg|png|heic)$")).match(f).hasMatch();
  });
  EXPECT_GE(media, 12);
  EXPECT_EQ(out.pages.size(), media) << qPrintable(pages);
  EXPECT_EQ(out.unshown, 0) << qPrintable(pages);
  EXPECT_LE(out.residentGrowthMiB, 1024.0);
}

}  // namespace
}  // namespace orlimar
