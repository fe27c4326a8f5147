/*
 * Exercises the PDF session on documents built in memory and reads its output back with qpdf.
 * makeJpeg() produces repeatable noisy images, makePdf() draws them on pages beside a line of
 * text, and mixedDocument() combines images the session offers with ones it must pass over. The
 * tests follow an exchange from offer to release, then try refused replacements, documents that
 * cannot be opened, structures that claim too much, object stream filters and the JPEG header
 * reader.
 */
#include "pdf/pdf_session.h"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <random>

#include "hostile_pdfs.h"
#include "pdf/jpeg_info.h"
#include "storage/crypto.h"

namespace nla::pdf {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string toString(const std::shared_ptr<Buffer>& b) {
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// A JPEG of noisy pixels (so quality changes the size a lot).
std::string makeJpeg(int width, int height, int components, int quality) {
  // qpdf calls apply() while it sets up the encoder. Pl_DCT is given pointers to this object and
  // to the buffer, so both are declared before it and outlive it.
  struct Quality : Pl_DCT::CompressConfig {
    int q;
    explicit Quality(int q) : q(q) {}
    void apply(jpeg_compress_struct* c) override { jpeg_set_quality(c, q, TRUE); }
  } config(quality);
  Pl_Buffer out("jpeg");
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  Pl_DCT dct("dct", &out, static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height), components, space, &config);
  // The seed depends on the dimensions and components but not on the quality, so two qualities of
  // one shape encode identical pixels. For 400 by 300 in RGB it is 12400 + 300 + 3 = 12703.
  std::mt19937 rng(static_cast<unsigned>(width * 31 + height + components));
  std::string pixels(static_cast<std::size_t>(width * height * components), '\0');
  // A ramp along the row plus noise from 0 to 63. At width 400 the ramp ends at 399 / 3 = 133, so
  // values reach at most 196; beyond width 579 they would wrap around a byte.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<char>((i / components % width) / 3 + rng() % 64);
  dct.write(reinterpret_cast<const unsigned char*>(pixels.data()), pixels.size());
  // Finishing the encoder also finishes the buffer behind it, which gives out its data only after
  // that.
  dct.finish();
  return toString(out.getBufferSharedPointer());
}

// Width, height and colour space are what the image dictionary will claim; nothing compares them
// with the data. An empty filter leaves the /Filter key out.
struct TestImage {
  std::string data;
  int width, height;
  std::string colorSpace;  // a name, or "ICC3" for an ICC-based RGB space
  std::string filter = "/DCTDecode";
};

// ownerOnly sets an empty user password, so the file opens without one yet is still encrypted.
enum class Lock { none, userPassword, ownerOnly };

// One page per entry of `pages`, each drawing the listed images and a line of text.
std::string makePdf(const std::vector<TestImage>& images, const std::vector<std::vector<int>>& pages,
                    Lock lock = Lock::none) {
  QPDF pdf;
  pdf.emptyPDF();
  std::vector<QPDFObjectHandle> objects;
  for (const TestImage& im : images) {
    // The data is stored as given; the /Filter key set below merely declares that it is already
    // encoded.
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&pdf, im.data);
    QPDFObjectHandle d = s.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    d.replaceKey("/Width", QPDFObjectHandle::newInteger(im.width));
    d.replaceKey("/Height", QPDFObjectHandle::newInteger(im.height));
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    // colourComponents() looks at the profile's /N and not at its bytes, so filler is enough for a
    // profile.
    if (im.colorSpace == "ICC3") {
      QPDFObjectHandle profile = QPDFObjectHandle::newStream(&pdf, std::string(128, '\0'));
      profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
      QPDFObjectHandle cs = QPDFObjectHandle::newArray();
      cs.appendItem(QPDFObjectHandle::newName("/ICCBased"));
      cs.appendItem(profile);
      d.replaceKey("/ColorSpace", cs);
    } else {
      d.replaceKey("/ColorSpace", QPDFObjectHandle::newName(im.colorSpace));
    }
    if (!im.filter.empty()) d.replaceKey("/Filter", QPDFObjectHandle::newName(im.filter));
    objects.push_back(pdf.makeIndirectObject(s));
  }
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper doc(pdf);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string content = "BT /F1 12 Tf 20 20 Td (Page " + std::to_string(p + 1) + " text) Tj ET\n";
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    // Pages that list the same index share one image object, which lets a test check that a
    // replacement shows on each of them.
    for (const int i : pages[p]) {
      const std::string name = "/Im" + std::to_string(i);
      xobjects.replaceKey(name, objects[static_cast<std::size_t>(i)]);
      // Four vertical slots, 160 units apart: image 3 sits at 580 and image 4 is back at 100, all
      // inside the 792-unit page.
      content += "q 200 0 0 150 50 " + std::to_string(100 + 160 * (i % 4)) + " cm " + name + " Do Q\n";
    }
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    resources.replaceKey("/Font", fonts);
    QPDFObjectHandle page =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    // false appends the page at the end, so page order matches the numbers in the text.
    doc.addPage(page, false);
  }
  // By default the writer leaves /DCTDecode data as it is, so the session's images can be compared
  // byte for byte with makeJpeg()'s output.
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // A fixed file identifier instead of one that changes from run to run.
  w.setStaticID(true);
  // The two locks reach different branches of open(): with "user" the parser throws for want of a
  // password, while with the empty one parsing succeeds and isEncrypted() catches it.
  if (lock != Lock::none)
    w.setR6EncryptionParameters(lock == Lock::userPassword ? "user" : "", "owner", true, true, true, true, true, true,
                                qpdf_r3p_full, true);
  w.write();
  return toString(w.getBufferSharedPointer());
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Document {
  std::vector<TestImage> images;
  std::string pdf;
};

