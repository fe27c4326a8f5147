// The materialised tree and the hidden flags derived from it.
//
// Parent resolution: an item whose parent register names a live folder sits
// in it; any other parent (missing, deleted, a file) puts it at the root so
// nothing is ever lost. A cycle made by concurrent moves is broken by putting
// the cycle's item with the greatest move stamp at the root.
//
// Hidden flags of an item x with parent p:
//   M  = x's own mark
//   E  = M, or E of p                       ("marked")
//   D  = D of p, or p's name starts with "." unless p is the root ".passwords"
//   H  = E or D or x's own dot name; the root ".passwords" folder and
//        "*.pvsecret" files are judged by E alone.
// The record reports hidden = E or D (absent otherwise) and hiddenMark = M.
#include <algorithm>

#include "catalog/internal.h"
#include "catalog/name_score.h"

namespace nla::catalog {

void Catalog::Impl::updateNameFlags(uint32_t slot) {
  Node& n = nodes[slot];
  const std::string_view name = nameOf(n);
  const bool folder = n.creation.isFolder;
  const std::u16string ext = lowerExtension(name);
  n.dotName = !name.empty() && name.front() == '.';
  // "Ends with .pvsecret" in any case: the extension is the text after the last ".".
  n.secretName = !folder && ext == u"pvsecret";
  n.passwordsName = folder && name == ".passwords";
  n.media = !folder && (n.creation.livePartner.present || isMediaExtensionLowered(ext));
  if (searchNames.ready) appendSearchName(slot);
}

void Catalog::Impl::refreshSlotBits(uint32_t slot) {
  if (slotBits.size() <= slot) slotBits.resize(std::max<size_t>(nodes.size(), size_t{slot} + 1));
  const Node& n = nodes[slot];
  uint8_t bits = 0;
  if (n.used && n.created && !n.dead && n.attached) {
    const Creation& c = n.creation;
    bits = kSlotInTree;
    if (c.isFolder) bits |= kSlotFolder;
    if (c.isMotionPart) bits |= kSlotMotion;
    if (n.secretName || n.passwordTree) bits |= kSlotArtefact;
    if (n.media) bits |= kSlotMedia;
    if (n.geo.latE6 != kNoCoordinate) bits |= kSlotGeo;
    if (n.hidden) bits |= kSlotHidden;
  }
  slotBits[slot] = bits;
}

uint64_t charSignature(std::u16string_view text) {
  uint64_t bits = 0;
  for (const char16_t c : text) {
    unsigned bit;
    if (c >= u'a' && c <= u'z')
      bit = c - u'a';
    else if (c >= u'0' && c <= u'9')
      bit = 26 + (c - u'0');
    else
      bit = 36 + c % 28;
    bits |= uint64_t{1} << bit;
  }
  return bits;
}

namespace {

bool isAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code units of a name lower-cased for the search.
size_t searchNameLength(std::string_view name) {
  return isAscii(name) ? name.size() : namescore::toLower(namescore::utf8ToUtf16(name)).size();
}

// Writes a name lower-cased for the search to `out` (room for
// searchNameLength(name) code units) and sets the entry's length, CJK mark
// and signature; the caller sets its offset.
void writeSearchName(std::string_view name, char16_t* out, SearchNames::Entry& e) {
  if (isAscii(name)) {
    // The common case, without the UTF-16 detour: only A-Z change, and no CJK.
    for (size_t i = 0; i < name.size(); ++i)
      out[i] = static_cast<char16_t>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
    e.length = static_cast<uint32_t>(name.size());
    e.cjk = false;
  } else {
    const std::u16string lowered = namescore::toLower(namescore::utf8ToUtf16(name));
    std::copy(lowered.begin(), lowered.end(), out);
    e.length = static_cast<uint32_t>(lowered.size());
    e.cjk = namescore::hasCjk(lowered);
  }
  e.chars = charSignature({out, e.length});
}

}  // namespace

void Catalog::Impl::appendSearchName(uint32_t slot) const {
  SearchNames& t = searchNames;
  if (t.entries.size() <= slot) t.entries.resize(nodes.size());
  SearchNames::Entry& e = t.entries[slot];
  t.unused += e.length;
  const std::string_view name = nameOf(nodes[slot]);
  e.offset = static_cast<uint32_t>(t.text.size());
  t.text.resize(t.text.size() + searchNameLength(name));
  writeSearchName(name, t.text.data() + e.offset, e);
}

void Catalog::Impl::ensureSearchNames() const {
  SearchNames& t = searchNames;
  std::lock_guard lock(t.mutex);
  // Remade when more than half of the text is left from earlier names (or
  // offsets would outgrow 32 bits).
  if (t.ready && t.unused <= t.text.size() / 2 && t.text.size() < UINT32_MAX / 2) return;
  t.text.clear();
  t.entries.assign(nodes.size(), {});
  t.unused = 0;
  // The names go into the text in slot order. A large catalog's slots are
  // taken in ranges, each on a thread of its own: the length of each range's
  // names first, then each range writes its part in place.
  const size_t count = nodes.size();
  const size_t runs = count >= kConcurrentBatch ? concurrentRuns() : 1;
  const size_t perRun = (count + runs - 1) / runs;
  const auto range = [&](size_t k) {
    const size_t from = std::min(count, k * perRun);
    return std::pair{from, std::min(count, from + perRun)};
  };
  const auto named = [&](size_t slot) {
    const Node& n = nodes[slot];
    return n.used && n.created && !n.dead;
  };
  std::vector<size_t> start(runs + 1, 0);
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(k);
    for (size_t slot = from; slot < to; ++slot)
      if (named(slot)) start[k + 1] += searchNameLength(nameOf(nodes[slot]));
  });
  for (size_t k = 0; k < runs; ++k) start[k + 1] += start[k];
  t.text.resize(start[runs]);
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(k);
    size_t at = start[k];
    for (size_t slot = from; slot < to; ++slot) {
      if (!named(slot)) continue;
      SearchNames::Entry& e = t.entries[slot];
      e.offset = static_cast<uint32_t>(at);
      writeSearchName(nameOf(nodes[slot]), t.text.data() + at, e);
      at += e.length;
    }
  });
  t.ready = true;
}

