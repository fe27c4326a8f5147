// Private state of Catalog, shared by its implementation files.
#pragma once

#include <algorithm>
#include <array>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "catalog/catalog.h"
#include "catalog/flat_map.h"
#include "catalog/large_allocator.h"
#include "storage/cores.h"
#include "storage/utf8.h"

namespace nla::catalog {

inline constexpr uint32_t kRoot = UINT32_MAX;    // parent slot of the root's children
inline constexpr uint32_t kNoList = UINT32_MAX;  // Node::childList of a node without children
using Id16 = std::array<uint8_t, 16>;

struct Id16Hash {
  size_t operator()(const Id16& id) const noexcept { return static_cast<size_t>(hashId16(id)); }
};

// A referenced file in compact form: kind first, so the order matches FileRef's.
struct FileKey {
  FileKind kind = FileKind::Object;
  Id16 id{};
  auto operator<=>(const FileKey&) const = default;
};
inline bool sameKey(const FileKey& a, const FileKey& b) { return a.kind == b.kind && sameKey(a.id, b.id); }

struct FileKeyHash {
  size_t operator()(const FileKey& k) const noexcept {
    return static_cast<size_t>(hashId16(k.id) ^ mix64(static_cast<uint64_t>(k.kind)));
  }
};

// --- small helpers (naming.cpp) ---
bool isLowerHex(std::string_view s, size_t length);
bool isItemId(std::string_view s);       // 32 lower-case hex digits
bool isOptionalId(std::string_view s);   // "" or an item id
bool isOptionalSha(std::string_view s);  // "" or 64 lower-case hex digits
using nla::isValidUtf8;
// 32 hex digits (any case) → bytes; nullopt otherwise.
std::optional<Id16> parseId16(std::string_view s);
// An item id as the catalog stores it (32 lower-case hex digits) → bytes; nullopt otherwise.
std::optional<Id16> parseItemId(std::string_view s);
// Bytes of an id already checked to be 32 lower-case hex digits (ops and
// snapshots are validated before they are merged).
Id16 id16Of(std::string_view checkedHex);
// 32 lower-case hex digits.
std::string hexOf(const Id16& id);
inline FileRef toFileRef(const FileKey& k) { return FileRef{k.kind, hexOf(k.id)}; }
std::string lowerAscii(std::string_view s);
// The part of a name after its last ".", lower-cased as the name search
// lower-cases whole names (code point by code point, so it is the end of the
// lower-cased name); "" when the name has no ".".
std::u16string lowerExtension(std::string_view name);
// True for a lower-cased extension (no dot) of a photo or video name.
bool isMediaExtensionLowered(std::u16string_view ext);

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
template<class T>
bool wins(const Lww<T>& incoming, const Lww<T>& current) {
  if (incoming.stamp != current.stamp) return incoming.stamp > current.stamp;
  return compareValue(incoming.value, current.value) > 0;
}

// An optional id (16 bytes) or content hash (32 bytes) in binary form; absent
// stands for the empty text. The order is that of the text: absent first,
// then the lower-case hex digits, whose order is the bytes' order.
template<size_t N>
struct OptBytes {
  std::array<uint8_t, N> bytes{};
  bool present = false;
  bool operator==(const OptBytes&) const = default;
  auto operator<=>(const OptBytes& o) const {
    if (present != o.present) return present <=> o.present;
    return bytes <=> o.bytes;
  }
};
using OptId = OptBytes<16>;
using OptSha = OptBytes<32>;

// "" or lower-case hex digits (already checked) → binary; and back.
OptId optIdOf(std::string_view checkedHex);
OptSha optShaOf(std::string_view checkedHex);
std::string hexOf(const OptId& id);
std::string hexOf(const OptSha& sha);

// Creation fields of an item in binary form (the id is the node's). The
// members are ordered for a compact node; the comparison takes them in
// ItemCreation's order, so that two creations of one id compare as their
// ItemCreation forms do.
struct Creation {
  uint64_t size = 0;
  uint64_t addedMs = 0;
  uint64_t originMs = 0;
  uint32_t epoch = 0;
  OptSha sha256;
  OptId livePartner;
  OptId file;
  uint8_t originKind = 0;
  bool isFolder = false;
  bool isMotionPart = false;
  bool operator==(const Creation&) const = default;
  std::strong_ordering operator<=>(const Creation& o) const {
    return std::tie(isFolder, size, sha256, addedMs, originMs, originKind, livePartner, isMotionPart, file, epoch) <=>
           std::tie(o.isFolder, o.size, o.sha256, o.addedMs, o.originMs, o.originKind, o.livePartner, o.isMotionPart,
                    o.file, o.epoch);
  }
};
Creation creationOf(const ItemCreation& c);
// The fields of `from` into c in text form (c.id is left as it is).
void setCreationFields(ItemCreation& c, const Creation& from);

// The colour is a value and a flag rather than a std::optional, which
// keeps the struct at 32 bytes instead of 40. Ordered as Thumb: file, size, colour.
struct ThumbRef {
  uint64_t size = 0;
  uint32_t colourValue = 0;  // 0 without a colour
  OptId file;
  bool hasColour = false;
  ThumbRef() = default;
  ThumbRef(const OptId& f, uint64_t bytes, std::optional<uint32_t> c)
      : size(bytes), colourValue(c.value_or(0)), file(f), hasColour(c.has_value()) {}
  std::optional<uint32_t> colour() const { return hasColour ? std::optional<uint32_t>(colourValue) : std::nullopt; }
  bool operator==(const ThumbRef&) const = default;
  std::strong_ordering operator<=>(const ThumbRef& o) const {
    if (const auto c = std::tie(file, size) <=> std::tie(o.file, o.size); c != 0) return c;
    return colour() <=> o.colour();
  }
};
struct PreviewRef {
  uint64_t size = 0;
  OptId file;
  bool operator==(const PreviewRef&) const = default;
  std::strong_ordering operator<=>(const PreviewRef& o) const {
    return std::tie(file, size) <=> std::tie(o.file, o.size);
  }
};
inline ThumbRef thumbRefOf(const Thumb& t) { return {optIdOf(t.fileId), t.size, t.colour}; }
inline PreviewRef previewRefOf(const Preview& p) { return {p.size, optIdOf(p.fileId)}; }

int compareValue(const OptId& a, const OptId& b);
int compareValue(const ThumbRef& a, const ThumbRef& b);
int compareValue(const PreviewRef& a, const PreviewRef& b);
int compareValue(const Creation& a, const Creation& b);

// Where a name's text sits in a NameStore.
struct NameRef {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The names of the items, back to back in one buffer. A renamed item's new
// name is appended and its old text stays unused until the buffer is remade.
struct NameStore {
  std::vector<char, LargeAllocator<char>> text;
  size_t unused = 0;  // bytes no name refers to
  std::string_view view(NameRef r) const { return {text.data() + r.offset, r.length}; }
  NameRef add(std::string_view name) {
    if (text.size() + name.size() > UINT32_MAX) throw CatalogError("catalog names exceed their store");
    const NameRef r{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(name.size())};
    text.insert(text.end(), name.begin(), name.end());
    return r;
  }
};

// Registers of an item, in the order of a snapshot's item record; bit i of
// its masks is register i.
enum RegisterBit : uint8_t { kParent, kName, kHidden, kCaption, kGeo, kThumb, kPreview, kRegisterCount };
// The registers kParent … kGeo: an item's creation writes them all with its
// own stamp, and few are written again, so a node notes which stamp each
// carries instead of holding it (see Node::stampKinds).
inline constexpr uint8_t kCreationRegisters = 5;
enum class StampKind : uint8_t {
  None,      // never written
  Creation,  // the node's createdAt (a created node only)
  Own,       // its own: in the catalog's OwnStampTable (a decoded record's in SnapshotData::ownStamps)
};
// A decoded record's stamps of registers kParent … kGeo of kind Own (the others unused).
using OwnStamps = std::array<Stamp, kCreationRegisters>;
// The stamps of kind Own of the catalog's nodes, one entry per register
// (32 bytes), so that an item written again later costs only the registers
// written, and a slot's entries go when it is freed.
struct OwnStampKey {
  uint32_t slot = 0;
  uint32_t reg = 0;
};
inline bool sameKey(const OwnStampKey& a, const OwnStampKey& b) { return a.slot == b.slot && a.reg == b.reg; }
struct OwnStampKeyHash {
  size_t operator()(const OwnStampKey& k) const noexcept {
    return static_cast<size_t>(mix64(uint64_t{k.slot} << 3 | k.reg));
  }
};
using OwnStampTable = FlatMap<OwnStampKey, Stamp, OwnStampKeyHash>;

// One slot of the item table: merged state in compact form plus the
// materialised view. Ids, file ids and hashes are binary; the name lives in
// the catalog's NameStore, a caption in its caption table, and the stamps of
// the registers that do not carry the creation's in its OwnStampTable.
// The members are ordered for size; the flags are bit fields in three
// groups, each written at other times (merges; the slot's use; the
// materialised view), as threads that read one group while another is
// written may run at once (see adoptRecords and finish).
struct Node {
  Id16 id16{};
  Stamp createdAt;
  Stamp thumbStamp;    // hlc 0 = never written
  Stamp previewStamp;  // hlc 0 = never written
  Creation creation;
  uint64_t serial = 0;  // distinguishes successive users of a slot
  ThumbRef thumb;
  PreviewRef preview;
  NameRef name;
  Geo geo;
  uint32_t parentSlot = kRoot;
  // The node's children, as an index into Impl::childLists: only folders
  // have any, so the many files carry no list of their own.
  uint32_t childList = kNoList;
  OptId parent;  // absent = root

