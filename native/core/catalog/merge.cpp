// Merge rules of the catalog CRDT. Every register is last-writer-wins by
// (hlc, device) with the value as final tie-break, so the merged state does
// not depend on the order or the number of times ops arrive. Item tombstones
// and discarded originals win for good.
//
// New content moves an item to a new id (RekeyItemOp). The old id is then
// gone, but it stays linked to the new one: a write of a register of the old
// id, from a device that had not seen the move, lands on the new id and is
// decided there by the same rule, so that a rename on one device and an edit
// on another both survive; the registers the old id holds when the link
// arrives go along the same way. The old id keeps a node of registers only
// (no creation, so nothing reads it as an item) that takes every later
// write too: each node holds the last write of each register to it or to
// any id before it, whatever the order things arrive in, so a second move
// of the same id (two devices that both gave it new content) starts from
// the same registers. A deletion of the old id deletes the new one too, as
// it beats every other change of the item.
//
// File bookkeeping: every file a merge displaces, and every file an incoming
// value names but that value does not take, becomes a candidate; at the end
// of the apply, candidates that no record references are obsolete (a file
// that was taken is referenced unless a later merge displaced it, which made
// it a candidate). File ids are never reused, so such a file can never be
// referenced again.
#include <algorithm>
#include <future>
#include <thread>

#include "catalog/internal.h"

namespace nla::catalog {

namespace {

// Files a node's registers reference (content, thumbnail, preview).
size_t fileReferences(const Node& n) {
  return size_t{n.created && n.creation.file.present} + size_t{n.thumbStamp.hlc && n.thumb.file.present} +
         size_t{n.previewStamp.hlc && n.preview.file.present};
}

bool hasRegisters(const Node& r) { return r.stampKinds != 0 || r.thumbStamp.hlc || r.previewStamp.hlc; }

}  // namespace

void Catalog::Impl::setStamp(uint32_t slot, RegisterBit r, Stamp stamp) {
  Node& n = nodes[slot];
  if (n.created && stamp == n.createdAt) {
    if (stampKind(n, r) == StampKind::Own) ownStamps.erase({slot, r});
    setStampKind(n, r, StampKind::Creation);
    return;
  }
  *ownStamps.tryEmplace({slot, r}).first = stamp;
  setStampKind(n, r, StampKind::Own);
}

void Catalog::Impl::setCreatedAt(uint32_t slot, Stamp stamp) {
  Stamp kept[kCreationRegisters];
  for (uint8_t r = 0; r < kCreationRegisters; ++r) kept[r] = stampOf(nodes[slot], static_cast<RegisterBit>(r));
  nodes[slot].createdAt = stamp;
  for (uint8_t r = 0; r < kCreationRegisters; ++r) {
    if (kept[r].hlc) setStamp(slot, static_cast<RegisterBit>(r), kept[r]);
  }
}

uint32_t Catalog::Impl::slotFor(const Id16& key) {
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
  n.id16 = key;
  index.tryEmplace(key, slot);
  return slot;
}

std::optional<uint32_t> Catalog::Impl::mergeSlot(const std::string& id) {
  const Id16 key = id16Of(id);
  if (gone(key)) return std::nullopt;
  return slotFor(key);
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
  awaitReferences();
  countRef(key, size);
}

void Catalog::Impl::countRef(const FileKey& key, uint64_t size) {
  RefCount& r = *refs.tryEmplace(key).first;
  ++r.count;
  r.setSize(size);
}

void Catalog::Impl::addRef(FileKind kind, const OptId& file, uint64_t size) {
  if (file.present) addRef(FileKey{kind, file.bytes}, size);
}

void Catalog::Impl::releaseRef(FileKind kind, const OptId& file, ApplyContext& ctx) {
  if (!file.present) return;
  awaitReferences();
  const FileKey key{kind, file.bytes};
  if (RefCount* r = refs.find(key); r && --r->count == 0) refs.erase(key);
  ctx.candidates.push_back(key);
}

void Catalog::Impl::noteCandidate(FileKind kind, const OptId& file, ApplyContext& ctx) {
  if (file.present) ctx.candidates.push_back(FileKey{kind, file.bytes});
}

void Catalog::Impl::mergeCreation(uint32_t slot, Stamp stamp, const Creation& c, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!n.created) {
    n.created = true;
    addRef(FileKind::Object, c.file, c.size);
    n.creation = c;
    setCreatedAt(slot, stamp);  // registers merged before it that carry its stamp now share it
    updateNameFlags(slot);
    ctx.ordered.push_back(slot);
    if (n.creation.isFolder)
      ctx.structural = true;
    else
      ctx.newFiles.push_back(slot);
    ctx.result.changed = true;
    return;
  }
  // Two different creations of one id only come from a fault elsewhere;
  // pick one deterministically so that every device agrees.
  if (stamp > n.createdAt || (stamp == n.createdAt && compareValue(c, n.creation) > 0)) {
    releaseRef(FileKind::Object, n.creation.file, ctx);
    addRef(FileKind::Object, c.file, c.size);
    noteUnordered(n, ctx);
    n.creation = c;
    setCreatedAt(slot, stamp);
    updateNameFlags(slot);
    ctx.ordered.push_back(slot);
    ctx.structural = true;
    ctx.result.changed = true;
    return;
  }
  noteCandidate(FileKind::Object, c.file, ctx);
}

