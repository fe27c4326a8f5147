// Listings, look-ups and name search over the materialised tree.
#include <algorithm>

#include "catalog/internal.h"
#include "catalog/name_score.h"

namespace nla::catalog {

// Builds the item handed to callers. Hidden is set from the item's own mark or from a dot name on
// its path, whereas the list filters test n.hidden.
VaultItem Catalog::Impl::toItem(const Node& n) const {
  VaultItem v;
  if (n.marked || n.dotTree) v.hidden = true;
  if (n.hiddenMark) v.hiddenMark = true;
  v.id = hexOf(n.id16);
  v.name = nameOf(n);
  v.isFolder = n.creation.isFolder;
  v.size = n.creation.size;
  v.addedMs = n.creation.addedMs;
  v.originMs = n.creation.originMs;
  if (n.creation.livePartner.present) v.livePartnerId = hexOf(n.creation.livePartner);
  v.latE6 = n.geo.latE6;
  v.lonE6 = n.geo.lonE6;
  v.originKind = n.creation.originKind;
  v.caption = captionOf(n);
  return v;
}

// Pairs each changeable field with the stamp of its last write. The creation fields carry no
// stamps of their own, and thumb and preview keep theirs beside the value.
ItemState Catalog::Impl::stateOf(const Node& n) const {
  ItemState s;
  s.creation.id = hexOf(n.id16);
  setCreationFields(s.creation, n.creation);
  s.createdAt = n.createdAt;
  // Gives the parent id recorded on the node, whereas parentOf follows parentSlot to the place in
  // the tree.
  s.parent = {hexOf(n.parent), stampOf(n, kParent)};
  s.name = {std::string(nameOf(n)), stampOf(n, kName)};
  s.hiddenMark = {n.hiddenMark, stampOf(n, kHidden)};
  s.caption = {std::string(captionOf(n)), stampOf(n, kCaption)};
  s.geo = {n.geo, stampOf(n, kGeo)};
  s.thumb = {{hexOf(n.thumb.file), n.thumb.size, n.thumb.colour()}, n.thumbStamp};
  s.preview = {{hexOf(n.preview.file), n.preview.size}, n.previewStamp};
  return s;
}

// The empty id stands for the root. Null means that the id is not live or is no folder, which
// callers must keep apart from an empty list. The pointer leads into the catalog's own data, so it
// must not be kept across a change.
const std::vector<uint32_t>* Catalog::Impl::childrenOf(std::string_view parentId) const {
  if (parentId.empty()) return &rootChildren;
  const Node* n = live(parentId);
  return (n && n->creation.isFolder) ? &childrenOf(*n) : nullptr;
}

namespace {

// Filters and sorts pointers first and converts afterwards, so items that are filtered out are
// never turned into a VaultItem. Without a mode, hidden items are listed too.
std::vector<VaultItem> listChildren(const Catalog::Impl& impl, std::string_view parentId,
                                    std::optional<HiddenMode> mode) {
  std::vector<VaultItem> out;
  const auto* children = impl.childrenOf(parentId);
  if (!children) return out;
  std::vector<const Node*> picked;
  picked.reserve(children->size());
  for (const uint32_t c : *children) {
    const Node& n = impl.nodes[c];
    // Motion parts are left out whatever the mode is; childIds, in contrast, reports them.
    if (n.creation.isMotionPart) continue;
    if (mode && !admits(*mode, n.hidden)) continue;
    picked.push_back(&n);
  }
  // Names compare byte by byte, so "B" comes before "a". Siblings may share a name, and the id
  // then keeps the order fixed.
  std::sort(picked.begin(), picked.end(), [&](const Node* a, const Node* b) {
    const std::string_view an = impl.nameOf(*a);
    const std::string_view bn = impl.nameOf(*b);
    if (an != bn) return an < bn;
    return a->id16 < b->id16;
  });
  out.reserve(picked.size());
  for (const Node* n : picked) out.push_back(impl.toItem(*n));
  return out;
}

// Answers in the order of the ids given. Ids that are not live or not admitted are dropped without
// a placeholder, and a repeated id gives a repeated item, so callers must match results by id and
// not by position.
std::vector<VaultItem> lookUp(const Catalog::Impl& impl, std::span<const std::string> ids,
                              std::optional<HiddenMode> mode) {
  std::vector<VaultItem> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const Node* n = impl.live(id);
    if (!n || (mode && !admits(*mode, n->hidden))) continue;
    out.push_back(impl.toItem(*n));
  }
  return out;
}

// Puts the first `count` elements in order (a total order: ids are unique,
// so the result is that of sorting everything).
template<class T, class Less>
void sortFirst(std::vector<T>& v, size_t count, Less less) {
  // The count must not exceed the size, which searchNames ensures with std::min. After a partial
  // sort the elements behind the count are in no particular order and must not be read as ranked.
  if (count == v.size())
    std::sort(v.begin(), v.end(), less);
  else
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count), v.end(), less);
}

}  // namespace

