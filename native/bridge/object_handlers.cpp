/*
 * Fills the handler table with the calls on three kinds of native object: visual index, query
 * tokenizer and PDF session. A creating call builds the object, puts it in a shared pointer and
 * wraps that in a handle along with a size estimate; the other calls reach the object through the
 * handle they receive as their receiver. The lambdas only convert between wire types and the
 * native types. They catch nothing, so a failure leaves as an exception for the dispatch code to
 * turn into an error reply.
 */
#include "object_handlers.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "pdf/pdf_session.h"
#include "tokenizer/tokenizer.h"
#include "visual/visual_index.h"

namespace nla::bridge {

namespace {

// Native memory a handle keeps alive, as App's accounting wants it.
std::int32_t externalSize(std::uint64_t bytes) {
  // Capped before the cast: 3,000,000,000 bytes is reported as 2,147,483,647, where a plain cast
  // would give a negative size.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int32_t>::max()));
}

VisualIndexHandle makeIndex(visual::VisualIndex index) {
  // The 64-bit first factor keeps the product from wrapping: 1,000,000 entries of 768 floats are
  // 3,072,000,000 bytes. It has to be computed before the index is moved from on the next line.
  const std::uint64_t bytes = std::uint64_t{index.size()} * index.dimensions() * sizeof(float);
  return VisualIndexHandle::make(std::make_shared<visual::VisualIndex>(std::move(index)), externalSize(bytes));
}

visual::VisualIndex& indexOf(const VisualIndexHandle& self) { return self.get<visual::VisualIndex>(); }
pdf::PdfSession& sessionOf(const PdfCompressionSessionHandle& self) { return self.get<pdf::PdfSession>(); }

PdfCompressionStatus toWire(pdf::Status s) { return static_cast<PdfCompressionStatus>(static_cast<std::int32_t>(s)); }

// toWire casts by number, so both enums must list their statuses in the same order. Only these two
// values are pinned at compile time; keep the others equal by hand.
static_assert(static_cast<int>(pdf::Status::closed) == static_cast<int>(PdfCompressionStatus::closed));
static_assert(static_cast<int>(pdf::Status::protected_) == static_cast<int>(PdfCompressionStatus::protected_));

}  // namespace

void installObjectHandlers(Handlers& h) {
  // ---- visual index
  h.visualIndexNew = [](VisualIndexNewArgs a) { return makeIndex(visual::VisualIndex(a.capacity, a.dimensions)); };
  h.visualIndexFromBytes = [](VisualIndexFromBytesArgs a) {
    return makeIndex(visual::VisualIndex::fromBytes(a.bytes));
  };
  h.visualIndexIds = [](VisualIndexHandle self) { return indexOf(self).ids(); };
  h.visualIndexUpsert = [](VisualIndexHandle self, VisualIndexUpsertArgs a) { indexOf(self).upsert(a.id, a.vector); };
  h.visualIndexRemove = [](VisualIndexHandle self, VisualIndexRemoveArgs a) { return indexOf(self).remove(a.ids); };
  h.visualIndexSearch = [](VisualIndexHandle self, VisualIndexSearchArgs a) {
    std::vector<SearchHit> out;
    for (visual::Hit& hit : indexOf(self).search(a.query, a.limit, a.exclude, a.include))
      out.push_back({std::move(hit.id), hit.score});
    return out;
  };
  h.visualIndexSerialize = [](VisualIndexHandle self) { return indexOf(self).serialize(); };

  // ---- query tokenizer
  h.queryTokenizerFromBytes = [](QueryTokenizerFromBytesArgs a) {
    auto tokenizer = std::make_shared<tokenizer::Tokenizer>(tokenizer::Tokenizer::fromJson(a.bytes));
    return QueryTokenizerHandle::make(std::move(tokenizer), externalSize(a.bytes.size()));
  };
  h.queryTokenizerTokenize = [](QueryTokenizerHandle self, QueryTokenizerTokenizeArgs a) {
    return self.get<tokenizer::Tokenizer>().encode(a.text);
  };

  // ---- PDF compression session: open never fails, the status tells.
  h.pdfCompressionSessionOpen = [](PdfCompressionSessionOpenArgs a) {
    // Read before the bytes are moved into the session. The handle reports twice the input, so a
    // 200,000-byte document counts as 400,000.
    const std::uint64_t size = a.bytes.size();
    return PdfCompressionSessionHandle::make(std::make_shared<pdf::PdfSession>(std::move(a.bytes)),
                                             externalSize(size * 2));
  };
  h.pdfCompressionSessionInfo = [](PdfCompressionSessionHandle self) {
    const pdf::PdfSession& s = sessionOf(self);
    return PdfCompressionInfo{toWire(s.status()), s.imageCount()};
  };
  // The return type is spelled out because nullopt and PdfCompressionImage would otherwise deduce
  // two different types.
  h.pdfCompressionSessionImage = [](PdfCompressionSessionHandle self,
                                    PdfCompressionSessionImageArgs a) -> std::optional<PdfCompressionImage> {
    auto image = sessionOf(self).image(a.index);
    if (!image) return std::nullopt;
    return PdfCompressionImage{image->objectNumber, image->generation, std::move(image->bytes)};
  };
  h.pdfCompressionSessionReplaceImage = [](PdfCompressionSessionHandle self, PdfCompressionSessionReplaceImageArgs a) {
    sessionOf(self).replaceImage(a.objectNumber, a.generation, a.sourceHash, a.bytes);
  };
  h.pdfCompressionSessionFinish = [](PdfCompressionSessionHandle self) {
    pdf::Output out = sessionOf(self).finish();
    return PdfCompressionOutput{toWire(out.status), std::move(out.bytes), out.replaced};
  };
  // Releasing closes the session but not the handle: info still answers afterwards, with status
  // closed.
  h.pdfCompressionSessionRelease = [](PdfCompressionSessionHandle self) { sessionOf(self).release(); };
}

}  // namespace nla::bridge
