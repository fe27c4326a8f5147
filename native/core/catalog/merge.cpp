// Merge rules of the catalog CRDT. Every register is last-writer-wins by
// (hlc, device) with the value as final tie-break, so the merged state does
// not depend on the order or the number of times ops arrive. Item tombstones
// and discarded originals win for good.
//
// File bookkeeping: every file a merge displaces, and every file an incoming
// value names but that value does not take, becomes a candidate; at the end
// of the apply, candidates that no record references are obsolete (a file
// that was taken is referenced unless a later merge displaced it, which made
// it a candidate). File ids are never reused, so such a file can never be
// referenced again.
#include <algorithm>
#include <future>

#include "catalog/internal.h"

namespace nla::catalog {

uint32_t Catalog::Impl::slotFor(const Id16& key, std::string_view id) {
  if (const uint32_t* existing = index.find(key)) return *existing;
  uint32_t slot;
  if (!freeSlots.empty()) {
    slot = freeSlots.back();  // reset to Node{} when it was freed
    freeSlots.pop_back();
  } else {
    slot = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
  }
  Node& n = nodes[slot];
  n.used = true;
  n.serial = nextSerial++;
  n.st.creation.id = id;
  n.id16 = key;
  index.tryEmplace(key, slot);
  return slot;
}

std::optional<uint32_t> Catalog::Impl::mergeSlot(const std::string& id) {
  const Id16 key = id16Of(id);
  if (tombs.contains(key)) return std::nullopt;
  return slotFor(key, id);
}

const Node* Catalog::Impl::live(std::string_view id) const {
  const auto key = parseItemId(id);
  if (!key) return nullptr;
  const uint32_t* slot = index.find(*key);
  if (!slot) return nullptr;
  const Node& n = nodes[*slot];
  return (n.created && !n.dead) ? &n : nullptr;
}

void Catalog::Impl::addRef(const FileKey& key, uint64_t size) {
  RefCount& r = *refs.tryEmplace(key).first;
  ++r.count;
  r.size = size;
}

void Catalog::Impl::addRef(FileKind kind, const std::string& fileId, uint64_t size) {
  if (!fileId.empty()) addRef(FileKey{kind, id16Of(fileId)}, size);
}

void Catalog::Impl::releaseRef(FileKind kind, const std::string& fileId, ApplyContext& ctx) {
  if (fileId.empty()) return;
  const FileKey key{kind, id16Of(fileId)};
  if (RefCount* r = refs.find(key); r && --r->count == 0) refs.erase(key);
  ctx.candidates.push_back(key);
}

void Catalog::Impl::noteCandidate(FileKind kind, const std::string& fileId, ApplyContext& ctx) {
  if (!fileId.empty()) ctx.candidates.push_back(FileKey{kind, id16Of(fileId)});
}

void Catalog::Impl::mergeCreation(uint32_t slot, Stamp stamp, ItemCreation c, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!n.created) {
    n.created = true;
    addRef(FileKind::Object, c.fileId, c.size);
    n.st.creation = std::move(c);
    n.st.createdAt = stamp;
    updateNameFlags(slot);
    ctx.ordered.push_back(slot);
    if (n.st.creation.isFolder)
      ctx.structural = true;
    else
      ctx.newFiles.push_back(slot);
    ctx.result.changed = true;
    return;
  }
  // Two different creations of one id only come from a fault elsewhere;
  // pick one deterministically so that every device agrees.
  if (stamp > n.st.createdAt || (stamp == n.st.createdAt && compareValue(c, n.st.creation) > 0)) {
    releaseRef(FileKind::Object, n.st.creation.fileId, ctx);
    addRef(FileKind::Object, c.fileId, c.size);
    noteUnordered(n, ctx);
    n.st.creation = std::move(c);
    n.st.createdAt = stamp;
    updateNameFlags(slot);
    ctx.ordered.push_back(slot);
    ctx.structural = true;
    ctx.result.changed = true;
    return;
  }
  noteCandidate(FileKind::Object, c.fileId, ctx);
}

void Catalog::Impl::mergeParent(uint32_t slot, Lww<std::string> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.parent)) return;
  n.st.parent = std::move(v);
  ctx.result.changed = true;
  if (n.created) ctx.structural = true;
}

