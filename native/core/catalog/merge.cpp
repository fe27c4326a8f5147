// Merge rules of the catalog CRDT. Every register is last-writer-wins by
// (hlc, device) with the value as final tie-break, so the merged state does
// not depend on the order or the number of times ops arrive. Item tombstones
// and discarded originals win for good.
//
// File bookkeeping: every file an op names or a merge displaces becomes a
// candidate; at the end of the apply, candidates that no record references
// are obsolete. File ids are never reused, so such a file can never be
// referenced again.
#include <algorithm>

#include "catalog/internal.h"

namespace nla::catalog {

uint32_t Catalog::Impl::slotFor(const std::string& id) {
    if (const auto it = index.find(id); it != index.end()) return it->second;
    uint32_t slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = static_cast<uint32_t>(nodes.size());
        nodes.emplace_back();
    }
    Node& n = nodes[slot];
    n = Node{};
    n.used = true;
    n.serial = nextSerial++;
    n.st.creation.id = id;
    n.id16 = parseId16(id).value_or(Id16{});
    index.emplace(id, slot);
    return slot;
}

const Node* Catalog::Impl::live(std::string_view id) const {
    const auto it = index.find(id);
    if (it == index.end()) return nullptr;
    const Node& n = nodes[it->second];
    return (n.created && !n.dead) ? &n : nullptr;
}

void Catalog::Impl::addRef(FileKind kind, const std::string& fileId, uint64_t size) {
    if (fileId.empty()) return;
    RefCount& r = refs[FileRef{kind, fileId}];
    ++r.count;
    r.size = size;
}

void Catalog::Impl::releaseRef(FileKind kind, const std::string& fileId, ApplyContext& ctx) {
    if (fileId.empty()) return;
    FileRef ref{kind, fileId};
    if (const auto it = refs.find(ref); it != refs.end() && --it->second.count == 0) refs.erase(it);
    ctx.candidates.push_back(std::move(ref));
}

void Catalog::Impl::mergeCreation(const std::string& id, Stamp stamp, const ItemCreation& c, ApplyContext& ctx) {
    seeStamp(stamp);
    if (!c.fileId.empty()) ctx.candidates.push_back(FileRef{FileKind::Object, c.fileId});
    if (tombs.count(id)) return;
    const uint32_t slot = slotFor(id);
    Node& n = nodes[slot];
    if (!n.created) {
        n.created = true;
        n.st.creation = c;
        n.st.createdAt = stamp;
        addRef(FileKind::Object, c.fileId, c.size);
        updateNameFlags(n);
        if (c.isFolder) ctx.structural = true;
        else ctx.newFiles.push_back(slot);
        ctx.result.changed = true;
        return;
    }
    // Two different creations of one id only come from a fault elsewhere;
    // pick one deterministically so that every device agrees.
    if (stamp > n.st.createdAt || (stamp == n.st.createdAt && compareValue(c, n.st.creation) > 0)) {
        releaseRef(FileKind::Object, n.st.creation.fileId, ctx);
        n.st.creation = c;
        n.st.createdAt = stamp;
        addRef(FileKind::Object, c.fileId, c.size);
        updateNameFlags(n);
        ctx.structural = true;
        ctx.result.changed = true;
    }
}

void Catalog::Impl::mergeParent(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (tombs.count(id)) return;
    Node& n = nodes[slotFor(id)];
    if (!wins(v, n.st.parent)) return;
    n.st.parent = v;
    ctx.result.changed = true;
    if (n.created) ctx.structural = true;
}

void Catalog::Impl::mergeName(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (tombs.count(id)) return;
    const uint32_t slot = slotFor(id);
    Node& n = nodes[slot];
    if (!wins(v, n.st.name)) return;
    n.st.name = v;
    ctx.result.changed = true;
    if (n.created) {
        updateNameFlags(n);
        ctx.touched.push_back(slot);
    }
}

void Catalog::Impl::mergeHidden(const std::string& id, const Lww<bool>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (tombs.count(id)) return;
    const uint32_t slot = slotFor(id);
    Node& n = nodes[slot];
    if (!wins(v, n.st.hiddenMark)) return;
    n.st.hiddenMark = v;
    ctx.result.changed = true;
    if (n.created) ctx.touched.push_back(slot);
}

void Catalog::Impl::mergeCaption(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (tombs.count(id)) return;
    Node& n = nodes[slotFor(id)];
    if (!wins(v, n.st.caption)) return;
    n.st.caption = v;
    ctx.result.changed = true;
}

void Catalog::Impl::mergeGeo(const std::string& id, const Lww<Geo>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (tombs.count(id)) return;
    Node& n = nodes[slotFor(id)];
    if (!wins(v, n.st.geo)) return;
    n.st.geo = v;
    ctx.result.changed = true;
}

void Catalog::Impl::mergeThumb(const std::string& id, const Lww<Thumb>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (!v.value.fileId.empty()) ctx.candidates.push_back(FileRef{FileKind::Thumb, v.value.fileId});
    if (tombs.count(id)) return;
    Node& n = nodes[slotFor(id)];
    if (!wins(v, n.st.thumb)) return;
    releaseRef(FileKind::Thumb, n.st.thumb.value.fileId, ctx);
    n.st.thumb = v;
    addRef(FileKind::Thumb, v.value.fileId, v.value.size);
    ctx.result.changed = true;
}

