// Request-head parsing and byte-range resolution of the media proxy's HTTP/1.1
// server. Pure functions over bytes; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nla::proxy_detail {

// The fields of a request head that the proxy acts on. Views point into the
// buffer given to parseRequestHead.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minorVersion = 1;                  // HTTP/1.<minorVersion>
  std::optional<std::string_view> host;  // set when exactly one Host line came
  int hostCount = 0;
  std::optional<std::string_view> range;  // set when exactly one Range line came
  int rangeCount = 0;
  // What a browser adds to the requests a page makes (the player sends none).
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
  std::optional<std::string_view> fetchSite;  // Sec-Fetch-Site
  bool pageMarkRepeated = false;              // one of the three came more than once
  bool connectionClose = false;               // "close" among the Connection options
  bool connectionKeepAlive = false;           // "keep-alive" among the Connection options
  bool hasBody = false;                       // Transfer-Encoding, or a Content-Length above 0

  // Whether the connection may carry another request after this one.
  bool keepAlive() const noexcept { return minorVersion >= 1 ? !connectionClose : connectionKeepAlive; }
};

enum class HeadStatus { Ok, BadRequest, VersionNotSupported };

// Removes empty lines that precede a request line (allowed between requests).
void dropLeadingEmptyLines(std::string& buffer);

// Length of the complete request head at the start of `buffer`, blank line
// included, or 0 while the head is incomplete. Lines end in CRLF or bare LF.
std::size_t findHeadEnd(std::string_view buffer) noexcept;

// Parses a complete head as returned by findHeadEnd.
HeadStatus parseRequestHead(std::string_view head, RequestHead& out);

// Whether the request carries the marks of a page in a browser on another
// origin than `ownOrigin` ("http://127.0.0.1:<port>"): an Origin other than
// it, a Referer outside it, a Sec-Fetch-Site other than "same-origin" or
// "none", or any of these repeated. Such a request must not read an item even
// when it holds a valid URL.
bool fromOtherPage(const RequestHead& req, std::string_view ownOrigin) noexcept;

// What to send for a GET of a representation of `size` bytes.
struct ByteRange {
  enum Kind { Full, Partial, Unsatisfiable } kind = Full;
  std::uint64_t first = 0;  // Partial only
  std::uint64_t last = 0;   // Partial only, inclusive
};

// Resolves a Range field value against `size`. A single byte range (`a-b`,
// `a-`, `-n`) that overlaps the content gives Partial with the range cut at the
// end; one that does not gives Unsatisfiable. Everything else (no field, another
// unit, a malformed field, several ranges) is ignored and gives Full.
ByteRange resolveRange(std::optional<std::string_view> rangeValue, std::uint64_t size) noexcept;

// Exactly 32 characters of 0-9 and a-f.
bool isLowerHex32(std::string_view text) noexcept;

}  // namespace nla::proxy_detail
