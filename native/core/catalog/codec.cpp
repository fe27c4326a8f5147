// Byte formats of segment bodies and snapshots (little-endian, no padding).
//
// Segment body:  "NLOP" u8 version(1) u32 count, then per op:
//                u8 type, u32 payload length, payload = u64 hlc, u64 device, fields.
// Snapshot body: "NLSN" u8 version(1 or 2), covered names, item records,
//                tombstones, blobs, kept originals, rebuild marker, and in
//                version 2 the moved ids (old id, new id); always in sorted
//                order so equal states give equal bytes. A catalog without
//                moved ids is written as version 1, which older readers take.
// Strings are u32 byte count + UTF-8; ids are a tag byte (0 = none, 1 = 16
// bytes follow) and hashes likewise with 32 bytes. Every count and length is checked
// against the bytes left; decoding never reads outside the buffer and rejects
// trailing bytes, unknown versions and unknown op types.
#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include "catalog/internal.h"
#include "storage/populate.h"

namespace nla::catalog {
namespace {

// Segments and snapshots without moved ids share this number, so raising it changes both formats
// at once.
constexpr uint8_t kFormatVersion = 1;
constexpr uint8_t kSnapshotWithSuccessors = 2;
constexpr char kOpsMagic[4] = {'N', 'L', 'O', 'P'};
constexpr char kSnapMagic[4] = {'N', 'L', 'S', 'N'};

// Appends fields to a growing buffer. It checks nothing: ids, hashes and texts must be valid
// before they get here. Integers are split by shifts, so the bytes do not depend on the host's
// byte order: u32(0x01020304) appends 04 03 02 01.
class Writer {
 public:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void reserve(size_t n) { out_.reserve(n); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, sizeof b);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    raw(b, sizeof b);
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  size_t size() const { return out_.size(); }
  // Overwrites four bytes that were written earlier, for a length known only afterwards. There is
  // no bounds check: at + 4 must not pass size().
  void patchU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Gives the buffer away, so this is the last call on a Writer.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// A cursor over bytes it does not own; the buffer must outlive the Reader and any pointer or view
// it hands out. Every read goes through take(), which keeps pos_ within the buffer. Copying a
// Reader copies only the span and the position, which decodeRecords uses to bookmark places in a
// snapshot.
class Reader {
  // Out of line, so that every field read keeps only its bounds check.
  [[noreturn, gnu::cold, gnu::noinline]] static void truncated() { throw DecodeError("catalog data is truncated"); }

 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  size_t left() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  void need(size_t n) const {
    // Compared with what is left, not as pos_ + n against the size, so a huge n cannot wrap
    // around. left() itself cannot underflow because pos_ never passes the end.
    if (n > left()) [[unlikely]]
      truncated();
  }
  const uint8_t* take(size_t n) {
    // Checked before pos_ moves, so a failed read leaves the position where it was.
    need(n);
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint8_t u8() { return *take(1); }
  bool flag() {
    const uint8_t v = u8();
    // Refusing 2 to 255 leaves one accepted byte for each value.
    if (v > 1) throw DecodeError("catalog data holds an invalid flag");
    return v == 1;
  }
  uint32_t u32() {
    const uint8_t* p = take(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
  }
  uint64_t u64() {
    const uint8_t* p = take(8);
    uint64_t v = 0;
    // Widened before the shift: a bare p[i] would be promoted to int, and shifting a 32-bit int by
    // 32 or more is undefined.
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  std::string str() {
    const uint32_t n = u32();
    if (n == 0) return {};
    // The length is checked against the buffer before the string is built, so a false length of 4
    // GiB fails without allocating.
    const uint8_t* p = take(n);
    std::string s(reinterpret_cast<const char*>(p), n);
    if (!isValidUtf8(s)) throw DecodeError("catalog data holds malformed text");
    return s;
  }
  // A string field's UTF-8 bytes, in place.
  std::string_view text() {
    // Unlike str() this makes no copy; the view dies with the input buffer, so callers copy what
    // they keep.
    const uint32_t n = u32();
    if (n == 0) return {};
    const auto* p = reinterpret_cast<const char*>(take(n));
    const std::string_view v(p, n);
    if (!isValidUtf8(v)) throw DecodeError("catalog data holds malformed text");
    return v;
  }
  // A count of elements that each take at least `minBytes`.
  uint32_t count(size_t minBytes) {
    const uint32_t n = u32();
    // The product is formed in 64 bits because n * minBytes can pass 32. With 100 bytes left and
    // minBytes 21, a count of 4 passes (84) and 5 is refused (105). Callers reserve memory by this
    // count, so the check also ties those allocations to the size of the input.
    if (uint64_t{n} * minBytes > left()) throw DecodeError("catalog data holds an impossible count");
    return n;
  }
  void expectEnd() const {
    if (left() != 0) throw DecodeError("catalog data has trailing bytes");
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// --- field encodings ---------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// Lower-case hex digits (validated beforehand) as raw bytes behind a tag byte.
void putHex(Writer& w, std::string_view hex, size_t bytes) {
  // An empty string becomes the single byte 0. Otherwise hex must hold at least 2 * bytes digits,
  // since the loop reads that many without looking at the length.
  if (hex.empty()) {
    w.u8(0);
    return;
  }
  w.u8(1);
  for (size_t i = 0; i < bytes; ++i) {
    // Digits sort before letters in ASCII, so one comparison tells them apart: 'a' gives 10 and
    // '3' gives 3, and "a3" becomes 10 << 4 | 3 = 0xa3.
    const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    w.u8(static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1])));
  }
}
// "00".."ff" for every byte value.
constexpr auto kHexPairs = [] {
  // Built at compile time; entry 0xa3 is {'a', '3'}, so getHex copies two characters per byte
  // without computing nibbles.
  std::array<std::array<char, 2>, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
  return t;
}();
std::string getHex(Reader& r, size_t bytes) {
  // Returns "" for tag 0, else exactly 2 * bytes lower-case digits, so what was read needs no
  // further check of its form.
  const uint8_t tag = r.u8();
  if (tag == 0) return {};
  if (tag != 1) throw DecodeError("catalog data holds an invalid id tag");
  const uint8_t* p = r.take(bytes);
  std::string out(2 * bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) std::memcpy(out.data() + 2 * i, kHexPairs[p[i]].data(), 2);
  return out;
}
void putId(Writer& w, std::string_view id) { putHex(w, id, 16); }
void putId16(Writer& w, const Id16& id) {
  // Id16 has no form for "none", so the tag is always 1. The bytes are those putId writes for the
  // same id as text, and either reader can take them.
  w.u8(1);
  w.raw(id.data(), id.size());
}
// An id field as bytes; false when the field says "none".
bool getId16(Reader& r, Id16& out) {
  const uint8_t tag = r.u8();
  // `out` is left unwritten on false; callers must test the result before they use the id.
  if (tag == 0) return false;
  if (tag != 1) throw DecodeError("catalog data holds an invalid id tag");
  std::memcpy(out.data(), r.take(out.size()), out.size());
  return true;
}
std::string getId(Reader& r) { return getHex(r, 16); }
void putSha(Writer& w, std::string_view sha) { putHex(w, sha, 32); }
std::string getSha(Reader& r) { return getHex(r, 32); }
template<size_t N>
void putOpt(Writer& w, const OptBytes<N>& v) {
  // Same layout as putHex, which lets the compact and the text forms of a field share one format.
  if (!v.present) {
    w.u8(0);
    return;
  }
  w.u8(1);
  w.raw(v.bytes.data(), N);
}
template<size_t N>
OptBytes<N> getOpt(Reader& r) {
  OptBytes<N> v;
  const uint8_t tag = r.u8();
  if (tag == 0) return v;
  if (tag != 1) throw DecodeError("catalog data holds an invalid id tag");
  std::memcpy(v.bytes.data(), r.take(N), N);
  v.present = true;
  return v;
}

void put(Writer& w, Stamp s) {
  // Always 16 bytes, a size that skipRecord and the minimum sizes passed to Reader::count rely on.
  w.u64(s.hlc);
  w.u64(s.device);
}
Stamp getStamp(Reader& r) {
  Stamp s;
  s.hlc = r.u64();
  s.device = r.u64();
  return s;
}

void put(Writer& w, bool b) { w.u8(b ? 1 : 0); }
void put(Writer& w, const Geo& g) {
  w.i32(g.latE6);
  w.i32(g.lonE6);
}
void get(Reader& r, Geo& g) {
  g.latE6 = r.i32();
  g.lonE6 = r.i32();
}
// Creation fields without the id (written separately).
void putCreation(Writer& w, const Creation& c) {
  // The order and widths are repeated in getCreation and, as bare byte counts, in skipRecord. A
  // field added or resized here must change in both of them, and it changes segments as well as
  // snapshots, because ops are written through this function too.
  w.u8(c.isFolder ? 1 : 0);
  w.u64(c.size);
  putOpt(w, c.sha256);
  w.u64(c.addedMs);
  w.u64(c.originMs);
  w.u8(c.originKind);
  putOpt(w, c.livePartner);
  w.u8(c.isMotionPart ? 1 : 0);
  putOpt(w, c.file);
  w.u32(c.epoch);
}
void getCreation(Reader& r, Creation& c) {
  c.isFolder = r.flag();
  c.size = r.u64();
  c.sha256 = getOpt<32>(r);
  c.addedMs = r.u64();
  c.originMs = r.u64();
  c.originKind = r.u8();
  c.livePartner = getOpt<16>(r);
  c.isMotionPart = r.flag();
  c.file = getOpt<16>(r);
  c.epoch = r.u32();
}

void put(Writer& w, const ThumbRef& t) {
  putOpt(w, t.file);
  w.u64(t.size);
  // The colour takes its four bytes only when the flag is 1, so a thumbnail's length varies;
  // skipRecord reads the same flag to step over it.
  w.u8(t.hasColour ? 1 : 0);
  if (t.hasColour) w.u32(t.colourValue);
}
void get(Reader& r, ThumbRef& t) {
  t.file = getOpt<16>(r);
  t.size = r.u64();
  t.hasColour = r.flag();
  // Set to 0 when there is no colour, so that nothing `t` held before stays behind.
  t.colourValue = t.hasColour ? r.u32() : 0;
}
void put(Writer& w, const PreviewRef& p) {
  putOpt(w, p.file);
  w.u64(p.size);
}
void get(Reader& r, PreviewRef& p) {
  p.file = getOpt<16>(r);
  p.size = r.u64();
}

// Ops carry the same fields in text form.
void putCreationFields(Writer& w, const ItemCreation& c) { putCreation(w, creationOf(c)); }
void getCreationFields(Reader& r, ItemCreation& c) {
  // Read through the compact form so that segments and snapshots have one creation layout. The id
  // is not part of it: callers read it into c.id beforehand.
  Creation compact;
  getCreation(r, compact);
  setCreationFields(c, compact);
}
void put(Writer& w, const Thumb& t) { put(w, thumbRefOf(t)); }
void get(Reader& r, Thumb& t) {
  ThumbRef compact;
  get(r, compact);
  t = {hexOf(compact.file), compact.size, compact.colour()};
}
void put(Writer& w, const Preview& p) { put(w, previewRefOf(p)); }
void get(Reader& r, Preview& p) {
  PreviewRef compact;
  get(r, compact);
  p = {hexOf(compact.file), compact.size};
}

void put(Writer& w, const BlobRef& b) {
  // An empty id is written as "none" without complaint; that a blob needs a file is enforced by
  // checkBody for ops and by decodeSnapshot for snapshots.
  putId(w, b.fileId);
  w.u64(b.size);
}
void get(Reader& r, BlobRef& b) {
  b.fileId = getId(r);
  b.size = r.u64();
}

void put(Writer& w, const OriginalRecord& o) {
  putId(w, o.itemId);
  putId(w, o.fileId);
  w.u64(o.originalSize);
  w.u64(o.optimizedSize);
  putSha(w, o.originalSha256);
  putSha(w, o.optimizedSha256);
  w.u64(o.createdMs);
}
void get(Reader& r, OriginalRecord& o) {
  o.itemId = getId(r);
  o.fileId = getId(r);
  o.originalSize = r.u64();
  o.optimizedSize = r.u64();
  o.originalSha256 = getSha(r);
  o.optimizedSha256 = getSha(r);
  o.createdMs = r.u64();
}

void put(Writer& w, const Superseded& s) {
  w.u32(s.epoch);
  w.u64(s.generation);
  putSha(w, s.metadataSha256);
}
void get(Reader& r, Superseded& s) {
  s.epoch = r.u32();
  s.generation = r.u64();
  s.metadataSha256 = getSha(r);
}

// --- validation ----------------------------------------------------------------

std::optional<std::string> checkCreation(const ItemCreation& c) {
  // Checks run from the id outwards and the first failure is returned. The reasons are fixed texts
  // without any of the item's data, as they end up in exception messages.
  if (!isItemId(c.id)) return "item id is not 32 lower-case hex digits";
  if (!isOptionalSha(c.sha256)) return "content hash is malformed";
  if (!isOptionalId(c.livePartnerId)) return "live partner id is malformed";
  if (c.isFolder) {
    // Folder and content file exclude each other: a folder must have no file id, and anything else
    // must have one, so "" is refused in the branch below.
    if (!c.fileId.empty()) return "a folder has no content file";
  } else if (!isItemId(c.fileId)) {
    return "content file id is malformed";
  }
  return std::nullopt;
}

// The checks of checkCreation that decoded bytes can fail (ids and hashes
// read as bytes are always well-formed hex).
std::optional<std::string> checkDecodedCreation(const Creation& c) {
  // Keep this rule in step with checkCreation: an item accepted as an op must also be readable
  // from the snapshot written later.
  if (c.isFolder) {
    if (c.file.present) return "a folder has no content file";
  } else if (!c.file.present) {
    return "content file id is malformed";
  }
  return std::nullopt;
}

std::optional<std::string> checkOriginal(std::string_view rid, const OriginalRecord& o) {
  // Used for ops and for snapshot entries alike. The three ids are required, while either hash may
  // be empty.
  if (!isItemId(rid)) return "recovery id is malformed";
  if (!isItemId(o.itemId) || !isItemId(o.fileId)) return "kept original ids are malformed";
  if (!isOptionalSha(o.originalSha256) || !isOptionalSha(o.optimizedSha256)) return "kept original hash is malformed";
  return std::nullopt;
}

std::optional<std::string> checkBody(const OpBody& body) {
  // The type of the op is resolved at compile time, so each instantiation holds just the checks of
  // its own op.
  return std::visit(
      [](const auto& b) -> std::optional<std::string> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, CreateItemOp>) {
          if (auto e = checkCreation(b.item)) return e;
          if (!isOptionalId(b.parent)) return "parent id is malformed";
          if (!isValidUtf8(b.name) || !isValidUtf8(b.caption)) return "text is not UTF-8";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SupersededOp>) {
          if (!isOptionalSha(b.info.metadataSha256)) return "metadata hash is malformed";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, RekeyItemOp>) {
          if (auto e = checkCreation(b.item)) return e;
          // Only files can be rekeyed; this comes after checkCreation, which has already made sure
          // that a non-folder names a content file.
          if (b.item.isFolder) return "a folder does not move to a new id";
          if (!isItemId(b.from)) return "moved item id is malformed";
          // Such an op would retire the very id it creates. decodeSnapshot refuses the same link
          // in its list of moved ids.
          if (b.from == b.item.id) return "an item does not move to its own id";
          if (!isOptionalId(b.parent.value)) return "parent id is malformed";
          if (!isValidUtf8(b.name.value) || !isValidUtf8(b.caption.value)) return "text is not UTF-8";
          // Each register brings its own stamp besides the op's, and hlc 0 would mean "never
          // written" for a value that is present. rekeyedItem fills such gaps before an op gets
          // here.
          for (const Stamp& stamp : {b.parent.stamp, b.name.stamp, b.hidden.stamp, b.caption.stamp, b.geo.stamp}) {
            if (stamp.hlc == 0) return "register stamp is missing";
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, BlobPutOp>) {
          if (b.name.empty() || !isValidUtf8(b.name)) return "blob name is empty or not UTF-8";
          if (!isItemId(b.blob.fileId)) return "blob file id is malformed";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, BlobDeleteOp>) {
          if (b.name.empty() || !isValidUtf8(b.name)) return "blob name is empty or not UTF-8";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, OriginalPutOp>) {
          return checkOriginal(b.recoveryId, b.record);
        } else if constexpr (std::is_same_v<T, OriginalDeleteOp>) {
          if (!isItemId(b.recoveryId)) return "recovery id is malformed";
          return std::nullopt;
        } else {
          // Reached by the ops that address an item through `id`; hiding, placing and deleting
          // need no check beyond it. An op type without an `id` member and without a branch above
          // does not compile.
          if (!isItemId(b.id)) return "item id is not 32 lower-case hex digits";
          if constexpr (std::is_same_v<T, SetParentOp>) {
            if (!isOptionalId(b.parent)) return "parent id is malformed";
          } else if constexpr (std::is_same_v<T, SetNameOp>) {
            if (!isValidUtf8(b.name)) return "text is not UTF-8";
          } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
            if (!isValidUtf8(b.caption)) return "text is not UTF-8";
          } else if constexpr (std::is_same_v<T, SetThumbOp>) {
            if (!isOptionalId(b.thumb.fileId)) return "thumbnail file id is malformed";
          } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
            if (!isOptionalId(b.preview.fileId)) return "preview file id is malformed";
          }
          return std::nullopt;
        }
      },
      body);
}

// --- ops -------------------------------------------------------------------------

void putBody(Writer& w, const OpBody& body) {
  // Writes the fields after the stamp. The order in every branch must match getBodyOfIndex. An op
  // type without a branch here would compile and write an empty payload, so a new type needs one
  // in both functions.
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, CreateItemOp>) {
          putId(w, b.item.id);
          putCreationFields(w, b.item);
          putId(w, b.parent);
          w.str(b.name);
          put(w, b.hidden);
          w.str(b.caption);
          put(w, b.geo);
        } else if constexpr (std::is_same_v<T, SetParentOp>) {
          putId(w, b.id);
          putId(w, b.parent);
        } else if constexpr (std::is_same_v<T, SetNameOp>) {
          putId(w, b.id);
          w.str(b.name);
        } else if constexpr (std::is_same_v<T, SetHiddenOp>) {
          putId(w, b.id);
          put(w, b.hidden);
        } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
          putId(w, b.id);
          w.str(b.caption);
        } else if constexpr (std::is_same_v<T, SetGeoOp>) {
          putId(w, b.id);
          put(w, b.geo);
        } else if constexpr (std::is_same_v<T, SetThumbOp>) {
          putId(w, b.id);
          put(w, b.thumb);
        } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
          putId(w, b.id);
          put(w, b.preview);
        } else if constexpr (std::is_same_v<T, TombstoneOp>) {
          putId(w, b.id);
        } else if constexpr (std::is_same_v<T, BlobPutOp>) {
          w.str(b.name);
          put(w, b.blob);
        } else if constexpr (std::is_same_v<T, BlobDeleteOp>) {
          w.str(b.name);
        } else if constexpr (std::is_same_v<T, OriginalPutOp>) {
          putId(w, b.recoveryId);
          put(w, b.record);
        } else if constexpr (std::is_same_v<T, OriginalDeleteOp>) {
          putId(w, b.recoveryId);
        } else if constexpr (std::is_same_v<T, SupersededOp>) {
          put(w, b.info);
        } else if constexpr (std::is_same_v<T, RekeyItemOp>) {
          putId(w, b.from);
          putId(w, b.item.id);
          putCreationFields(w, b.item);
          // Each register goes out as stamp, then value. The stamps are written in full here,
          // without the shortcut snapshots have for stamps equal to the creation's.
          put(w, b.parent.stamp);
          putId(w, b.parent.value);
          put(w, b.name.stamp);
          w.str(b.name.value);
          put(w, b.hidden.stamp);
          put(w, b.hidden.value);
          put(w, b.caption.stamp);
          w.str(b.caption.value);
          put(w, b.geo.stamp);
          put(w, b.geo.value);
        }
      },
      body);
}

