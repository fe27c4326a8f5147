/*
 * Turns a document's HTML into a small subset by parsing it and writing a new string, so nothing
 * of the source's markup is copied through as it stands. sanitizeHtml first estimates the nesting:
 * too deep a page becomes escaped plain text, any other goes through the Gumbo parser, and Writer
 * walks the resulting tree. For each element keepOf picks a treatment and Writer::open carries it
 * out, calling the caller's functions for images and media. One Writer serves one document, since
 * its output, its table cell budget and its ellipsis flag run through the whole walk.
 */
#include "documents/safe_html.h"

#include <gumbo.h>

#include <QHash>
#include <QByteArrayList>
#include <QUrl>

#include <vector>

namespace orlimar {

namespace {

// The deepest count still handed to the parser: 1500 passes, 1501 does not.
constexpr int kMaxNesting = 1500;

bool isTagStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A rough count of open elements (start tags less end tags, elements that
// never hold content not counted); it overestimates for pages that leave
// paragraphs and list items unclosed, which only ever makes it cautious.
bool nestingExceeds(const QByteArray& html, int limit) {
  // These elements have no end tag to lower the count again: if they counted, a flat page with
  // 1501 line breaks would look too deeply nested.
  static const QByteArrayList voids = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                       "input", "link", "meta", "param", "source", "track", "wbr"};
  int depth = 0;
  const qsizetype n = html.size();
  for (qsizetype i = 0; i + 1 < n; ++i) {
    if (html[i] != '<') continue;
    if (html[i + 1] == '/') {
      // A stray end tag must not take the depth below zero, or it would cancel out real start tags
      // that come later.
      if (depth > 0) --depth;
      continue;
    }
    if (!isTagStart(html[i + 1])) continue;
    qsizetype end = i + 1;
    while (end < n && isTagStart(html[end])) ++end;
    // Only letters are read, so "h1" gives "h"; no name in the list holds a digit, so the lookup
    // is not affected.
    const QByteArray name = html.mid(i + 1, end - i - 1).toLower();
    const qsizetype close = html.indexOf('>', end);
    const bool selfClosing = close > 0 && html[close - 1] == '/';
    if (!selfClosing && !voids.contains(name) && ++depth > limit) return true;
  }
  return false;
}

// The text of a document with every tag left out, escaped.
QString plainTextOf(const QByteArray& html) {
  QByteArray text;
  text.reserve(html.size());
  bool inTag = false;
  // Going byte by byte is sound in UTF-8: the two angle brackets are ASCII and never occur inside
  // a longer sequence.
  for (char c : html) {
    if (c == '<')
      inTag = true;
    else if (c == '>')
      inTag = false;
    else if (!inTag)
      text.append(c);
  }
  // Escaping has to come before the newlines are replaced, or the inserted br tags would be
  // escaped as well and show as text.
  return QStringLiteral("<p>%1</p>")
      .arg(QString::fromUtf8(text).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")));
}

enum class Keep {
  drop,    // the element and everything inside it go
  unwrap,  // the element goes, its content stays
  tag,     // the element stays, without attributes
  link,    // "a": stays with a safe href only
  cell,    // "td", "th": stays with colspan and rowspan
  // replaced by what options.image returns, or removed when that is not set
  image,
  // replaced by what options.media returns, its content going with it
  media,
};

// An allow list: a tag named in no case, such as body, section or form, loses its own markup but
// keeps its content. Elements whose content is not page text, such as script or style, must
// therefore be listed under drop, or that content would be shown as text.
Keep keepOf(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_AREA:
      return Keep::drop;
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_IMAGE:
      return Keep::image;
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_OBJECT:
      return Keep::media;
    case GUMBO_TAG_A:
      return Keep::link;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return Keep::cell;
    case GUMBO_TAG_P:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_U:
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_INS:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_CAPTION:
      return Keep::tag;
    default:
      return Keep::unwrap;
  }
}

QString attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
  return a ? QString::fromUtf8(a->value) : QString();
}

bool hasAttribute(const GumboElement& element, const char* name) {
  return gumbo_get_attribute(&element.attributes, name) != nullptr;
}

// The attribute as a plain decimal from 1 to 1000, or an empty string. The number is printed
// afresh, so no source text reaches the output: " 3 " gives "3", while "0", "1001" and "2x" give
// nothing.
QString positiveNumber(const GumboElement& element, const char* name) {
  bool ok = false;
  const int n = attribute(element, name).trimmed().toInt(&ok);
  return ok && n > 0 && n <= 1000 ? QString::number(n) : QString();
}

// Walks the tree without recursion, so hostile nesting cannot exhaust the stack.
class Writer {
 public:
  explicit Writer(const SafeHtmlOptions& options) : options_(options) {}