void Catalog::Impl::mergeName(uint32_t slot, Lww<std::string> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.name)) return;
  n.st.name = std::move(v);
  ctx.result.changed = true;
  if (n.created) {
    updateNameFlags(slot);
    ctx.touched.push_back(slot);
  }
}

void Catalog::Impl::mergeHidden(uint32_t slot, Lww<bool> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.hiddenMark)) return;
  n.st.hiddenMark = v;
  ctx.result.changed = true;
  if (n.created) ctx.touched.push_back(slot);
}

void Catalog::Impl::mergeCaption(uint32_t slot, Lww<std::string> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.caption)) return;
  n.st.caption = std::move(v);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeGeo(uint32_t slot, Lww<Geo> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.geo)) return;
  n.st.geo = v;
  ctx.result.changed = true;
  refreshSlotBits(slot);
}

void Catalog::Impl::mergeThumb(uint32_t slot, Lww<Thumb> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.thumb)) {
    noteCandidate(FileKind::Thumb, v.value.fileId, ctx);
    return;
  }
  releaseRef(FileKind::Thumb, n.st.thumb.value.fileId, ctx);
  addRef(FileKind::Thumb, v.value.fileId, v.value.size);
  n.st.thumb = std::move(v);
  ctx.result.changed = true;
}

void Catalog::Impl::mergePreview(uint32_t slot, Lww<Preview> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, n.st.preview)) {
    noteCandidate(FileKind::Preview, v.value.fileId, ctx);
    return;
  }
  releaseRef(FileKind::Preview, n.st.preview.value.fileId, ctx);
  addRef(FileKind::Preview, v.value.fileId, v.value.size);
  n.st.preview = std::move(v);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeTombstone(const Id16& key, Stamp stamp, ApplyContext& ctx) {
  seeStamp(stamp);
  const auto [tomb, inserted] = tombs.tryEmplace(key, stamp);
  if (!inserted) {
    if (stamp > *tomb) {
      *tomb = stamp;
      ctx.result.changed = true;
    }
    return;
  }
  ctx.result.changed = true;
  const uint32_t* found = index.find(key);
  if (!found) return;
  const uint32_t slot = *found;
  Node& n = nodes[slot];
  if (n.created) {
    releaseRef(FileKind::Object, n.st.creation.fileId, ctx);
    noteUnordered(n, ctx);
  }
  releaseRef(FileKind::Thumb, n.st.thumb.value.fileId, ctx);
  releaseRef(FileKind::Preview, n.st.preview.value.fileId, ctx);
  if (n.created && n.attached) {
    if (n.hidden) ctx.result.visibilityChanged = true;
    if (n.st.creation.isFolder)
      ctx.structural = true;
    else
      ctx.removed.push_back(slot);
  }
  n.dead = true;
  ctx.dead.push_back(slot);
  index.erase(key);
}

