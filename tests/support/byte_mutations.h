#pragma once

// Mutations of a seed file for the tests of parsers of untrusted bytes:
// flipped bytes, truncation, a 32-bit field set to an extreme, a repeated
// slice (nested or duplicated structures) or appended noise. The same rng
// gives the same mutations.
//
//   std::mt19937 rng(7);
//   for (int i = 0; i < 3000; ++i) parse(testsupport::mutateBytes(seed, rng));

#include <QByteArray>
#include <QtEndian>

#include <array>
#include <cstdint>
#include <random>

namespace orlimar::testsupport {

inline QByteArray mutateBytes(const QByteArray& seed, std::mt19937& rng) {
  QByteArray b = seed;
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      for (int k = 0, m = 1 + int(rng() % 4); k < m && !b.isEmpty(); ++k) b[rng() % b.size()] ^= char(1 + rng() % 255);
      break;
    case 1:
      b.resize(qsizetype(rng() % (b.size() + 1)));
      break;
    case 2:  // a size, count or offset field set to an extreme
      if (b.size() >= 4) {
        const qsizetype at = qsizetype(rng() % (b.size() - 3));
        const uint32_t v = std::array<uint32_t, 5>{0, 1, 7, 0x7FFFFFFF, 0xFFFFFFFF}[rng() % 5];
        char field[4];
        qToBigEndian(v, field);
        b.replace(at, 4, field, 4);
      }
      break;
    case 3:
      if (!b.isEmpty()) {
        const qsizetype from = qsizetype(rng() % b.size());
        b.insert(qsizetype(rng() % b.size()), b.mid(from, qsizetype(rng() % 256)));
      }
      break;
    default:
      for (int k = 0, m = 1 + int(rng() % 64); k < m; ++k) b.append(char(rng()));
  }
  return b;
}

}  // namespace orlimar::testsupport