void Catalog::Impl::mergePreview(const std::string& id, const Lww<Preview>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (!v.value.fileId.empty()) ctx.candidates.push_back(FileRef{FileKind::Preview, v.value.fileId});
    if (tombs.count(id)) return;
    Node& n = nodes[slotFor(id)];
    if (!wins(v, n.st.preview)) return;
    releaseRef(FileKind::Preview, n.st.preview.value.fileId, ctx);
    n.st.preview = v;
    addRef(FileKind::Preview, v.value.fileId, v.value.size);
    ctx.result.changed = true;
}

void Catalog::Impl::mergeTombstone(const std::string& id, Stamp stamp, ApplyContext& ctx) {
    seeStamp(stamp);
    const auto [tomb, inserted] = tombs.try_emplace(id, stamp);
    if (!inserted) {
        if (stamp > tomb->second) {
            tomb->second = stamp;
            ctx.result.changed = true;
        }
        return;
    }
    ctx.result.changed = true;
    const auto it = index.find(id);
    if (it == index.end()) return;
    const uint32_t slot = it->second;
    Node& n = nodes[slot];
    if (n.created) releaseRef(FileKind::Object, n.st.creation.fileId, ctx);
    releaseRef(FileKind::Thumb, n.st.thumb.value.fileId, ctx);
    releaseRef(FileKind::Preview, n.st.preview.value.fileId, ctx);
    if (n.created && n.attached) {
        if (n.hidden) ctx.result.visibilityChanged = true;
        if (n.st.creation.isFolder) ctx.structural = true;
        else ctx.removed.push_back(slot);
    }
    n.dead = true;
    ctx.dead.push_back(slot);
    index.erase(it);
}

void Catalog::Impl::mergeBlob(const std::string& name, const Lww<std::optional<BlobRef>>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    if (v.value) ctx.candidates.push_back(FileRef{FileKind::Object, v.value->fileId});
    auto& current = blobs[name];
    if (!wins(v, current)) return;
    if (current.value) releaseRef(FileKind::Object, current.value->fileId, ctx);
    current = v;
    if (v.value) addRef(FileKind::Object, v.value->fileId, v.value->size);
    ctx.result.changed = true;
}

void Catalog::Impl::mergeOriginal(const std::string& rid, const Lww<OriginalRecord>& v, ApplyContext& ctx) {
    seeStamp(v.stamp);
    ctx.candidates.push_back(FileRef{FileKind::Object, v.value.fileId});
    auto& entry = originals[rid];
    if (entry.deletedAt.hlc != 0 || !wins(v, entry.record)) return;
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
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, CreateItemOp>) {
                // Registers first: on a new item they then cost no tree rebuild.
                const std::string& id = body.item.id;
                mergeParent(id, {body.parent, s}, ctx);
                mergeName(id, {body.name, s}, ctx);
                mergeHidden(id, {body.hidden, s}, ctx);
                mergeCaption(id, {body.caption, s}, ctx);
                mergeGeo(id, {body.geo, s}, ctx);
                mergeCreation(id, s, body.item, ctx);
            } else if constexpr (std::is_same_v<T, SetParentOp>) {
                mergeParent(body.id, {body.parent, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetNameOp>) {
                mergeName(body.id, {body.name, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetHiddenOp>) {
                mergeHidden(body.id, {body.hidden, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
                mergeCaption(body.id, {body.caption, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetGeoOp>) {
                mergeGeo(body.id, {body.geo, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetThumbOp>) {
                mergeThumb(body.id, {body.thumb, s}, ctx);
            } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
                mergePreview(body.id, {body.preview, s}, ctx);
            } else if constexpr (std::is_same_v<T, TombstoneOp>) {
                mergeTombstone(body.id, s, ctx);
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

void Catalog::Impl::mergeSnapshot(const SnapshotData& s, ApplyContext& ctx) {
    for (const auto& [id, stamp] : s.tombs) mergeTombstone(id, stamp, ctx);
    for (const auto& r : s.nodes) {
        if (r.created) mergeCreation(r.id, r.createdAt, r.creation, ctx);
        if (r.parent.stamp.hlc) mergeParent(r.id, r.parent, ctx);
        if (r.name.stamp.hlc) mergeName(r.id, r.name, ctx);
        if (r.hiddenMark.stamp.hlc) mergeHidden(r.id, r.hiddenMark, ctx);
        if (r.caption.stamp.hlc) mergeCaption(r.id, r.caption, ctx);
        if (r.geo.stamp.hlc) mergeGeo(r.id, r.geo, ctx);
        if (r.thumb.stamp.hlc) mergeThumb(r.id, r.thumb, ctx);
        if (r.preview.stamp.hlc) mergePreview(r.id, r.preview, ctx);
    }
    for (const auto& [name, v] : s.blobs) mergeBlob(name, v, ctx);
    for (const auto& [rid, e] : s.originals) {
        if (e.deletedAt.hlc) mergeOriginalDelete(rid, e.deletedAt, ctx);
        else mergeOriginal(rid, e.record, ctx);
    }
    if (s.superseded) mergeSuperseded(*s.superseded, ctx);
    for (const auto& name : s.covered) applied.insert(name);
}

void Catalog::Impl::finish(ApplyContext& ctx, std::string_view anchor) {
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
    for (const uint32_t slot : ctx.dead) {
        nodes[slot] = Node{};
        freeSlots.push_back(slot);
    }

    auto& candidates = ctx.candidates;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (auto& c : candidates) {
        if (!refs.count(c)) ctx.result.obsolete.push_back(std::move(c));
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
