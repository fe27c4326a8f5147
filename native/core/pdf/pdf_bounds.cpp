/*
 * Measures a PDF against limits in two ways. countStructure reads the raw bytes without QPDF: it
 * goes from one "stream" keyword to the next, counts the references in the text between and
 * inflates zlib bodies under a byte budget, so that references packed in object streams count too.
 * checkPageTree and checkObjectStreams instead ask a QPDF document for its objects and return at
 * the first one that breaks a rule.
 */
#include "pdf/pdf_bounds.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace nla::pdf {

namespace {

// The two header bytes of a zlib stream with the deflate method.
bool zlibHeader(std::uint8_t cmf, std::uint8_t flg) { return (cmf & 0x0F) == 8 && (cmf * 256 + flg) % 31 == 0; }

bool isWhite(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool endsToken(char c) {
  return isWhite(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' || c == '%';
}

// The "12 0 R" references in a piece of object text.
std::uint64_t references(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t r = text.find('R'); r != std::string_view::npos; r = text.find('R', r + 1)) {
    // The R must stand alone: "12 0 R]" counts, "12 0 RG" does not.
    if (r + 1 < text.size() && !endsToken(text[r + 1])) continue;
    std::size_t i = r;
    const auto skip = [&](auto pred) {
      const std::size_t from = i;
      while (i > 0 && pred(text[i - 1])) --i;
      return i < from;
    };
    // Reads backwards from the R, so the parts come in reverse: space, generation, space, object
    // number. Each must have at least one character.
    if (skip(isWhite) && skip(isDigit) && skip(isWhite) && skip(isDigit)) ++count;
  }
  return count;
}

// One zlib state and output buffer, reused for stream after stream. If zlib can't be set up, run
// reports nothing made and nothing consumed.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit(&z_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates from `in` until the stream ends, fails or passes `budget`
  // bytes, appending what it makes to `keep` while that is not null;
  // returns (bytes made, input consumed).
  std::pair<std::uint64_t, std::size_t> run(std::span<const std::uint8_t> in, std::uint64_t budget, std::string* keep) {
    if (!ok_ || inflateReset(&z_) != Z_OK) return {0, 0};
    z_.next_in = const_cast<Bytef*>(in.data());
    // zlib counts input in 32 bits, so a longer span is cut to what fits.
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
    std::uint64_t made = 0;
    for (;;) {
      z_.next_out = scratch_.data();
      z_.avail_out = static_cast<uInt>(scratch_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t n = scratch_.size() - z_.avail_out;
      made += n;
      if (keep) keep->append(reinterpret_cast<const char*>(scratch_.data()), n);
      // The budget is checked after each full or partial buffer, so made can pass it by up to 64
      // KiB.
      if (rc != Z_OK || made > budget || z_.avail_in == 0) break;
    }
    return {made, static_cast<std::size_t>(z_.next_in - in.data())};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  std::array<Bytef, 1 << 16> scratch_{};
};

}  // namespace

StructureCount countStructure(std::span<const std::uint8_t> document) {
  const std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  constexpr std::string_view keyword = "stream";
  Inflater inflater;
  StructureCount count;
  std::string objectStream;
  std::size_t from = 0;  // where the object text not yet counted starts
  // The keyword also matches inside "endstream". What follows there, such as "endobj", fails the
  // header test (the low four bits of 'e' are 5, not 8), and counting goes on from it as object
  // text.
  for (std::size_t at = text.find(keyword); count.within(); at = text.find(keyword, at)) {
    const std::string_view objects = text.substr(from, at == std::string_view::npos ? text.npos : at - from);
    count.references += references(objects);
    if (at == std::string_view::npos) break;
    std::size_t body = at + keyword.size();
    if (body < text.size() && text[body] == '\r') ++body;
    if (body < text.size() && text[body] == '\n') ++body;
    at = from = body;
    if (body + 1 >= text.size() || !zlibHeader(document[body], document[body + 1])) continue;
    // The dictionary before the keyword says whether this is an object stream.
    const std::size_t header = objects.rfind(" obj");
    const bool isObjectStream =
        objects.substr(header == std::string_view::npos ? 0 : header).find("/ObjStm") != std::string_view::npos;
    // run appends, so the previous stream's text must go first or its references would count
    // twice.
    objectStream.clear();
    // An unsigned difference: the bytes counted so far must not exceed the limit here.
    std::uint64_t budget = kMaxInflatedBytes - count.inflatedBytes;
    if (isObjectStream) budget = std::min(budget, kMaxObjectStreamBytes - count.objectStreamBytes);
    const auto [made, used] = inflater.run(document.subspan(body), budget, isObjectStream ? &objectStream : nullptr);
    count.inflatedBytes += made;
    if (isObjectStream) {
      count.objectStreamBytes += made;
      count.references += references(objectStream);
    }
    // Goes on behind the compressed bytes, which are not object text. The step of at least 1 keeps
    // the scan moving when nothing was consumed.
    at = from = body + std::max<std::size_t>(used, 1);
  }
  return count;
}

// Walks the tree with its own stack rather than by recursion, so a deep tree can't exhaust the
// call stack. The root has depth 0 and counts as an entry: with maxEntries 10, nine kids pass and
// ten do not.
Bound checkPageTree(QPDF& pdf, std::size_t maxEntries, int maxDepth) {
  QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return Bound::malformed;
  // Kept apart because repeats are judged differently: a page may recur up to a limit, an inner
  // node may not.
  std::set<QPDFObjGen> inner, pages;
  std::size_t repeatedPages = 0;
  std::vector<std::pair<QPDFObjectHandle, int>> pending{{root, 0}};
  std::size_t entries = 1;
  while (!pending.empty()) {
    auto [node, depth] = std::move(pending.back());
    pending.pop_back();
    if (!node.isDictionary()) return Bound::malformed;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) {
      // A page. The parser gives each repeat of a page a copy of its own.
      if (node.isIndirect() && !pages.insert(node.getObjGen()).second && ++repeatedPages > kMaxRepeatedPages)
        return Bound::limits;
      continue;
    }
    // Only nodes with kids are refused here; a page at maxDepth still passes.
    if (depth >= maxDepth) return Bound::limits;
    // An inner node met twice means a cycle or a shared branch.
    if (node.isIndirect() && !inner.insert(node.getObjGen()).second) return Bound::malformed;
    const int count = kids.getArrayNItems();
    // Added up before the kids are pushed, so pending never outgrows maxEntries.
    entries += static_cast<std::size_t>(std::max(count, 0));
    if (entries > maxEntries) return Bound::limits;
    for (int i = 0; i < count; ++i) pending.emplace_back(kids.getArrayItem(i), depth + 1);
  }
  return Bound::within;
}

// Type 2 entries name the object stream that holds them; the set has each stream checked once,
// however many objects it holds.
Bound checkObjectStreams(QPDF& pdf) {
  std::set<int> streams;
  for (const auto& [og, entry] : pdf.getXRefTable())
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  for (const int number : streams) {
    QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
    if (!stream.isStream()) return Bound::malformed;
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    // An array of one filter means the same as the bare name; a longer chain stays an array and is
    // refused below.
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    // Unfiltered or deflated content is what countStructure can look into; references behind
    // another filter would escape its count.
    if (!filter.isNull() && !(filter.isName() && filter.getName() == "/FlateDecode")) return Bound::limits;
  }
  return Bound::within;
}

}  // namespace nla::pdf
