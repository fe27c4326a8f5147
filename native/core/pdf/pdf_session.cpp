/*
 * Opens a PDF held in memory, lists the JPEG images that can be exchanged, and writes the document
 * again with the replacements in place. Construction does the whole examination, from cheap bounds
 * through parsing to the images, and leaves one status that later calls consult. image() hands out
 * a listed stream, replaceImage() finds the entry again by object number and generation and edits
 * the parsed document in place, and finish() serialises that document and parses the result once
 * more. Calls after construction hold the mutex throughout.
 */
#include "pdf/pdf_session.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <string_view>

#include "pdf/jpeg_info.h"
#include "pdf/pdf_bounds.h"
#include "storage/crypto.h"

namespace nla::pdf {

namespace {

std::span<const std::uint8_t> bufferBytes(const std::shared_ptr<Buffer>& b) { return {b->getBuffer(), b->getSize()}; }

bool isName(QPDFObjectHandle o, std::string_view name) { return o.isName() && o.getName() == name; }

// qpdf returns null for a missing key, so absent and non-integer values both come back empty.
std::optional<long long> integer(QPDFObjectHandle dict, const char* key) {
  QPDFObjectHandle v = dict.getKey(key);
  if (!v.isInteger()) return std::nullopt;
  return v.getIntValue();
}

// Components of an image colour space we can hand to a JPEG optimiser and
// take back: device gray and RGB, and ICC-based spaces of 1 or 3 components.
int colourComponents(QPDFObjectHandle cs) {
  if (isName(cs, "/DeviceGray")) return 1;
  if (isName(cs, "/DeviceRGB")) return 3;
  if (cs.isArray() && cs.getArrayNItems() == 2 && isName(cs.getArrayItem(0), "/ICCBased")) {
    QPDFObjectHandle profile = cs.getArrayItem(1);
    if (!profile.isStream()) return 0;
    const auto n = integer(profile.getDict(), "/N");
    if (n == 1 || n == 3) return static_cast<int>(*n);
  }
  // Zero makes open() skip the image; an indexed space or an ICC profile with /N 4 ends here.
  return 0;
}

bool isTrue(QPDFObjectHandle o) { return o.isBool() && o.getBoolValue(); }

// An empty dictionary counts as no value, so "/DecodeParms << >>" does not exclude an image, while
// an array does, even "[null]".
bool hasValue(QPDFObjectHandle dict, const char* key) {
  QPDFObjectHandle v = dict.getKey(key);
  return !v.isNull() && !(v.isDictionary() && v.getKeys().empty());
}

}  // namespace

PdfSession::PdfSession(std::vector<std::uint8_t> document) noexcept : document_(std::move(document)) { open(); }

// Defined here because the header only forward-declares QPDF, and unique_ptr needs the complete
// type to delete it.
PdfSession::~PdfSession() = default;

void PdfSession::open() noexcept {
  try {
    // The size test comes first, so an oversized buffer is not scanned at all.
    if (document_.size() > kMaxDocumentBytes || !countStructure(document_).within()) {
      status_ = Status::limits;
      return;
    }
    auto q = std::make_unique<QPDF>();
    q->setSuppressWarnings(true);
    // With recovery off, a broken cross-reference table makes parsing throw instead of having qpdf
    // rebuild it by scanning the file.
    q->setAttemptRecovery(false);
    try {
      q->processMemoryFile("document", reinterpret_cast<const char*>(document_.data()), document_.size());
    } catch (const QPDFExc& e) {
      status_ = e.getErrorCode() == qpdf_e_password ? Status::protected_ : Status::unsupported;
      return;
    }
    // A file with only an owner password opens under the empty user password without throwing, so
    // encryption needs this second test.
    if (q->isEncrypted()) {
      status_ = Status::protected_;
      return;
    }
    if (q->getObjectCount() > static_cast<size_t>(kMaxObjects)) {
      status_ = Status::limits;
      return;
    }
    // Walking the page tree can make the parser inflate object streams, so their filters are
    // checked before it.
    Bound bound = checkObjectStreams(*q);
    if (bound == Bound::within) bound = checkPageTree(*q);
    if (bound != Bound::within) {
      status_ = bound == Bound::limits ? Status::limits : Status::unsupported;
      return;
    }
    const std::vector<QPDFObjectHandle> pages = q->getAllPages();
    if (pages.empty()) {
      status_ = Status::unsupported;
      return;
    }
    std::set<QPDFObjGen> seen;
    std::vector<Offered> offered;
    for (QPDFObjectHandle page : pages) {
      QPDFPageObjectHelper(page).forEachImage(
          true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, const std::string&) {
            const QPDFObjGen og = image.getObjGen();
            // The set spans all pages: an image drawn on two pages is offered once, and one
            // rejected below is not examined again.
            if (!image.isIndirect() || !seen.insert(og).second) return;
            QPDFObjectHandle dict = image.getDict();
            QPDFObjectHandle filter = dict.getKey("/Filter");
            // [/DCTDecode] means the same as the bare name; a chain such as [/FlateDecode
            // /DCTDecode] stays an array and fails the next test.
            if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
            if (!isName(filter, "/DCTDecode") || hasValue(dict, "/DecodeParms") || hasValue(dict, "/Decode") ||
                hasValue(dict, "/Mask") || isTrue(dict.getKey("/ImageMask")))
              return;
            const auto width = integer(dict, "/Width"), height = integer(dict, "/Height");
            const auto bits = integer(dict, "/BitsPerComponent");
            const int components = colourComponents(dict.getKey("/ColorSpace"));
            // An empty optional compares unequal to 8, so a missing bit depth is refused too. The
            // sign tests must precede the casts to unsigned. 5000 by 3200 is exactly 16,000,000
            // pixels and passes; 5000 by 3201 does not.
            if (!width || !height || bits != 8 || components == 0 || *width <= 0 || *height <= 0 ||
                static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height) > kMaxImagePixels)
              return;
            const std::shared_ptr<Buffer> raw = image.getRawStreamData();
            const auto jpeg = readJpegInfo(bufferBytes(raw));
            // The dictionary must agree with the JPEG's own frame header, or the image is left
            // alone.
            if (!jpeg || jpeg->precision != 8 || jpeg->components != components || jpeg->width != *width ||
                jpeg->height != *height)
              return;
            offered.push_back({og.getObj(), og.getGen(), components, sha256Hex(bufferBytes(raw))});
          });
    }
    // Members are filled only once every page has been examined, with the status last.
    pageCount_ = pages.size();
    offered_ = std::move(offered);
    qpdf_ = std::move(q);
    status_ = Status::ready;
  } catch (...) {
    // The constructor is noexcept, so an exception leaving here would end the process.
    offered_.clear();
    qpdf_.reset();
    status_ = Status::unsupported;
  }
}