  // Merged state.
  bool created : 1 = false;                          // creation fields known (else only early registers arrived)
  bool hiddenMark : 1 = false;                       // the item's own hidden mark
  uint16_t stampKinds : 2 * kCreationRegisters = 0;  // StampKind of register i in bits 2i, 2i + 1

  bool used = false;
  bool dead = false;  // tombstoned during the current apply; freed at its end

  // Materialised view (valid for created nodes).
  bool attached : 1 = false;       // placed in the tree at least once
  bool dotName : 1 = false;        // name starts with "."
  bool secretName : 1 = false;     // file named "*.pvsecret" (any case)
  bool passwordsName : 1 = false;  // folder named exactly ".passwords"
  bool media : 1 = false;          // image/video name or live still
  bool passwordsRoot : 1 = false;  // ".passwords" folder at the root
  bool marked : 1 = false;         // E: own mark or a marked ancestor
  bool dotTree : 1 = false;        // D: below a dot-named folder (other than the root ".passwords")
  bool passwordTree : 1 = false;   // below any folder named ".passwords"
  bool hidden : 1 = false;         // H: the filter state
};
static_assert(sizeof(Node) <= 288, "the node table takes sizeof(Node) bytes an item");

inline StampKind stampKind(const Node& n, RegisterBit r) { return static_cast<StampKind>(n.stampKinds >> (2 * r) & 3); }
inline void setStampKind(Node& n, RegisterBit r, StampKind kind) {
  n.stampKinds = static_cast<uint16_t>((n.stampKinds & ~(3u << (2 * r))) | static_cast<unsigned>(kind) << (2 * r));
}
// True when some register of kParent … kGeo has a stamp of its own.
inline bool hasOwnStamps(const Node& n) {
  constexpr unsigned kOwnBits = 0b1010101010;  // the high bit of each kind is set only for Own
  static_assert(static_cast<unsigned>(StampKind::Own) == 2);
  return (n.stampKinds & kOwnBits) != 0;
}
// True when register r was ever written.
inline bool hasRegister(const Node& n, RegisterBit r) {
  if (r == kThumb) return n.thumbStamp.hlc != 0;
  if (r == kPreview) return n.previewStamp.hlc != 0;
  return stampKind(n, r) != StampKind::None;
}
// Stamp of register r of a decoded record (hlc 0 = never written); `own`:
// its stamps of kind Own, needed only when the register's stamp is of that kind.
inline Stamp registerStamp(const Node& n, RegisterBit r, const OwnStamps* own) {
  if (r == kThumb) return n.thumbStamp;
  if (r == kPreview) return n.previewStamp;
  switch (stampKind(n, r)) {
    case StampKind::Creation:
      return n.createdAt;
    case StampKind::Own:
      return (*own)[r];
    default:
      return {};
  }
}

// Threads a large batch of work is spread over: one per core this process
// may run on, at most 8 (more runs than cores would leave the last ones to
// run after the others).
inline size_t concurrentRuns() { return std::min<size_t>(8, usableCores()); }

// Calls fn(k) for every k below runs: k = 0 on this thread, the others on
// threads of their own.
template<class Fn>
void forRuns(size_t runs, Fn&& fn) {
  std::vector<std::future<void>> work;
  for (size_t k = 1; k < runs; ++k) work.push_back(std::async(std::launch::async, [&fn, k] { fn(k); }));
  fn(0);
  for (auto& w : work) w.get();
}

using CaptionTable = std::unordered_map<Id16, std::string, Id16Hash>;

// The node table's allocator: LargeAllocator's, but while a table grows by
// growUnmade its new nodes are left unmade, for threads that each make their
// range of nodes in place as they decode them (see decodeRecords): every node
// of a large snapshot is then written once instead of twice.
template<class T>
struct NodeAllocator : LargeAllocator<T> {
  template<class U>
  struct rebind {
    using other = NodeAllocator<U>;
  };
  NodeAllocator() = default;
  template<class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  static inline thread_local bool leaveUnmade = false;
  template<class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      if (leaveUnmade) return;
    }
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using NodeVector = std::vector<Node, NodeAllocator<Node>>;

// Grows the table to n nodes, leaving the new ones unmade: the caller makes
// each (placement new) before anything reads it. A table dropped with nodes
// still unmade costs nothing, as nodes need no destruction.
inline void growUnmade(NodeVector& nodes, size_t n) {
  static_assert(std::is_trivially_destructible_v<Node>);
  struct Leave {
    Leave() { NodeAllocator<Node>::leaveUnmade = true; }
    ~Leave() { NodeAllocator<Node>::leaveUnmade = false; }
  } leave;
  nodes.resize(n);
}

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

inline bool entryLess(const QueryEntry& a, const QueryEntry& b) {
  if (a.time != b.time) return a.time < b.time;
  return a.id < b.id;
}

// What the timeline queries and the name search test of a slot, one byte per
// slot, so that they scan a compact array instead of the nodes. Kept current
// wherever a field behind it changes (creation, name, location, tree flags,
// death); 0 for a slot that is not a live item in the tree.
enum SlotBit : uint8_t {
  kSlotInTree = 1,    // live and placed in the tree
  kSlotFolder = 2,    //
  kSlotMotion = 4,    // motion part of a live photo
  kSlotArtefact = 8,  // "*.pvsecret" file or below a ".passwords" folder
  kSlotMedia = 16,    // Node::media
  kSlotGeo = 32,      // has a location
  kSlotHidden = 64,   // Node::hidden
};

using OrderList = std::vector<QueryEntry, LargeAllocator<QueryEntry>>;

// Every live file (not folder) in timeline order for one kind of effective
// time, kept sorted as items come and go, so that opening a query picks the
// matching entries instead of sorting. The main list never changes once made
// (open queries share it); a removed entry is only marked. New entries gather
// in a small sorted side list; a new main list is made when the side list
// grows past its limit or half of the main list is removed.
class TimeOrder {
 public:
  // Adds entries (any order); their (time, id) must not be in the order.
  // A large batch is sorted through `scratch` when given (see sortEntries).
  void insert(OrderList batch, OrderList* scratch = nullptr);
  // Removes the entry of (time, id) if present.
  void remove(uint64_t time, const Id16& id);
  const std::shared_ptr<const OrderList>& main() const { return main_; }
  bool removed(size_t mainIndex) const { return removed_[mainIndex]; }
  const OrderList& recent() const { return recent_; }