void Catalog::Impl::mergeParent(uint32_t slot, Lww<OptId> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, {n.parent, stampOf(n, kParent)})) return;
  n.parent = v.value;
  setStamp(slot, kParent, v.stamp);
  ctx.result.changed = true;
  if (n.created) ctx.structural = true;
}

namespace {

// True when a text register written at `stamp` with `incoming` beats the
// current one (stamp first, then the text).
bool textWins(Stamp stamp, std::string_view incoming, Stamp currentStamp, std::string_view current) {
  if (stamp != currentStamp) return stamp > currentStamp;
  return incoming > current;
}

}  // namespace

void Catalog::Impl::mergeName(uint32_t slot, Stamp stamp, std::string_view name, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!textWins(stamp, name, stampOf(n, kName), nameOf(n))) return;
  names.unused += n.name.length;
  n.name = names.add(name);
  setStamp(slot, kName, stamp);
  ctx.result.changed = true;
  if (n.created) {
    updateNameFlags(slot);
    ctx.touched.push_back(slot);
  }
}

void Catalog::Impl::mergeHidden(uint32_t slot, Lww<bool> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, {static_cast<bool>(n.hiddenMark), stampOf(n, kHidden)})) return;
  n.hiddenMark = v.value;
  setStamp(slot, kHidden, v.stamp);
  ctx.result.changed = true;
  if (n.created) ctx.touched.push_back(slot);
}

std::string_view Catalog::Impl::captionOf(const Node& n) const {
  if (!hasRegister(n, kCaption) || captions.empty()) return {};
  const auto it = captions.find(n.id16);
  return it == captions.end() ? std::string_view() : std::string_view(it->second);
}

void Catalog::Impl::mergeCaption(uint32_t slot, Stamp stamp, std::string_view caption, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!textWins(stamp, caption, stampOf(n, kCaption), captionOf(n))) return;
  setStamp(slot, kCaption, stamp);
  if (caption.empty())
    captions.erase(n.id16);
  else
    captions[n.id16] = std::string(caption);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeGeo(uint32_t slot, Lww<Geo> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, {n.geo, stampOf(n, kGeo)})) return;
  n.geo = v.value;
  setStamp(slot, kGeo, v.stamp);
  ctx.result.changed = true;
  refreshSlotBits(slot);
}