  // Each frame holds a node, the index of its next child and the closing tag still owed. A frame
  // is popped once its children are used up, and its closing tag is written then, so tags close in
  // the reverse of the order they opened. The root's own tag is never written, only its children.
  QString write(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next;
      QString close;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, {}});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector& children =
          top.node->type == GUMBO_NODE_DOCUMENT ? top.node->v.document.children : top.node->v.element.children;
      if (top.next >= children.length) {
        out_ += top.close;
        stack.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          // The parser has already decoded character references, so the text must be escaped
          // again: a written &lt; arrives here as a real bracket.
          out_ += QString::fromUtf8(child->v.text.text).toHtmlEscaped();
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          QString close;
          // push_back may move the frames and leave top dangling, so nothing may use top after
          // this; the next round fetches it again.
          if (open(*child, close)) stack.push_back({child, 0, close});
          break;
        }
        default:
          break;
      }
    }
    return out_;
  }

 private:
  // Writes the opening of an element; answers whether its children follow.
  bool open(const GumboNode& node, QString& close) {
    const GumboElement& element = node.v.element;
    const Keep keep = node.type == GUMBO_NODE_TEMPLATE ? Keep::drop : keepOf(element.tag);
    const QString name = QString::fromLatin1(gumbo_normalized_tagname(element.tag));
    switch (keep) {
      case Keep::drop:
        return false;
      case Keep::unwrap:
        return true;
      case Keep::image:
        if (options_.image) {
          const std::optional<QString> alt =
              hasAttribute(element, "alt") ? std::optional<QString>(attribute(element, "alt")) : std::nullopt;
          // The caller's HTML goes in unescaped, so the function must escape whatever it takes
          // from src and alt.
          out_ += options_.image(attribute(element, "src"), alt);
        }
        return false;
      case Keep::media:
        if (options_.media) out_ += options_.media(name);
        return false;
      case Keep::link: {
        const QString href = attribute(element, "href").trimmed();
        // A refused link still answers true with close left empty: its text stays and no closing
        // tag is written.
        if (!hasAttribute(element, "href") || !safeLinkAddress(href)) return true;
        out_ += QStringLiteral("<a href=\"%1\">").arg(href.toHtmlEscaped());
        close = QStringLiteral("</a>");
        return true;
      }
      case Keep::cell: {
        // The budget covers the document, not each table. With 1000 cells written, cell 1001
        // becomes an ellipsis cell if it sits in a row already open; if the row ended exactly at
        // 1000, the next row or table meets the check under Keep::tag instead.
        if (cellsLeft_ <= 0) {
          markCut(QStringLiteral("<td>\u2026</td>"));
          return false;
        }
        --cellsLeft_;
        out_ += QLatin1Char('<') + name;
        for (const char* span : {"colspan", "rowspan"}) {
          const QString n = positiveNumber(element, span);
          if (!n.isEmpty()) out_ += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(span), n);
        }
        out_ += QLatin1Char('>');
        close = QStringLiteral("</%1>").arg(name);
        return true;
      }
      case Keep::tag:
        if (cellsLeft_ <= 0 && (element.tag == GUMBO_TAG_TR || element.tag == GUMBO_TAG_TABLE)) {
          // The marker has to fit where it lands: a whole row inside a table, a paragraph where a
          // table would have begun.
          markCut(element.tag == GUMBO_TAG_TR ? QStringLiteral("<tr><td>\u2026</td></tr>")
                                              : QStringLiteral("<p>\u2026</p>"));
          return false;
        }
        if (element.tag == GUMBO_TAG_BR || element.tag == GUMBO_TAG_HR) {
          out_ += QStringLiteral("<%1>").arg(name);
          // br and hr have neither content nor an end tag, so close stays empty and no frame is
          // pushed.
          return false;
        }
        out_ += element.tag == GUMBO_TAG_TABLE ? QStringLiteral("<table cellspacing=\"0\" cellpadding=\"6\">")
                                               : QStringLiteral("<%1>").arg(name);
        close = QStringLiteral("</%1>").arg(name);
        return true;
    }
    return false;
  }

  // The first table part left out is marked by an ellipsis, the rest go silently.
  void markCut(const QString& marker) {
    if (cutMarked_) return;
    cutMarked_ = true;
    out_ += marker;
  }

  const SafeHtmlOptions& options_;
  QString out_;
  int cellsLeft_ = kMaxTableCells;
  bool cutMarked_ = false;
};

}  // namespace

bool safeLinkAddress(const QString& address) {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

QString sanitizeHtml(const QString& html, const SafeHtmlOptions& options) {
  const QByteArray utf8 = html.toUtf8();
  // The parser slows down with the square of the nesting and frees its tree
  // recursively: a document nested deeper than any real page shows as text.
  if (nestingExceeds(utf8, kMaxNesting)) return plainTextOf(utf8);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.constData(), utf8.size());
  if (!output) return {};
  // The writer reads strings owned by the parse tree, so the tree is destroyed only after the
  // result, which holds its own copies, is complete.
  QString safe = Writer(options).write(output->document);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return safe;
}

}  // namespace orlimar
