// The vault catalog: a state-based CRDT (last-writer-wins registers with
// tombstones) fed by operation segments, plus the materialised tree and every
// read the App makes on it (listings, look-ups, timeline queries, name
// search). Plain C++; no file I/O and no cryptography: segments and snapshots
// go in and out as plain byte buffers that the storage layer seals and stores.
//
// Thread safety: every const member is a pure read and may run concurrently
// with other const members (the caller holds a shared lock). The query table
// behind openQuery/queryPage/queryIndex/closeQuery has its own mutex, so those
// are const too. Non-const members need exclusive access.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nla::catalog {

// ---------------------------------------------------------------------------
// Errors

// A call the catalog refuses (unknown query, invalid op). what() is safe to log.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A segment or snapshot body that is malformed, truncated or of an unknown
// version. Nothing is applied when decoding fails.
class DecodeError : public CatalogError {
 public:
  using CatalogError::CatalogError;
};

// ---------------------------------------------------------------------------
// Basic values

inline constexpr int32_t kNoCoordinate = INT32_MIN;  // "no location" in both fields

enum class HiddenMode : uint8_t { Exclude = 0, Include = 1, Only = 2 };

// Wire value 0..2 → mode; anything else → nullopt.
std::optional<HiddenMode> hiddenModeFromWire(uint8_t value);

// Version stamp of one op: hybrid logical clock (ms << 16 | counter), then the
// writing device id as tie-break. A stamp with hlc 0 is "never written".
struct Stamp {
  uint64_t hlc = 0;
  uint64_t device = 0;
  auto operator<=>(const Stamp&) const = default;
};

// Hybrid logical clock of one device. Not thread-safe (the vault guards it).
class Hlc {
 public:
  explicit Hlc(uint64_t last = 0) : last_(last) {}
  // Next stamp for a local write at wall time wallMs; strictly increasing.
  uint64_t now(uint64_t wallMs);
  // Take a stamp seen from another device into account (never goes back).
  void observe(uint64_t remote);
  // Last stamp issued or observed (persist it in the local state).
  uint64_t last() const { return last_; }

 private:
  uint64_t last_;
};

struct Geo {
  int32_t latE6 = kNoCoordinate;
  int32_t lonE6 = kNoCoordinate;
  bool operator==(const Geo&) const = default;
};

// Stored thumbnail: file in thumbs/ (fileId "" = none), its plain size, and the
// representative colour (low 24 bits RGB) when known.
struct Thumb {
  std::string fileId;
  uint64_t size = 0;
  std::optional<uint32_t> colour;
  bool operator==(const Thumb&) const = default;
};

// Stored browsing preview: file in previews/ (fileId "" = none) and its plain size.
struct Preview {
  std::string fileId;
  uint64_t size = 0;
  bool operator==(const Preview&) const = default;
};

// Immutable fields fixed when an item is created.
// Ids and file ids are 32 lower-case hex digits; sha256 is 64 lower-case hex
// or "" (folders); fileId is "" for folders; livePartnerId is "" or an id.
struct ItemCreation {
  std::string id;
  bool isFolder = false;
  uint64_t size = 0;   // plain bytes of the content
  std::string sha256;  // SHA-256 hex of the plain content
  uint64_t addedMs = 0;
  uint64_t originMs = 0;      // 0 = unknown
  uint8_t originKind = 0;     // 1..6, other = unknown
  std::string livePartnerId;  // on a live still: its motion part
  bool isMotionPart = false;  // the motion video of a live photo (never listed)
  std::string fileId;         // content file in objects/
  uint32_t epoch = 0;         // key epoch the content file is encrypted under
  bool operator==(const ItemCreation&) const = default;
};

template<class T>
struct Lww {
  T value{};
  Stamp stamp;  // hlc 0 = never written
  bool operator==(const Lww&) const = default;
};