void Catalog::Impl::mergeThumb(uint32_t slot, Lww<ThumbRef> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, {n.thumb, n.thumbStamp})) {
    noteCandidate(FileKind::Thumb, v.value.file, ctx);
    return;
  }
  releaseRef(FileKind::Thumb, n.thumb.file, ctx);
  addRef(FileKind::Thumb, v.value.file, v.value.size);
  n.thumb = v.value;
  n.thumbStamp = v.stamp;
  ctx.result.changed = true;
}

void Catalog::Impl::mergePreview(uint32_t slot, Lww<PreviewRef> v, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (!wins(v, {n.preview, n.previewStamp})) {
    noteCandidate(FileKind::Preview, v.value.file, ctx);
    return;
  }
  releaseRef(FileKind::Preview, n.preview.file, ctx);
  addRef(FileKind::Preview, v.value.file, v.value.size);
  n.preview = v.value;
  n.previewStamp = v.stamp;
  ctx.result.changed = true;
}

void Catalog::Impl::mergeTombstone(const Id16& key, Stamp stamp, ApplyContext& ctx) {
  seeStamp(stamp);
  // The deletion reaches every id the item moved to, with the same stamp;
  // an id whose stamp does not grow has passed it on already.
  std::vector<Id16> pending{key};
  while (!pending.empty()) {
    const Id16 id = pending.back();
    pending.pop_back();
    const auto [tomb, inserted] = tombs.tryEmplace(id, stamp);
    if (inserted) {
      ctx.result.changed = true;
      removeNode(id, ctx);
    } else if (stamp > *tomb) {
      *tomb = stamp;
      ctx.result.changed = true;
    } else {
      continue;
    }
    if (const auto next = successors.find(id); next != successors.end())
      pending.insert(pending.end(), next->second.begin(), next->second.end());
  }
}

void Catalog::Impl::removeNode(const Id16& key, ApplyContext& ctx) {
  const uint32_t* found = index.find(key);
  if (!found) return;
  const uint32_t slot = *found;
  dropFiles(slot, ctx);
  nodes[slot].dead = true;
  ctx.dead.push_back(slot);
  index.erase(key);
}

void Catalog::Impl::dropFiles(uint32_t slot, ApplyContext& ctx) {
  Node& n = nodes[slot];
  if (n.created) {
    releaseRef(FileKind::Object, n.creation.file, ctx);
    noteUnordered(n, ctx);
  }
  releaseRef(FileKind::Thumb, n.thumb.file, ctx);
  releaseRef(FileKind::Preview, n.preview.file, ctx);
  if (n.created && n.attached) {
    if (n.hidden) ctx.result.visibilityChanged = true;
    if (n.creation.isFolder)
      ctx.structural = true;
    else
      ctx.removed.push_back(slot);
  }
}

template<class Fn>
void Catalog::Impl::forTargets(const Id16& key, Fn&& fn) {
  if (tombs.contains(key)) return;
  fn(slotFor(key));
  const auto next = successors.find(key);
  if (next == successors.end()) return;
  std::vector<Id16> pending(next->second.begin(), next->second.end());
  std::vector<Id16> seen{key};  // a chain of moves is short; a cycle only comes from forged ops
  while (!pending.empty()) {
    const Id16 id = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), id) != seen.end() || tombs.contains(id)) continue;
    seen.push_back(id);
    fn(slotFor(id));
    if (const auto more = successors.find(id); more != successors.end())
      pending.insert(pending.end(), more->second.begin(), more->second.end());
  }
}

