// Small value helpers: id and text checks, deterministic value order, the
// hybrid logical clock, media names and unique names.
#include <algorithm>
#include <tuple>

#include "catalog/internal.h"
#include "catalog/name_score.h"

namespace nla::catalog {

// Upper-case digits are refused, so a value that passes has one spelling and comparing the text is
// the same as comparing the bytes.
bool isLowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isItemId(std::string_view s) { return isLowerHex(s, 32); }
// An empty string stands for "no id" and passes; any other text must be a full 32 digits.
bool isOptionalId(std::string_view s) { return s.empty() || isItemId(s); }
bool isOptionalSha(std::string_view s) { return s.empty() || isLowerHex(s, 64); }

// More lenient than parseItemId: upper-case digits are taken too and give the same bytes. A caller
// that goes on to use the text itself has to lower-case it, as Catalog::queryIndex does with
// lowerAscii.
std::optional<Id16> parseId16(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Id16 out{};
  for (size_t i = 0; i < 32; ++i) {
    const char c = s[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    // Even positions fill the high half of a byte, odd ones the low half: for "a3" the first step
    // gives 0xA0, the second 0xA3. The OR relies on out starting as zeros.
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return out;
}

std::optional<Id16> parseItemId(std::string_view s) {
  if (!isItemId(s)) return std::nullopt;
  return id16Of(s);
}

// Does no checking: a character that is not a lower-case hex digit counts as 0, an odd last digit
// is dropped, digits past the 32nd are ignored and short input leaves the remaining bytes zero.
// Use parseItemId where the text may be malformed.
Id16 id16Of(std::string_view hex) {
  static constexpr auto kNibble = [] {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
  }();
  // The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
  const auto nibble = [](char c) { return kNibble[static_cast<unsigned char>(c)]; };
  Id16 out{};
  const size_t n = std::min<size_t>(hex.size() / 2, out.size());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string hexOf(const Id16& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 15];
  }
  return out;
}

namespace {
// The empty string becomes a value with present unset. Anything else must already be checked as
// exactly 2 * N lower-case hex digits, since neither length nor digits are tested here.
template<size_t N>
OptBytes<N> optBytesOf(std::string_view hex) {
  OptBytes<N> out;
  if (hex.empty()) return out;
  out.present = true;
  for (size_t i = 0; i < N; ++i) {
    const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    out.bytes[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}
// Reverse of optBytesOf. The present flag decides, not the bytes: a present value of all zero
// bytes is written as 2 * N zeros, an absent one as the empty string.
template<size_t N>
std::string hexOfBytes(const OptBytes<N>& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!v.present) return {};
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[v.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[v.bytes[i] & 15];
  }
  return out;
}
}  // namespace

OptId optIdOf(std::string_view checkedHex) { return optBytesOf<16>(checkedHex); }
OptSha optShaOf(std::string_view checkedHex) { return optBytesOf<32>(checkedHex); }
std::string hexOf(const OptId& id) { return hexOfBytes(id); }
std::string hexOf(const OptSha& sha) { return hexOfBytes(sha); }

// Packs the hex text fields into bytes, so c's sha256, livePartnerId and fileId must have passed
// the optional checks before. The item's id is not carried over.
Creation creationOf(const ItemCreation& c) {
  Creation out;
  out.isFolder = c.isFolder;
  out.size = c.size;
  out.sha256 = optShaOf(c.sha256);
  out.addedMs = c.addedMs;
  out.originMs = c.originMs;
  out.originKind = c.originKind;
  out.livePartner = optIdOf(c.livePartnerId);
  out.isMotionPart = c.isMotionPart;
  out.file = optIdOf(c.fileId);
  out.epoch = c.epoch;
  return out;
}

// Writes back what creationOf packed and leaves c.id as it is, so the caller sets the id itself. A
// creation field added to one of the two functions has to be added to the other.
void setCreationFields(ItemCreation& c, const Creation& from) {
  c.isFolder = from.isFolder;
  c.size = from.size;
  c.sha256 = hexOf(from.sha256);
  c.addedMs = from.addedMs;
  c.originMs = from.originMs;
  c.originKind = from.originKind;
  c.livePartnerId = hexOf(from.livePartner);
  c.isMotionPart = from.isMotionPart;
  c.fileId = hexOf(from.file);
  c.epoch = from.epoch;
}

// Changes only A to Z, so the bytes of non-ASCII UTF-8 characters stay as they are and the length
// is kept.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {
// Needs only operator<; two values count as equal when neither is less than the other.
template<class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

int compareValue(const std::string& a, const std::string& b) { return cmp(a, b); }
int compareValue(bool a, bool b) { return cmp(a, b); }
int compareValue(const Geo& a, const Geo& b) { return cmp(std::tie(a.latE6, a.lonE6), std::tie(b.latE6, b.lonE6)); }
// The tie lists the fields by weight: a later one matters only when all before it are equal.
// Reordering them changes which of two values ranks higher.
int compareValue(const Thumb& a, const Thumb& b) {
  return cmp(std::tie(a.fileId, a.size, a.colour), std::tie(b.fileId, b.size, b.colour));
}
int compareValue(const Preview& a, const Preview& b) {
  return cmp(std::tie(a.fileId, a.size), std::tie(b.fileId, b.size));
}
int compareValue(const OptId& a, const OptId& b) { return cmp(a, b); }
int compareValue(const ThumbRef& a, const ThumbRef& b) { return cmp(a, b); }
int compareValue(const PreviewRef& a, const PreviewRef& b) { return cmp(a, b); }
int compareValue(const Creation& a, const Creation& b) { return cmp(a, b); }
int compareValue(const std::optional<BlobRef>& a, const std::optional<BlobRef>& b) {
  // An absent blob ranks below any present one, and two absent ones are equal. Past these two
  // lines both are set, so they can be dereferenced.
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  return cmp(std::tie(a->fileId, a->size), std::tie(b->fileId, b->size));
}
int compareValue(const OriginalRecord& a, const OriginalRecord& b) {
  return cmp(
      std::tie(a.itemId, a.fileId, a.originalSize, a.optimizedSize, a.originalSha256, a.optimizedSha256, a.createdMs),
      std::tie(b.itemId, b.fileId, b.originalSize, b.optimizedSize, b.originalSha256, b.optimizedSha256, b.createdMs));
}
int compareValue(const ItemCreation& a, const ItemCreation& b) {
  return cmp(std::tie(a.id, a.isFolder, a.size, a.sha256, a.addedMs, a.originMs, a.originKind, a.livePartnerId,
                      a.isMotionPart, a.fileId, a.epoch),
             std::tie(b.id, b.isFolder, b.size, b.sha256, b.addedMs, b.originMs, b.originKind, b.livePartnerId,
                      b.isMotionPart, b.fileId, b.epoch));
}
int compareValue(const Superseded& a, const Superseded& b) {
  return cmp(std::tie(a.epoch, a.generation, a.metadataSha256), std::tie(b.epoch, b.generation, b.metadataSha256));
}

// The range check comes before the cast, so an unknown byte yields nullopt instead of an enum
// value that no case in admits handles.
std::optional<HiddenMode> hiddenModeFromWire(uint8_t value) {
  if (value > 2) return std::nullopt;
  return static_cast<HiddenMode>(value);
}

bool admits(HiddenMode mode, bool hidden) {
  switch (mode) {
    case HiddenMode::Exclude:
      return !hidden;
    case HiddenMode::Include:
      return true;
    case HiddenMode::Only:
      return hidden;
  }
  return false;
}

// An origin time of 0 means unknown and falls back to the added time. Both time orders are keyed
// by this result, and entries are removed by looking up the same key, so insertion and removal
// must both compute it here.
uint64_t effectiveTime(const ItemCreation& c, bool useOriginTime) {
  return (useOriginTime && c.originMs > 0) ? c.originMs : c.addedMs;
}

uint64_t Hlc::now(uint64_t wallMs) {
  // Wall times beyond 2^48 ms (year 10889) are clamped rather than wrapped.
  const uint64_t physical = std::min<uint64_t>(wallMs, (uint64_t{1} << 48) - 1) << 16;
  // The low 16 bits serve as a counter within one millisecond: wall time 1 gives 65536, and a
  // second call at the same time 65537. When the wall clock stands still or goes back, last_ still
  // grows by one, so results keep rising.
  last_ = physical > last_ ? physical : last_ + 1;
  return last_;
}

// Taking in a remote stamp makes the next now() exceed it, even when the local clock is behind.
void Hlc::observe(uint64_t remote) { last_ = std::max(last_, remote); }

// Expects the extension without its dot and already lower-cased; "JPG" or ".jpg" would not match.
bool isMediaExtensionLowered(std::u16string_view ext) {
  static constexpr std::u16string_view kMedia[] = {u"png", u"jpg", u"jpeg", u"gif", u"webp", u"heic", u"heif",
                                                   u"mp4", u"mov", u"m4v",  u"mkv", u"webm", u"avi"};
  return std::find(std::begin(kMedia), std::end(kMedia), ext) != std::end(kMedia);
}

// Takes what follows the last dot: "a.b.JPG" gives "jpg". A name without a dot and one ending in a
// dot both give an empty result.
std::u16string lowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return namescore::toLower(namescore::utf8ToUtf16(name.substr(dot + 1)));
}

bool isMediaName(std::string_view name) {
  // Lower-cased as the name search does: non-ASCII letters such as the
  // Kelvin sign lower-case to ASCII ones.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && isMediaExtensionLowered(lowerExtension(name));
}

namespace {
// The length of the control character at name[i], or 0 when there is none.
size_t controlAt(std::string_view name, size_t i) {
  // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
  // pass for controls below 0x20.
  const auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // C1 controls are C2 80 to C2 9F in UTF-8.
  if (c == 0xC2 && i + 1 < name.size()) {
    const auto next = static_cast<unsigned char>(name[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}
}  // namespace

// Returns the first rule broken, or nullopt when the name is acceptable. The length limit counts
// UTF-8 bytes, not characters.
std::optional<std::string> itemNameProblem(std::string_view name) {
  if (name.empty()) return "name must not be empty";
  if (name == "." || name == "..") return "name must not be . or ..";
  if (name.find('/') != std::string_view::npos) return "name must not contain /";
  for (size_t i = 0; i < name.size(); ++i)
    if (controlAt(name, i)) return "name must not contain control characters";
  // Longer names cannot be written as files (exports, shares) on Linux.
  if (name.size() > kMaxItemNameBytes) return "name must be at most 255 bytes";
  return std::nullopt;
}

std::string withoutControls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (const size_t n = controlAt(name, i)) {
      // Skips both bytes of a C1 control, so its second byte is not left behind as a stray.
      i += n;
    } else {
      out += name[i++];
    }
  }
  return out;
}

namespace {
// stem followed by tail, the stem cut short (never inside a UTF-8 sequence)
// where the whole would be longer than a name may be. A tail that leaves no
// room is kept whole: such a name is refused where it is written.
std::string fittedName(std::string_view stem, std::string_view tail) {
  // The second condition keeps the subtraction below from reaching zero or wrapping. The first
  // ensures that stem is longer than end, so stem[end] exists.
  if (stem.size() + tail.size() > kMaxItemNameBytes && tail.size() < kMaxItemNameBytes) {
    // With a limit of 255, a 300-byte stem and the tail ".jpg" leave 251 bytes. If byte 251
    // continues a character, the cut moves back to where that character starts.
    size_t end = kMaxItemNameBytes - tail.size();
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    stem = stem.substr(0, end);
  }
  std::string out(stem);
  out += tail;
  return out;
}
}  // namespace

// Gives the name unchanged when it is free, then tries the suffix, then numbers from 2. If "a.jpg"
// is taken, the suffix "copy" leads to "a copy.jpg", then "a copy 2.jpg"; without a suffix the
// next is "a 2.jpg".
std::string uniqueNameAmong(const std::function<bool(std::string_view)>& taken, std::string_view name, bool isFolder,
                            std::string_view suffix) {
  if (!taken(name)) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  const size_t dot = name.rfind('.');
  // Folders have no extension, so "Trip.jpg" becomes "Trip.jpg 2". A dot at the very start belongs
  // to the stem: ".dot" becomes ".dot 2".
  if (!isFolder && dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);  // keeps the dot
  }
  std::string added;
  if (!suffix.empty()) {
    added = ' ';
    added += suffix;
    std::string first = fittedName(stem, added + std::string(ext));
    if (!taken(first)) return first;
  }
  // The shortened candidate is what gets tested, so two long names cut to the same stem still end
  // up apart. The loop ends only once taken answers false.
  for (uint64_t n = 2;; ++n) {
    std::string candidate = fittedName(stem, added + ' ' + std::to_string(n) + std::string(ext));
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace nla::catalog