// Full merged state of one live item (created and not tombstoned).
struct ItemState {
  ItemCreation creation;
  Stamp createdAt;
  Lww<std::string> parent;  // "" = root
  Lww<std::string> name;
  Lww<bool> hiddenMark;      // the item's own hidden mark
  Lww<std::string> caption;  // "" = none
  Lww<Geo> geo;
  Lww<Thumb> thumb;
  Lww<Preview> preview;
  const std::string& id() const { return creation.id; }
};

// A named blob's payload file in objects/.
struct BlobRef {
  std::string fileId;
  uint64_t size = 0;
  bool operator==(const BlobRef&) const = default;
};

// A kept original of an optimised photo.
struct OriginalRecord {
  std::string itemId;  // the optimised item
  std::string fileId;  // the original content in objects/
  uint64_t originalSize = 0;
  uint64_t optimizedSize = 0;
  std::string originalSha256;   // SHA-256 hex of the original content
  std::string optimizedSha256;  // SHA-256 hex of the optimised content when kept
  uint64_t createdMs = 0;
  bool operator==(const OriginalRecord&) const = default;
};

// Marker written into the last old-epoch segment by a rebuild.
struct Superseded {
  uint32_t epoch = 0;          // the new key epoch
  uint64_t generation = 0;     // generation of the new vault.pvlt
  std::string metadataSha256;  // SHA-256 hex of the new vault.pvlt
  bool operator==(const Superseded&) const = default;
};

enum class FileKind : uint8_t { Object = 1, Thumb = 2, Preview = 3 };  // objects/, thumbs/, previews/

struct FileRef {
  FileKind kind = FileKind::Object;
  std::string id;
  auto operator<=>(const FileRef&) const = default;
};

// ---------------------------------------------------------------------------
// Operations (one segment body = a list of ops)

struct CreateItemOp {  // new item; its first register values carry the op's stamp
  ItemCreation item;
  std::string parent;  // "" = root
  std::string name;
  bool hidden = false;
  std::string caption;
  Geo geo;
};
struct SetParentOp {
  std::string id;
  std::string parent;
};
struct SetNameOp {
  std::string id;
  std::string name;
};
struct SetHiddenOp {
  std::string id;
  bool hidden = false;
};
struct SetCaptionOp {
  std::string id;
  std::string caption;
};
struct SetGeoOp {
  std::string id;
  Geo geo;
};
struct SetThumbOp {
  std::string id;
  Thumb thumb;
};  // thumb.fileId "" removes it
struct SetPreviewOp {
  std::string id;
  Preview preview;
};  // preview.fileId "" removes it
struct TombstoneOp {
  std::string id;
};  // wins over everything, forever
struct BlobPutOp {
  std::string name;
  BlobRef blob;
};
struct BlobDeleteOp {
  std::string name;
};
struct OriginalPutOp {
  std::string recoveryId;
  OriginalRecord record;
};
struct OriginalDeleteOp {
  std::string recoveryId;
};  // wins over puts, forever
struct SupersededOp {
  Superseded info;
};
// Item `from` again under a new id with new content (`item`, a file): its
// registers as they were, each with the stamp it had, so that a write to
// `from` that this device had not seen still beats them. From here on `from`
// is gone; a later write of its name, folder, hidden mark, caption or place
// reaches the new id instead (its thumbnail and preview stay with the old
// content), and deleting `from` deletes the new id too.
struct RekeyItemOp {
  std::string from;
  ItemCreation item;
  Lww<std::string> parent;  // "" = root
  Lww<std::string> name;
  Lww<bool> hidden;
  Lww<std::string> caption;
  Lww<Geo> geo;
};

using OpBody =
    std::variant<CreateItemOp, SetParentOp, SetNameOp, SetHiddenOp, SetCaptionOp, SetGeoOp, SetThumbOp, SetPreviewOp,
                 TombstoneOp, BlobPutOp, BlobDeleteOp, OriginalPutOp, OriginalDeleteOp, SupersededOp, RekeyItemOp>;