void Catalog::Impl::retireNode(const Id16& key, ApplyContext& ctx) {
  const uint32_t* found = index.find(key);
  if (!found) return;
  const uint32_t slot = *found;
  // Content, thumbnail and preview go (the last two belong to the old content).
  dropFiles(slot, ctx);
  Node& n = nodes[slot];
  n.thumb = {};
  n.thumbStamp = {};
  n.preview = {};
  n.previewStamp = {};
  if (!n.created) {
    if (!hasRegisters(n)) {  // nothing left to hand on
      n.dead = true;
      ctx.dead.push_back(slot);
      index.erase(key);
    }
    return;
  }
  Stamp kept[kCreationRegisters];
  for (uint8_t r = 0; r < kCreationRegisters; ++r) kept[r] = stampOf(n, static_cast<RegisterBit>(r));
  n.created = false;
  n.creation = {};
  n.createdAt = {};
  n.attached = false;
  for (uint8_t r = 0; r < kCreationRegisters; ++r) {
    if (kept[r].hlc) setStamp(slot, static_cast<RegisterBit>(r), kept[r]);
  }
  refreshSlotBits(slot);
}

void Catalog::Impl::mergeRegisters(uint32_t slot, const Node& r, std::string_view name, std::string_view caption,
                                   const Stamp (&stamps)[kRegisterCount], ApplyContext& ctx) {
  if (stamps[kParent].hlc) mergeParent(slot, {r.parent, stamps[kParent]}, ctx);
  if (stamps[kName].hlc) mergeName(slot, stamps[kName], name, ctx);
  if (stamps[kHidden].hlc) mergeHidden(slot, {static_cast<bool>(r.hiddenMark), stamps[kHidden]}, ctx);
  if (stamps[kCaption].hlc) mergeCaption(slot, stamps[kCaption], caption, ctx);
  if (stamps[kGeo].hlc) mergeGeo(slot, {r.geo, stamps[kGeo]}, ctx);
}

void Catalog::Impl::mergeSuccessor(const Id16& from, const Id16& to, ApplyContext& ctx) {
  std::vector<Id16>& list = successors[from];
  const auto at = std::lower_bound(list.begin(), list.end(), to);
  if (at != list.end() && *at == to) return;
  list.insert(at, to);
  ctx.result.changed = true;
  if (const Stamp* tomb = tombs.find(from)) {
    mergeTombstone(to, *tomb, ctx);
    return;
  }
  const uint32_t* found = index.find(from);
  if (!found) return;
  // The node is copied: merging into the targets may grow the table.
  const uint32_t slot = *found;
  const Node old = nodes[slot];
  Stamp stamps[kRegisterCount] = {};
  for (uint8_t r = 0; r < kCreationRegisters; ++r) stamps[r] = stampOf(nodes[slot], static_cast<RegisterBit>(r));
  const std::string name(nameOf(old));
  const std::string caption(captionOf(old));
  forTargets(to, [&](uint32_t target) { mergeRegisters(target, old, name, caption, stamps, ctx); });
  retireNode(from, ctx);
}

void Catalog::Impl::mergeRekey(const RekeyItemOp& op, Stamp stamp, ApplyContext& ctx) {
  const Id16 to = id16Of(op.item.id);
  const Stamp stamps[] = {op.parent.stamp, op.name.stamp, op.hidden.stamp, op.caption.stamp, op.geo.stamp};
  for (const Stamp& each : stamps) seeStamp(each);
  // The registers first (with the stamps they had), also where the new id
  // went on to when it moved again.
  forTargets(to, [&](uint32_t slot) {
    mergeParent(slot, {optIdOf(op.parent.value), op.parent.stamp}, ctx);
    mergeName(slot, op.name.stamp, op.name.value, ctx);
    mergeHidden(slot, op.hidden, ctx);
    mergeCaption(slot, op.caption.stamp, op.caption.value, ctx);
    mergeGeo(slot, op.geo, ctx);
  });
  if (const auto slot = mergeSlot(op.item.id))
    mergeCreation(*slot, stamp, creationOf(op.item), ctx);
  else
    noteCandidate(FileKind::Object, optIdOf(op.item.fileId), ctx);
  mergeSuccessor(id16Of(op.from), to, ctx);
}

