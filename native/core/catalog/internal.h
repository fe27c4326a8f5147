// Private state of Catalog, shared by its implementation files.
#pragma once

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "catalog/catalog.h"

namespace nla::catalog {

inline constexpr uint32_t kRoot = UINT32_MAX;  // parent slot of the root's children
using Id16 = std::array<uint8_t, 16>;

// --- small helpers (naming.cpp) ---
bool isLowerHex(std::string_view s, size_t length);
bool isItemId(std::string_view s);             // 32 lower-case hex digits
bool isOptionalId(std::string_view s);         // "" or an item id
bool isOptionalSha(std::string_view s);        // "" or 64 lower-case hex digits
bool isValidUtf8(std::string_view s);
// 32 hex digits (any case) → bytes; nullopt otherwise.
std::optional<Id16> parseId16(std::string_view s);
std::string lowerAscii(std::string_view s);

// Deterministic order of two values of one register kind (tie-break of equal stamps).
int compareValue(const std::string& a, const std::string& b);
int compareValue(bool a, bool b);
int compareValue(const Geo& a, const Geo& b);
int compareValue(const Thumb& a, const Thumb& b);
int compareValue(const Preview& a, const Preview& b);
int compareValue(const std::optional<BlobRef>& a, const std::optional<BlobRef>& b);
int compareValue(const OriginalRecord& a, const OriginalRecord& b);
int compareValue(const ItemCreation& a, const ItemCreation& b);
int compareValue(const Superseded& a, const Superseded& b);

// True when `incoming` beats `current` (stamp first, then value).
template <class T>
bool wins(const Lww<T>& incoming, const Lww<T>& current) {
    if (incoming.stamp != current.stamp) return incoming.stamp > current.stamp;
    return compareValue(incoming.value, current.value) > 0;
}

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One slot of the item table: merged state plus the materialised view.
struct Node {
    ItemState st;
    bool used = false;
    bool created = false;  // creation fields known (else only early registers arrived)
    bool dead = false;     // tombstoned during the current apply; freed at its end
    uint64_t serial = 0;   // distinguishes successive users of a slot

    // Materialised view (valid for created nodes).
    bool attached = false;  // placed in the tree at least once
    uint32_t parent = kRoot;
    std::vector<uint32_t> children;
    Id16 id16{};
    std::u16string lowerName;
    bool dotName = false;        // name starts with "."
    bool secretName = false;     // file named "*.pvsecret" (any case)
    bool passwordsName = false;  // folder named exactly ".passwords"
    bool cjkName = false;
    bool media = false;          // image/video name or live still
    bool passwordsRoot = false;  // ".passwords" folder at the root
    bool marked = false;         // E: own mark or a marked ancestor
    bool dotTree = false;        // D: below a dot-named folder (other than the root ".passwords")
    bool passwordTree = false;   // below any folder named ".passwords"
    bool hidden = false;         // H: the filter state
};

struct OriginalEntry {
    Lww<OriginalRecord> record;
    Stamp deletedAt;  // hlc 0 = not discarded
};

struct QueryEntry {
    uint64_t time;
    Id16 id;
    uint32_t slot;
    uint64_t serial;
};

struct QueryData {
    bool useOriginTime = false;
    std::vector<QueryEntry> entries;  // sorted by (time, id)
};

struct QueryTable {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::list<uint64_t> lru;  // least recently used first
    struct Slot {
        std::shared_ptr<const QueryData> data;
        std::list<uint64_t>::iterator lruPos;
    };
    std::unordered_map<uint64_t, Slot> open;
};

// Per-apply bookkeeping.
struct ApplyContext {
    ApplyResult result;
    bool structural = false;             // full tree rebuild needed
    std::vector<uint32_t> newFiles;      // created file nodes to attach
    std::vector<uint32_t> touched;       // nodes whose name or mark changed
    std::vector<uint32_t> removed;       // attached file nodes tombstoned
    std::vector<uint32_t> dead;          // slots to free at the end
    std::vector<FileRef> candidates;     // files that may have lost their last reference
};

// Decoded snapshot, validated, not yet merged.
struct SnapshotData {
    struct NodeRec {
        std::string id;
        bool created = false;
        Stamp createdAt;
        ItemCreation creation;
        Lww<std::string> parent, name, caption;
        Lww<bool> hiddenMark;
        Lww<Geo> geo;
        Lww<Thumb> thumb;
        Lww<Preview> preview;
    };
    std::vector<std::string> covered;
    std::vector<NodeRec> nodes;
    std::vector<std::pair<std::string, Stamp>> tombs;
    std::vector<std::pair<std::string, Lww<std::optional<BlobRef>>>> blobs;
    std::vector<std::pair<std::string, OriginalEntry>> originals;
    std::optional<Lww<Superseded>> superseded;
};

SnapshotData decodeSnapshot(std::span<const uint8_t> body);

struct Catalog::Impl {
    std::vector<Node> nodes;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> index;  // id → slot
    std::unordered_map<std::string, Stamp, StringHash, std::equal_to<>> tombs;
    std::vector<uint32_t> rootChildren;
    std::map<std::string, Lww<std::optional<BlobRef>>, std::less<>> blobs;
    std::map<std::string, OriginalEntry, std::less<>> originals;
    std::optional<Lww<Superseded>> superseded;
    std::set<std::string, std::less<>> applied;
    std::map<std::string, std::vector<FileRef>> gc;
    struct RefCount {
        uint32_t count = 0;
        uint64_t size = 0;
    };
    std::map<FileRef, RefCount> refs;
    uint64_t nextSerial = 1;
    uint64_t maxHlc = 0;
    uint64_t visibilityRevision = 0;
    uint64_t changeRevision = 0;
    mutable QueryTable queries;