// Passes no mode, so hidden children are included; listVisible is the filtered form.
std::vector<VaultItem> Catalog::list(std::string_view parentId) const {
  return listChildren(*impl_, parentId, std::nullopt);
}

std::vector<VaultItem> Catalog::listVisible(std::string_view parentId, HiddenMode mode) const {
  return listChildren(*impl_, parentId, mode);
}

std::vector<VaultItem> Catalog::getMany(std::span<const std::string> ids) const {
  return lookUp(*impl_, ids, std::nullopt);
}

std::vector<VaultItem> Catalog::getManyVisible(std::span<const std::string> ids, HiddenMode mode) const {
  return lookUp(*impl_, ids, mode);
}

std::optional<VaultItem> Catalog::find(std::string_view id) const {
  const Node* n = impl_->live(id);
  if (!n) return std::nullopt;
  return impl_->toItem(*n);
}

// Returns the stamped state of an item, where find gives the plain view of it.
std::optional<ItemState> Catalog::item(std::string_view id) const {
  const Node* n = impl_->live(id);
  if (!n) return std::nullopt;
  return impl_->stateOf(*n);
}

bool Catalog::isLive(std::string_view id) const { return impl_->live(id) != nullptr; }

// An id that does not parse answers false instead of raising an error.
bool Catalog::isTombstoned(std::string_view id) const {
  const auto key = parseItemId(id);
  return key && impl_->gone(*key);
}

// Looks only at the recorded links and does not check whether the item or its successors are live.
// A malformed id and one without successors both give an empty list.
std::vector<std::string> Catalog::successorsOf(std::string_view id) const {
  std::vector<std::string> out;
  const auto key = parseItemId(id);
  if (!key) return out;
  if (const auto it = impl_->successors.find(*key); it != impl_->successors.end()) {
    for (const Id16& next : it->second) out.push_back(hexOf(next));
  }
  return out;
}

// Counts by scanning the slots, so the cost grows with the number of slots and not of live items.
// A slot may be free, not yet created or dead, hence the three tests.
size_t Catalog::itemCount() const {
  size_t count = 0;
  for (const Node& n : impl_->nodes) count += (n.used && n.created && !n.dead) ? 1 : 0;
  return count;
}

// Visits live items in slot order, which says nothing about age or name. The state passed to fn is
// a temporary, so fn must copy what it wants to keep, and it must not change the catalog during
// the loop.
void Catalog::forEachItem(const std::function<void(const ItemState&)>& fn) const {
  for (const Node& n : impl_->nodes) {
    if (n.used && n.created && !n.dead) fn(impl_->stateOf(n));
  }
}

std::optional<std::string> Catalog::parentOf(std::string_view id) const {
  const Node* n = impl_->live(id);
  if (!n) return std::nullopt;
  // The empty string means the item lies at the root, while nullopt means it is not live. kRoot
  // has to be tested first because it is no index into the nodes.
  return n->parentSlot == kRoot ? std::string() : hexOf(impl_->nodes[n->parentSlot].id16);
}

bool Catalog::isSelfOrDescendant(std::string_view id, std::string_view ancestor) const {
  // Compared before the look-up, so an id counts as its own self even if it is not live.
  if (id == ancestor) return true;
  const Node* n = impl_->live(id);
  if (!n) return false;
  // The root contains every live item, and it has no id that could be parsed or met on the way up.
  if (ancestor.empty()) return true;
  const auto key = parseItemId(ancestor);
  if (!key) return false;
  // Climbs from the parent to the root. For an item in B, itself in A, the ids of B and then A are
  // compared. The loop ends because parent links lead to kRoot without a cycle.
  while (n->parentSlot != kRoot) {
    n = &impl_->nodes[n->parentSlot];
    if (n->id16 == *key) return true;
  }
  return false;
}

// Gives the raw child list in stored order, unsorted and with hidden items and motion parts,
// unlike list.
std::vector<std::string> Catalog::childIds(std::string_view parentId) const {
  std::vector<std::string> out;
  if (const auto* children = impl_->childrenOf(parentId)) {
    out.reserve(children->size());
    for (const uint32_t c : *children) out.push_back(hexOf(impl_->nodes[c].id16));
  }
  return out;
}