void Catalog::Impl::mergeBlob(const std::string& name, const Lww<std::optional<BlobRef>>& v, ApplyContext& ctx) {
  seeStamp(v.stamp);
  auto& current = blobs[name];
  if (!wins(v, current)) {
    if (v.value) noteCandidate(FileKind::Object, optIdOf(v.value->fileId), ctx);
    return;
  }
  if (current.value) releaseRef(FileKind::Object, optIdOf(current.value->fileId), ctx);
  current = v;
  if (v.value) addRef(FileKind::Object, optIdOf(v.value->fileId), v.value->size);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeOriginal(const std::string& rid, const Lww<OriginalRecord>& v, ApplyContext& ctx) {
  seeStamp(v.stamp);
  auto& entry = originals[rid];
  if (entry.deletedAt.hlc != 0 || !wins(v, entry.record)) {
    noteCandidate(FileKind::Object, optIdOf(v.value.fileId), ctx);
    return;
  }
  if (entry.record.stamp.hlc != 0) releaseRef(FileKind::Object, optIdOf(entry.record.value.fileId), ctx);
  entry.record = v;
  addRef(FileKind::Object, optIdOf(v.value.fileId), v.value.originalSize);
  ctx.result.changed = true;
}

void Catalog::Impl::mergeOriginalDelete(const std::string& rid, Stamp stamp, ApplyContext& ctx) {
  seeStamp(stamp);
  auto& entry = originals[rid];
  if (entry.deletedAt.hlc == 0) {
    if (entry.record.stamp.hlc != 0) releaseRef(FileKind::Object, optIdOf(entry.record.value.fileId), ctx);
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
          const auto mergeFirst = [&](uint32_t slot) {
            mergeParent(slot, {optIdOf(body.parent), s}, ctx);
            mergeName(slot, s, body.name, ctx);
            mergeHidden(slot, {body.hidden, s}, ctx);
            mergeCaption(slot, s, body.caption, ctx);
            mergeGeo(slot, {body.geo, s}, ctx);
          };
          const Id16 key = id16Of(body.item.id);
          if (gone(key)) {
            noteCandidate(FileKind::Object, optIdOf(body.item.fileId), ctx);
            // A moved item's first registers still reach the ids it moved to.
            forTargets(key, mergeFirst);
            return;
          }
          // Registers first: on a new item they then cost no tree rebuild.
          const uint32_t slot = slotFor(key);
          mergeFirst(slot);
          mergeCreation(slot, s, creationOf(body.item), ctx);
        } else if constexpr (std::is_same_v<T, SetParentOp>) {
          forTargets(id16Of(body.id), [&](uint32_t slot) { mergeParent(slot, {optIdOf(body.parent), s}, ctx); });
        } else if constexpr (std::is_same_v<T, SetNameOp>) {
          forTargets(id16Of(body.id), [&](uint32_t slot) { mergeName(slot, s, body.name, ctx); });
        } else if constexpr (std::is_same_v<T, SetHiddenOp>) {
          forTargets(id16Of(body.id), [&](uint32_t slot) { mergeHidden(slot, {body.hidden, s}, ctx); });
        } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
          forTargets(id16Of(body.id), [&](uint32_t slot) { mergeCaption(slot, s, body.caption, ctx); });
        } else if constexpr (std::is_same_v<T, SetGeoOp>) {
          forTargets(id16Of(body.id), [&](uint32_t slot) { mergeGeo(slot, {body.geo, s}, ctx); });
        } else if constexpr (std::is_same_v<T, SetThumbOp>) {
          if (const auto slot = mergeSlot(body.id))
            mergeThumb(*slot, {thumbRefOf(body.thumb), s}, ctx);
          else
            noteCandidate(FileKind::Thumb, optIdOf(body.thumb.fileId), ctx);
        } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
          if (const auto slot = mergeSlot(body.id))
            mergePreview(*slot, {previewRefOf(body.preview), s}, ctx);
          else
            noteCandidate(FileKind::Preview, optIdOf(body.preview.fileId), ctx);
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
        } else if constexpr (std::is_same_v<T, RekeyItemOp>) {
          mergeRekey(body, s, ctx);
        }
      },
      op.body);
}