// Offered: a big RGB JPEG drawn on two pages, a gray JPEG and an ICC-based
// RGB JPEG. Not offered: a CMYK JPEG and an unfiltered image.
Document mixedDocument() {
  Document d;
  d.images = {
      {makeJpeg(400, 300, 3, 95), 400, 300, "/DeviceRGB"}, {makeJpeg(320, 240, 1, 95), 320, 240, "/DeviceGray"},
      {makeJpeg(64, 64, 4, 90), 64, 64, "/DeviceCMYK"},    {std::string(16 * 16 * 3, '\x7f'), 16, 16, "/DeviceRGB", ""},
      {makeJpeg(200, 200, 3, 95), 200, 200, "ICC3"},
  };
  // Image 0 is on two pages, so this also checks that a shared image is offered once.
  d.pdf = makePdf(d.images, {{0, 1}, {0, 2, 3}, {4}});
  return d;
}

TEST(PdfSession, OffersJpegsReplacesThemAndWritesASmallerDocument) {
  const Document doc = mixedDocument();
  PdfSession session(bytesOf(doc.pdf));
  ASSERT_EQ(session.status(), Status::ready);
  ASSERT_EQ(session.imageCount(), 3u);
  EXPECT_FALSE(session.image(3));

  std::vector<Image> offered;
  for (std::uint32_t i = 0; i < 3; ++i) offered.push_back(*session.image(i));
  // Images are offered in page order: 0 and 1 from the first page, 4 from the third.
  const std::vector<std::string> expected{doc.images[0].data, doc.images[1].data, doc.images[4].data};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(offered[i].bytes, bytesOf(expected[i])) << i;

  // Smaller versions of the first (now at another size) and the third.
  const std::string smallRgb = makeJpeg(200, 150, 3, 30);
  const std::string smallGray = makeJpeg(200, 200, 1, 30);  // the ICC image comes back as gray
  // The hash is taken from the bytes handed out, as a caller would do, and must equal the one
  // recorded at opening.
  session.replaceImage(offered[0].objectNumber, offered[0].generation, sha256Hex(offered[0].bytes), span(smallRgb));
  session.replaceImage(offered[2].objectNumber, offered[2].generation, sha256Hex(offered[2].bytes), span(smallGray));

  const Output out = session.finish();
  ASSERT_EQ(out.status, Status::optimized);
  ASSERT_TRUE(out.bytes);
  EXPECT_EQ(out.replaced, 2u);
  EXPECT_LT(out.bytes->size(), doc.pdf.size());

  // The result: the same pages and text, the new image data and sizes.
  QPDF result;
  result.processMemoryFile("result", reinterpret_cast<const char*>(out.bytes->data()), out.bytes->size());
  const auto pages = result.getAllPages();
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    Pl_Buffer contents("contents");
    // Decodes the page's content streams, which the writer may have compressed, so the text can be
    // searched.
    QPDFPageObjectHelper(pages[p]).pipeContents(&contents);
    const std::string content = toString(contents.getBufferSharedPointer());
    EXPECT_NE(content.find("(Page " + std::to_string(p + 1) + " text) Tj"), std::string::npos);
  }
  // Looks at the second page, although the image was first found on the first one: both must show
  // the replacement.
  auto images = QPDFPageObjectHelper(pages[1]).getImages();
  QPDFObjectHandle first = images.at("/Im0");
  EXPECT_EQ(toString(first.getRawStreamData()), smallRgb);
  EXPECT_EQ(first.getDict().getKey("/Width").getIntValue(), 200);
  EXPECT_EQ(first.getDict().getKey("/Height").getIntValue(), 150);
  // The image that was not replaced must come through byte for byte.
  EXPECT_EQ(toString(QPDFPageObjectHelper(pages[0]).getImages().at("/Im1").getRawStreamData()), doc.images[1].data);
  QPDFObjectHandle third = QPDFPageObjectHelper(pages[2]).getImages().at("/Im4");
  // The ICC array gave way to a plain name because the component count went from 3 to 1.
  EXPECT_EQ(third.getDict().getKey("/ColorSpace").getName(), "/DeviceGray");
  EXPECT_EQ(toString(third.getRawStreamData()), smallGray);

  session.release();
  // After release() the two queries still answer, while image() and finish() throw.
  EXPECT_EQ(session.status(), Status::closed);
  EXPECT_EQ(session.imageCount(), 0u);
  EXPECT_THROW(session.image(0), PdfError);
  EXPECT_THROW(session.finish(), PdfError);
}