void Catalog::Impl::mergeBlob(const std::string& name, const Lww<std::optional<BlobRef>>& v, ApplyContext& ctx) {
  seeStamp(v.stamp);
  auto& current = blobs[name];
  if (!wins(v, current)) {
    if (v.value) noteCandidate(FileKind::Object, v.value->fileId, ctx);
    return;
  }
  if (current.value) releaseRef(FileKind::Object, current.value->fileId, ctx);
  current = v;
  if (v.value) addRef(FileKind::Object, v.value->fileId, v.value->size);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeOriginal(const std::string& rid, const Lww<OriginalRecord>& v, ApplyContext& ctx) {
  seeStamp(v.stamp);
  auto& entry = originals[rid];
  if (entry.deletedAt.hlc != 0 || !wins(v, entry.record)) {
    noteCandidate(FileKind::Object, v.value.fileId, ctx);
    return;
  }
  if (entry.record.stamp.hlc != 0) releaseRef(FileKind::Object, entry.record.value.fileId, ctx);
  entry.record = v;
  addRef(FileKind::Object, v.value.fileId, v.value.originalSize);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeOriginalDelete(const std::string& rid, Stamp stamp, ApplyContext& ctx) {
  seeStamp(stamp);
  auto& entry = originals[rid];
  if (entry.deletedAt.hlc == 0) {
    if (entry.record.stamp.hlc != 0) releaseRef(FileKind::Object, entry.record.value.fileId, ctx);
    entry.record = {};
    entry.deletedAt = stamp;
    ctx.result.changed = true;
  } else if (stamp > entry.deletedAt) {
    entry.deletedAt = stamp;
    ctx.result.changed = true;
  }
}

void Catalog::Impl::mergeSuperseded(const Lww<Superseded>& v, ApplyContext& ctx) {
  seeStamp(v.stamp);
  // The newest rebuild (epoch, then generation) counts, whoever wrote last.
  const auto newer = [](const Lww<Superseded>& a, const Lww<Superseded>& b) {
    if (a.value.epoch != b.value.epoch) return a.value.epoch > b.value.epoch;
    if (a.value.generation != b.value.generation) return a.value.generation > b.value.generation;
    return wins(a, b);
  };
  if (superseded && !newer(v, *superseded)) return;
  superseded = v;
  ctx.result.changed = true;
}

void Catalog::Impl::mergeOp(const Op& op, ApplyContext& ctx) {
  const Stamp s = op.stamp;
  seeStamp(s);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, CreateItemOp>) {
          const auto slot = mergeSlot(body.item.id);
          if (!slot) {
            noteCandidate(FileKind::Object, body.item.fileId, ctx);
            return;
          }
          // Registers first: on a new item they then cost no tree rebuild.
          mergeParent(*slot, {body.parent, s}, ctx);
          mergeName(*slot, {body.name, s}, ctx);
          mergeHidden(*slot, {body.hidden, s}, ctx);
          mergeCaption(*slot, {body.caption, s}, ctx);
          mergeGeo(*slot, {body.geo, s}, ctx);
          mergeCreation(*slot, s, body.item, ctx);
        } else if constexpr (std::is_same_v<T, SetParentOp>) {
          if (const auto slot = mergeSlot(body.id)) mergeParent(*slot, {body.parent, s}, ctx);
        } else if constexpr (std::is_same_v<T, SetNameOp>) {
          if (const auto slot = mergeSlot(body.id)) mergeName(*slot, {body.name, s}, ctx);
        } else if constexpr (std::is_same_v<T, SetHiddenOp>) {
          if (const auto slot = mergeSlot(body.id)) mergeHidden(*slot, {body.hidden, s}, ctx);
        } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
          if (const auto slot = mergeSlot(body.id)) mergeCaption(*slot, {body.caption, s}, ctx);
        } else if constexpr (std::is_same_v<T, SetGeoOp>) {
          if (const auto slot = mergeSlot(body.id)) mergeGeo(*slot, {body.geo, s}, ctx);
        } else if constexpr (std::is_same_v<T, SetThumbOp>) {
          if (const auto slot = mergeSlot(body.id))
            mergeThumb(*slot, {body.thumb, s}, ctx);
          else
            noteCandidate(FileKind::Thumb, body.thumb.fileId, ctx);
        } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
          if (const auto slot = mergeSlot(body.id))
            mergePreview(*slot, {body.preview, s}, ctx);
          else
            noteCandidate(FileKind::Preview, body.preview.fileId, ctx);
        } else if constexpr (std::is_same_v<T, TombstoneOp>) {
          mergeTombstone(id16Of(body.id), s, ctx);
        } else if constexpr (std::is_same_v<T, BlobPutOp>) {
          mergeBlob(body.name, {std::optional<BlobRef>(body.blob), s}, ctx);
        } else if constexpr (std::is_same_v<T, BlobDeleteOp>) {
          mergeBlob(body.name, {std::nullopt, s}, ctx);
        } else if constexpr (std::is_same_v<T, OriginalPutOp>) {
          mergeOriginal(body.recoveryId, {body.record, s}, ctx);
        } else if constexpr (std::is_same_v<T, OriginalDeleteOp>) {
          mergeOriginalDelete(body.recoveryId, s, ctx);
        } else if constexpr (std::is_same_v<T, SupersededOp>) {
          mergeSuperseded({body.info, s}, ctx);
        }
      },
      op.body);
}

namespace {

bool hasRegisters(const Node& r) {
  const ItemState& s = r.st;
  return s.parent.stamp.hlc || s.name.stamp.hlc || s.hiddenMark.stamp.hlc || s.caption.stamp.hlc || s.geo.stamp.hlc ||
         s.thumb.stamp.hlc || s.preview.stamp.hlc;
}

}  // namespace