std::u16string_view Catalog::Impl::searchName(uint32_t slot) const {
  const SearchNames::Entry& e = searchNames.entries[slot];
  return {searchNames.text.data() + e.offset, e.length};
}

uint32_t Catalog::Impl::wantedParentSlot(const Node& n) const {
  const OptId& p = n.parent;
  if (!p.present) return kRoot;
  const uint32_t* slot = index.find(p.bytes);
  if (!slot) return kRoot;
  const Node& q = nodes[*slot];
  return (q.created && !q.dead && q.creation.isFolder) ? *slot : kRoot;
}

void Catalog::Impl::computeTreeFlags(uint32_t slot, ApplyContext& ctx) {
  if (treeFlags(slot)) ctx.result.visibilityChanged = true;
}

bool Catalog::Impl::treeFlags(uint32_t slot) {
  Node& n = nodes[slot];
  bool parentMarked = false;
  bool parentDotTree = false;
  bool parentPasswordTree = false;
  if (n.parentSlot != kRoot) {
    const Node& q = nodes[n.parentSlot];
    parentMarked = q.marked;
    parentDotTree = q.dotTree || (q.dotName && !q.passwordsRoot);
    parentPasswordTree = q.passwordTree || q.passwordsName;
  }
  n.marked = n.hiddenMark || parentMarked;
  n.dotTree = parentDotTree;
  n.passwordTree = parentPasswordTree;
  n.passwordsRoot = n.passwordsName && n.parentSlot == kRoot;
  const bool hidden = (n.passwordsRoot || n.secretName) ? n.marked : (n.marked || n.dotTree || n.dotName);
  const bool changed = n.attached ? hidden != n.hidden : hidden;
  n.attached = true;
  n.hidden = hidden;
  refreshSlotBits(slot);  // renames, marks and tree changes all end here
  return changed;
}

