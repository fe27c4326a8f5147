#pragma once

// Password strength and fingerprints, shared by the list's warnings, the
// entry editor's strength bar and the CSV import's duplicate test.

#include <QString>

#include <optional>

namespace orlimar {

// The first 12 lower-case hex digits of the SHA-256 of the password's UTF-8
// bytes; empty for an empty password.
QString passwordFingerprint(const QString& password);

// Length in UTF-16 code units times log2 of the pool of the classes present:
// 26 lower-case ASCII, 26 upper-case ASCII, 10 digits, 33 anything else.
double passwordEntropyBits(const QString& password);

// Weak: not empty and shorter than 8 code units, or below 50 bits (a bit
// count that is not a number counts as strong enough).
bool isWeakPassword(const QString& password, std::optional<double> entropyBits = std::nullopt);

}  // namespace orlimar