template<size_t I>
OpBody getBodyOfIndex(Reader& r) {
  // One instantiation per alternative of OpBody, so the index alone fixes the type that is read.
  // Values are only decoded here; decodeOps runs validateOp on the result.
  std::variant_alternative_t<I, OpBody> b{};
  using T = decltype(b);
  // Plain assignments keep the reads in file order; as arguments of one call they could run in any
  // order.
  if constexpr (std::is_same_v<T, CreateItemOp>) {
    b.item.id = getId(r);
    getCreationFields(r, b.item);
    b.parent = getId(r);
    b.name = r.str();
    b.hidden = r.flag();
    b.caption = r.str();
    get(r, b.geo);
  } else if constexpr (std::is_same_v<T, SetParentOp>) {
    b.id = getId(r);
    b.parent = getId(r);
  } else if constexpr (std::is_same_v<T, SetNameOp>) {
    b.id = getId(r);
    b.name = r.str();
  } else if constexpr (std::is_same_v<T, SetHiddenOp>) {
    b.id = getId(r);
    b.hidden = r.flag();
  } else if constexpr (std::is_same_v<T, SetCaptionOp>) {
    b.id = getId(r);
    b.caption = r.str();
  } else if constexpr (std::is_same_v<T, SetGeoOp>) {
    b.id = getId(r);
    get(r, b.geo);
  } else if constexpr (std::is_same_v<T, SetThumbOp>) {
    b.id = getId(r);
    get(r, b.thumb);
  } else if constexpr (std::is_same_v<T, SetPreviewOp>) {
    b.id = getId(r);
    get(r, b.preview);
  } else if constexpr (std::is_same_v<T, TombstoneOp>) {
    b.id = getId(r);
  } else if constexpr (std::is_same_v<T, BlobPutOp>) {
    b.name = r.str();
    get(r, b.blob);
  } else if constexpr (std::is_same_v<T, BlobDeleteOp>) {
    b.name = r.str();
  } else if constexpr (std::is_same_v<T, OriginalPutOp>) {
    b.recoveryId = getId(r);
    get(r, b.record);
  } else if constexpr (std::is_same_v<T, OriginalDeleteOp>) {
    b.recoveryId = getId(r);
  } else if constexpr (std::is_same_v<T, SupersededOp>) {
    get(r, b.info);
  } else if constexpr (std::is_same_v<T, RekeyItemOp>) {
    b.from = getId(r);
    b.item.id = getId(r);
    getCreationFields(r, b.item);
    b.parent.stamp = getStamp(r);
    b.parent.value = getId(r);
    b.name.stamp = getStamp(r);
    b.name.value = r.str();
    b.hidden.stamp = getStamp(r);
    b.hidden.value = r.flag();
    b.caption.stamp = getStamp(r);
    b.caption.value = r.str();
    b.geo.stamp = getStamp(r);
    get(r, b.geo.value);
  }
  return b;
}

