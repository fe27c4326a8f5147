#pragma once

// The metadata items of a HEIF still image (HEIC, HEIF, AVIF): read them and
// write the file again with some of them changed or gone, the coded pictures
// and their properties (rotation and mirroring included) untouched.
//
//   auto items = heifMetadataItems(file);               // Exif, XMP, ...
//   auto out = rewriteHeifMetadata(file, [](const HeifMetadataItem& item) -> std::optional<QByteArray> {
//     return item.type == "Exif" ? std::optional(cleaned(item.data)) : std::nullopt;  // none drops the item
//   });
//
// The rewrite lays the file out afresh: the file type box, the meta box with
// new item locations and a single media data box holding the items' data,
// each item in one piece. Data no item points at is not carried over. Files
// this cannot rewrite safely are refused (none): movie tracks (image
// sequences), external or item-relative data, unknown boxes at the top or in
// the meta box, item entries of the old forms. Pure functions over bytes.

#include <QByteArray>

#include <functional>
#include <optional>
#include <vector>

namespace orlimar {

struct HeifMetadataItem {
  quint32 id = 0;
  QByteArray type;         // "Exif", "mime" or "uri "
  QByteArray contentType;  // of a "mime" item, e.g. "application/rdf+xml"
  QByteArray data;         // the item's bytes (an Exif item starts with the TIFF header offset)
};

// The file's Exif, MIME and URI items; none when its boxes do not read or it
// is not one rewriteHeifMetadata can handle.
std::optional<std::vector<HeifMetadataItem>> heifMetadataItems(const QByteArray& file);

// The file with each metadata item's data replaced by edit's answer, or the
// item dropped (with its references and property links) when edit answers
// none; none when the file cannot be rewritten.
std::optional<QByteArray> rewriteHeifMetadata(
    const QByteArray& file, const std::function<std::optional<QByteArray>(const HeifMetadataItem&)>& edit);

}  // namespace orlimar
