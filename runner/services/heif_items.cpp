/*
 * Parses the box structure of a HEIF file, lists its metadata items and can build a new file with
 * those items changed or removed. readLayout turns the bytes into a Layout and gives nothing for a
 * structure it does not handle; itemData then follows an item's location to its bytes. A rewrite
 * does not patch the input: it collects the data of the located items, passes the metadata ones to
 * edit, filters the tables that name items, and writes ftyp, meta and one mdat box anew.
 */
#include "services/heif_items.h"

#include <QSet>

#include <limits>
#include <map>

namespace orlimar {

namespace {

// A box: its four-character type, where it starts, where its body starts
// (past size, type and any extended size or user type) and where it ends.
struct Box {
  QByteArray type;
  qsizetype start = 0;
  qsizetype body = 0;
  qsizetype end = 0;
};

// Big-endian reads within [p, end); a read past the end marks the reader failed.
struct Reader {
  const QByteArray& data;
  qsizetype p;
  qsizetype end;
  bool ok = true;

  // Takes at most 8 bytes; 00 00 01 2C gives 300. A width of 0 gives 0 and moves nothing, which
  // suits fields the format lets a file leave out. After a failure every further read with a width
  // gives 0, so callers can read several fields and test ok once.
  quint64 uint(int bytes) {
    if (bytes == 0) return 0;
    if (!ok || end - p < bytes) {
      ok = false;
      return 0;
    }
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | quint8(data[p + i]);
    p += bytes;
    return v;
  }
  QByteArray chars(int n) {
    if (!ok || end - p < n) {
      ok = false;
      return {};
    }
    p += n;
    return data.mid(p - n, n);
  }
  QByteArray cstring() {
    // The search runs over the whole data, so a terminator found beyond this box has to count as
    // missing.
    const qsizetype zero = ok ? data.indexOf('\0', p) : -1;
    if (zero < 0 || zero >= end) {
      ok = false;
      return {};
    }
    const QByteArray s = data.mid(p, zero - p);
    p = zero + 1;
    return s;
  }
};

// Splits [from, to) into boxes that follow each other without gaps. Nothing is returned if one of
// them is damaged; an empty range gives an empty list.
std::optional<std::vector<Box>> readBoxes(const QByteArray& d, qsizetype from, qsizetype to) {
  std::vector<Box> boxes;
  for (qsizetype p = from; p < to;) {
    Reader r{d, p, to};
    quint64 size = r.uint(4);
    const QByteArray type = r.chars(4);
    // Size 1 means that a 64-bit size follows the type, and size 0 that the box runs to the end of
    // its parent.
    if (size == 1)
      size = r.uint(8);
    else if (size == 0)
      size = quint64(to - p);
    if (type == "uuid") r.chars(16);
    // The size must cover at least the header just read, which also guarantees that the loop moves
    // on. Comparing with the space left keeps a huge 64-bit size from overflowing a position.
    if (!r.ok || size < quint64(r.p - p) || size > quint64(to - p)) return std::nullopt;
    // A plain box of size 24 at position 100 has its body at 108 and its end at 124; with an
    // extended size the body would start at 116.
    boxes.push_back({type, p, r.p, p + qsizetype(size)});
    p += qsizetype(size);
  }
  return boxes;
}

// Writes the low bytes of v, highest first, and drops what does not fit, so callers must keep v
// within the width: 300 in 2 bytes is 01 2C.
void put(QByteArray& out, quint64 v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.append(char((v >> (8 * i)) & 0xFF));
}

// The size field has 32 bits and includes the 8 bytes of the header.
QByteArray makeBox(const QByteArray& type, const QByteArray& payload) {
  QByteArray b;
  put(b, quint64(8 + payload.size()), 4);
  return b + type + payload;
}

QByteArray fullBoxHeader(quint8 version, quint32 flags) {
  QByteArray b;
  put(b, version, 1);
  put(b, flags, 3);
  return b;
}

struct Extent {
  quint64 offset = 0;
  quint64 length = 0;
};

// Offsets of extents are relative to base, and base to the area that method selects.
struct Location {
  quint32 id = 0;
  int method = 0;  // 0: in the file, 1: in the meta box's item data
  quint64 base = 0;
  std::vector<Extent> extents;
};

struct ItemInfo {
  quint32 id = 0;
  QByteArray type;
  QByteArray contentType;
  Box box;  // the whole item entry, carried over as it is
};

// What a rewrite needs from the input. The boxes are positions in the original bytes, so they are
// of use only together with that same array.
struct Layout {
  Box ftyp;
  Box meta;
  quint32 metaVersionFlags = 0;
  // In file order and without free space; the rewrite walks this list to build the new meta box.
  std::vector<Box> metaChildren;
  quint8 iinfVersion = 0;
  quint32 iinfFlags = 0;
  std::vector<ItemInfo> items;
  std::vector<Location> locations;
  std::optional<Box> idat;
};

// The types are compared as four characters, so the space in "uri " belongs to it.
bool isMetadataType(const QByteArray& type) { return type == "Exif" || type == "mime" || type == "uri "; }

bool readItemInfos(const QByteArray& d, const Box& iinf, Layout& layout) {
  Reader r{d, iinf.body, iinf.end};
  layout.iinfVersion = quint8(r.uint(1));
  layout.iinfFlags = quint32(r.uint(3));
  // The entry count is skipped: the boxes up to the end of iinf decide how many entries there are.
  r.uint(layout.iinfVersion == 0 ? 2 : 4);
  if (!r.ok) return false;
  const auto entries = readBoxes(d, r.p, iinf.end);
  if (!entries) return false;
  for (const Box& e : *entries) {
    if (e.type != "infe") return false;
    Reader f{d, e.body, e.end};
    const quint64 version = f.uint(1);
    f.uint(3);
    // The old entry forms carry no item type.
    if (version < 2) return false;
    ItemInfo info;
    // Version 2 entries have 16-bit ids, later ones 32-bit ids.
    info.id = quint32(f.uint(version == 2 ? 2 : 4));
    const quint64 protection = f.uint(2);
    info.type = f.chars(4);
    f.cstring();  // name
    if (info.type == "mime") info.contentType = f.cstring();
    // A nonzero protection index makes the whole file unsupported, not just this item.
    if (!f.ok || protection != 0) return false;
    info.box = e;
    layout.items.push_back(std::move(info));
  }
  return true;
}

bool readLocations(const QByteArray& d, const Box& iloc, Layout& layout) {
  Reader r{d, iloc.body, iloc.end};
  const quint64 version = r.uint(1);
  r.uint(3);
  const quint64 sizes = r.uint(1);
  const quint64 more = r.uint(1);
  // Each half byte is the width of a field: 0x44 means 4-byte offsets and 4-byte lengths.
  const int offsetSize = int(sizes >> 4), lengthSize = int(sizes & 15), baseSize = int(more >> 4);
  // Version 0 has no extent index, and these four bits are ignored there.
  const int indexSize = version >= 1 ? int(more & 15) : 0;
  for (int s : {offsetSize, lengthSize, baseSize, indexSize})
    if (s != 0 && s != 4 && s != 8) return false;
  if (version > 2) return false;
  const quint64 count = r.uint(version < 2 ? 2 : 4);
  for (quint64 i = 0; r.ok && i < count; ++i) {
    Location loc;
    loc.id = quint32(r.uint(version < 2 ? 2 : 4));
    if (version >= 1) loc.method = int(r.uint(2) & 15);
    const quint64 reference = r.uint(2);
    loc.base = r.uint(baseSize);
    const quint64 extents = r.uint(2);
    for (quint64 e = 0; r.ok && e < extents; ++e) {
      // The index is read only to get past it.
      r.uint(indexSize);
      Extent extent;
      extent.offset = r.uint(offsetSize);
      extent.length = r.uint(lengthSize);
      // A length of 0 means "to the end", which a new layout cannot keep.
      if (extent.length == 0) return false;
      loc.extents.push_back(extent);
    }
    // Data in other files or inside other items is not handled.
    if (reference != 0 || loc.method > 1) return false;
    layout.locations.push_back(std::move(loc));
  }
  return r.ok;
}

// Accepts a file only if all its parts are known, because a rewrite moves the data and would leave
// offsets in an unknown box pointing to the wrong place.
std::optional<Layout> readLayout(const QByteArray& d) {
  const auto top = readBoxes(d, 0, d.size());
  if (!top || top->empty() || top->front().type != "ftyp") return std::nullopt;
  Layout layout;
  layout.ftyp = top->front();
  int metas = 0;
  for (const Box& b : *top) {
    // Media data and free space are accepted but not recorded. Bytes in mdat that no item's extent
    // covers therefore do not appear in a rewritten file.
    if (b.type == "meta") {
      layout.meta = b;
      ++metas;
    } else if (b.type != "ftyp" && b.type != "mdat" && b.type != "free" && b.type != "skip") {
      return std::nullopt;  // movie tracks, user boxes: not rewritten
    }
  }
  // A second meta box would bring item ids and locations of its own, which one Layout cannot hold.
  if (metas != 1) return std::nullopt;
  Reader r{d, layout.meta.body, layout.meta.end};
  layout.metaVersionFlags = quint32(r.uint(4));
  if (!r.ok) return std::nullopt;
  const auto children = readBoxes(d, r.p, layout.meta.end);
  if (!children) return std::nullopt;
  bool infos = false, locations = false;
  for (const Box& c : *children) {
    if (c.type == "iinf") {
      if (infos || !readItemInfos(d, c, layout)) return std::nullopt;
      infos = true;
    } else if (c.type == "iloc") {
      if (locations || !readLocations(d, c, layout)) return std::nullopt;
      locations = true;
    } else if (c.type == "idat") {
      // Locations with method 1 count from the one idat box, so a second would make them
      // ambiguous.
      if (layout.idat) return std::nullopt;
      layout.idat = c;
    } else if (c.type == "free" || c.type == "skip") {
      continue;
    } else if (c.type != "hdlr" && c.type != "pitm" && c.type != "dinf" && c.type != "iref" && c.type != "iprp" &&
               c.type != "grpl") {
      return std::nullopt;
    }
    layout.metaChildren.push_back(c);
  }
  if (!infos || !locations) return std::nullopt;
  return layout;
}

// The item's data: its extents one after the other.
std::optional<QByteArray> itemData(const QByteArray& d, const Layout& layout, const Location& loc) {
  qsizetype from = 0, to = d.size();
  if (loc.method == 1) {
    if (!layout.idat) return std::nullopt;
    from = layout.idat->body;
    to = layout.idat->end;
  }
  QByteArray out;
  // An item without extents gives empty data, which is not a failure.
  for (const Extent& e : loc.extents) {
    const quint64 start = loc.base + e.offset;
    // The first test catches a sum that wrapped round 64 bits. The length is compared with the
    // space left, so no further sum can overflow: in an area of 100 bytes, start 90 leaves room
    // for 10.
    if (start < loc.base || start > quint64(to - from) || e.length > quint64(to - from) - start) return std::nullopt;
    out.append(d.constData() + from + qsizetype(start), qsizetype(e.length));
  }
  return out;
}

const Location* locationOf(const Layout& layout, quint32 id) {
  for (const Location& loc : layout.locations)
    if (loc.id == id) return &loc;
  return nullptr;
}

// The item references without those from or to dropped items; none when
// nothing is left.
std::optional<QByteArray> filteredReferences(const QByteArray& d, const Box& iref, const QSet<quint32>& dropped,
                                             bool& ok) {
  Reader r{d, iref.body, iref.end};
  const quint8 version = quint8(r.uint(1));
  const quint32 flags = quint32(r.uint(3));
  // Version 0 stores ids in 2 bytes, later versions in 4, and the rewritten box keeps its version
  // and so its width.
  const int idSize = version == 0 ? 2 : 4;
  const auto refs = r.ok ? readBoxes(d, r.p, iref.end) : std::nullopt;
  if (!refs) {
    ok = false;
    return std::nullopt;
  }
  QByteArray payload = fullBoxHeader(version, flags);
  bool any = false;
  for (const Box& ref : *refs) {
    Reader f{d, ref.body, ref.end};
    const quint32 from = quint32(f.uint(idSize));
    const quint64 count = f.uint(2);
    QByteArray targets;
    quint64 kept = 0;
    for (quint64 i = 0; f.ok && i < count; ++i) {
      const quint32 to = quint32(f.uint(idSize));
      if (dropped.contains(to)) continue;
      put(targets, to, idSize);
      ++kept;
    }
    // ok tells damage apart from an empty result, as both return nothing.
    if (!f.ok) {
      ok = false;
      return std::nullopt;
    }
    // A reference without targets says nothing, so it goes too. With item 3 dropped, a reference
    // from 1 to 2 and 3 keeps a count of 1 and the target 2.
    if (dropped.contains(from) || kept == 0) continue;
    QByteArray body;
    put(body, from, idSize);
    put(body, kept, 2);
    payload += makeBox(ref.type, body + targets);
    any = true;
  }
  if (!any) return std::nullopt;
  return makeBox("iref", payload);
}

// The property links without those of dropped items.
std::optional<QByteArray> filteredProperties(const QByteArray& d, const Box& iprp, const QSet<quint32>& dropped) {
  const auto children = readBoxes(d, iprp.body, iprp.end);
  if (!children) return std::nullopt;
  QByteArray payload;
  for (const Box& c : *children) {
    // The other children, the properties themselves among them, are copied byte for byte. Links
    // name a property by its position, so removing one that is no longer used would shift the
    // rest.
    if (c.type != "ipma") {
      payload += d.mid(c.start, c.end - c.start);
      continue;
    }
    Reader r{d, c.body, c.end};
    const quint8 version = quint8(r.uint(1));
    const quint32 flags = quint32(r.uint(3));
    const quint64 count = r.uint(4);
    const int idSize = version < 1 ? 2 : 4;
    // Bit 0 of the flags selects 2-byte links instead of 1-byte ones.
    const int linkSize = (flags & 1) ? 2 : 1;
    QByteArray entries;
    quint64 kept = 0;
    for (quint64 i = 0; r.ok && i < count; ++i) {
      const quint32 id = quint32(r.uint(idSize));
      const quint64 links = r.uint(1);
      // Read before the dropped test, since the reader has to pass the links of a dropped item as
      // well.
      const QByteArray linked = r.chars(int(links) * linkSize);
      if (dropped.contains(id)) continue;
      put(entries, id, idSize);
      put(entries, links, 1);
      entries += linked;
      ++kept;
    }
    if (!r.ok) return std::nullopt;
    QByteArray body = fullBoxHeader(version, flags);
    put(body, kept, 4);
    payload += makeBox("ipma", body + entries);
  }
  return makeBox("iprp", payload);
}

}  // namespace

// An empty list means that the file was understood and has no metadata items; no list means that
// it was not understood or that the data of one such item could not be found.
std::optional<std::vector<HeifMetadataItem>> heifMetadataItems(const QByteArray& file) {
  const std::optional<Layout> layout = readLayout(file);
  if (!layout) return std::nullopt;
  std::vector<HeifMetadataItem> items;
  for (const ItemInfo& info : layout->items) {
    if (!isMetadataType(info.type)) continue;
    const Location* loc = locationOf(*layout, info.id);
    std::optional<QByteArray> data = loc ? itemData(file, *layout, *loc) : std::nullopt;
    if (!data) return std::nullopt;
    items.push_back({info.id, info.type, info.contentType, std::move(*data)});
  }
  return items;
}

// Calls edit once for each metadata item, in the order of the item entries. No answer removes the
// item, while an empty answer keeps it with no data.
std::optional<QByteArray> rewriteHeifMetadata(
    const QByteArray& file, const std::function<std::optional<QByteArray>(const HeifMetadataItem&)>& edit) {
  const std::optional<Layout> layout = readLayout(file);
  if (!layout) return std::nullopt;

  // Every located item's new data, metadata items as edit answers.
  std::map<quint32, QByteArray> data;
  QSet<quint32> dropped;
  for (const Location& loc : layout->locations) {
    std::optional<QByteArray> bytes = itemData(file, *layout, loc);
    // data is keyed by id, so a second location for the same id would overwrite the first.
    if (!bytes || data.count(loc.id)) return std::nullopt;
    data[loc.id] = std::move(*bytes);
  }
  for (const ItemInfo& info : layout->items) {
    if (!isMetadataType(info.type)) continue;
    // Only metadata items need a location here. Other items may lack one and still keep their
    // entry.
    if (!data.count(info.id)) return std::nullopt;
    std::optional<QByteArray> edited = edit({info.id, info.type, info.contentType, data[info.id]});
    if (edited) {
      data[info.id] = std::move(*edited);
    } else {
      dropped.insert(info.id);
      data.erase(info.id);
    }
  }

  // The item entries, references and property links without the dropped items.
  QByteArray iinfPayload = fullBoxHeader(layout->iinfVersion, layout->iinfFlags);
  quint64 entries = 0;
  QByteArray infe;
  for (const ItemInfo& info : layout->items) {
    if (dropped.contains(info.id)) continue;
    // Kept entries are copied whole, so names and content types survive unchanged.
    infe += file.mid(info.box.start, info.box.end - info.box.start);
    ++entries;
  }
  // The count has the width that belongs to the version written in the header above.
  put(iinfPayload, entries, layout->iinfVersion == 0 ? 2 : 4);
  const QByteArray iinf = makeBox("iinf", iinfPayload + infe);

  quint32 largestId = 0;
  QByteArray idatPayload;
  quint64 mdatSize = 0;
  for (const Location& loc : layout->locations) {
    if (dropped.contains(loc.id)) continue;
    // Only kept items count, as the largest id decides which form the location table takes.
    largestId = std::max(largestId, loc.id);
    if (loc.method == 1)
      idatPayload += data[loc.id];
    else
      mdatSize += quint64(data[loc.id].size());
  }
  // Leaves room for the 8-byte header, so the size of the mdat box fits its 32-bit field.
  if (mdatSize > std::numeric_limits<quint32>::max() - 16) return std::nullopt;

  // The locations, each item in one extent: media data items from mdatStart
  // on in order, item-data items likewise within the meta box's item data.
  const auto locations = [&](quint64 mdatStart) {
    // Version 1 stores ids and the item count in 2 bytes. An id such as 70000 needs version 2,
    // which uses 4.
    const quint8 version = largestId > 0xFFFF ? 2 : 1;
    const int idSize = version < 2 ? 2 : 4;
    QByteArray p = fullBoxHeader(version, 0);
    put(p, 0x44, 1);  // offsets and lengths of 4 bytes
    put(p, 0x00, 1);  // no base offsets, no extent indexes
    quint64 count = 0;
    QByteArray rows;
    quint64 inMdat = mdatStart, inIdat = 0;
    for (const Location& loc : layout->locations) {
      if (dropped.contains(loc.id)) continue;
      const quint64 length = quint64(data[loc.id].size());
      put(rows, loc.id, idSize);
      put(rows, quint64(loc.method), 2);
      // Data reference 0 stands for this same file.
      put(rows, 0, 2);
      // An extent of length 0 would mean "to the end", so an empty item gets no extent at all.
      if (length == 0) {
        put(rows, 0, 2);
      } else {
        put(rows, 1, 2);
        // The two areas are counted separately. With mdatStart 500, media items of 100 and 40
        // bytes get offsets 500 and 600, whatever item-data items lie between them.
        quint64& at = loc.method == 1 ? inIdat : inMdat;
        put(rows, at, 4);
        put(rows, length, 4);
        at += length;
      }
      ++count;
    }
    put(p, count, idSize);
    return makeBox("iloc", p + rows);
  };

  // Cleared inside meta() when a table cannot be filtered, since that function always returns a
  // box.
  bool ok = true;
  // Rebuilds the box in the original order of its children. A reference box with nothing left is
  // omitted.
  const auto meta = [&](quint64 mdatStart) {
    QByteArray children;
    for (const Box& c : layout->metaChildren) {
      if (c.type == "iinf")
        children += iinf;
      else if (c.type == "iloc")
        children += locations(mdatStart);
      else if (c.type == "idat")
        children += makeBox("idat", idatPayload);
      else if (c.type == "iref")
        children += filteredReferences(file, c, dropped, ok).value_or(QByteArray());
      else if (c.type == "iprp") {
        const std::optional<QByteArray> props = filteredProperties(file, c, dropped);
        if (!props) ok = false;
        children += props.value_or(QByteArray());
      } else if (c.type != "free" && c.type != "skip") {
        children += file.mid(c.start, c.end - c.start);
      }
    }
    QByteArray payload;
    put(payload, layout->metaVersionFlags, 4);
    return makeBox("meta", payload + children);
  };

  const QByteArray ftyp = file.mid(layout->ftyp.start, layout->ftyp.end - layout->ftyp.start);
  // The offsets depend on the size of the meta box that contains them, so it is built once with 0
  // just to be measured. Offsets are always 4 bytes wide, so the real one has the same size: with
  // ftyp 24 and meta 976, head is 1000 and the media data starts at 1008, past the mdat header.
  const quint64 head = quint64(ftyp.size() + meta(0).size());
  // Bounding the total size also keeps all offsets and box sizes written above within 32 bits.
  if (!ok || head + 8 + mdatSize > std::numeric_limits<quint32>::max()) return std::nullopt;
  QByteArray out = ftyp + meta(head + 8);
  put(out, mdatSize + 8, 4);
  out += "mdat";
  // Must visit the items in the same order and with the same exclusions as locations(), or the
  // offsets would point to the data of other items.
  for (const Location& loc : layout->locations)
    if (!dropped.contains(loc.id) && loc.method != 1) out += data[loc.id];
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace orlimar