// One decoded item record into the merged state (values are moved out of r).
void Catalog::Impl::mergeRecord(Node& r, ApplyContext& ctx) {
  ItemState& s = r.st;
  if (!r.created && !hasRegisters(r)) return;
  if (r.created) seeStamp(s.createdAt);
  for (const Stamp* stamp : {&s.parent.stamp, &s.name.stamp, &s.hiddenMark.stamp, &s.caption.stamp, &s.geo.stamp,
                             &s.thumb.stamp, &s.preview.stamp})
    seeStamp(*stamp);
  if (tombs.contains(r.id16)) {
    if (r.created) noteCandidate(FileKind::Object, s.creation.fileId, ctx);
    if (s.thumb.stamp.hlc) noteCandidate(FileKind::Thumb, s.thumb.value.fileId, ctx);
    if (s.preview.stamp.hlc) noteCandidate(FileKind::Preview, s.preview.value.fileId, ctx);
    return;
  }
  const uint32_t slot = slotFor(r.id16, s.creation.id);
  if (s.parent.stamp.hlc) mergeParent(slot, std::move(s.parent), ctx);
  if (s.name.stamp.hlc) mergeName(slot, std::move(s.name), ctx);
  if (s.hiddenMark.stamp.hlc) mergeHidden(slot, s.hiddenMark, ctx);
  if (s.caption.stamp.hlc) mergeCaption(slot, std::move(s.caption), ctx);
  if (s.geo.stamp.hlc) mergeGeo(slot, s.geo, ctx);
  if (s.thumb.stamp.hlc) mergeThumb(slot, std::move(s.thumb), ctx);
  if (s.preview.stamp.hlc) mergePreview(slot, std::move(s.preview), ctx);
  if (r.created) mergeCreation(slot, s.createdAt, std::move(s.creation), ctx);
}

// The usual open: the first snapshot into a catalog without items. Its
// records become the node table as they are (every register of a fresh node
// takes the incoming value), indexed in one pass; the tree is built once at
// the end. Returns false, having changed nothing, when the records are not in
// the canonical form this needs (repeated or unordered ids, empty records,
// deleted ids); the caller then merges them one by one.
bool Catalog::Impl::adoptRecords(SnapshotData& s, ApplyContext& ctx) {
  if (!nodes.empty() || !s.nodesAscending || s.emptyRecords) return false;
  if (!tombs.empty()) {
    for (const Node& r : s.nodes) {
      if (tombs.contains(r.id16)) return false;
    }
  }
  nodes = std::move(s.nodes);
  s.nodes.clear();
  slotBits.assign(nodes.size(), 0);
  ctx.ordered.reserve(nodes.size());
  const bool prepare = ctx.ordered.empty() && ctx.unordered.empty();
  ApplyContext::PreparedOrders prepared;
  if (prepare) {
    prepared.added.reserve(nodes.size());
    prepared.origin.reserve(nodes.size());
  }
  // The id index and the file references of a large catalog are made on
  // threads of their own while the nodes are taken in; each reads only
  // fields that the others leave alone.
  const auto policy = nodes.size() >= kConcurrentBatch ? std::launch::async : std::launch::deferred;
  auto indexing = std::async(policy, [&] {
    index.reserve(nodes.size());
    for (uint32_t slot = 0; slot < nodes.size(); ++slot) index.tryEmplace(nodes[slot].id16, slot);
  });
  auto referencing = std::async(policy, [&] {
    refs.reserve(refs.size() + nodes.size());  // at least the content files
    for (const Node& n : nodes) {
      const ItemState& st = n.st;
      if (n.created && !st.creation.fileId.empty()) {
        // The content file usually carries the item's own id.
        const Id16 file = st.creation.fileId == st.creation.id ? n.id16 : id16Of(st.creation.fileId);
        addRef(FileKey{FileKind::Object, file}, st.creation.size);
      }
      if (st.thumb.stamp.hlc) addRef(FileKind::Thumb, st.thumb.value.fileId, st.thumb.value.size);
      if (st.preview.stamp.hlc) addRef(FileKind::Preview, st.preview.value.fileId, st.preview.value.size);
    }
  });
  for (uint32_t slot = 0; slot < nodes.size(); ++slot) {
    Node& n = nodes[slot];
    const ItemState& st = n.st;
    n.used = true;
    n.serial = nextSerial++;
    if (n.created) {
      seeStamp(st.createdAt);
      updateNameFlags(slot);
      ctx.ordered.push_back(slot);
      if (prepare && !st.creation.isFolder) {
        prepared.added.push_back({effectiveTime(st.creation, false), n.id16, slot, n.serial});
        prepared.origin.push_back({effectiveTime(st.creation, true), n.id16, slot, n.serial});
      }
    }
    for (const Stamp* stamp : {&st.parent.stamp, &st.name.stamp, &st.hiddenMark.stamp, &st.caption.stamp, &st.geo.stamp,
                               &st.thumb.stamp, &st.preview.stamp})
      seeStamp(*stamp);
  }
  if (prepare) {
    prepared.slots = ctx.ordered.size();
    ctx.prepared = std::move(prepared);
  }
  indexing.get();
  referencing.get();
  if (!nodes.empty()) {
    ctx.result.changed = true;
    ctx.structural = true;
  }
  return true;
}