 private:
  static constexpr size_t kRecentLimit = 2048;
  void remake(OrderList batch);
  std::shared_ptr<const OrderList> main_ = std::make_shared<const OrderList>();
  std::vector<bool> removed_;  // by main index
  size_t removedCount_ = 0;
  OrderList recent_;
};

// An open query: the main list of the order at its open, a bit for each of
// its entries that the query holds, and the matching entries of the side list
// with their positions. Positions count the picked main entries and the side
// entries merged in timeline order.
struct QueryData {
  bool useOriginTime = false;
  std::shared_ptr<const OrderList> main;
  std::vector<uint64_t> picked;  // bit i of word i / 64: main entry i
  std::vector<uint64_t> before;  // picked bits in the words before each word (one more at the end)
  std::vector<QueryEntry> side;  // sorted
  std::vector<uint64_t> sideAt;  // position of each side entry, ascending
  uint64_t total = 0;

  // Picked main entries before main index i.
  uint64_t rank(size_t i) const {
    const uint64_t word = i % 64 ? picked[i / 64] & ((uint64_t{1} << (i % 64)) - 1) : 0;
    return before[i / 64] + static_cast<uint64_t>(__builtin_popcountll(word));
  }
  // Main index of the picked main entry of rank r (r below the picked count).
  size_t select(uint64_t r) const;
  // The first picked main index after i, or the main list's size.
  size_t nextPicked(size_t i) const;
  // The entry at a position below total.
  const QueryEntry& at(uint64_t position) const;
  // Position of the entry of (time, id), if the query holds it.
  std::optional<uint64_t> find(const QueryEntry& key) const;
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

// Lower-cased names for the name search, made by its first call (opening a
// vault does not need them: a large vault's open would lower-case a million
// names and fill tens of MiB that a session without a search never reads)
// and kept current by every later name change.
// All names sit in one buffer; a name change appends and leaves the old text
// unused until the next remake.
// One bit per kind of code unit in a text (letters and digits each their own,
// the rest shared). A name can only match a token whose signature is a subset
// of its own, so most names are ruled out without scoring them.
uint64_t charSignature(std::u16string_view text);

struct SearchNames {
  struct Entry {         // 16 bytes
    uint64_t chars = 0;  // charSignature of the lower-cased name
    uint32_t offset = 0;
    uint32_t length : 31 = 0;
    uint32_t cjk : 1 = 0;  // holds a CJK code point (the App then tries pinyin)
  };
  std::mutex mutex;  // guards the first making against concurrent searches
  bool ready = false;
  std::vector<char16_t, LargeAllocator<char16_t>> text;
  std::vector<Entry, LargeAllocator<Entry>> entries;  // by slot; valid for created, live nodes
  size_t unused = 0;                                  // code units of text no entry refers to
};

// Per-apply bookkeeping.
struct ApplyContext {
  ApplyResult result;
  bool structural = false;         // full tree rebuild needed
  std::vector<uint32_t> newFiles;  // created file nodes to attach
  std::vector<uint32_t> touched;   // nodes whose name or mark changed
  std::vector<uint32_t> removed;   // attached file nodes tombstoned
  std::vector<uint32_t> dead;      // slots to free at the end
  // Timeline order changes: files whose creation arrived or changed, and the
  // (added time, effective origin time, id) of entries to take out.
  std::vector<uint32_t> ordered;
  // The timeline entries of `ordered` (by added time; by origin time), made
  // while a snapshot's records were taken in and each node was at hand
  // anyway; used while `ordered` still holds just the `slots` they came from.
  struct PreparedOrders {
    OrderList added;
    OrderList origin;
    size_t slots = 0;
  };
  std::optional<PreparedOrders> prepared;
  struct OrderKey {
    uint64_t added;
    uint64_t origin;
    Id16 id;
  };
  std::vector<OrderKey> unordered;
  // Files that may have lost their last reference: every file a merge
  // displaced, and every file an incoming value named but was not taken.
  std::vector<FileKey> candidates;
};

// Decoded snapshot, validated, not yet merged. Item records are decoded
// straight into nodes (id, id16, merged state and `created` set; everything
// else default), so that a snapshot opening an empty catalog becomes its node
// table without a copy.
struct SnapshotData {
  std::vector<std::string> covered;
  NodeVector nodes;
  NameStore names;  // the records' names
  // The records' captions other than "", by record index (ascending).
  std::vector<std::pair<uint32_t, std::string>> captions;
  // The records' stamps of kind Own, by record index (ascending).
  std::vector<std::pair<uint32_t, OwnStamps>> ownStamps;
  bool nodesAscending = true;  // ids strictly ascending (no id twice), as written by snapshot()
  bool emptyRecords = false;   // some record carries neither creation nor register
  std::vector<std::pair<Id16, Stamp>> tombs;
  std::vector<std::pair<Id16, Id16>> successors;  // (old id, new id), ascending
  std::vector<std::pair<std::string, Lww<std::optional<BlobRef>>>> blobs;
  std::vector<std::pair<std::string, OriginalEntry>> originals;
  std::optional<Lww<Superseded>> superseded;
};

SnapshotData decodeSnapshot(std::span<const uint8_t> body);

struct Catalog::Impl {
  NodeVector nodes;
  NameStore names;          // names of the nodes
  CaptionTable captions;    // captions other than "", by item id
  OwnStampTable ownStamps;  // stamps of kind Own, by slot and register
  std::vector<uint32_t> freeSlots;
  FlatMap<Id16, uint32_t, Id16Hash> index;  // id → slot of a used, not dead node
  FlatMap<Id16, Stamp, Id16Hash> tombs;     // deleted ids, for good
  // Ids that moved to new ids (RekeyItemOp) → the ids they moved to, for
  // good; such an id is gone as a tombstoned one is, but writes to it
  // reach its successors. Usually one successor; two devices that both
  // gave an item new content give it two, and both items stay.
  std::map<Id16, std::vector<Id16>> successors;
  std::vector<uint32_t> rootChildren;
  // The children of the folders that have any (see Node::childList); remade
  // with the tree, so a list whose folder is gone waits at most until then.
  std::vector<std::vector<uint32_t>> childLists;
  std::map<std::string, Lww<std::optional<BlobRef>>, std::less<>> blobs;
  std::map<std::string, OriginalEntry, std::less<>> originals;
  std::optional<Lww<Superseded>> superseded;
  std::set<std::string, std::less<>> applied;
  std::map<std::string, std::vector<FileRef>> gc;
  // A referenced file's count and size, in 4-byte words: a slot of the
  // reference table then takes 32 bytes instead of 40.
  struct RefCount {
    uint32_t count = 0;
    std::array<uint32_t, 2> sizeWords{};
    uint64_t size() const { return uint64_t{sizeWords[1]} << 32 | sizeWords[0]; }
    void setSize(uint64_t size) { sizeWords = {static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)}; }
  };
  FlatMap<FileKey, RefCount, FileKeyHash> refs;
  // A large snapshot's file references, still being counted on a thread of
  // their own while the tree and orders are built (see adoptRecords). Every
  // use of `refs` on the merging thread waits for it first.
  std::future<void> referencing;
  uint64_t nextSerial = 1;
  uint64_t maxHlc = 0;
  uint64_t visibilityRevision = 0;
  uint64_t changeRevision = 0;
  mutable QueryTable queries;
  mutable SearchNames searchNames;
  std::vector<uint8_t> slotBits;  // SlotBit flags by slot
  TimeOrder orders[2];            // by added time; by origin time where known