    // Grows the slot table once for a batch (geometrically, never to the exact size).
    void reserveNodes(size_t more) {
        const size_t needed = nodes.size() + more;
        if (needed > nodes.capacity()) nodes.reserve(std::max(needed, nodes.capacity() * 2));
    }

    // merge.cpp
    uint32_t slotFor(const std::string& id);  // existing or new (uncreated) node
    const Node* live(std::string_view id) const;
    void addRef(FileKind kind, const std::string& fileId, uint64_t size);
    void releaseRef(FileKind kind, const std::string& fileId, ApplyContext& ctx);
    void mergeCreation(const std::string& id, Stamp stamp, const ItemCreation& c, ApplyContext& ctx);
    void mergeParent(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx);
    void mergeName(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx);
    void mergeHidden(const std::string& id, const Lww<bool>& v, ApplyContext& ctx);
    void mergeCaption(const std::string& id, const Lww<std::string>& v, ApplyContext& ctx);
    void mergeGeo(const std::string& id, const Lww<Geo>& v, ApplyContext& ctx);
    void mergeThumb(const std::string& id, const Lww<Thumb>& v, ApplyContext& ctx);
    void mergePreview(const std::string& id, const Lww<Preview>& v, ApplyContext& ctx);
    void mergeTombstone(const std::string& id, Stamp stamp, ApplyContext& ctx);
    void mergeBlob(const std::string& name, const Lww<std::optional<BlobRef>>& v, ApplyContext& ctx);
    void mergeOriginal(const std::string& rid, const Lww<OriginalRecord>& v, ApplyContext& ctx);
    void mergeOriginalDelete(const std::string& rid, Stamp stamp, ApplyContext& ctx);
    void mergeSuperseded(const Lww<Superseded>& v, ApplyContext& ctx);
    void mergeOp(const Op& op, ApplyContext& ctx);
    void mergeSnapshot(const SnapshotData& s, ApplyContext& ctx);
    void finish(ApplyContext& ctx, std::string_view anchor);
    void seeStamp(Stamp s) { if (s.hlc > maxHlc) maxHlc = s.hlc; }

    // materialise.cpp
    void updateNameFlags(Node& n);
    void computeTreeFlags(uint32_t slot, ApplyContext& ctx);
    void recomputeSubtree(uint32_t slot, ApplyContext& ctx);
    void rebuildTree(ApplyContext& ctx);
    void attachFile(uint32_t slot, ApplyContext& ctx);
    uint32_t wantedParentSlot(const Node& n) const;

    // reads.cpp
    VaultItem toItem(const Node& n) const;
    const std::vector<uint32_t>* childrenOf(std::string_view parentId) const;

    // codec.cpp
    std::vector<uint8_t> encodeSnapshot() const;
};

bool admits(HiddenMode mode, bool hidden);
uint64_t effectiveTime(const ItemCreation& c, bool useOriginTime);

}  // namespace nla::catalog
