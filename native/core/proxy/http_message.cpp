/*
 * Turns the raw bytes of a request into a RequestHead and answers questions about it without
 * keeping state between calls. A caller drops leading empty lines, asks findHeadEnd for the head's
 * length, and hands exactly those bytes to parseRequestHead. The parsed fields then feed
 * fromOtherPage and resolveRange. Nothing is copied on the way, so the buffer must stay alive and
 * unchanged while the RequestHead is in use.
 */
#include "proxy/http_message.h"

#include <limits>

namespace nla::proxy_detail {
namespace {

// Colon, space and tab are not in the set; the header-name check in parseRequestHead relies on
// that.
bool isTokenChar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Empty text is no token, which refuses a header line that starts with its colon and a request
// line that starts with a space.
bool isToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A carriage return is not trimmed, so a stray one stays in a header value and fails the
// control-character check there.
std::string_view trimWhitespace(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; values beyond 64 bits saturate (they only ever mean
// "past the end").
std::optional<std::uint64_t> parseDecimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test is v * 10 + d > kMax rearranged so that it cannot overflow itself. With v =
    // 1844674407370955161, d = 5 gives exactly kMax, while d = 6 saturates. Once at kMax, v stays
    // there, but the loop runs on so that a later non-digit is still refused.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  return v;
}

// Splits off the next line (without its CR LF or LF).
std::string_view nextLine(std::string_view& rest) noexcept {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Flags are set and never cleared, so the options of several Connection lines add up.
void readConnectionOptions(std::string_view value, RequestHead& out) noexcept {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto option = trimWhitespace(value.substr(0, comma));
    if (equalsNoCase(option, "close")) out.connectionClose = true;
    if (equalsNoCase(option, "keep-alive")) out.connectionKeepAlive = true;
    // Needed to end the loop: npos + 1 wraps to 0, and remove_prefix(0) would leave the same
    // option to be read forever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The field of `out` for a header a browser adds to a page's requests, if `name` is one.
std::optional<std::string_view>* pageMark(RequestHead& out, std::string_view name) noexcept {
  // Returning the field's address lets the caller see whether an earlier line filled it before
  // overwriting it.
  if (equalsNoCase(name, "origin")) return &out.origin;
  if (equalsNoCase(name, "referer")) return &out.referer;
  if (equalsNoCase(name, "sec-fetch-site")) return &out.fetchSite;
  return nullptr;
}

}  // namespace

// Must run before findHeadEnd: an empty line left in front would become the request line and be
// refused as malformed.
void dropLeadingEmptyLines(std::string& buffer) {
  std::size_t n = 0;
  while (n < buffer.size() && (buffer[n] == '\r' || buffer[n] == '\n')) ++n;
  if (n) buffer.erase(0, n);
}

std::size_t findHeadEnd(std::string_view buffer) noexcept {
  // Looks at what follows each LF. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15 and CR LF
  // follows, so the result is 18, the full length.
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return 0;
}

HeadStatus parseRequestHead(std::string_view head, RequestHead& out) {
  out = RequestHead{};
  std::string_view rest = head;
  const std::string_view requestLine = nextLine(rest);

  // Splits at the first two spaces. A doubled space gives an empty target, and a third space lands
  // in the version and breaks its length check.
  const auto sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos) return HeadStatus::BadRequest;
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadStatus::BadRequest;
  out.method = requestLine.substr(0, sp1);
  out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (!isToken(out.method) || out.target.empty()) return HeadStatus::BadRequest;
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadStatus::BadRequest;
  // The length is tested first, which keeps the indexes 5 to 7 in bounds.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return HeadStatus::BadRequest;
  if (version[5] != '1') return HeadStatus::VersionNotSupported;
  out.minorVersion = version[7] - '0';

  // Held back until all lines are read, because a later duplicate must leave the field in `out`
  // unset.
  std::optional<std::string_view> host;
  std::optional<std::string_view> range;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) break;  // the blank line that ends the head
    // A line that starts with white space continues the previous one
    // (obsolete folding); it is refused, as is white space before the colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return HeadStatus::BadRequest;
    const std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return HeadStatus::BadRequest;
    const std::string_view value = trimWhitespace(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return HeadStatus::BadRequest;
    }

    if (equalsNoCase(name, "host")) {
      ++out.hostCount;
      host = value;
    } else if (equalsNoCase(name, "range")) {
      ++out.rangeCount;
      range = value;
    } else if (std::optional<std::string_view>* mark = pageMark(out, name)) {
      // Even a repeat with the same value counts; fromOtherPage then refuses without looking at
      // the values.
      if (*mark) out.pageMarkRepeated = true;
      *mark = value;
    } else if (equalsNoCase(name, "connection")) {
      readConnectionOptions(value, out);
    } else if (equalsNoCase(name, "content-length")) {
      const auto length = parseDecimal(value);
      // Digits are required, so an empty value or a list such as "5, 5" is refused.
      if (!length) return HeadStatus::BadRequest;
      if (*length > 0) out.hasBody = true;
    } else if (equalsNoCase(name, "transfer-encoding")) {
      out.hasBody = true;
    }
  }
  if (out.hostCount == 1) out.host = host;
  if (out.rangeCount == 1) out.range = range;
  return HeadStatus::Ok;
}

bool fromOtherPage(const RequestHead& req, std::string_view ownOrigin) noexcept {
  if (req.pageMarkRepeated) return true;
  if (req.origin && *req.origin != ownOrigin) return true;
  if (req.referer) {
    const std::string_view r = *req.referer;
    if (r.substr(0, ownOrigin.size()) != ownOrigin || (r.size() > ownOrigin.size() && r[ownOrigin.size()] != '/'))
      return true;
  }
  // A request with none of the three marks ends here as false.
  return req.fetchSite && !equalsNoCase(*req.fetchSite, "same-origin") && !equalsNoCase(*req.fetchSite, "none");
}

ByteRange resolveRange(std::optional<std::string_view> rangeValue, std::uint64_t size) noexcept {
  const ByteRange full{};
  if (!rangeValue) return full;
  const std::string_view value = trimWhitespace(*rangeValue);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !equalsNoCase(trimWhitespace(value.substr(0, eq)), "bytes")) return full;
  const std::string_view rangeSet = trimWhitespace(value.substr(eq + 1));
  if (rangeSet.find(',') != std::string_view::npos) return full;  // several ranges: served whole
  const auto dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return full;