TEST(PdfSession, RefusesReplacementsItCannotVouchFor) {
  const Document doc = mixedDocument();
  PdfSession session(bytesOf(doc.pdf));
  ASSERT_EQ(session.status(), Status::ready);
  const Image im = *session.image(0);
  const std::string hash = sha256Hex(im.bytes);
  const std::string good = makeJpeg(100, 100, 3, 30);
  const std::string cmyk = makeJpeg(32, 32, 4, 30);
  // Twenty bytes end before the frame header, so there are no dimensions to read.
  std::string cut = good.substr(0, 20);
  // Each case spoils one part of an otherwise valid call: the hash, the object's identity or the
  // JPEG itself.
  const struct {
    std::uint32_t object;
    std::uint16_t generation;
    std::string hash;
    std::string bytes;
  } cases[] = {
      {im.objectNumber, im.generation, std::string(64, '0'), good},  // hash of other bytes
      {im.objectNumber, im.generation, hash.substr(1), good},
      {im.objectNumber, static_cast<std::uint16_t>(im.generation + 1), hash, good},
      {9999, 0, hash, good},
      {im.objectNumber, im.generation, hash, "not a jpeg at all"},
      {im.objectNumber, im.generation, hash, cut},
      {im.objectNumber, im.generation, hash, cmyk},
  };
  for (const auto& c : cases)
    EXPECT_THROW(session.replaceImage(c.object, c.generation, c.hash, span(c.bytes)), PdfError) << c.object;
  // Nothing replaced: nothing to gain.
  const Output out = session.finish();
  // With no replacement counted, finish() returns before it writes anything.
  EXPECT_EQ(out.status, Status::noSavings);
  EXPECT_FALSE(out.bytes);
  EXPECT_EQ(out.replaced, 0u);

  // A replacement larger than the original gives no savings either.
  const std::string big = makeJpeg(400, 300, 3, 100);
  // finish() leaves the session ready, so it can take replacements and be finished again.
  session.replaceImage(im.objectNumber, im.generation, hash, span(big));
  const Output bigger = session.finish();
  EXPECT_EQ(bigger.status, Status::noSavings);
  EXPECT_FALSE(bigger.bytes);
}