template<size_t... I>
OpBody getBody(Reader& r, size_t index, std::index_sequence<I...>) {
  using Fn = OpBody (*)(Reader&);
  static constexpr Fn kTable[] = {&getBodyOfIndex<I>...};
  return kTable[index](r);
}

}  // namespace

std::optional<std::string> validateOp(const Op& op) {
  // The common gate for ops: Catalog::apply, encodeOps and decodeOps all call it. hlc 0 is refused
  // because that value marks a register as never written.
  if (op.stamp.hlc == 0) return "stamp is missing";
  return checkBody(op.body);
}

std::vector<uint8_t> encodeOps(std::span<const Op> ops) {
  // The whole list is checked before a byte is written, because putHex trusts the length and
  // digits of its input.
  for (const Op& op : ops) {
    if (auto error = validateOp(op)) throw CatalogError("invalid catalog op: " + *error);
  }
  Writer w;
  w.raw(kOpsMagic, 4);
  w.u8(kFormatVersion);
  w.u32(static_cast<uint32_t>(ops.size()));
  for (const Op& op : ops) {
    // The type byte is the position in OpBody plus one: CreateItemOp is 1, SetNameOp 3,
    // RekeyItemOp 15. The order of that variant is therefore part of the stored format; a new op
    // may only be added at its end.
    w.u8(static_cast<uint8_t>(op.body.index() + 1));
    const size_t lengthAt = w.size();
    // Placeholder for the payload length, filled in once the payload has been written.
    w.u32(0);
    put(w, op.stamp);
    putBody(w, op.body);
    // The 4 bytes of the length field itself do not count. For a TombstoneOp the payload is a
    // 16-byte stamp and a 17-byte id: size() has grown by 37 since lengthAt, and 33 is stored.
    w.patchU32(lengthAt, static_cast<uint32_t>(w.size() - lengthAt - 4));
  }
  return w.take();
}

