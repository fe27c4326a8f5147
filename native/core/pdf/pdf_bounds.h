// Bounds on what a PDF makes the session expand, checked before the parser
// is asked for anything that grows with the document's claims rather than
// with its size: a page tree that names one page a million times, or a
// compressed stream that inflates to gigabytes, would otherwise cost far
// more memory and time than the file's bytes suggest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class QPDF;

namespace nla::pdf {

// Every page-tree entry visited (pages and inner nodes, counting a page each
// time a /Kids array names it), and the depth of the tree.
inline constexpr std::size_t kMaxPageTreeEntries = 100'000;
inline constexpr int kMaxPageTreeDepth = 64;
// Pages that the tree names more than once (each repeat costs a copy).
inline constexpr std::size_t kMaxRepeatedPages = 256;
// What every zlib stream of the file inflates to, together; what its object
// streams inflate to (the parser reads those whole, and parses every object
// in one as soon as one is needed); and the indirect references ("12 0 R")
// in the objects' text, inside object streams too, each of which the parser
// makes an object of.
inline constexpr std::uint64_t kMaxInflatedBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxObjectStreamBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxReferences = 500'000;

enum class Bound { within, limits, malformed };

struct StructureCount {
  std::uint64_t inflatedBytes = 0;
  std::uint64_t objectStreamBytes = 0;
  std::uint64_t references = 0;
  // Within every bound above.
  bool within() const {
    return inflatedBytes <= kMaxInflatedBytes && objectStreamBytes <= kMaxObjectStreamBytes &&
           references <= kMaxReferences;
  }
};

// One pass over the file's bytes, before the parser sees them: counts the
// references in the text between streams, inflates every zlib stream that
// follows a "stream" keyword into a counting sink (data that is not zlib,
// such as JPEG, ends at its first bytes), and the references in the object
// streams' inflated text. Stops as soon as a bound is passed.
StructureCount countStructure(std::span<const std::uint8_t> document);

// Walks the page tree from the catalog's /Pages without copying any page:
// `limits` when it holds more entries, is deeper or repeats pages more often
// than the bounds above, `malformed` when an inner node appears twice (a
// cycle, or a node shared by two parents) or the tree has no usable root.
Bound checkPageTree(QPDF& pdf, std::size_t maxEntries = kMaxPageTreeEntries, int maxDepth = kMaxPageTreeDepth);

// The parser inflates object streams whenever it needs an object of theirs;
// only zlib ones are measured by inflatedStreamBytes, so any other filter on
// an object stream is `limits` (LZW and run-length data expand without a
// bound the file's size sets).
Bound checkObjectStreams(QPDF& pdf);

}  // namespace nla::pdf