// One mutation. Give every op of a commit its own stamp from Hlc::now (two
// writes of one register with the same stamp are decided by value, not order).
struct Op {
  Stamp stamp;
  OpBody body;
};

// The item `from` moved to the creation `item` (new id and content; its
// times, kind and live partner as they were), keeping every register with
// its stamp.
RekeyItemOp rekeyedItem(const ItemState& from, ItemCreation item);

// Checks ids, hex fields, UTF-8 and the stamp; nullopt when valid, else the reason.
std::optional<std::string> validateOp(const Op& op);

// Segment body: versioned, length-checked list of ops.
std::vector<uint8_t> encodeOps(std::span<const Op> ops);
// Inverse of encodeOps; throws DecodeError on anything malformed.
std::vector<Op> decodeOps(std::span<const uint8_t> body);

// Fuzzing entry: decodes `data` as a segment and as a snapshot and applies
// what decodes to a scratch catalog. Never crashes; returns 0.
int fuzzDecode(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Records the reads produce (mapped 1:1 to the bridge records)

struct VaultItem {
  std::optional<bool> hidden;      // true when marked or inside a hidden tree; absent otherwise
  std::optional<bool> hiddenMark;  // true when the item carries its own mark; absent otherwise
  std::string id;
  std::string name;
  bool isFolder = false;
  uint64_t size = 0;
  uint64_t addedMs = 0;
  uint64_t originMs = 0;
  std::optional<std::string> livePartnerId;
  int32_t latE6 = kNoCoordinate;
  int32_t lonE6 = kNoCoordinate;
  uint8_t originKind = 0;
  std::string caption;
  bool operator==(const VaultItem&) const = default;
};

struct QueryFilter {
  bool media = true;     // true: photos and videos (and live stills); false: all other files
  bool geoOnly = false;  // only items with a location
  HiddenMode hiddenMode = HiddenMode::Exclude;
};

struct QuerySection {
  uint64_t firstIndex = 0;  // query position of the section's first item
  uint64_t timeMs = 0;      // effective time of that first item (inside the section)
  bool operator==(const QuerySection&) const = default;
};

struct QueryOpen {
  uint64_t queryId = 0;
  uint64_t total = 0;
  std::vector<QuerySection> monthSections;  // filled only for the gallery
  std::vector<QuerySection> yearSections;   // filled only for the gallery
};

struct NameMatch {
  VaultItem item;
  int32_t score = 0;
};

struct NameSearch {
  std::vector<NameMatch> matches;     // items whose lower-cased name matches directly
  std::vector<VaultItem> candidates;  // other items with a CJK name (the App tries pinyin)
};

// Result of merging ops or a snapshot.
struct ApplyResult {
  bool changed = false;              // any item, register, blob, original or marker changed
  bool visibilityChanged = false;    // some item's effective hidden state changed
  std::vector<FileRef> obsolete;     // files that no record references any more, for good
  std::vector<std::string> covered;  // applySnapshot only: segment/snapshot names it covers
};

// True for names the Photos view shows (image or video extension).
bool isMediaName(std::string_view name);

// The longest name an item may be given, in bytes of UTF-8: what a Linux
// file system takes as one file name.
inline constexpr size_t kMaxItemNameBytes = 255;

// Why `name` (UTF-8) cannot be given to an item, or nullopt when it can:
// empty, "." or "..", a "/" anywhere, a control character (U+0000 to
// U+001F, U+007F to U+009F), or more than kMaxItemNameBytes bytes. Writers
// refuse such names; names already in the log (written by an older version)
// are kept as they are.
std::optional<std::string> itemNameProblem(std::string_view name);
// The name without the control characters itemNameProblem refuses (C0, DEL
// and the C1 range), for names taken from outside rather than given by a
// writer: a file's own name on disk.
std::string withoutControls(std::string_view name);

// Pure naming rule behind Catalog::uniqueName: `name` when free, else
// "<stem> <suffix>.<ext>", "<stem> <suffix> 2.<ext>", … (suffix "" gives
// "<stem> 2.<ext>", "<stem> 3.<ext>", …). Folders and leading-dot names have no extension.
// Where that would pass kMaxItemNameBytes the stem is cut short (at a whole
// UTF-8 character), so a name that fits yields names that fit.
std::string uniqueNameAmong(const std::function<bool(std::string_view)>& taken, std::string_view name, bool isFolder,
                            std::string_view suffix);

// ---------------------------------------------------------------------------
// The catalog

class Catalog {
 public:
  static constexpr size_t kMaxOpenQueries = 64;

  Catalog();
  ~Catalog();
  Catalog(Catalog&&) noexcept;
  Catalog& operator=(Catalog&&) noexcept;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // --- Merging -----------------------------------------------------------

  // Merge ops (any order, any number of times). `anchor` = name of the segment
  // that carries them: recorded as applied and used as the GC anchor of the
  // files they make obsolete. Throws CatalogError (nothing applied) when an op
  // is invalid. A file that one apply leaves unreferenced is obsolete for
  // good: hand a file from one record to another within one apply call.
  ApplyResult apply(std::span<const Op> ops, std::string_view anchor = {});
  // Decode and merge a snapshot body; `name` = the snapshot's own file name.
  // Throws DecodeError (nothing applied) on malformed input.
  ApplyResult applySnapshot(std::span<const uint8_t> body, std::string_view name);
  // The same; `decoded` is called once the body has been read whole and
  // before anything is merged, so that from there on the caller may let the
  // body's memory go (the merge's tables then take its pages).
  ApplyResult applySnapshot(std::span<const uint8_t> body, std::string_view name, const std::function<void()>& decoded);
  // For `decoded`: hands the pages of a buffer just wiped (every byte zero)
  // to the tables the snapshot's merge makes next, instead of their taking
  // fresh pages. Only whole 2 MiB blocks inside the buffer move; the buffer
  // stays valid (without pages there) and is freed as usual. Outside
  // applySnapshot this does nothing.
  static void reuseWipedPages(void* data, size_t bytes);
  // Full state plus the names of every segment/snapshot applied, canonical bytes.
  std::vector<uint8_t> snapshot() const;
  // Whether a segment or snapshot of this name was applied (or covered).
  bool isApplied(std::string_view name) const;
  // Names applied so far, sorted.
  std::vector<std::string> appliedNames() const;
  // Drop names from the applied set (after their files are gone for good).
  void forgetApplied(std::span<const std::string> names);
  // Largest HLC seen in any op (feed to Hlc::observe after a pull).
  uint64_t maxHlc() const;
  // Counter that moves whenever some item's effective hidden state changes.
  uint64_t visibilityRevision() const;
  // Counter that moves on every applied change.
  uint64_t changeRevision() const;

  // --- GC bookkeeping ----------------------------------------------------

  // Anchor segment name → files made obsolete by the ops it carries.
  const std::map<std::string, std::vector<FileRef>>& gcPlans() const;
  // Forget the plan of one anchor (after compaction and its grace period).
  void dropGcPlan(std::string_view anchor);
  // Plain size of a file some record references; nullopt when none does.
  std::optional<uint64_t> referencedFileSize(FileKind kind, std::string_view fileId) const;
  // Every file referenced by the state (contents, thumbs, previews, blobs, originals).
  std::vector<FileRef> referencedFiles() const;

  // --- Items -------------------------------------------------------------

  // Live item state (a copy), or nullopt.
  std::optional<ItemState> item(std::string_view id) const;
  // True when the id names a live item (what item() would return).
  bool isLive(std::string_view id) const;
  // True when the id was deleted (tombstoned) or moved to a new id.
  bool isTombstoned(std::string_view id) const;
  // The ids item `id` moved to (RekeyItemOp), sorted; empty when it did not.
  std::vector<std::string> successorsOf(std::string_view id) const;
  // Number of live items.
  size_t itemCount() const;
  // Calls fn for every live item (unspecified order).
  void forEachItem(const std::function<void(const ItemState&)>& fn) const;
  // Materialised parent ("" = root) of a live item; nullopt when not live.
  std::optional<std::string> parentOf(std::string_view id) const;
  // True when `id` is `ancestor` or lies below it ("" is everyone's ancestor).
  bool isSelfOrDescendant(std::string_view id, std::string_view ancestor) const;
  // Ids of the direct children of a folder ("" = root), motion parts included.
  std::vector<std::string> childIds(std::string_view parentId) const;
  // `id` followed by all its descendants, parents before children.
  std::vector<std::string> subtreeIds(std::string_view id) const;
  // Effective hidden state H used by every hidden-mode filter.
  bool isHidden(std::string_view id) const;
  // Record of a live item (motion parts included); nullopt when not live.
  std::optional<VaultItem> find(std::string_view id) const;
  // Unique name for a new item in a folder (see uniqueNameAmong).
  std::string uniqueName(std::string_view parentId, std::string_view name, bool isFolder,
                         std::string_view suffix) const;

  // --- Reads of the App ----------------------------------------------------

  // Direct children (files and folders, hidden or not; no motion parts), sorted by name then id.
  std::vector<VaultItem> list(std::string_view parentId) const;
  // As list, restricted to what the hidden mode admits.
  std::vector<VaultItem> listVisible(std::string_view parentId, HiddenMode mode) const;
  // Existing items among ids (missing ones silently left out), in request order.
  std::vector<VaultItem> getMany(std::span<const std::string> ids) const;
  // As getMany, restricted to what the hidden mode admits.
  std::vector<VaultItem> getManyVisible(std::span<const std::string> ids, HiddenMode mode) const;
  // Media items (not motion parts or password artefacts) that count as hidden.
  std::vector<std::string> hiddenMediaIds() const;

  // Opens a timeline query snapshot; evicts the least recently used beyond 64.
  QueryOpen openQuery(const QueryFilter& filter, bool useOriginTime, int32_t tzOffsetMinutes, bool forGallery) const;
  // Items at [offset, offset+count) of the query, skipping items deleted
  // since; throws CatalogError for an unknown or closed query.
  std::vector<VaultItem> queryPage(uint64_t queryId, uint64_t offset, uint32_t count) const;
  // The ids of what queryPage returns for the same range, without building the items.
  std::vector<std::string> queryPageIds(uint64_t queryId, uint64_t offset, uint32_t count) const;
  // Position of id in the query, nullopt when not in it; throws CatalogError for an unknown query.
  std::optional<uint64_t> queryIndex(uint64_t queryId, std::string_view id) const;
  // Frees a query; unknown ids are ignored.
  void closeQuery(uint64_t queryId) const;
  // Frees every open query (vault close).
  void closeAllQueries() const;
  // Number of open queries.
  size_t openQueryCount() const;

  // Name search below parentId (whole subtree) in the media or files view;
  // `query` is trimmed and lower-cased by the App. At most `limit` entries per list.
  NameSearch searchNames(std::string_view parentId, std::string_view query, bool media, HiddenMode mode,
                         size_t limit = SIZE_MAX) const;

  // --- Blobs, originals, rebuild marker ------------------------------------

  // Current payload of a named blob; nullopt when never written or deleted.
  std::optional<BlobRef> blob(std::string_view name) const;
  // Names of the blobs that hold a payload, sorted.
  std::vector<std::string> blobNames() const;
  // A kept original that is not discarded; nullptr otherwise.
  const OriginalRecord* original(std::string_view recoveryId) const;
  // Every kept original (recoveryId, record), sorted by recoveryId.
  std::vector<std::pair<std::string, OriginalRecord>> originals() const;
  // The newest rebuild marker seen, if any.
  std::optional<Superseded> superseded() const;

  struct Impl;  // opaque; defined by the implementation

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nla::catalog