std::vector<Op> decodeOps(std::span<const uint8_t> body) {
  Reader r(body);
  // take(4) throws on a body shorter than the magic, so memcmp never reads past the end.
  if (std::memcmp(r.take(4), kOpsMagic, 4) != 0) throw DecodeError("not a catalog segment");
  if (r.u8() != kFormatVersion) throw DecodeError("catalog segment has an unknown version");
  // The least an op can take: 1 type byte, 4 length bytes and the 16-byte stamp.
  const uint32_t count = r.count(5 + 16);
  std::vector<Op> ops;
  ops.reserve(count);
  constexpr size_t kTypes = std::variant_size_v<OpBody>;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t type = r.u8();
    if (type == 0 || type > kTypes) throw DecodeError("catalog segment holds an unknown op");
    const uint32_t length = r.u32();
    // A reader of its own confines each op to its stated length. A field that runs too far fails
    // instead of eating into the next op, and expectEnd below catches a length that is too large.
    Reader payload(std::span<const uint8_t>(r.take(length), length));
    Op op;
    op.stamp = getStamp(payload);
    op.body = getBody(payload, type - 1, std::make_index_sequence<kTypes>{});
    payload.expectEnd();
    // Reading settles the form of ids and texts but not the rules between fields, such as a
    // missing stamp, a folder with a file or an item moved to its own id.
    if (auto error = validateOp(op)) throw DecodeError("catalog segment holds an invalid op: " + *error);
    ops.push_back(std::move(op));
  }
  r.expectEnd();
  return ops;
}