// One decoded item record (its name and caption given apart) into the merged state.
void Catalog::Impl::mergeRecord(const Node& r, std::string_view name, std::string_view caption, const OwnStamps* own,
                                ApplyContext& ctx) {
  if (!r.created && !hasRegisters(r)) return;
  if (r.created) seeStamp(r.createdAt);
  Stamp stamps[kRegisterCount];
  for (uint8_t i = 0; i < kRegisterCount; ++i) {
    stamps[i] = registerStamp(r, static_cast<RegisterBit>(i), own);
    seeStamp(stamps[i]);
  }
  if (gone(r.id16)) {
    if (r.created) noteCandidate(FileKind::Object, r.creation.file, ctx);
    if (r.thumbStamp.hlc) noteCandidate(FileKind::Thumb, r.thumb.file, ctx);
    if (r.previewStamp.hlc) noteCandidate(FileKind::Preview, r.preview.file, ctx);
    // A moved id's registers stay with it and reach the ids it moved to.
    forTargets(r.id16, [&](uint32_t slot) { mergeRegisters(slot, r, name, caption, stamps, ctx); });
    return;
  }
  const uint32_t slot = slotFor(r.id16);
  mergeRegisters(slot, r, name, caption, stamps, ctx);
  if (stamps[kThumb].hlc) mergeThumb(slot, {r.thumb, stamps[kThumb]}, ctx);
  if (stamps[kPreview].hlc) mergePreview(slot, {r.preview, stamps[kPreview]}, ctx);
  if (r.created) mergeCreation(slot, r.createdAt, r.creation, ctx);
}