void Catalog::Impl::mergeSnapshot(SnapshotData& s, ApplyContext& ctx) {
  tombs.reserve(tombs.size() + s.tombs.size());
  for (const auto& [id, stamp] : s.tombs) mergeTombstone(id, stamp, ctx);
  if (!adoptRecords(s, ctx)) {
    reserveNodes(s.nodes.size());
    index.reserve(index.size() + s.nodes.size());
    for (Node& r : s.nodes) mergeRecord(r, ctx);
  }
  for (const auto& [name, v] : s.blobs) mergeBlob(name, v, ctx);
  for (const auto& [rid, e] : s.originals) {
    if (e.deletedAt.hlc)
      mergeOriginalDelete(rid, e.deletedAt, ctx);
    else
      mergeOriginal(rid, e.record, ctx);
  }
  if (s.superseded) mergeSuperseded(*s.superseded, ctx);
  for (const auto& name : s.covered) applied.insert(name);
}

void Catalog::Impl::finish(ApplyContext& ctx, std::string_view anchor) {
  // The timeline orders read only the creations, and the search names only
  // the names, which the tree leaves alone: for a large batch both are made
  // while the tree is built (a person opening a large vault would otherwise
  // wait for the names at the first search).
  std::future<void> ordering;
  std::future<void> naming;
  if (ctx.ordered.size() >= kConcurrentBatch) {
    ordering = std::async(std::launch::async, [&] { updateOrders(ctx); });
    naming = std::async(std::launch::async, [&] { ensureSearchNames(); });
  }
  if (ctx.structural) {
    rebuildTree(ctx);
  } else {
    std::vector<uint32_t> parents;
    for (const uint32_t slot : ctx.removed) parents.push_back(nodes[slot].parent);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const uint32_t p : parents) {
      auto& list = p == kRoot ? rootChildren : nodes[p].children;
      std::erase_if(list, [&](uint32_t c) { return nodes[c].dead; });
    }
    for (const uint32_t slot : ctx.newFiles) {
      if (!nodes[slot].dead && !nodes[slot].attached) attachFile(slot, ctx);
    }
    for (const uint32_t slot : ctx.touched) {
      const Node& n = nodes[slot];
      if (!n.dead && n.created && n.attached) recomputeSubtree(slot, ctx);
    }
  }
  if (ordering.valid())
    ordering.get();
  else
    updateOrders(ctx);
  if (naming.valid()) naming.get();
  for (const uint32_t slot : ctx.dead) {
    nodes[slot] = Node{};
    if (slot < slotBits.size()) slotBits[slot] = 0;
    freeSlots.push_back(slot);
    if (searchNames.ready && slot < searchNames.entries.size()) {
      searchNames.unused += searchNames.entries[slot].length;
      searchNames.entries[slot] = {};
    }
  }

  auto& candidates = ctx.candidates;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const FileKey& c : candidates) {
    if (!refs.contains(c)) ctx.result.obsolete.push_back(toFileRef(c));
  }
  if (!anchor.empty()) {
    if (!ctx.result.obsolete.empty()) {
      auto& plan = gc[std::string(anchor)];
      plan.insert(plan.end(), ctx.result.obsolete.begin(), ctx.result.obsolete.end());
      std::sort(plan.begin(), plan.end());
      plan.erase(std::unique(plan.begin(), plan.end()), plan.end());
    }
    applied.emplace(anchor);
  }
  if (ctx.result.changed) ++changeRevision;
  if (ctx.result.visibilityChanged) ++visibilityRevision;
}

}  // namespace nla::catalog
