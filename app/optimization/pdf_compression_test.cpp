// PDF compression: the job's reasons and acceptance rules over a scripted
// job, the pixel and geometry rules of the validation, and whole runs on
// PDFs whose JPEGs come from cjpeg, through the native core's session.
#include <gtest/gtest.h>

#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "optimization/testkit/compression_page_test_support.h"
#include "optimization/media_compression_route.h"
#include "optimization/pdf_compression.h"
#include "optimization/pdf_compression_screen.h"
#include "security/app_lifecycle.h"
#include "shell/dialogs/dialog_card.h"
#include "vault/testkit/vault_test_support.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QRectF>
#include <QTemporaryDir>

#include <cmath>
#include <deque>
#include <limits>
#include <random>

namespace orlimar::pdftest {
namespace {

using orlimar::testing::await;

// ---- fixtures ----

// Runs a tool with input on stdin; its stdout.
QByteArray runTool(const QString& program, const QStringList& args, const QByteArray& input) {
  QProcess p;
  p.start(program, args);
  // These checks only record a failure and go on, so a missing tool marks the test as failed and
  // the caller still gets an empty array to work with.
  EXPECT_TRUE(p.waitForStarted()) << program.toStdString();
  p.write(input);
  // The tools read stdin to its end. Without the closed channel they would keep waiting for more
  // input and run into the 60 second limit below.
  p.closeWriteChannel();
  p.waitForFinished(60000);
  EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

// The size is what the caller states, not something read from the bytes. buildPdf() writes it into
// the image dictionary and derives the drawn height from it, so it has to agree with the JPEG.
struct Jpeg {
  QByteArray bytes;
  int width = 0, height = 0;
};

// A photo-like picture (gradients, soft texture, a little grain) as a
// binary PPM; inverted: the colours turned over.
QByteArray pictureAsPpm(int width, int height, bool inverted = false) {
  QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
  // The fixed seed gives the same grain on each run, so the JPEG sizes compared with the savings
  // floor do not vary from one run to the next.
  std::mt19937 rng(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double texture = 18 * std::sin(x / 9.0) * std::cos(y / 7.0);
      // One grain value from 0 to 6 goes to all three channels, so the noise changes brightness
      // rather than colour.
      const int grain = int(rng() % 7);
      // With these constants red stays between 22 and 234: 40 at the left edge, up to 170 more
      // towards the right, the texture adding or taking 18 and the grain adding at most 6.
      const int r = std::clamp(int(40 + 170.0 * x / width + texture) + grain, 0, 255);
      const int g = std::clamp(int(60 + 150.0 * y / height - texture) + grain, 0, 255);
      const int b = std::clamp(int(120 + 60 * std::sin((x + y) / 40.0)) + grain, 0, 255);
      // The inversion comes after the grain, so both variants draw the same random numbers and
      // differ only by the flip: 40 becomes 215.
      for (int c : {r, g, b}) ppm.append(char(inverted ? 255 - c : c));
    }
  return ppm;
}

// Width and height are only recorded in the result; the tool takes the real size from the PPM
// header.
Jpeg cjpeg(const QByteArray& ppm, int width, int height, int quality) {
  return {runTool(QStringLiteral("cjpeg"), {QStringLiteral("-quality"), QString::number(quality)}, ppm), width, height};
}

// The photo optimiser of these tests: djpeg | cjpeg at a lower quality.
engine::Future<PhotoOptimizationResult> recompress(const QByteArray& jpeg, int quality) {
  // Goes through plain pixels, so the new JPEG keeps the picture's size and only the quality
  // changes. Both tools finish before the function returns, which is why the future is ready at
  // once. The result carries the digests of the source and of the new bytes.
  const QByteArray ppm = runTool(QStringLiteral("djpeg"), {}, jpeg);
  QByteArray out = runTool(QStringLiteral("cjpeg"), {QStringLiteral("-quality"), QString::number(quality)}, ppm);
  return engine::makeReadyFuture(
      PhotoOptimizationResult{PhotoOptimizationReason::optimized, out, photoDigest(jpeg), photoDigest(out)});
}

struct FixtureLink {
  QRectF rect;  // in page points, from the bottom left
  QString uri;
};

// The defaults make a Letter page in points with one line of text. The text and the link addresses
// are written unescaped into PDF strings in parentheses, so a fixture must not use unbalanced
// parentheses or backslashes in them.
struct FixturePage {
  double width = 612, height = 792;
  QString text = QStringLiteral("Quarterly report, page one");
  std::vector<FixtureLink> links;
  int image = -1;  // index into the document's images
};

// A PDF written object by object with an exact cross-reference table.
QByteArray buildPdf(const std::vector<FixturePage>& pages, const std::vector<Jpeg>& images = {}) {
  std::vector<QByteArray> objects;  // object n is objects[n - 1]
  // Returns the number of the object just added, counted from 1 as the PDF's references count: the
  // first call gives 1, stored at objects[0].
  auto add = [&](QByteArray body) {
    objects.push_back(std::move(body));
    return int(objects.size());
  };
  // Four decimals are enough for the geometry cases: a page 0.0009 point wider is written as
  // 612.0009 and does not round back to 612.
  auto num = [](double v) { return QByteArray::number(v, 'f', 4); };
  // Objects 1 and 2 are reserved here because others name them by fixed number: the trailer's
  // /Root is 1 and each page's /Parent is 2. Their bodies are set after the pages, when the list
  // of kids is known. Adding anything before them would break both references.
  add({});  // catalog, filled below
  add({});  // page tree
  const int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::vector<int> imageObjects;
  for (const Jpeg& j : images)
    imageObjects.push_back(add("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(j.width) + " /Height " +
                               QByteArray::number(j.height) +
                               " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                               QByteArray::number(j.bytes.size()) + " >>\nstream\n" + j.bytes + "\nendstream"));
  QByteArray kids;
  for (const FixturePage& p : pages) {
    // The PDF origin is at the bottom left, so distances from the top are taken off the height: on
    // a page 792 points high the baseline lies at 742.
    QByteArray content = "BT /F1 14 Tf 40 " + num(p.height - 50) + " Td (" + p.text.toLatin1() + ") Tj ET\n";
    QByteArray xobjects;
    if (p.image >= 0) {
      const Jpeg& j = images[size_t(p.image)];
      // The image keeps margins of 40 points and its own proportions. A 900 × 600 picture on a 612
      // × 792 page is 532 wide and 354.67 high, and its lower edge is at 792 - 90 - 354.67 =
      // 347.33.
      const double w = p.width - 80;
      const double h = w * j.height / j.width;
      content += "q " + num(w) + " 0 0 " + num(h) + " 40 " + num(p.height - 90 - h) + " cm /Im0 Do Q\n";
      xobjects = " /XObject << /Im0 " + QByteArray::number(imageObjects[size_t(p.image)]) + " 0 R >>";
    }
    const int contents =
        add("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream");
    QByteArray annots;
    for (const FixtureLink& l : p.links) {
      const QRectF& r = l.rect;
      // The rectangle counts upwards, so QRectF's top() is the lower edge and bottom() the upper
      // one. QRectF(40, 700, 200, 20) becomes [40 700 240 720], in the order lower left, upper
      // right.
      annots += QByteArray::number(add("<< /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [" + num(r.left()) + " " +
                                       num(r.top()) + " " + num(r.right()) + " " + num(r.bottom()) +
                                       "] /A << /S /URI /URI (" + l.uri.toLatin1() + ") >> >>")) +
                " 0 R ";
    }
    const int page = add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(p.width) + " " + num(p.height) +
                         "] /Resources << /Font << /F1 " + QByteArray::number(font) + " 0 R >>" + xobjects +
                         " >> /Contents " + QByteArray::number(contents) + " 0 R" +
                         (annots.isEmpty() ? QByteArray() : " /Annots [" + annots + "]") + " >>");
    kids += QByteArray::number(page) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(qsizetype(pages.size())) + " >>";

  // The second line is a PDF comment of bytes above 127, the customary sign to tools that the file
  // holds binary data.
  QByteArray pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<qsizetype> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of its "n
    // 0 obj" line, which is what the cross-reference table has to give.
    offsets.push_back(pdf.size());
    pdf += QByteArray::number(qsizetype(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const qsizetype xref = pdf.size();
  // The table starts with the free entry 0, hence a size one above the number of objects. An entry
  // must be exactly 20 bytes: ten digits of offset plus the ten characters added below, the space
  // before the line break included.
  pdf += "xref\n0 " + QByteArray::number(qsizetype(objects.size() + 1)) + "\n0000000000 65535 f \n";
  for (qsizetype o : offsets) pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
  pdf += "trailer\n<< /Size " + QByteArray::number(qsizetype(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
         QByteArray::number(xref) + "\n%%EOF\n";
  return pdf;
}

// The permission callback of a run that nobody stops.
bool always() { return true; }

// ---- the job over a scripted session ----

struct ScriptedJob final : PdfCompressionJob {
  int count = 1;
  std::optional<PdfCompressionReason> notReady;                            // imageCount raises with it
  bool nativeError = false;                                                // image() fails like a native call
  PdfCompressionResult finished{PdfCompressionReason::optimized, {}, -1};  // replaced -1: as many as replaced
  int replaced = 0;
  int releases = 0;

  engine::Future<int> imageCount() override {
    // The reason travels as a PdfCompressionException, which the compressor is expected to turn
    // back into the same reason. The plain runtime_error in image() carries none and has to end as
    // failed.
    if (notReady) return engine::makeFailedFuture<int>(std::make_exception_ptr(PdfCompressionException(*notReady)));
    return engine::makeReadyFuture(count);
  }
  engine::Future<std::optional<PdfJobImage>> image(int index) override {
    if (nativeError)
      return engine::makeFailedFuture<std::optional<PdfJobImage>>(std::make_exception_ptr(std::runtime_error("x")));
    // Each image gets its own number, 10 for the first and 11 for the second. The bytes "jpeg" are
    // the same ones whose digest the scripted optimisers below give as their source, so the two
    // places have to change together.
    return engine::makeReadyFuture(std::optional<PdfJobImage>(PdfJobImage{std::uint32_t(10 + index), 0, "jpeg"}));
  }
  engine::Future<void> replaceImage(QByteArray, std::uint32_t, std::uint16_t, QString) override {
    ++replaced;
    return engine::makeReadyFuture();
  }
  engine::Future<PdfCompressionResult> finish() override {
    // The -1 is filled in on a copy, so finished keeps its meaning if the same job is finished
    // again. The counters are not reset between runs: a second run over this job adds to the first
    // one's numbers.
    PdfCompressionResult r = finished;
    if (r.replaced < 0) r.replaced = replaced;
    return engine::makeReadyFuture(r);
  }
  engine::Future<void> release() override {
    // Counts the call and then fails, so each test over this job also shows that a failing release
    // does not change the result.
    ++releases;
    return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("release failed")));
  }
};

struct Scripted {
  std::shared_ptr<ScriptedJob> job = std::make_shared<ScriptedJob>();
  std::deque<PhotoOptimizationReason> photos;  // one per image; optimized comes with bytes
  bool valid = true;
  std::function<void()> duringValidation;
  std::optional<engine::Future<void>> openGate;  // opening waits for it
  int opens = 0;

  // A static coroutine with its arguments taken by value: they live in the coroutine's frame until
  // the gate opens. The captures of a lambda coroutine would be gone once the lambda object was
  // destroyed.
  static QCoro::Task<std::shared_ptr<PdfCompressionJob>> afterGate(engine::Future<void> gate,
                                                                   std::shared_ptr<PdfCompressionJob> job) {
    co_await gate;
    co_return job;
  }

  // The callbacks keep a pointer to this object and read the script when they are called. The
  // Scripted must therefore outlive the compressor, and a test may still change its fields after
  // calling this.
  PdfCompressor compressor() {
    return PdfCompressor(
        [this](const QByteArray&) {
          ++opens;
          if (openGate) return engine::toFuture(afterGate(*openGate, job));
          return engine::makeReadyFuture(std::shared_ptr<PdfCompressionJob>(job));
        },
        [this](const QByteArray&, PhotoQuality) {
          // Once the queue is empty, the remaining images answer noSavings, so a script lists only
          // its first photos. The case with 128 images gives one optimised answer and leaves the
          // other 127 to this default.
          const PhotoOptimizationReason r = photos.empty() ? PhotoOptimizationReason::noSavings : photos.front();
          if (!photos.empty()) photos.pop_front();
          if (r != PhotoOptimizationReason::optimized) return engine::makeReadyFuture(PhotoOptimizationResult::of(r));
          return engine::makeReadyFuture(PhotoOptimizationResult{r, QByteArray("small"), photoDigest("jpeg"), {}});
        },
        [this](const QByteArray&, const QByteArray&, PhotoQuality, PdfCompressionAllowed, PdfCompressionProgress) {
          // The hook runs before the verdict is handed back, so a test can withdraw permission
          // while the copy is finished but not yet accepted.
          if (duringValidation) duringValidation();
          return engine::makeReadyFuture(valid);
        });
  }
};

// Only the header is real and the rest is padding, enough for a source that the scripted session
// never reads. The padding does not shorten, so a size below the header's 9 bytes would give 9.
QByteArray pdfOfSize(qsizetype size) { return QByteArray("%PDF-1.7\n").leftJustified(size, ' '); }
QByteArray candidate(qsizetype size, const char* head = "%PDF-") { return QByteArray(head).leftJustified(size, ' '); }

// Both limits are inclusive: 128 KiB (131072) and 16 MiB (16777216) still run. The script answers
// noSavings as well, so the reason alone cannot tell 131071 from 131072; the count of opened
// sessions does.
TEST(PdfCompressorJob, SizeGateAnswersBeforeAnySessionOpens) {
  struct Case {
    qsizetype size;
    std::optional<PdfCompressionReason> reason;  // none: the job runs
  } cases[] = {{131071, PdfCompressionReason::noSavings},
               {131072, std::nullopt},
               {16777216, std::nullopt},
               {16777217, PdfCompressionReason::limits}};
  for (const Case& c : cases) {
    Scripted s;
    s.photos = {PhotoOptimizationReason::noSavings};
    s.job->finished = PdfCompressionResult::of(PdfCompressionReason::noSavings);
    PdfCompressor compressor = s.compressor();
    const PdfCompressionResult r = await(compressor.optimize(pdfOfSize(c.size), always, {}, PhotoQuality::balanced));
    EXPECT_EQ(r.reason, c.reason.value_or(PdfCompressionReason::noSavings)) << c.size;
    EXPECT_EQ(s.opens, c.reason ? 0 : 1) << c.size;
  }
}

TEST(PdfCompressorJob, ReasonsOfImagesSessionsAndCandidates) {
  // A round source size makes the savings rule easy to read: of 1,000,000 bytes a copy may keep
  // 950,000, a saving of 5 percent, and 950,001 is already too many.
  const QByteArray source = pdfOfSize(1000000);
  using R = PdfCompressionReason;
  using P = PhotoOptimizationReason;
  // The script changes a fresh Scripted before the run. A count of -1 in finished lets the session
  // report the replacements it really got; a fixed number lets it disagree, as where it claims 2
  // after being given 3.
  struct Case {
    const char* what;
    std::function<void(Scripted&)> script;
    R expected;
    int replaced;  // replacements asked of the session
  } cases[] = {
      {"129 images", [](Scripted& s) { s.job->count = 129; }, R::limits, 0},
      {"128 images go on",
       [](Scripted& s) {
         s.job->count = 128;
         s.job->finished = {R::optimized, candidate(900000), 1};
         s.photos = {P::optimized};
       },
       R::optimized, 1},
      {"limits beats unsupported",
       [](Scripted& s) {
         s.job->count = 2;
         s.photos = {P::limits, P::unsupported};
       },
       R::limits, 0},
      {"unavailable counts as unsupported", [](Scripted& s) { s.photos = {P::unavailable}; }, R::unsupported, 0},
      {"an unexpected photo reason is a verification failure", [](Scripted& s) { s.photos = {P::hdr}; },
       R::verification, 0},
      {"one replaced, one failed: finish decides",
       [](Scripted& s) {
         // A failed photo does not end the job when another was replaced: the session is still
         // finished, and its copy goes through the usual checks.
         s.job->count = 2;
         s.photos = {P::optimized, P::failed};
         s.job->finished = {R::optimized, candidate(900000), -1};
       },
       R::optimized, 1},
      {"session counted fewer replacements",
       [](Scripted& s) {
         s.job->count = 3;
         s.photos = {P::optimized, P::optimized, P::optimized};
         s.job->finished = {R::optimized, candidate(900000), 2};
       },
       R::verification, 3},
      {"copy saves too little",
       [](Scripted& s) {
         s.photos = {P::optimized};
         s.job->finished = {R::optimized, candidate(950001), -1};
       },
       R::verification, 1},
      {"copy saves exactly enough",
       [](Scripted& s) {
         s.photos = {P::optimized};
         s.job->finished = {R::optimized, candidate(950000), -1};
       },
       R::optimized, 1},
      {"copy does not start like a PDF",
       [](Scripted& s) {
         // This head has a space where the PDF signature has its hyphen. The size would be
         // accepted, so the refusal comes from the first bytes alone.
         s.photos = {P::optimized};
         s.job->finished = {R::optimized, candidate(900000, "%PDF "), -1};
       },
       R::verification, 1},
      {"validation refuses the copy",
       [](Scripted& s) {
         s.photos = {P::optimized};
         s.job->finished = {R::optimized, candidate(900000), -1};
         s.valid = false;
       },
       R::verification, 1},
      {"session not ready", [](Scripted& s) { s.job->notReady = R::protected_; }, R::protected_, 0},
      {"native call fails", [](Scripted& s) { s.job->nativeError = true; }, R::failed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    c.script(s);
    PdfCompressor compressor = s.compressor();
    const PdfCompressionResult r = await(compressor.optimize(source, always, {}, PhotoQuality::balanced));
    EXPECT_EQ(r.reason, c.expected);
    EXPECT_EQ(s.job->replaced, c.replaced);
    EXPECT_EQ(r.bytes.has_value(), c.expected == R::optimized);
    EXPECT_EQ(s.job->releases, 1);  // on every exit, its failure ignored
  }
}

TEST(PdfCompressorJob, OnlyAnOptimisedResultCarriesBytes) {
  // The session answers noSavings but hands a copy along: nothing of it
  // leaves the job, so the page can never offer it for export.
  Scripted s;
  s.photos = {PhotoOptimizationReason::optimized};
  // The copy would pass the size and header rules, with 900,000 bytes of 1,000,000 and a matching
  // count of 1. The session's reason is what has to hold it back.
  s.job->finished = {PdfCompressionReason::noSavings, candidate(900000), 1};
  PdfCompressor compressor = s.compressor();
  const PdfCompressionResult r = await(compressor.optimize(pdfOfSize(1000000), always, {}, PhotoQuality::balanced));
  EXPECT_EQ(r.reason, PdfCompressionReason::noSavings);
  EXPECT_FALSE(r.bytes);
  EXPECT_FALSE(r.exportable());
}

TEST(PdfCompressorJob, StoppingDuringValidationCancelsAndJobsRunOneAtATime) {
  Scripted s;
  s.job->count = 3;
  s.photos = {PhotoOptimizationReason::optimized, PhotoOptimizationReason::optimized,
              PhotoOptimizationReason::optimized};
  s.job->finished = {PdfCompressionReason::optimized, candidate(900000), -1};
  bool allowed = true;
  // Permission goes away inside the validation, which then still answers valid. The run has to ask
  // again after it, or a stopped job would end as optimised.
  s.duringValidation = [&] { allowed = false; };
  engine::Promise<void> gate;
  s.openGate = gate.future();
  std::vector<std::tuple<PdfCompressionStage, int, int>> progress;
  PdfCompressor compressor = s.compressor();
  const auto first = compressor.optimize(
      pdfOfSize(1000000), [&] { return allowed; },
      [&](PdfCompressionStage stage, int done, int total) { progress.emplace_back(stage, done, total); },
      PhotoQuality::compact);
  // Queued behind the first: it opens nothing until the first has ended.
  const auto second = compressor.optimize(pdfOfSize(200000), always, {}, PhotoQuality::compact);
  // Gives the second job every chance to start. Without this the count of 1 below would hold
  // merely because the event loop had not run yet.
  testsupport::drainEvents();
  EXPECT_EQ(s.opens, 1);
  gate.setValue();
  EXPECT_EQ(await(first).reason, PdfCompressionReason::cancelled);
  EXPECT_EQ(s.job->releases, 1);
  // The first run has used up the three photos, so the second gets the default answers. The
  // scripted copy of 900,000 bytes is larger than this source of 200,000.
  EXPECT_EQ(await(second).reason, PdfCompressionReason::verification);  // its copy is no smaller
  EXPECT_EQ(s.opens, 2);
  EXPECT_EQ(s.job->releases, 2);
  using S = PdfCompressionStage;
  // Two reports per image, one before it and one after, so the inner pairs appear twice. There is
  // no verification entry because the scripted validator does not use its progress callback.
  const std::vector<std::tuple<S, int, int>> expected = {{S::images, 0, 3}, {S::images, 1, 3}, {S::images, 1, 3},
                                                         {S::images, 2, 3}, {S::images, 2, 3}, {S::images, 3, 3}};
  EXPECT_EQ(progress, expected);
}

// ---- validation rules ----

TEST(PdfValidation, RenderSizeFollowsTheLongSideAndTheScaleCap) {
  // The long side is brought to 1536 pixels, but by a factor of at most 2. For 612 × 792 the
  // factor is 1536 / 792 = 1.939, which gives 1187 × 1536. For 300 × 200 it would be 5.12, so 2
  // applies and gives 600 × 400. In the last case the short side comes to 0.04 pixel and is raised
  // to 1.
  EXPECT_EQ(pdfRenderSize({595.28, 841.89}), QSize(1086, 1536));
  EXPECT_EQ(pdfRenderSize({612, 792}), QSize(1187, 1536));
  EXPECT_EQ(pdfRenderSize({300, 200}), QSize(600, 400));
  EXPECT_EQ(pdfRenderSize({0.1, 4000}), QSize(1, 1536));
}

TEST(PdfValidation, PixelMatchKeepsAlphaExactAndColourWithinTheBudget) {
  // 100 opaque grey pixels of four bytes each, alpha last. Identical pages have to match at the
  // threshold of each quality.
  const QByteArray grey = QByteArray("\x80\x80\x80\xff", 4).repeated(100);
  for (PhotoQuality q : {PhotoQuality::quality, PhotoQuality::balanced, PhotoQuality::compact})
    EXPECT_TRUE(pdfPagePixelsMatch({grey, grey, pdfPixelThreshold(q)}));
  QByteArray alpha = grey;
  // Byte 7 is the alpha of the second pixel. Threshold 0 allows the widest colour difference, so a
  // refusal here shows that alpha lies outside that budget.
  alpha[7] = '\xfe';
  EXPECT_FALSE(pdfPagePixelsMatch({grey, alpha, 0}));
  // Threshold 0: the budget of one pixel is exactly 3 × 255².
  const QByteArray black("\x00\x00\x00\xff", 4), white("\xff\xff\xff\xff", 4);
  EXPECT_TRUE(pdfPagePixelsMatch({black, white, 0}));
  EXPECT_FALSE(pdfPagePixelsMatch({black, white, 0.0001}));
  // 35 dB allows 61.688 per pixel: 100 pixels with one channel off by 78 (6084) pass, by 79 (6241) do not.
  QByteArray off = grey;
  // Only pixel 0 really changes, since the others are written with the value they had. The budget
  // for 100 pixels is 6168.8, which lies between 78² and 79². The changed byte is 206, so nothing
  // wraps past 255.
  for (int i = 0; i < 100; ++i) off[i * 4] = char(0x80 + (i == 0 ? 78 : 0));
  EXPECT_TRUE(pdfPagePixelsMatch({grey, off, 35}));
  off[0] = char(0x80 + 79);
  EXPECT_FALSE(pdfPagePixelsMatch({grey, off, 35}));
  // Two identical pages are compared, so the only thing that can refuse them is the threshold
  // itself.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -1.0, std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(pdfPagePixelsMatch({grey, grey, bad}));
  // Empty buffers are refused although they are equal. The next two cases are a page one pixel
  // short (396 bytes) and two equal buffers of 398 bytes, which do not divide into pixels of four.
  EXPECT_FALSE(pdfPagePixelsMatch({{}, {}, 35}));
  EXPECT_FALSE(pdfPagePixelsMatch({grey, grey.left(396), 35}));
  EXPECT_FALSE(pdfPagePixelsMatch({grey.left(398), grey.left(398), 35}));
}

// Runs the real validator at balanced quality and waits for its verdict. An exception from it
// passes through to the caller.
bool validates(const QByteArray& a, const QByteArray& b, PdfCompressionAllowed allowed = always,
               PdfCompressionProgress progress = {}) {
  return await(validatePdfCandidate(a, b, PhotoQuality::balanced, std::move(allowed), std::move(progress)));
}

TEST(PdfValidation, PagesGeometryTextAndLinksMustStayTheSame) {
  const FixtureLink link{QRectF(40, 700, 200, 20), QStringLiteral("https://example.org/q3")};
  const FixturePage page{.links = {link}};
  const QByteArray original = buildPdf({page, page});
  // Each change is applied to a fresh copy of the two pages, so a case differs from the original
  // in one point only. The two widths enclose the tolerance for page size: 0.0009 point is
  // accepted and 0.0015 is not.
  struct Case {
    const char* what;
    std::function<void(std::vector<FixturePage>&)> change;
    bool valid;
  } cases[] = {
      {"same document", [](auto&) {}, true},
      {"0.0009 point wider", [](auto& p) { p[1].width += 0.0009; }, true},
      {"0.0015 point wider", [](auto& p) { p[1].width += 0.0015; }, false},
      {"one character of text", [](auto& p) { p[1].text = QStringLiteral("Quarterly report, page onE"); }, false},
      {"link moved by 0.01 point", [](auto& p) { p[0].links[0].rect.translate(0.01, 0); }, false},
      {"link to another address", [](auto& p) { p[1].links[0].uri = QStringLiteral("https://example.org/q4"); }, false},
      {"link dropped", [](auto& p) { p[1].links.clear(); }, false},
      {"page dropped", [](auto& p) { p.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FixturePage> pages{page, page};
    c.change(pages);
    EXPECT_EQ(validates(original, buildPdf(pages)), c.valid);
  }
}

TEST(PdfValidation, PageCountLimitsAndStopping) {
  // Small pages keep 40 renderings cheap: at the highest factor of 2, one page is 240 × 180
  // pixels.
  const FixturePage small{.width = 120, .height = 90, .text = QStringLiteral("p")};
  const QByteArray forty = buildPdf(std::vector<FixturePage>(40, small));
  const QByteArray fortyOne = buildPdf(std::vector<FixturePage>(41, small));
  int reports = 0;
  // The document is compared with itself, so only the page count can refuse it: 41 is one above
  // the limit, and 40 passes below.
  EXPECT_FALSE(validates(fortyOne, fortyOne, always, [&](auto, int, int) { ++reports; }));
  EXPECT_EQ(reports, 0);  // refused before any page is rendered
  EXPECT_TRUE(validates(forty, forty));
  // Stopped as the last page's progress comes in.
  const QByteArray two = buildPdf({FixturePage{}, FixturePage{}});
  bool allowed = true;
  EXPECT_FALSE(validates(
      two, two, [&] { return allowed; },
      [&](auto, int done, int total) {
        // Permission ends with the very last report. The documents are identical, so the false
        // answer can only come from a check made after that report.
        if (done == total) allowed = false;
      }));
  // A candidate the renderer cannot read is an error, not a refusal.
  const auto broken = validatePdfCandidate(two, "%PDF-1.7 broken", PhotoQuality::balanced, always, {});
  EXPECT_THROW(await(broken), std::exception);
}

// ---- whole runs through the native session ----

struct NativeRun : ::testing::Test {
  // Runs once before the first test of this suite, because NativePdfJob needs the native library
  // to be up.
  static void SetUpTestSuite() { orlimar::testing::bringUpNativeLibrary(); }
};

TEST_F(NativeRun, EmbeddedJpegsAreRecompressedAndTheCopyKeepsTextAndLinks) {
  // Quality 97 leaves plenty to gain at 80, so the recompressed copy can clear the savings floor.
  const Jpeg photo = cjpeg(pictureAsPpm(900, 600), 900, 600, 97);
  const Jpeg second = cjpeg(pictureAsPpm(640, 480), 640, 480, 97);
  const FixtureLink link{QRectF(40, 40, 180, 16), QStringLiteral("https://example.org/annual")};
  const QByteArray original =
      buildPdf({FixturePage{.links = {link}, .image = 0}, FixturePage{.text = QStringLiteral("Second"), .image = 1}},
               {photo, second});
  // Below this size the job answers noSavings before it opens a session, and the cases would say
  // nothing about images.
  ASSERT_GE(original.size(), PdfCompressor::kMinBytes);

  struct Case {
    const char* what;
    int quality;
    bool inverted;
    PdfCompressionReason expected;
  } cases[] = {
      {"recompressed images", 80, false, PdfCompressionReason::optimized},
      // The session swaps in pictures that look different: validation refuses.
      {"changed pixels", 80, true, PdfCompressionReason::verification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PdfCompressionStage> stages;
    // The session and the validation are the real ones; only the photo optimiser is replaced, so
    // each case controls which picture is put in.
    PdfCompressor compressor(
        &NativePdfJob::open,
        [&](const QByteArray& jpeg, PhotoQuality) {
          if (!c.inverted) return recompress(jpeg, c.quality);
          // Decoded only for its size: the replacement has the same dimensions as the picture it
          // stands in for, so the refusal has to come from the pixels and not from the geometry.
          const QImage decoded = QImage::fromData(jpeg);
          const QByteArray other =
              cjpeg(pictureAsPpm(decoded.width(), decoded.height(), true), decoded.width(), decoded.height(), c.quality)
                  .bytes;
          return engine::makeReadyFuture(PhotoOptimizationResult{PhotoOptimizationReason::optimized, other,
                                                                 photoDigest(jpeg), photoDigest(other)});
        },
        &validatePdfCandidate);
    const PdfCompressionResult r = await(compressor.optimize(
        original, always, [&](PdfCompressionStage stage, int, int) { stages.push_back(stage); },
        PhotoQuality::balanced));
    ASSERT_EQ(r.reason, c.expected);
    // Both cases must get as far as the verification stage. For the inverted pictures this shows
    // that the run did not end earlier for another reason.
    EXPECT_TRUE(std::find(stages.begin(), stages.end(), PdfCompressionStage::verification) != stages.end());
    if (c.expected != PdfCompressionReason::optimized) {
      EXPECT_FALSE(r.bytes);
      continue;
    }
    ASSERT_TRUE(r.bytes);
    EXPECT_EQ(r.replaced, 2);
    EXPECT_TRUE(savesEnough(original.size(), r.bytes->size(), kPhotoSavingsFloor));
    // Read back by an independent reader: the same text on both pages.
    const QStringList args{QStringLiteral("-layout"), QStringLiteral("-"), QStringLiteral("-")};
    // The two dashes make pdftotext read the PDF from stdin and write the text to stdout, which is
    // how runTool() passes data.
    EXPECT_EQ(runTool(QStringLiteral("pdftotext"), args, *r.bytes),
              runTool(QStringLiteral("pdftotext"), args, original));
  }
}

TEST_F(NativeRun, TheApplicationsCompressorUsesThePhotoOptimiser) {
  const Jpeg photo = cjpeg(pictureAsPpm(1200, 800), 1200, 800, 98);
  const QByteArray original = buildPdf({FixturePage{.image = 0}}, {photo});
  const PdfCompressionResult r = await(PdfCompressor::shared().optimize(original, always, {}, PhotoQuality::balanced));
  // ASSERT rather than EXPECT: the test has to end here on another reason, since r.bytes is
  // dereferenced below and holds nothing unless the run was optimised.
  ASSERT_EQ(r.reason, PdfCompressionReason::optimized);
  EXPECT_EQ(r.replaced, 1);
  EXPECT_TRUE(savesEnough(original.size(), r.bytes->size(), kPhotoSavingsFloor));
}

TEST_F(NativeRun, SessionStatusesBecomeReasons) {
  // Not a PDF the session can read, and a PDF without images.
  PdfCompressor compressor(
      &NativePdfJob::open, [](const QByteArray& jpeg, PhotoQuality) { return recompress(jpeg, 80); },
      &validatePdfCandidate);
  // 200,000 bytes with a proper header pass the size gate, so the session itself has to find that
  // it cannot read the rest.
  QByteArray garbage = QByteArray("%PDF-1.7\n").leftJustified(200000, 'x');
  EXPECT_EQ(await(compressor.optimize(garbage, always, {}, PhotoQuality::balanced)).reason,
            PdfCompressionReason::unsupported);
  std::vector<FixturePage> pages(30);
  for (FixturePage& p : pages) p.text = QString(QStringLiteral("text ")).repeated(80);
  // If the text pages come out too small for the size gate, the loop doubles their number with
  // default pages until the minimum is reached. The noSavings below then comes from the missing
  // images, not from the size.
  QByteArray plain = buildPdf(pages);
  while (plain.size() < PdfCompressor::kMinBytes) plain = buildPdf(pages = std::vector<FixturePage>(pages.size() * 2));
  const PdfCompressionResult r = await(compressor.optimize(plain, always, {}, PhotoQuality::balanced));
  EXPECT_EQ(r.reason, PdfCompressionReason::noSavings);
  EXPECT_FALSE(r.bytes);
}

// ---- the page ----

// A compressor whose images wait for the test: each photo answer is a
// promise the test keeps.
struct PagedJob {
  std::shared_ptr<ScriptedJob> job = std::make_shared<ScriptedJob>();
  // One promise for each photo asked for, in order. The job asks for the next only after the last
  // is answered, so the one at the back is the one it waits for.
  std::vector<engine::Promise<PhotoOptimizationResult>> photos;
  // The callbacks hold this object's address, so a PagedJob must stay where it was made while its
  // compressor is in use; the fixture keeps it as a member.
  PdfCompressor compressor{
      [this](const QByteArray&) { return engine::makeReadyFuture(std::shared_ptr<PdfCompressionJob>(job)); },
      [this](const QByteArray&, PhotoQuality) { return photos.emplace_back().future(); },
      [](const QByteArray&, const QByteArray&, PhotoQuality, PdfCompressionAllowed allowed, PdfCompressionProgress) {
        // Accepts the copy as long as the run is still wanted, so page tests need no real PDF.
        return engine::makeReadyFuture(allowed());
      }};

  void answer(PhotoOptimizationReason reason) {
    // Needs a request that is waiting and has not been answered. After an answer, the event loop
    // has to run before the job asks for its next photo.
    photos.back().setValue(reason == PhotoOptimizationReason::optimized
                               ? PhotoOptimizationResult{reason, QByteArray("small"), photoDigest("jpeg"), {}}
                               : PhotoOptimizationResult::of(reason));
  }
};

class PdfPage : public orlimar::testing::CompressionPageTest {
 protected:
  // Opens the page by the same guarded route as the application, with a compressor and a share the
  // test controls. The page pointer is set once the frames have settled; the returned future
  // completes when the page has left.
  engine::Future<void> openPage(QByteArray bytes, const QString& name) {
    auto done = openMediaCompression(
        home->page(),
        [=, this](std::function<bool()> allowed) -> QWidget* {
          page = new PdfCompressionPage(
              {.bytes = bytes,
               .name = name,
               .allowed = std::move(allowed),
               .compressor = &paged.compressor,
               .share = [this](QWidget*, QByteArray copy, QString fileName, std::function<bool()> ok) {
                 // Recorded before the answer is chosen, so a share that fails is listed too.
                 shared.emplace_back(fileName, copy.size());
                 EXPECT_TRUE(ok());
                 return shareFails ? engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("no")))
                                   : engine::makeReadyFuture();
               }});
          return page;
        },
        [] { return true; });
    settleFrames();
    return done;
  }
  QLabel* label(const char* name) const { return page->findChild<QLabel*>(QString::fromLatin1(name)); }
  VaultDialogButton* action() const { return page->findChild<VaultDialogButton*>(QStringLiteral("pdfCompressAction")); }
  // Closes the page, waits for the opener's future and checks that the home route is current
  // again, so the next page starts from a known place.
  void closePage(engine::Future<void>& done) {
    page->close();
    settleFrames();
    engine::testkit::waitFor(done);
    EXPECT_EQ(nav->currentRoute(), home);
  }

  PagedJob paged;
  // Becomes null by itself when the page is deleted, so a test can see whether it exists.
  QPointer<PdfCompressionPage> page;
  std::vector<std::pair<QString, qint64>> shared;
  bool shareFails = false;
};

TEST_F(PdfPage, ProgressResultAndExportUnderTheSameName) {
  paged.job->count = 12;
  paged.job->finished = {PdfCompressionReason::optimized, candidate(400000), -1};
  auto done = openPage(pdfOfSize(1000000), QStringLiteral("Annual Report.PDF"));
  ASSERT_TRUE(page);
  EXPECT_EQ(action()->label(), QStringLiteral("Start compression"));
  click(action());
  EXPECT_TRUE(page->running());
  EXPECT_FALSE(action()->isVisible());
  EXPECT_TRUE(page->findChild<QAbstractButton*>(QStringLiteral("pdfCompressCancel"))->isVisible());
  for (int i = 0; i < 3; ++i) {
    paged.answer(PhotoOptimizationReason::optimized);
    // Lets the job take the answer and ask for the next photo. Without it the next round would
    // answer the same promise twice.
    settleFrames();
  }
  EXPECT_EQ(label("pdfCompressStage")->text(), QStringLiteral("Images: 3 / 12"));
  auto* bar = page->findChild<QProgressBar*>(QStringLiteral("pdfCompressProgress"));
  // 3 of 12 images is 0.25, which a double holds exactly, so a plain comparison will do.
  EXPECT_EQ(double(bar->value()) / bar->maximum(), 0.25);
  // The other nine photos bring nothing, yet the three replaced before are enough for the session
  // to finish with a copy.
  for (int i = 3; i < 12; ++i) {
    paged.answer(PhotoOptimizationReason::noSavings);
    settleFrames();
  }
  ASSERT_FALSE(page->running());
  EXPECT_EQ(label("pdfCompressResult")->text(),
            QStringLiteral("Compressed copy: 1.0 MB → 400.0 KB (600.0 KB smaller)"));
  EXPECT_EQ(action()->label(), QStringLiteral("Export compressed copy"));
  click(action());
  shareFails = true;
  click(action());  // a failed share leaves the copy exportable
  EXPECT_FALSE(page->exporting());
  // Two entries because the failed share was recorded as well. The name keeps its capital
  // extension, as it was given.
  const std::vector<std::pair<QString, qint64>> expected = {{QStringLiteral("Annual Report.PDF"), 400000},
                                                            {QStringLiteral("Annual Report.PDF"), 400000}};
  EXPECT_EQ(shared, expected);
  // Choosing a quality, even the chosen one, drops the copy.
  click(page->findChild<MediaCompressionQualityPicker*>()->row(PhotoQuality::balanced));
  EXPECT_FALSE(page->result());
  EXPECT_EQ(action()->label(), QStringLiteral("Start compression"));
  closePage(done);
}

TEST_F(PdfPage, OutcomesWithoutACopyOfferNoExport) {
  // The script runs after the click, while the job waits for its first photo. Changing finished at
  // that point still counts, because the session reads it only at the end. The first case has no
  // script: its size ends the run before a photo is asked for.
  struct Case {
    qsizetype size;
    std::function<void(PagedJob&)> script;
    const char* text;
    const char* button;
  } cases[] = {
      {131071, {}, "Limited space savings; original kept", "Done"},
      // The session hands bytes along with noSavings: still nothing to export.
      {1000000,
       [](PagedJob& p) {
         p.job->finished = {PdfCompressionReason::noSavings, candidate(400000), 1};
         p.answer(PhotoOptimizationReason::optimized);
       },
       "Limited space savings; original kept", "Done"},
      {1000000, [](PagedJob& p) { p.answer(PhotoOptimizationReason::failed); },
       "Could not finish. Completed updates remain; retry later.", "Try again"},
      {1000000, [](PagedJob& p) { p.answer(PhotoOptimizationReason::limits); },
       "Current limits: 16 MiB, 40 pages and 16 megapixels per image. The original is kept.", "Done"},
      {1000000,
       [](PagedJob& p) {
         p.job->finished = {PdfCompressionReason::optimized, candidate(400000, "%PDF "), 1};
         p.answer(PhotoOptimizationReason::optimized);
       },
       "Original kept: the copy did not pass integrity or image-quality checks.", "Done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The session is shared by all the cases, so the previous one's outcome is replaced before the
    // next run.
    paged.job->finished = PdfCompressionResult::of(PdfCompressionReason::noSavings);
    auto done = openPage(pdfOfSize(c.size), QStringLiteral("a.pdf"));
    ASSERT_TRUE(page);
    click(action());
    if (c.script) {
      c.script(paged);
      settleFrames();
    }
    ASSERT_FALSE(page->running());
    EXPECT_EQ(label("pdfCompressResult")->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(action()->label(), QString::fromUtf8(c.button));
    EXPECT_FALSE(page->result()->bytes);
    click(action());  // Done closes; Try again starts over
    if (std::string_view(c.button) == "Try again") {
      ASSERT_TRUE(page->running());
      closePage(done);
      // Closing the page does not answer the waiting photo. Jobs of one compressor run one at a
      // time, so without this answer the next case would queue behind the abandoned run and never
      // finish.
      paged.answer(PhotoOptimizationReason::noSavings);  // the abandoned run ends at its next check
      settleFrames();
    }
    // After Done nothing else closes the page, so this wait also shows that the button itself left
    // the route.
    engine::testkit::waitFor(done);
    EXPECT_EQ(nav->currentRoute(), home);
  }
  EXPECT_TRUE(shared.empty());
}

TEST_F(PdfPage, LeavingTheAppStopsTheJobAndShowsNoLateResult) {
  paged.job->count = 4;
  auto done = openPage(pdfOfSize(1000000), QStringLiteral("a.pdf"));
  click(action());
  // Reported while the first of four photos is still open. Its answer then arrives as a success,
  // which must neither start the second photo nor reach the page.
  AppLifecycle::instance().report(AppLifecycleState::hidden);
  paged.answer(PhotoOptimizationReason::optimized);
  settleFrames();
  EXPECT_EQ(paged.photos.size(), 1u) << "the job stops at its next check";
  // A stopped job still gives its session back, once.
  EXPECT_EQ(paged.job->releases, 1);
  AppLifecycle::instance().report(AppLifecycleState::resumed);
  settleFrames();
  // Coming back does not resume the run: the page is idle, has no result and offers a new start.
  EXPECT_FALSE(page->running());
  EXPECT_FALSE(page->result());
  EXPECT_FALSE(label("pdfCompressResult")->isVisible());
  EXPECT_EQ(action()->label(), QStringLiteral("Start compression"));
  closePage(done);
}

}  // namespace
}  // namespace orlimar::pdftest