// The usual open: the first snapshot into a catalog without items. Its
// records become the node table as they are (every register of a fresh node
// takes the incoming value), indexed in one pass; the tree is built once at
// the end. Returns false, having changed nothing, when the records are not in
// the canonical form this needs (repeated or unordered ids, empty records,
// deleted ids); the caller then merges them one by one.
bool Catalog::Impl::adoptRecords(SnapshotData& s, ApplyContext& ctx) {
  if (!nodes.empty() || !s.nodesAscending || s.emptyRecords) return false;
  if (!tombs.empty() || !successors.empty()) {
    for (const Node& r : s.nodes) {
      if (gone(r.id16)) return false;
    }
  }
  nodes = std::move(s.nodes);
  s.nodes.clear();
  names = std::move(s.names);
  captions.clear();
  for (auto& [record, text] : s.captions) captions[nodes[record].id16] = std::move(text);
  // The records are the slots: their stamps of kind Own go to the table as they are.
  const auto own = [&](uint32_t record, uint32_t r) {
    return stampKind(nodes[record], static_cast<RegisterBit>(r)) == StampKind::Own;
  };
  size_t ownCount = 0;
  for (const auto& entry : s.ownStamps) {
    for (uint32_t r = 0; r < kCreationRegisters; ++r) ownCount += own(entry.first, r) ? 1 : 0;
  }
  ownStamps.clear();
  ownStamps.reserve(ownCount);
  uint64_t ownHlc = 0;
  for (const auto& [record, stamps] : s.ownStamps) {
    for (uint32_t r = 0; r < kCreationRegisters; ++r) {
      if (!own(record, r)) continue;
      ownStamps.tryEmplace({record, r}, stamps[r]);
      ownHlc = std::max(ownHlc, stamps[r].hlc);
    }
  }
  seeStamp({ownHlc, 0});
  slotBits.assign(nodes.size(), 0);
  const bool prepare = ctx.ordered.empty() && ctx.unordered.empty();
  ApplyContext::PreparedOrders prepared;
  // The id index and the file references of a large catalog are made on
  // threads of their own while the nodes are taken in; each reads only
  // fields that the others leave alone.
  const auto policy = nodes.size() >= kConcurrentBatch ? std::launch::async : std::launch::deferred;
  auto indexing = std::async(policy, [&] {
    // The ids are ascending, so distinct, and the index is empty with the nodes.
    index.insertDistinct(
        nodes.size(), [&](size_t slot) -> const Id16& { return nodes[slot].id16; },
        [](size_t slot) { return static_cast<uint32_t>(slot); });
  });
  // Each node's own set-up, over ranges of slots on threads of their own
  // for a large catalog: a range touches only its nodes. The creations and
  // timeline entries of each range are counted first, so that every range
  // writes its part of the lists in place, in slot order.
  if (searchNames.ready) searchNames.ready = false;  // remade from the new names
  const uint64_t firstSerial = nextSerial;
  nextSerial += nodes.size();
  const size_t runs = nodes.size() >= kConcurrentBatch ? concurrentRuns() : 1;
  const size_t perRun = (nodes.size() + runs - 1) / runs;
  const auto range = [&](size_t k) {
    const auto from = static_cast<uint32_t>(std::min(nodes.size(), k * perRun));
    return std::pair{from, static_cast<uint32_t>(std::min(nodes.size(), size_t{from} + perRun))};
  };
  struct Counts {
    size_t created = 0;
    size_t files = 0;
    size_t references = 0;  // file references, so that their table is sized once
  };
  std::vector<Counts> counts(runs + 1);
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(k);
    for (uint32_t slot = from; slot < to; ++slot) {
      const Node& n = nodes[slot];
      counts[k + 1].created += n.created ? 1 : 0;
      counts[k + 1].files += (n.created && !n.creation.isFolder) ? 1 : 0;
      counts[k + 1].references += fileReferences(n);
    }
  });
  for (size_t k = 0; k < runs; ++k) {
    counts[k + 1].created += counts[k].created;
    counts[k + 1].files += counts[k].files;
    counts[k + 1].references += counts[k].references;
  }
  // Nothing but the end of finish() and later merges reads the references,
  // so their thread runs on while the tree is built; see `referencing`.
  awaitReferences();
  referencing = std::async(policy, [this, references = counts[runs].references] {
    refs.reserve(refs.size() + references);
    const auto count = [this](FileKind kind, const OptId& file, uint64_t size) {
      if (file.present) countRef(FileKey{kind, file.bytes}, size);
    };
    // The table's slots of the nodes a little ahead are fetched meanwhile.
    constexpr size_t kAhead = 16;
    for (size_t slot = 0; slot < nodes.size(); ++slot) {
      if (slot + kAhead < nodes.size()) {
        const Node& a = nodes[slot + kAhead];
        if (a.created && a.creation.file.present)
          __builtin_prefetch(refs.home(FileKey{FileKind::Object, a.creation.file.bytes}), 1);
        if (a.thumbStamp.hlc && a.thumb.file.present)
          __builtin_prefetch(refs.home(FileKey{FileKind::Thumb, a.thumb.file.bytes}), 1);
      }
      const Node& n = nodes[slot];
      if (n.created) count(FileKind::Object, n.creation.file, n.creation.size);
      if (n.thumbStamp.hlc) count(FileKind::Thumb, n.thumb.file, n.thumb.size);
      if (n.previewStamp.hlc) count(FileKind::Preview, n.preview.file, n.preview.size);
    }
  });
  const size_t before = ctx.ordered.size();
  ctx.ordered.resize(before + counts[runs].created);
  if (prepare) {
    prepared.added.resize(counts[runs].files);
    prepared.origin.resize(counts[runs].files);
  }
  std::vector<uint64_t> runHlc(runs, 0);
  forRuns(runs, [&](size_t k) {
    const auto [from, to] = range(k);
    size_t created = before + counts[k].created;
    size_t file = counts[k].files;
    uint64_t hlc = 0;
    for (uint32_t slot = from; slot < to; ++slot) {
      Node& n = nodes[slot];
      n.used = true;
      n.serial = firstSerial + slot;
      if (n.created) {
        hlc = std::max(hlc, n.createdAt.hlc);
        updateNameFlags(slot);
        ctx.ordered[created++] = slot;
        if (prepare && !n.creation.isFolder) {
          prepared.added[file] = {effectiveTime(n.creation, false), n.id16, slot, n.serial};
          prepared.origin[file++] = {effectiveTime(n.creation, true), n.id16, slot, n.serial};
        }
      }
      // Stamps of kind Own were seen above.
      hlc = std::max({hlc, n.thumbStamp.hlc, n.previewStamp.hlc});
    }
    runHlc[k] = hlc;
  });
  for (const uint64_t hlc : runHlc) seeStamp({hlc, 0});
  if (prepare) {
    prepared.slots = ctx.ordered.size();
    ctx.prepared = std::move(prepared);
  }
  indexing.get();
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
    auto caption = s.captions.begin();
    auto own = s.ownStamps.begin();
    for (uint32_t i = 0; i < s.nodes.size(); ++i) {
      const Node& r = s.nodes[i];
      std::string_view text;
      if (caption != s.captions.end() && caption->first == i) text = (caption++)->second;
      const OwnStamps* stamps = nullptr;
      if (own != s.ownStamps.end() && own->first == i) stamps = &(own++)->second;
      mergeRecord(r, s.names.view(r.name), text, stamps, ctx);
    }
  }
  // After the records: a moved id's node, if this catalog holds one, then
  // hands its registers to the records of the ids it moved to.
  for (const auto& [from, to] : s.successors) mergeSuccessor(from, to, ctx);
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