  // Work on this many items or more (a vault's catalog at open) is spread
  // over threads of its own.
  static constexpr size_t kConcurrentBatch = 8192;

  // Recomputes slotBits of one slot from its node.
  void refreshSlotBits(uint32_t slot);
  // Notes a created file's timeline entries for removal (before its creation changes or it dies).
  void noteUnordered(const Node& n, ApplyContext& ctx);
  void updateOrders(ApplyContext& ctx);

  // Grows the slot table once for a batch (geometrically, never to the exact size).
  void reserveNodes(size_t more) {
    const size_t needed = nodes.size() + more;
    if (needed > nodes.capacity()) nodes.reserve(std::max(needed, nodes.capacity() * 2));
  }

  // A register's stamp (hlc 0 = never written) of a node of the table.
  Stamp stampOf(const Node& n, RegisterBit r) const {
    if (r < kCreationRegisters && stampKind(n, r) == StampKind::Own)
      return *ownStamps.find({static_cast<uint32_t>(&n - nodes.data()), r});
    return registerStamp(n, r, nullptr);
  }

  // merge.cpp
  // Sets the stamp (hlc not 0) of a register kParent … kGeo of a slot's node.
  void setStamp(uint32_t slot, RegisterBit r, Stamp stamp);
  // Sets the creation stamp of a slot's created node; its registers keep their stamps.
  void setCreatedAt(uint32_t slot, Stamp stamp);
  // Slot of the node of a checked id: the existing one or a new, uncreated one.
  uint32_t slotFor(const Id16& key);
  // Slot for merging into item `id`; nullopt when the id is deleted. The
  // files named by a value dropped that way are noted by the caller.
  std::optional<uint32_t> mergeSlot(const std::string& id);
  const Node* live(std::string_view id) const;
  void addRef(const FileKey& key, uint64_t size);
  void countRef(const FileKey& key, uint64_t size);  // without waiting for `referencing`
  void awaitReferences() {
    if (referencing.valid()) referencing.get();
  }
  void addRef(FileKind kind, const OptId& file, uint64_t size);  // absent = no file
  void releaseRef(FileKind kind, const OptId& file, ApplyContext& ctx);
  static void noteCandidate(FileKind kind, const OptId& file, ApplyContext& ctx);
  // Register merges into the node of a slot (the id is known not to be deleted).
  void mergeCreation(uint32_t slot, Stamp stamp, const Creation& c, ApplyContext& ctx);
  void mergeParent(uint32_t slot, Lww<OptId> v, ApplyContext& ctx);
  void mergeName(uint32_t slot, Stamp stamp, std::string_view name, ApplyContext& ctx);
  void mergeHidden(uint32_t slot, Lww<bool> v, ApplyContext& ctx);
  void mergeCaption(uint32_t slot, Stamp stamp, std::string_view caption, ApplyContext& ctx);
  void mergeGeo(uint32_t slot, Lww<Geo> v, ApplyContext& ctx);
  void mergeThumb(uint32_t slot, Lww<ThumbRef> v, ApplyContext& ctx);
  void mergePreview(uint32_t slot, Lww<PreviewRef> v, ApplyContext& ctx);
  void mergeTombstone(const Id16& key, Stamp stamp, ApplyContext& ctx);
  // Frees the node of a deleted id, if it has one.
  void removeNode(const Id16& key, ApplyContext& ctx);
  // Releases a node's files and takes it out of the tree and the timeline.
  void dropFiles(uint32_t slot, ApplyContext& ctx);
  // Turns the node of a moved id into one of registers only: its content,
  // thumbnail and preview go, and it leaves the tree and the timeline.
  void retireNode(const Id16& key, ApplyContext& ctx);
  // True when the id is deleted or moved: nothing merges into its own node.
  bool gone(const Id16& key) const { return tombs.contains(key) || successors.contains(key); }
  // Calls fn with the slot of every node a register write to `key` lands
  // on: its own and, for a moved id, those of the ids it moved to (again
  // and again); none for a deleted id.
  template<class Fn>
  void forTargets(const Id16& key, Fn&& fn);
  // Records that `from` moved to `to`: the registers `from` holds go along,
  // its node keeps only them (retireNode), and a deletion of `from` deletes `to`.
  void mergeSuccessor(const Id16& from, const Id16& to, ApplyContext& ctx);
  void mergeRekey(const RekeyItemOp& op, Stamp stamp, ApplyContext& ctx);
  // The registers of `from` (parent … geo) merged into the node of `slot`.
  void mergeRegisters(uint32_t slot, const Node& from, std::string_view name, std::string_view caption,
                      const Stamp (&stamps)[kRegisterCount], ApplyContext& ctx);
  void mergeBlob(const std::string& name, const Lww<std::optional<BlobRef>>& v, ApplyContext& ctx);
  void mergeOriginal(const std::string& rid, const Lww<OriginalRecord>& v, ApplyContext& ctx);
  void mergeOriginalDelete(const std::string& rid, Stamp stamp, ApplyContext& ctx);
  void mergeSuperseded(const Lww<Superseded>& v, ApplyContext& ctx);
  void mergeOp(const Op& op, ApplyContext& ctx);
  void mergeSnapshot(SnapshotData& s, ApplyContext& ctx);
  // `own`: the record's stamps of kind Own, if it has any.
  void mergeRecord(const Node& r, std::string_view name, std::string_view caption, const OwnStamps* own,
                   ApplyContext& ctx);
  bool adoptRecords(SnapshotData& s, ApplyContext& ctx);
  void finish(ApplyContext& ctx, std::string_view anchor);
  // Remakes the name store when most of it is left from earlier names.
  void compactNames();
  void seeStamp(Stamp s) {
    if (s.hlc > maxHlc) maxHlc = s.hlc;
  }