// --- snapshots ----------------------------------------------------------------------

std::vector<uint8_t> Catalog::Impl::encodeSnapshot() const {
  Writer w;
  // An estimate to avoid regrowth; the buffer still grows when it falls short. The 33 is exact: a
  // tombstone is a 17-byte id and a 16-byte stamp.
  w.reserve(64 + nodes.size() * 192 + tombs.size() * 33);
  w.raw(kSnapMagic, 4);
  w.u8(successors.empty() ? kFormatVersion : kSnapshotWithSuccessors);

  w.u32(static_cast<uint32_t>(applied.size()));
  for (const auto& name : applied) w.str(name);

  std::vector<const Node*> sorted;
  for (const Node& n : nodes) {
    // Nodes that hold registers but no creation are kept too, with their created flag written as
    // 0; leaving them out would lose those writes.
    if (n.used && !n.dead) sorted.push_back(&n);
  }
  // Byte order of the ids is the order of their lower-case hex form.
  std::sort(sorted.begin(), sorted.end(), [](const Node* a, const Node* b) { return a->id16 < b->id16; });
  w.u32(static_cast<uint32_t>(sorted.size()));
  for (const Node* n : sorted) {
    Stamp stamps[kRegisterCount];
    // Bit i of `present` says register i was written; bit i of `same` says its stamp equals the
    // creation's and is left out. An item whose five registers from parent to geo still carry the
    // creation stamp saves 5 * 16 = 80 bytes this way.
    uint8_t present = 0;
    uint8_t same = 0;
    for (uint8_t i = 0; i < kRegisterCount; ++i) {
      stamps[i] = stampOf(*n, static_cast<RegisterBit>(i));
      if (stamps[i].hlc == 0) continue;
      present |= static_cast<uint8_t>(1u << i);
      // `same` is set only beside `present` and only for created nodes; decodeRecord rejects any
      // other combination.
      if (n->created && stamps[i] == n->createdAt) same |= static_cast<uint8_t>(1u << i);
    }
    const auto has = [&](RegisterBit bit) { return (present >> bit & 1) != 0; };
    // A register's stamp unless it is the creation's, then its value.
    const auto putStamp = [&](RegisterBit bit) {
      if (!(same >> bit & 1)) put(w, stamps[bit]);
    };
    putId16(w, n->id16);
    w.u8(n->created ? 1 : 0);
    w.u8(present);
    w.u8(same);
    if (n->created) {
      put(w, n->createdAt);
      putCreation(w, n->creation);
    }
    // The registers must go out in ascending order of their RegisterBit values: decodeRecord
    // repeats this sequence, and skipRecord walks the bits from 0 upwards.
    if (has(kParent)) {
      putStamp(kParent);
      putOpt(w, n->parent);
    }
    if (has(kName)) {
      putStamp(kName);
      w.str(nameOf(*n));
    }
    if (has(kHidden)) {
      putStamp(kHidden);
      put(w, static_cast<bool>(n->hiddenMark));
    }
    if (has(kCaption)) {
      putStamp(kCaption);
      w.str(captionOf(*n));
    }
    if (has(kGeo)) {
      putStamp(kGeo);
      put(w, n->geo);
    }
    if (has(kThumb)) {
      putStamp(kThumb);
      put(w, n->thumb);
    }
    if (has(kPreview)) {
      putStamp(kPreview);
      put(w, n->preview);
    }
  }

  std::vector<std::pair<Id16, Stamp>> tombList;
  tombList.reserve(tombs.size());
  // Copied out and sorted, as the bytes must not depend on the order in which the table yields its
  // entries.
  tombs.forEach([&](const Id16& id, const Stamp& stamp) { tombList.emplace_back(id, stamp); });
  std::sort(tombList.begin(), tombList.end());
  w.u32(static_cast<uint32_t>(tombList.size()));
  for (const auto& [id, stamp] : tombList) {
    putId16(w, id);
    put(w, stamp);
  }

  w.u32(static_cast<uint32_t>(blobs.size()));
  for (const auto& [name, v] : blobs) {
    w.str(name);
    put(w, v.stamp);
    // A deleted blob stays in the list as a stamp without a value. Dropping it would let an older
    // put, merged later, bring the blob back.
    w.u8(v.value ? 1 : 0);
    if (v.value) put(w, *v.value);
  }

  w.u32(static_cast<uint32_t>(originals.size()));
  for (const auto& [rid, e] : originals) {
    putId(w, rid);
    // For a discarded original the deletion stamp is enough, as a deletion beats every put; the
    // record is not written.
    w.u8(e.deletedAt.hlc ? 1 : 0);
    if (e.deletedAt.hlc) {
      put(w, e.deletedAt);
    } else {
      put(w, e.record.stamp);
      put(w, e.record.value);
    }
  }

  w.u8(superseded ? 1 : 0);
  if (superseded) {
    put(w, superseded->stamp);
    put(w, superseded->value);
  }

  if (!successors.empty()) {
    // The links are counted before they are written, since one old id can have several new ones:
    // lists of 2 and 1 give a count of 3 and three pairs, the first two with the same `from`.
    size_t links = 0;
    for (const auto& [from, list] : successors) links += list.size();
    w.u32(static_cast<uint32_t>(links));
    for (const auto& [from, list] : successors) {
      for (const Id16& to : list) {
        putId16(w, from);
        putId16(w, to);
      }
    }
  }
  return w.take();
}