void Catalog::Impl::recomputeSubtree(uint32_t slot, ApplyContext& ctx) {
  std::vector<uint32_t> stack{slot};
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    computeTreeFlags(s, ctx);
    const auto& children = childrenOf(nodes[s]);
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

void Catalog::Impl::attachFile(uint32_t slot, ApplyContext& ctx) {
  Node& n = nodes[slot];
  n.parentSlot = wantedParentSlot(n);
  childrenToFill(n.parentSlot).push_back(slot);
  computeTreeFlags(slot, ctx);
}

// For a large catalog (the one taken in at open) every pass but the breaking
// of cycles runs over ranges of slots on threads of their own; the cycles are
// found in a compact table of the parent slots.
void Catalog::Impl::rebuildTree(ApplyContext& ctx) {
  const size_t count = nodes.size();
  const size_t runs = count >= kConcurrentBatch ? concurrentRuns() : 1;
  const auto range = [runs](size_t size, size_t k) {
    const size_t per = (size + runs - 1) / runs;
    const size_t from = std::min(size, k * per);
    return std::pair{from, std::min(size, from + per)};
  };
  // Each node's wanted parent, also in a table of its own, and whether it is
  // a live folder or file (only folders have children). The tables of
  // this rebuild are as large as the node table's count, so they take the
  // node table's allocator (few page faults when large).
  std::vector<uint32_t, LargeAllocator<uint32_t>> up(count);
  enum : uint8_t { kNotLive, kLiveFile, kLiveFolder };
  std::vector<uint8_t, LargeAllocator<uint8_t>> live(count);
  rootChildren.clear();
  childLists.clear();
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(count, k);
    for (size_t slot = from; slot < to; ++slot) {
      Node& n = nodes[slot];
      n.childList = kNoList;
      live[slot] = !(n.used && n.created && !n.dead) ? kNotLive : n.creation.isFolder ? kLiveFolder : kLiveFile;
      if (live[slot]) n.parentSlot = wantedParentSlot(n);
      up[slot] = n.parentSlot;
    }
  });

  // Break cycles of the parent graph (each node has one parent, so cycles
  // are disjoint and one break per cycle suffices).
  enum : uint8_t { kWhite, kOnPath, kDone };
  std::vector<uint8_t, LargeAllocator<uint8_t>> colour(count, kWhite);
  std::vector<uint32_t> path;
  for (uint32_t start = 0; start < count; ++start) {
    if (!live[start] || colour[start] != kWhite) continue;
    path.clear();
    uint32_t y = start;
    while (y != kRoot && colour[y] == kWhite) {
      colour[y] = kOnPath;
      path.push_back(y);
      y = up[y];
    }
    if (y != kRoot && colour[y] == kOnPath) {
      auto it = std::find(path.begin(), path.end(), y);
      uint32_t breaker = *it;
      // The later move wins the cycle break: greatest parent stamp, then greatest id.
      const auto movedLater = [&](const Node& a, const Node& b) {
        const Stamp sa = stampOf(a, kParent);
        const Stamp sb = stampOf(b, kParent);
        if (sa != sb) return sa > sb;
        return a.id16 > b.id16;
      };
      for (; it != path.end(); ++it) {
        if (movedLater(nodes[*it], nodes[breaker])) breaker = *it;
      }
      nodes[breaker].parentSlot = kRoot;
      up[breaker] = kRoot;
    }
    for (const uint32_t p : path) colour[p] = kDone;
  }

  // The children lists take their final sizes at once, counted first,
  // instead of growing (and being copied) child by child.
  size_t rootCount = 0;
  {
    std::vector<uint32_t, LargeAllocator<uint32_t>> childCount(count, 0);
    for (uint32_t slot = 0; slot < count; ++slot) {
      if (!live[slot]) continue;
      if (up[slot] == kRoot)
        ++rootCount;
      else
        ++childCount[up[slot]];
    }
    rootChildren.reserve(rootCount);
    for (uint32_t slot = 0; slot < count; ++slot) {
      if (childCount[slot] != 0) childrenToFill(slot).reserve(childCount[slot]);
    }
  }
  for (uint32_t slot = 0; slot < count; ++slot) {
    if (live[slot]) (up[slot] == kRoot ? rootChildren : childLists[nodes[up[slot]].childList]).push_back(slot);
  }

  // The flags go down the folders a level at a time: a folder's parent is
  // done before it. Each range counts the child folders of its folders, and
  // then writes them to its part of the next level. The files come last, in
  // slot order (each range of slots on a thread of its own), their folders
  // all done: that visits the node table front to back instead of in the
  // scattered order of the folders' lists.
  if (slotBits.size() < count) slotBits.resize(count);
  const auto folders = [&](const std::vector<uint32_t>& list) {
    return static_cast<size_t>(
        std::count_if(list.begin(), list.end(), [&](uint32_t c) { return live[c] == kLiveFolder; }));
  };
  std::vector<uint32_t, LargeAllocator<uint32_t>> level;
  level.reserve(folders(rootChildren));
  for (const uint32_t c : rootChildren)
    if (live[c] == kLiveFolder) level.push_back(c);
  std::vector<uint32_t, LargeAllocator<uint32_t>> next;
  std::vector<size_t> below(runs + 1);
  std::vector<uint8_t> changed(runs, 0);
  while (!level.empty()) {
    const size_t levelRuns = level.size() >= kConcurrentBatch ? runs : 1;
    const auto part = [&](size_t k) {
      return levelRuns > 1 ? range(level.size(), k) : std::pair{size_t{0}, k == 0 ? level.size() : size_t{0}};
    };
    std::fill(below.begin(), below.end(), 0);
    forRuns(levelRuns, [&](size_t k) {
      const auto [from, to] = part(k);
      size_t children = 0;
      for (size_t i = from; i < to; ++i) {
        if (treeFlags(level[i])) changed[k] = 1;
        children += folders(childrenOf(nodes[level[i]]));
      }
      below[k + 1] = children;
    });
    for (size_t k = 0; k < levelRuns; ++k) below[k + 1] += below[k];
    next.resize(below[levelRuns]);
    forRuns(levelRuns, [&](size_t k) {
      const auto [from, to] = part(k);
      auto out = next.begin() + static_cast<std::ptrdiff_t>(below[k]);
      for (size_t i = from; i < to; ++i) {
        for (const uint32_t c : childrenOf(nodes[level[i]]))
          if (live[c] == kLiveFolder) *out++ = c;
      }
    });
    level.swap(next);
  }
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(count, k);
    for (size_t slot = from; slot < to; ++slot) {
      if (live[slot] == kLiveFile && treeFlags(static_cast<uint32_t>(slot))) changed[k] = 1;
    }
  });
  if (std::find(changed.begin(), changed.end(), 1) != changed.end()) ctx.result.visibilityChanged = true;
}

}  // namespace nla::catalog