  // Item fields in their text forms.
  std::string_view nameOf(const Node& n) const { return names.view(n.name); }
  std::string_view captionOf(const Node& n) const;
  ItemState stateOf(const Node& n) const;

  // materialise.cpp
  void updateNameFlags(uint32_t slot);
  // Search names: the lower-cased name of a slot (after ensureSearchNames).
  void ensureSearchNames() const;
  void appendSearchName(uint32_t slot) const;
  std::u16string_view searchName(uint32_t slot) const;
  void computeTreeFlags(uint32_t slot, ApplyContext& ctx);
  // computeTreeFlags without the context: true when the visibility changed.
  // Writes only the slot's own node and slot bits (which must be large
  // enough), so that slots whose parents are done may run at once.
  bool treeFlags(uint32_t slot);
  void recomputeSubtree(uint32_t slot, ApplyContext& ctx);
  void rebuildTree(ApplyContext& ctx);
  void attachFile(uint32_t slot, ApplyContext& ctx);
  uint32_t wantedParentSlot(const Node& n) const;
  // The children of a node (an empty list for one without any).
  const std::vector<uint32_t>& childrenOf(const Node& n) const {
    static const std::vector<uint32_t> kNone;
    return n.childList == kNoList ? kNone : childLists[n.childList];
  }
  // The children of a slot (kRoot: the root's), given a list when it has none.
  std::vector<uint32_t>& childrenToFill(uint32_t slot) {
    if (slot == kRoot) return rootChildren;
    Node& n = nodes[slot];
    if (n.childList == kNoList) {
      n.childList = static_cast<uint32_t>(childLists.size());
      childLists.emplace_back();
    }
    return childLists[n.childList];
  }

  // reads.cpp
  VaultItem toItem(const Node& n) const;
  const std::vector<uint32_t>* childrenOf(std::string_view parentId) const;

  // codec.cpp
  std::vector<uint8_t> encodeSnapshot() const;
};

bool admits(HiddenMode mode, bool hidden);
uint64_t effectiveTime(const ItemCreation& c, bool useOriginTime);
inline uint64_t effectiveTime(const Creation& c, bool useOriginTime) {
  return (useOriginTime && c.originMs > 0) ? c.originMs : c.addedMs;
}

}  // namespace nla::catalog
