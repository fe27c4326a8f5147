// PDFs whose structure claims far more than their bytes hold (a page tree
// naming one page millions of times, trees too deep or looping, streams
// that inflate to gigabytes) beside harmless ones of the same shapes, each
// written object by object so that it reaches the session exactly as made.
// Shared by the session's tests and its benchmark.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pdf/pdf_session.h"

namespace nla::pdf {

// A PDF of these objects (numbered from 1, the catalog first) with a correct
// cross-reference table.
inline std::string rawPdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// `bytes` zero bytes, deflated.
inline std::string deflatedZeros(std::uint64_t bytes) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char chunk[1 << 16];
  for (std::uint64_t left = bytes; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// `data`, deflated.
inline std::string compressed(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uLong>(data.size())) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

inline std::string pdfStream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One page, named `repeats` times by the root of the page tree.
inline std::string repeatedPage(std::size_t repeats) {
  std::string kids;
  kids.reserve(repeats * 6);
  for (std::size_t i = 0; i < repeats; ++i) kids += "3 0 R ";
  return rawPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                 "<< /Type /Pages /Count " + std::to_string(repeats) + " /Kids [" + kids + "] >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
}

// A chain of `depth` inner nodes above one page.
inline std::string deepTree(int depth) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 0; i < depth; ++i)
    objects.push_back("<< /Type /Pages /Count 1 /Kids [" + std::to_string(i + 3) + " 0 R] >>");
  objects.push_back("<< /Type /Page /MediaBox [0 0 612 792] >>");
  return rawPdf(objects);
}

// One page whose content stream is `bytes` zero bytes, deflated.
inline std::string inflatingPage(std::uint64_t bytes) {
  return rawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                 pdfStream("/Filter /FlateDecode", deflatedZeros(bytes))});
}

struct HostilePdf {
  const char* name;
  std::string pdf;
  Status status;  // what the session must answer
};

inline std::vector<HostilePdf> hostilePdfs() {
  std::vector<HostilePdf> cases;
  cases.push_back({"one page named a million times", repeatedPage(1'000'000), Status::limits});
  cases.push_back({"one page named 2.7 million times", repeatedPage(2'700'000), Status::limits});
  cases.push_back({"a page named a few times", repeatedPage(3), Status::ready});
  cases.push_back({"a tree 200 nodes deep", deepTree(200), Status::limits});
  cases.push_back({"a tree 8 nodes deep", deepTree(8), Status::ready});
  cases.push_back({"a cycle in the page tree",
                   rawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                           "<< /Type /Pages /Count 1 /Kids [2 0 R] >>"}),
                   Status::unsupported});
  cases.push_back({"a content stream that inflates to 3 GiB", inflatingPage(3ull << 30), Status::limits});
  cases.push_back({"a content stream that inflates to 1 MiB", inflatingPage(1 << 20), Status::ready});
  // A million references to one page, packed into an object stream where
  // the file's own text shows none of them.
  std::string kids;
  for (int i = 0; i < 1'000'000; ++i) kids += "3 0 R ";
  const std::string tree = "<< /Type /Pages /Count 1000000 /Kids [" + kids + "] >>";
  const std::string packed = "2 0 " + std::string(" ") + tree;
  cases.push_back(
      {"a million references inside an object stream",
       rawPdf({"<< /Type /Catalog /Pages 4 0 R >>",
               pdfStream("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", compressed(packed)),
               "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>"}),
       Status::limits});
  return cases;
}

}  // namespace nla::pdf