  const std::string_view firstText = rangeSet.substr(0, dash);
  const std::string_view lastText = rangeSet.substr(dash + 1);
  if (firstText.empty()) {
    // Suffix range: the last n bytes.
    const auto n = parseDecimal(lastText);
    if (!n) return full;
    // An empty representation has no last byte; leaving here also keeps size - 1 below from
    // wrapping.
    if (*n == 0 || size == 0) return {ByteRange::Unsatisfiable};
    // For size 1000, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
    return {ByteRange::Partial, *n >= size ? 0 : size - *n, size - 1};
  }
  const auto first = parseDecimal(firstText);
  if (!first) return full;
  std::optional<std::uint64_t> last;
  if (!lastText.empty()) {
    last = parseDecimal(lastText);
    // A reversed range such as "5-2" is malformed, so it gives Full even if 5 lies past the end.
    if (!last || *last < *first) return full;
  }
  // Also catches size 0 and a saturated start, so size - 1 below cannot wrap.
  if (*first >= size) return {ByteRange::Unsatisfiable};
  // For size 1000, "900-2000" and "900-" both give 900 to 999, while "0-99" stays 0 to 99.
  return {ByteRange::Partial, *first, (last && *last < size - 1) ? *last : size - 1};
}

// Upper-case digits are refused, so a token has a single accepted spelling.
bool isLowerHex32(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace nla::proxy_detail