namespace {

[[noreturn]] void failSnapshot(const std::string& why) { throw DecodeError("catalog snapshot is invalid: " + why); }

// Where the decoding of item records puts their texts: the names into a
// store of their own, or (a run of a large catalog) straight into their
// place in the catalog's store, and the captions other than "" by record index.
struct RecordTexts {
  // Stays empty when `place` is set; the names then go straight into the joined store.
  NameStore names;
  std::vector<std::pair<uint32_t, std::string>> captions;
  std::vector<std::pair<uint32_t, OwnStamps>> ownStamps;  // the records' stamps of kind Own
  // The run's part of the joined store, [at, end) of `place`; null: `names`.
  char* place = nullptr;
  // `at` moves forward as names are added and never passes `end`, so end - at cannot underflow.
  uint32_t at = 0;
  uint32_t end = 0;

  NameRef addName(std::string_view name) {
    if (!place) return names.add(name);
    // Keeps a run from writing into the part of its neighbour, which another thread may be
    // filling.
    if (name.size() > end - at) failSnapshot("item record lengths disagree");
    // The offset counts from the start of the joined store, not of the run's part, so references
    // need no adjusting after the runs are joined.
    const NameRef r{at, static_cast<uint32_t>(name.size())};
    std::copy(name.begin(), name.end(), place + at);
    at += r.length;
    return r;
  }
};

// Item record `index` into a fresh node; `empty` is set when it carries
// neither creation nor register.
void decodeRecord(Reader& r, uint32_t index, Node& n, RecordTexts& texts, bool& empty) {
  // Reads exactly what encodeSnapshot writes per item. Captions and own stamps are filed under
  // `index`, which must be the record's position in the whole snapshot, not in its run.
  if (!getId16(r, n.id16)) failSnapshot("item id is missing");
  n.created = r.flag();
  const uint8_t present = r.u8();
  const uint8_t same = r.u8();
  // Refuses bits beyond the known registers, a shared stamp for an absent register, and a shared
  // stamp without a creation. With present 0b0011 and same 0b0100, same & ~present is 0b0100, so
  // the record fails.
  if (present >> kRegisterCount || same & ~present || (same && !n.created)) failSnapshot("register masks are invalid");
  // Only ever set to true, so one flag can gather the answer over many records.
  if (!n.created && present == 0) empty = true;
  if (n.created) {
    n.createdAt = getStamp(r);
    getCreation(r, n.creation);
    if (auto e = checkDecodedCreation(n.creation)) failSnapshot(*e);
    if (n.createdAt.hlc == 0) failSnapshot("creation stamp is missing");
  }
  // The register's stamp when it is present (false otherwise). Of the
  // registers kParent … kGeo, one that carries the creation's stamp only
  // notes so (written as such or not); the others' go to `own`.
  OwnStamps own;
  const auto stamp = [&](RegisterBit bit) {
    if (!(present >> bit & 1)) return false;
    // A shared stamp takes no bytes in the record, so the reader moves only in the other case.
    const Stamp s = (same >> bit & 1) ? n.createdAt : getStamp(r);
    if (s.hlc == 0) failSnapshot("register stamp is missing");
    if (bit == kThumb) {
      n.thumbStamp = s;
    } else if (bit == kPreview) {
      n.previewStamp = s;
    } else if (n.created && s == n.createdAt) {
      setStampKind(n, bit, StampKind::Creation);
    } else {
      own[bit] = s;
      setStampKind(n, bit, StampKind::Own);
    }
    return true;
  };
  // Each call of stamp() consumes input, so these lines must stay in the order of encodeSnapshot.
  // A register that is absent keeps the value of the fresh node.
  if (stamp(kParent)) n.parent = getOpt<16>(r);
  if (stamp(kName)) n.name = texts.addName(r.text());
  if (stamp(kHidden)) n.hiddenMark = r.flag();
  if (stamp(kCaption)) {
    const std::string_view caption = r.text();
    if (!caption.empty()) texts.captions.emplace_back(index, caption);
  }
  if (stamp(kGeo)) get(r, n.geo);
  if (stamp(kThumb)) get(r, n.thumb);
  if (stamp(kPreview)) get(r, n.preview);
  // Only nodes with at least one stamp of their own get an entry; for the others the creation
  // stamp says it all.
  if (hasOwnStamps(n)) texts.ownStamps.emplace_back(index, own);
}

// Steps over an item record, reading only tags, masks and lengths (the
// record is checked when it is decoded); returns the length of its name.
// Throws DecodeError when a length or tag leads outside the buffer.
size_t skipRecord(Reader& r) {
  size_t nameBytes = 0;
  const auto hex = [&](size_t bytes) {
    // Any tag but 0 counts as "bytes follow". Odd tags are left for decodeRecord to reject.
    if (r.u8() != 0) r.take(bytes);
  };
  hex(16);
  const bool created = r.u8() != 0;
  const uint8_t present = r.u8();
  const uint8_t same = r.u8();
  // Mirrors putCreation: creation stamp, folder flag and size; hash; the two times and the origin
  // kind; live partner; motion flag; content file; epoch.
  if (created) {
    r.take(16 + 1 + 8);
    hex(32);
    r.take(8 + 8 + 1);
    hex(16);
    r.take(1);
    hex(16);
    r.take(4);
  }
  for (uint8_t bit = 0; bit < kRegisterCount; ++bit) {
    if (!(present >> bit & 1)) continue;
    // The order of the steps matters: the stamp, when it is not the creation's, comes before the
    // value.
    if (!(same >> bit & 1)) r.take(16);
    switch (bit) {
      case kParent:
        hex(16);
        break;
      case kName: {
        const uint32_t n = r.u32();
        r.take(n);
        nameBytes = n;
        break;
      }
      case kCaption:
        r.take(r.u32());
        break;
      case kHidden:
        r.take(1);
        break;
      case kGeo:
        r.take(8);
        break;
      case kThumb:
        hex(16);
        r.take(8);
        // The colour flag follows the size, and four more bytes follow only when it is set.
        if (r.u8() != 0) r.take(4);
        break;
      case kPreview:
        hex(16);
        r.take(8);
        break;
      default:
        break;
    }
  }
  return nameBytes;
}

// The item records of a snapshot into s.nodes. A large catalog's records are
// found by a first pass over their lengths and then decoded in runs on
// threads of their own; errors are reported as the serial decoding would,
// the first malformed record's.
void decodeRecords(Reader& r, uint32_t count, SnapshotData& s) {
  const auto serial = [&] {
    s.nodes.reserve(count);
    RecordTexts texts;
    for (uint32_t i = 0; i < count; ++i) {
      Node& n = s.nodes.emplace_back();
      decodeRecord(r, i, n, texts, s.emptyRecords);
      // The comparison is strict, so two equal ids in a row clear the flag as well as a descending
      // pair.
      if (i > 0 && !(s.nodes[i - 1].id16 < n.id16)) s.nodesAscending = false;
    }
    s.names = std::move(texts.names);
    s.captions = std::move(texts.captions);
    s.ownStamps = std::move(texts.ownStamps);
  };
  const size_t runs = concurrentRuns();
  // Small snapshots, or a single available run, are not worth the extra pass and the threads.
  if (count < Catalog::Impl::kConcurrentBatch || runs < 2) return serial();

  // Where each run starts, as (record, reader) pairs; the last is the end.
  // Beside them where each run's names start in the joined name store, so
  // that every run writes its names in place.
  const size_t perRun = (count + runs - 1) / runs;
  std::vector<std::pair<uint32_t, Reader>> starts;
  std::vector<size_t> nameStarts;
  size_t nameBytes = 0;
  // The node table's pages are faulted in on other threads meanwhile.
  s.nodes.reserve(count);
  // Started after the reserve, so the address is final. Until populating.get() returns, nothing
  // else may touch the table; each way out below waits for it first.
  std::future<void> populating =
      std::async(std::launch::async, [&s, count] { populateConcurrently(s.nodes.data(), count * sizeof(Node)); });
  // The scan works on a copy, so r still stands at the first record if the serial decoding has to
  // take over.
  Reader scan = r;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      // perRun is rounded up: 10 records in 4 runs give 3 per run, starting at 0, 3, 6 and 9. With
      // 6 runs it is 2 and only five runs arise, which is why runCount is taken from `starts`
      // later.
      if (i % perRun == 0) {
        starts.emplace_back(i, scan);
        nameStarts.push_back(nameBytes);
      }
      nameBytes += skipRecord(scan);
    }
  } catch (const DecodeError&) {
    populating.get();
    return serial();  // the decoding names the fault
  }
  starts.emplace_back(count, scan);
  nameStarts.push_back(nameBytes);
  populating.get();
  // Positions in the name store are uint32_t; the casts of nameStarts below are exact only within
  // this limit.
  if (nameBytes > UINT32_MAX) return serial();  // the decoding names the record that overflows the store
  growUnmade(s.nodes, count);                   // each run makes its nodes as it decodes them
  const size_t runCount = starts.size() - 1;
  std::vector<std::future<void>> work;
  std::vector<std::exception_ptr> errors(runCount);
  // char and not bool: vector<bool> packs flags into shared words, so threads setting neighbouring
  // ones would race.
  std::vector<char> empty(runCount, 0);
  std::vector<RecordTexts> texts(runCount);
  // Resized before the runs take their pointers; any later resize could move the text from under
  // them.
  s.names.text.resize(nameBytes);
  for (size_t k = 0; k < runCount; ++k) {
    texts[k].place = s.names.text.data();
    texts[k].at = static_cast<uint32_t>(nameStarts[k]);
    texts[k].end = static_cast<uint32_t>(nameStarts[k + 1]);
  }
  std::vector<char> ascending(runCount, 1);
  const auto decodeRun = [&](size_t k) {
    // An exception is stored rather than let out, so that all runs finish and the choice of which
    // error to report does not depend on timing.
    try {
      Reader run = starts[k].second;
      bool runEmpty = false;
      for (uint32_t i = starts[k].first; i < starts[k + 1].first; ++i) {
        decodeRecord(run, i, *::new (&s.nodes[i]) Node{}, texts[k], runEmpty);
        // The first record of a run is not compared with the one before it: that node belongs to
        // another thread and may not be made yet.
        if (i > starts[k].first && !(s.nodes[i - 1].id16 < s.nodes[i].id16)) ascending[k] = 0;
      }
      // The run must end where the scan said the next one starts; otherwise the two passes
      // disagree about lengths and the following run began in the wrong place.
      if (run.position() != starts[k + 1].second.position()) failSnapshot("item record lengths disagree");
      empty[k] = runEmpty;
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  // Run 0 is done on the calling thread, so one thread fewer is started.
  for (size_t k = 1; k < runCount; ++k) work.push_back(std::async(std::launch::async, decodeRun, k));
  decodeRun(0);
  // All runs must be over before anything is rethrown, since they write into `s` and the local
  // vectors.
  for (auto& w : work) w.get();
  work.clear();
  // Runs follow record order and each stops at its first fault, so the first stored error belongs
  // to the earliest malformed record.
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  // Joined in run order, which keeps both lists ascending by record index, as the serial decoding
  // leaves them.
  for (size_t k = 0; k < runCount; ++k) {
    for (auto& caption : texts[k].captions) s.captions.push_back(std::move(caption));
    s.ownStamps.insert(s.ownStamps.end(), texts[k].ownStamps.begin(), texts[k].ownStamps.end());
  }
  // Ascending within every run, and from each run to the next.
  s.nodesAscending = std::find(ascending.begin(), ascending.end(), 0) == ascending.end();
  // Covers the pairs the runs left out. With runs starting at 0, 3, 6 and 9 these are records 2
  // and 3, 5 and 6, and 8 and 9.
  for (size_t k = 1; k < runCount && s.nodesAscending; ++k) {
    const uint32_t first = starts[k].first;
    if (first > 0 && !(s.nodes[first - 1].id16 < s.nodes[first].id16)) s.nodesAscending = false;
  }
  s.emptyRecords = std::find(empty.begin(), empty.end(), 1) != empty.end();
  // Moves the caller's reader past the records; on the serial path it has advanced by itself.
  r = scan;
}

}  // namespace