// Expects the caller to hold mutex_; locking it again here would deadlock, as std::mutex is not
// recursive.
void PdfSession::requireReady() const {
  if (status_ == Status::closed) throw PdfError("PDF session is released");
  if (status_ != Status::ready) throw PdfError("PDF session has no usable document");
}

Status PdfSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::uint32_t PdfSession::imageCount() const {
  std::lock_guard lock(mutex_);
  return status_ == Status::ready ? static_cast<std::uint32_t>(offered_.size()) : 0;
}

std::optional<Image> PdfSession::image(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  if (status_ == Status::closed) throw PdfError("PDF session is released");
  if (status_ != Status::ready || index >= offered_.size()) return std::nullopt;
  const Offered& o = offered_[index];
  // Read from the parsed document on each call, so after a replacement this returns the new JPEG,
  // while sourceHash still describes the stream first offered.
  const std::shared_ptr<Buffer> raw = qpdf_->getObjectByID(o.objectNumber, o.generation).getRawStreamData();
  const auto bytes = bufferBytes(raw);
  return Image{static_cast<std::uint32_t>(o.objectNumber), static_cast<std::uint16_t>(o.generation),
               std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

void PdfSession::replaceImage(std::uint32_t objectNumber, std::uint16_t generation, std::string_view sourceHash,
                              std::span<const std::uint8_t> jpeg) {
  std::lock_guard lock(mutex_);
  requireReady();
  Offered* offered = nullptr;
  for (Offered& o : offered_)
    if (static_cast<std::uint32_t>(o.objectNumber) == objectNumber && o.generation == generation) offered = &o;
  if (!offered) throw PdfError("not an image this PDF session offered");
  if (sourceHash != offered->sourceHash) throw PdfError("source hash does not match the offered image");
  const auto info = readJpegInfo(jpeg);
  // Markers up to 0xc2 cover baseline, extended and progressive Huffman frames; higher ones
  // include lossless and arithmetic coding. All checks precede the first edit, so a refused call
  // changes nothing.
  if (!info || info->precision != 8 || (info->components != 1 && info->components != 3) || info->frameMarker > 0xc2 ||
      info->width == 0 || info->height == 0 || std::uint64_t{info->width} * info->height > kMaxImagePixels)
    throw PdfError("replacement is not a usable JPEG image");

  QPDFObjectHandle image = qpdf_->getObjectByID(offered->objectNumber, offered->generation);
  image.replaceStreamData(std::string(jpeg.begin(), jpeg.end()), QPDFObjectHandle::newName("/DCTDecode"),
                          QPDFObjectHandle::newNull());
  QPDFObjectHandle dict = image.getDict();
  // The page's matrix sets the drawn size, so new pixel dimensions do not move or scale the image
  // on the page.
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(info->width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(info->height));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  // An ICC space survives while the component count stays the same; going from 3 to 1 replaces it
  // by /DeviceGray. The stored count is then updated, so a further replacement compares with what
  // the dictionary now says.
  if (info->components != offered->components)
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(info->components == 1 ? "/DeviceGray" : "/DeviceRGB"));
  offered->components = info->components;
  // Counts images, not calls: replacing one image twice adds one.
  if (!offered->replaced) {
    offered->replaced = true;
    ++replaced_;
  }
}

Output PdfSession::finish() {
  std::lock_guard lock(mutex_);
  if (status_ == Status::closed) throw PdfError("PDF session is released");
  if (status_ != Status::ready) return {status_, std::nullopt, 0};
  if (replaced_ == 0) return {Status::noSavings, std::nullopt, 0};
  std::vector<std::uint8_t> out;
  try {
    QPDFWriter writer(*qpdf_);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_preserve);
    // Streams go out as they came in: decoding them (LZW, run-length, ASCII
    // filters) to compress them again would expand whatever they claim.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
    const auto bytes = bufferBytes(written);
    out.assign(bytes.begin(), bytes.end());

    // The result must read back cleanly with every page.
    QPDF check;
    check.setSuppressWarnings(true);
    check.setAttemptRecovery(false);
    check.processMemoryFile("result", reinterpret_cast<const char*>(out.data()), out.size());
    // Suppressed warnings are still recorded. The pages are read first, so warnings raised by that
    // are counted as well.
    if (check.getAllPages().size() != pageCount_ || check.numWarnings() != 0 || out.size() < 5 ||
        std::string_view(reinterpret_cast<const char*>(out.data()), 5) != "%PDF-")
      return {Status::verification, std::nullopt, replaced_};
  } catch (const std::exception&) {
    return {Status::verification, std::nullopt, replaced_};
  }
  if (out.size() >= document_.size()) return {Status::noSavings, std::nullopt, replaced_};
  return {Status::optimized, std::move(out), replaced_};
}

void PdfSession::release() noexcept {
  std::lock_guard lock(mutex_);
  status_ = Status::closed;
  // qpdf reads from document_ without copying it, so the parser must go before the buffer does.
  qpdf_.reset();
  offered_.clear();
  document_.clear();
  document_.shrink_to_fit();
}

}  // namespace nla::pdf
