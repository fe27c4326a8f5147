#pragma once

// HTML from a document made safe to show in a QTextBrowser: only text and
// its structure survive (paragraphs, headings, lists, tables, emphasis,
// code, quotes, links). Scripts, styles, forms, event handlers, style
// attributes and every other attribute are dropped; images and embedded
// media or frames are handed to the caller, who decides what stands in
// their place; links keep their address only for http, https and mailto.

#include <QString>

#include <functional>
#include <optional>

namespace orlimar {

// A document keeps at most this many table cells: the first cell, row or
// table past them becomes an ellipsis and the rest are left out, so that
// laying its tables out (on the UI thread, at every width) stays quick.
inline constexpr int kMaxTableCells = 1000;

struct SafeHtmlOptions {
  // The HTML (already safe) that replaces an "img" element; src is its
  // attribute (empty when absent), alt its alt text: none when absent, which
  // is not the same as an alt that is present and empty. Empty function: the
  // element goes.
  std::function<QString(const QString& src, const std::optional<QString>& alt)> image;
  // The HTML that replaces an "iframe", "video", "audio", "embed" or
  // "object" element (named by tag), with everything inside it.
  std::function<QString(const QString& tag)> media;
};

QString sanitizeHtml(const QString& html, const SafeHtmlOptions& options = {});

// Whether a link address may be kept: http, https and mailto only (after
// trimming, any letter case).
bool safeLinkAddress(const QString& address);

}  // namespace orlimar