SnapshotData decodeSnapshot(std::span<const uint8_t> body) {
  // Reads the sections in the order encodeSnapshot writes them. Everything goes into a local
  // SnapshotData, so a throw at any point leaves the caller with nothing half read.
  Reader r(body);
  if (std::memcmp(r.take(4), kSnapMagic, 4) != 0) throw DecodeError("not a catalog snapshot");
  const uint8_t version = r.u8();
  if (version != kFormatVersion && version != kSnapshotWithSuccessors)
    throw DecodeError("catalog snapshot has an unknown version");
  SnapshotData s;

  // A name takes at least the 4 bytes of its length.
  const uint32_t covered = r.count(4);
  s.covered.reserve(covered);
  for (uint32_t i = 0; i < covered; ++i) {
    s.covered.push_back(r.str());
    if (s.covered.back().empty()) failSnapshot("empty segment name");
  }

  // The smallest record is an id of 17 bytes, the created flag and the two masks.
  const uint32_t nodeCount = r.count(17 + 3);
  decodeRecords(r, nodeCount, s);

  const uint32_t tombCount = r.count(17 + 16);
  s.tombs.reserve(tombCount);
  for (uint32_t i = 0; i < tombCount; ++i) {
    Id16 id;
    const bool hasId = getId16(r, id);
    const Stamp stamp = getStamp(r);
    if (!hasId || stamp.hlc == 0) failSnapshot("deletion record is malformed");
    s.tombs.emplace_back(id, stamp);
  }

  // At least the name's length field, the stamp and the flag that says whether a payload follows.
  const uint32_t blobCount = r.count(4 + 16 + 1);
  s.blobs.reserve(blobCount);
  for (uint32_t i = 0; i < blobCount; ++i) {
    std::string name = r.str();
    if (name.empty()) failSnapshot("blob name is empty");
    Lww<std::optional<BlobRef>> v;
    v.stamp = getStamp(r);
    if (r.flag()) {
      BlobRef b;
      get(r, b);
      // The id field may say "none", which get() accepts; a blob that holds a payload must name
      // its file.
      if (b.fileId.empty()) failSnapshot("blob file id is missing");
      v.value = std::move(b);
    }
    if (v.stamp.hlc == 0) failSnapshot("blob stamp is missing");
    s.blobs.emplace_back(std::move(name), std::move(v));
  }

  // The minimum assumes an id of "none", a single tag byte. Such an entry is then refused by name
  // instead of as an impossible count.
  const uint32_t originalCount = r.count(1 + 1 + 16);
  s.originals.reserve(originalCount);
  for (uint32_t i = 0; i < originalCount; ++i) {
    std::string rid = getId(r);
    OriginalEntry e;
    if (r.flag()) {
      e.deletedAt = getStamp(r);
      // A missing id reads as "", so it is tested here; on the other branch checkOriginal does
      // that.
      if (rid.empty() || e.deletedAt.hlc == 0) failSnapshot("discarded original is malformed");
    } else {
      e.record.stamp = getStamp(r);
      get(r, e.record.value);
      if (auto err = checkOriginal(rid, e.record.value)) failSnapshot(*err);
      if (e.record.stamp.hlc == 0) failSnapshot("kept original stamp is missing");
    }
    s.originals.emplace_back(std::move(rid), std::move(e));
  }

  if (r.flag()) {
    Lww<Superseded> v;
    v.stamp = getStamp(r);
    get(r, v.value);
    if (v.stamp.hlc == 0) failSnapshot("rebuild marker stamp is missing");
    s.superseded = std::move(v);
  }

  // In a version 1 body the rebuild marker must be the last thing, so expectEnd below rejects any
  // links that follow it.
  if (version == kSnapshotWithSuccessors) {
    const uint32_t links = r.count(17 + 17);
    s.successors.reserve(links);
    for (uint32_t i = 0; i < links; ++i) {
      Id16 from;
      Id16 to;
      const bool hasFrom = getId16(r, from);
      const bool hasTo = getId16(r, to);
      if (!hasFrom || !hasTo || from == to) failSnapshot("moved item record is malformed");
      s.successors.emplace_back(from, to);
    }
  }
  r.expectEnd();
  return s;
}

int fuzzDecode(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // Segment and snapshot are tried separately, each with its own catalog, so input that fails as
  // one is still tried as the other. DecodeError derives from CatalogError and is caught with it;
  // any other exception escapes and shows up as a finding.
  try {
    const auto ops = decodeOps(bytes);
    Catalog catalog;
    catalog.apply(ops, "fuzz");
    (void)catalog.snapshot();
    (void)catalog.openQuery(QueryFilter{}, true, 0, true);
  } catch (const CatalogError&) {}
  try {
    Catalog catalog;
    // The reads after the merge put the decoded state to use, so that bad data which passed the
    // decoder can surface there.
    catalog.applySnapshot(bytes, "fuzz");
    (void)catalog.snapshot();
    (void)catalog.searchNames("", "a", true, HiddenMode::Include);
  } catch (const CatalogError&) {}
  return 0;
}

}  // namespace nla::catalog