TEST(PdfSession, UnusableDocumentsReportAStatus) {
  const Document doc = mixedDocument();
  // The cross-reference table and trailer are at the end of the file, so half of it cannot be
  // parsed without recovery.
  std::string truncated = doc.pdf.substr(0, doc.pdf.size() / 2);
  // A sound document with nothing to offer is still ready, just with a count of zero.
  std::string noJpeg = makePdf({{std::string(16 * 16 * 3, '\x10'), 16, 16, "/DeviceRGB", ""}}, {{0}});
  const struct {
    const char* name;
    Bytes bytes;
    Status status;
    std::uint32_t images;
  } cases[] = {
      {"user password", bytesOf(makePdf(doc.images, {{0}}, Lock::userPassword)), Status::protected_, 0},
      {"owner password only", bytesOf(makePdf(doc.images, {{0}}, Lock::ownerOnly)), Status::protected_, 0},
      {"garbage", bytesOf(std::string(200000, 'x')), Status::unsupported, 0},
      {"empty", {}, Status::unsupported, 0},
      {"truncated", bytesOf(truncated), Status::unsupported, 0},
      {"too large", Bytes(PdfSession::kMaxDocumentBytes + 1, ' '), Status::limits, 0},
      {"no JPEG", bytesOf(noJpeg), Status::ready, 0},
  };
  for (const auto& c : cases) {
    PdfSession session(c.bytes);
    EXPECT_EQ(session.status(), c.status) << c.name;
    EXPECT_EQ(session.imageCount(), c.images) << c.name;
    // An unusable document yields no image here; the exception is kept for released sessions.
    EXPECT_FALSE(session.image(0)) << c.name;
    // Throws for two reasons: most cases are not ready, and the ready one never offered object 1.
    EXPECT_THROW(session.replaceImage(1, 0, std::string(64, '0'), span(doc.images[0].data)), PdfError) << c.name;
    const Output out = session.finish();
    // finish() repeats the status from opening, except that a ready document without replacements
    // reports noSavings.
    EXPECT_EQ(out.status, c.status == Status::ready ? Status::noSavings : c.status) << c.name;
    EXPECT_FALSE(out.bytes) << c.name;
  }
}

TEST(PdfSession, DocumentsThatClaimMoreThanTheyHoldAreRefusedAtOnce) {
  for (const HostilePdf& c : hostilePdfs()) {
    // An oversized file would get `limits` too, so this makes sure that the structure is what gets
    // refused.
    ASSERT_LE(c.pdf.size(), PdfSession::kMaxDocumentBytes) << c.name;
    PdfSession session(bytesOf(c.pdf));
    EXPECT_EQ(session.status(), c.status) << c.name;
    // Holds for the harmless cases as well, since none of their pages draws an image.
    EXPECT_EQ(session.imageCount(), 0u) << c.name;
  }
}

TEST(PdfSession, ObjectStreamsOnlyOfFiltersWhoseExpansionIsMeasured) {
  // The catalog and the page tree live in an object stream; the trailer is a
  // cross-reference stream, as qpdf writes them.
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper(pdf).addPage(
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>")), false);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Packs the eligible objects into object streams, which the default mode would not do for a new
  // document.
  w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  const std::string flate = toString(w.getBufferSharedPointer());
  EXPECT_EQ(PdfSession(bytesOf(flate)).status(), Status::ready);

  // The same object stream, its filter named as LZW: refused before the
  // parser decodes it.
  std::string lzw = flate;
  const std::size_t at = lzw.find("/Type /ObjStm");
  ASSERT_NE(at, std::string::npos);
  // Searching backwards from the stream keyword finds the filter in the object stream's own
  // dictionary, not one belonging to a later stream.
  const std::size_t filter = lzw.rfind("/FlateDecode", lzw.find("stream", at));
  ASSERT_NE(filter, std::string::npos);
  // Two trailing spaces bring the 10 characters of the new name to the 12 of the old, so the
  // file's byte offsets stay correct.
  lzw.replace(filter, 12, "/LZWDecode  ");
  EXPECT_EQ(PdfSession(bytesOf(lzw)).status(), Status::limits);
}

TEST(PdfSession, ReadsJpegFrameHeaders) {
  const std::string baseline = makeJpeg(123, 45, 3, 80);
  const auto info = readJpegInfo(span(baseline));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 123u);
  EXPECT_EQ(info->height, 45u);
  EXPECT_EQ(info->components, 3);
  EXPECT_EQ(info->precision, 8);
  EXPECT_EQ(info->frameMarker, 0xc0);
  // Any cut before the end of the frame header leaves nothing to read.
  const std::size_t frame = baseline.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  // Two marker bytes, then 17: length 2, precision 1, height 2, width 2, component count 1, and 3
  // bytes for each of 3 components.
  const std::size_t frameEnd = frame + 2 + 17;
  for (std::size_t len = 0; len < frameEnd; ++len) EXPECT_FALSE(readJpegInfo(span(baseline.substr(0, len)))) << len;
  // The frame header alone is enough; no image data has to follow it.
  EXPECT_TRUE(readJpegInfo(span(baseline.substr(0, frameEnd))));
  EXPECT_FALSE(readJpegInfo(span("\xff\xd8\xff\xda\x00\x02")));
}

}  // namespace
}  // namespace nla::pdf