void Catalog::Impl::compactNames() {
  if (names.unused < (size_t{1} << 20) || names.unused <= names.text.size() / 2) return;
  NameStore fresh;
  fresh.text.reserve(names.text.size() - names.unused);
  for (Node& n : nodes) {
    if (n.used && !n.dead && hasRegister(n, kName)) n.name = fresh.add(nameOf(n));
  }
  names = std::move(fresh);
}

void Catalog::Impl::finish(ApplyContext& ctx, std::string_view anchor) {
  // The timeline orders read only the creations, which the tree leaves
  // alone: a large batch is ordered while the tree is built. The search
  // names wait for the first search (see SearchNames).
  std::future<void> ordering;
  if (ctx.ordered.size() >= kConcurrentBatch) ordering = std::async(std::launch::async, [&] { updateOrders(ctx); });
  if (ctx.structural) {
    rebuildTree(ctx);
  } else {
    std::vector<uint32_t> parents;
    for (const uint32_t slot : ctx.removed) parents.push_back(nodes[slot].parentSlot);
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const uint32_t p : parents) {
      auto& list = childrenToFill(p);
      std::erase_if(list, [&](uint32_t c) { return nodes[c].dead || !nodes[c].created; });
    }
    for (const uint32_t slot : ctx.newFiles) {
      if (!nodes[slot].dead && nodes[slot].created && !nodes[slot].attached) attachFile(slot, ctx);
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
  awaitReferences();  // the references read the nodes that are freed next
  for (const uint32_t slot : ctx.dead) {
    Node& n = nodes[slot];
    names.unused += n.name.length;
    if (hasRegister(n, kCaption)) captions.erase(n.id16);
    for (uint32_t r = 0; r < kCreationRegisters && hasOwnStamps(n); ++r) {
      if (stampKind(n, static_cast<RegisterBit>(r)) == StampKind::Own) ownStamps.erase({slot, r});
    }
    n = Node{};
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
  compactNames();
  if (ctx.result.changed) ++changeRevision;
  if (ctx.result.visibilityChanged) ++visibilityRevision;
}

}  // namespace nla::catalog