// Lists the item itself first and then its descendants, with each parent ahead of its children.
// The empty id walks the whole tree and yields an empty first entry; an id that is not live yields
// nothing.
std::vector<std::string> Catalog::subtreeIds(std::string_view id) const {
  std::vector<std::string> out;
  if (!id.empty() && !impl_->live(id)) return out;
  out.emplace_back(id);
  std::vector<uint32_t> stack;
  // Children are pushed in reverse so that they are popped in stored order. With root children A
  // and B, and C inside A, the stack holds B, A and the output runs A, C, B.
  if (const auto* children = impl_->childrenOf(id)) stack.assign(children->rbegin(), children->rend());
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    const Node& n = impl_->nodes[s];
    out.push_back(hexOf(n.id16));
    const auto& children = impl_->childrenOf(n);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

bool Catalog::isHidden(std::string_view id) const {
  const Node* n = impl_->live(id);
  // False also covers an id that is not live, so it does not prove that a visible item exists.
  return n && n->hidden;
}

std::vector<std::string> Catalog::hiddenMediaIds() const {
  std::vector<std::string> out;
  for (const Node& n : impl_->nodes) {
    if (!n.used || !n.created || n.dead || !n.hidden || !n.media) continue;
    if (n.creation.isMotionPart || n.secretName || n.passwordTree) continue;
    out.push_back(hexOf(n.id16));
  }
  // Slots are scanned in an order that depends on their reuse; sorting makes the result depend on
  // the ids alone.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Catalog::uniqueName(std::string_view parentId, std::string_view name, bool isFolder,
                                std::string_view suffix) const {
  const auto* children = impl_->childrenOf(parentId);
  // The comparison is exact, so names differing in case do not clash, and hidden siblings count as
  // taken. If the parent is not a live folder, no name is taken.
  const auto taken = [&](std::string_view candidate) {
    if (!children) return false;
    return std::any_of(children->begin(), children->end(),
                       [&](uint32_t c) { return impl_->nameOf(impl_->nodes[c]) == candidate; });
  };
  return uniqueNameAmong(taken, name, isFolder, suffix);
}

// Collects slots with their scores, ranks them and converts just the ones returned. An item lands
// in matches or in candidates, never in both. An empty parent id searches the whole tree, and a
// parent that is no live folder gives an empty result.
NameSearch Catalog::searchNames(std::string_view parentId, std::string_view query, bool media, HiddenMode mode,
                                size_t limit) const {
  NameSearch out;
  const auto* top = impl_->childrenOf(parentId);
  if (!top) return out;
  const namescore::FuzzyQuery fuzzy(query);
  uint64_t wanted = 0;  // code units every matching name holds
  for (const auto& token : fuzzy.tokens()) wanted |= charSignature(token);
  // Must run before any entry is read, since visit takes the lower-cased names and their
  // signatures from there.
  impl_->ensureSearchNames();
  const auto& bits = impl_->slotBits;
  const auto& names = impl_->searchNames.entries;
  struct Hit {
    int score;
    uint32_t slot;
  };
  std::vector<Hit> matches;
  std::vector<uint32_t> candidates;
  const auto visit = [&](uint32_t slot) {
    const uint8_t b = bits[slot];
    if (b & kSlotMotion) return;
    // Folders pass whatever the media flag says. A text file in a media search has its media bit
    // clear, which differs from true, so it is left out.
    if (!(b & kSlotFolder) && ((b & kSlotMedia) != 0) != media) return;
    if (!admits(mode, (b & kSlotHidden) != 0)) return;
    const SearchNames::Entry& name = names[slot];
    std::optional<int> score;
    // A cheap test ahead of the scoring: with wanted 0110 and name bits 0100 the result is 0100, a
    // bit is missing, and no score is computed. Having all the bits is not yet a match, and a CJK
    // name that fails here can still become a candidate.
    if ((name.chars & wanted) == wanted) score = fuzzy.directScoreLowered(impl_->searchName(slot));
    if (score)
      matches.push_back({*score, slot});
    else if (name.cjk)
      candidates.push_back(slot);
  };
  if (parentId.empty()) {
    // Every live item is in the root's subtree: scan the slots in place of the tree.
    for (uint32_t slot = 0; slot < bits.size(); ++slot)
      if (bits[slot] & kSlotInTree) visit(slot);
  } else {
    // Starts from the children, so the folder itself is not searched. The order of the walk does
    // not matter because the hits are sorted later.
    std::vector<uint32_t> stack(top->begin(), top->end());
    while (!stack.empty()) {
      const uint32_t slot = stack.back();
      stack.pop_back();
      const auto& children = impl_->childrenOf(impl_->nodes[slot]);
      // Children are pushed whether or not visit accepts their folder, so a folder that is
      // filtered out does not cut off what lies below it.
      stack.insert(stack.end(), children.begin(), children.end());
      visit(slot);
    }
  }
  const auto& nodes = impl_->nodes;
  const auto idLess = [&](uint32_t a, uint32_t b) { return nodes[a].id16 < nodes[b].id16; };
  // The limit applies to matches and candidates separately, so together they may hold up to twice
  // that many items.
  const size_t matchCount = std::min(limit, matches.size());
  // Higher scores come first and the lower id wins a tie, so which items survive the limit does
  // not depend on slot order.
  sortFirst(matches, matchCount, [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return idLess(a.slot, b.slot);
  });
  const size_t candidateCount = std::min(limit, candidates.size());
  sortFirst(candidates, candidateCount, idLess);
  out.matches.reserve(matchCount);
  for (size_t i = 0; i < matchCount; ++i)
    out.matches.push_back({impl_->toItem(nodes[matches[i].slot]), matches[i].score});
  out.candidates.reserve(candidateCount);
  for (size_t i = 0; i < candidateCount; ++i) out.candidates.push_back(impl_->toItem(nodes[candidates[i]]));
  return out;
}

// --- blobs, originals, marker, GC -------------------------------------------

std::optional<BlobRef> Catalog::blob(std::string_view name) const {
  const auto it = impl_->blobs.find(name);
  if (it == impl_->blobs.end()) return std::nullopt;
  // The stored value may itself be empty, so callers get nullopt both for an unknown name and for
  // an entry without a blob.
  return it->second.value;
}

std::vector<std::string> Catalog::blobNames() const {
  std::vector<std::string> out;
  for (const auto& [name, v] : impl_->blobs) {
    if (v.value) out.push_back(name);
  }
  return out;
}

const OriginalRecord* Catalog::original(std::string_view recoveryId) const {
  const auto it = impl_->originals.find(recoveryId);
  // An hlc of 0 means the stamp was never set. An entry may hold a deletion without a record, and
  // any deletion stamp hides the record. The pointer returned below leads into the catalog's own
  // map and must not outlive the entry.
  if (it == impl_->originals.end() || it->second.deletedAt.hlc != 0 || it->second.record.stamp.hlc == 0) {
    return nullptr;
  }
  return &it->second.record.value;
}

std::vector<std::pair<std::string, OriginalRecord>> Catalog::originals() const {
  std::vector<std::pair<std::string, OriginalRecord>> out;
  for (const auto& [rid, e] : impl_->originals) {
    // Applies the same condition as original, but returns copies that stay valid after later
    // changes.
    if (e.deletedAt.hlc == 0 && e.record.stamp.hlc != 0) out.emplace_back(rid, e.record.value);
  }
  return out;
}

std::optional<Superseded> Catalog::superseded() const {
  if (!impl_->superseded) return std::nullopt;
  return impl_->superseded->value;
}

// Hands out the map itself and not a copy. Dropping a plan while looping over it invalidates the
// iterator of the erased entry.
const std::map<std::string, std::vector<FileRef>>& Catalog::gcPlans() const { return impl_->gc; }

void Catalog::dropGcPlan(std::string_view anchor) {
  // The map has plain string keys, so the view must become a string for the look-up. An unknown
  // anchor is ignored, and dropping a plan twice does no harm.
  if (const auto it = impl_->gc.find(std::string(anchor)); it != impl_->gc.end()) impl_->gc.erase(it);
}

std::optional<uint64_t> Catalog::referencedFileSize(FileKind kind, std::string_view fileId) const {
  const auto id = parseItemId(fileId);
  if (!id) return std::nullopt;
  // The key joins kind and id, so the same id under another kind is a different file. Both a
  // malformed id and an unreferenced file give nullopt.
  const auto* r = impl_->refs.find(FileKey{kind, *id});
  if (!r) return std::nullopt;
  return r->size();
}

std::vector<FileRef> Catalog::referencedFiles() const {
  std::vector<FileKey> keys;
  keys.reserve(impl_->refs.size());
  impl_->refs.forEach([&](const FileKey& key, const Impl::RefCount&) { keys.push_back(key); });
  // Sorting the keys frees the result from the order in which forEach visits them, so equal sets
  // of references give equal lists.
  std::sort(keys.begin(), keys.end());
  std::vector<FileRef> out;
  out.reserve(keys.size());
  for (const FileKey& key : keys) out.push_back(toFileRef(key));
  return out;
}

}  // namespace nla::catalog
