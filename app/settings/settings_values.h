#pragma once

// Value types of the user settings: the enumerated settings, the redaction
// scope of shared copies and the interface languages.

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

enum class ThemeMode { light, dark, system };

// "light", "dark" or "system".
QString themeModeName(ThemeMode mode);

// How a gallery section lays out its items; stored as the integer.
enum class ViewMode { timeline = 0, grid = 1, list = 2 };

// The field the gallery sorts by; stored inside the sort code.
enum class SortField { name = 0, size = 1, type = 2, time = 3 };

// The photo optimisation preset; stored by its name.
enum class PhotoQuality { quality, balanced, compact };

// "quality", "balanced" or "compact".
QString photoQualityName(PhotoQuality quality);
// The preset with that exact name, or nothing.
std::optional<PhotoQuality> photoQualityFromName(const QString& name);

// The metadata groups a redacted share can remove, in this order.
enum class RedactField { gps, device, time, software, maker };

inline constexpr RedactField kRedactFields[] = {RedactField::gps, RedactField::device, RedactField::time,
                                                RedactField::software, RedactField::maker};

// The field's bit in the redaction bit set: 1, 2, 4, 8, 16.
constexpr int redactFieldBit(RedactField field) { return 1 << static_cast<int>(field); }

// The metadata groups a redacted share removes. Immutable.
class RedactScope {
 public:
  // Every field on.
  static constexpr int kAllBits = 31;

  // No field on.
  constexpr RedactScope() = default;

  // The scope whose field is on exactly when its bit is set; other bits of
  // the integer are ignored.
  static constexpr RedactScope fromBits(qint64 bits) { return RedactScope(static_cast<int>(bits & kAllBits)); }

  constexpr bool gps() const { return contains(RedactField::gps); }
  constexpr bool device() const { return contains(RedactField::device); }
  constexpr bool time() const { return contains(RedactField::time); }
  constexpr bool software() const { return contains(RedactField::software); }
  constexpr bool maker() const { return contains(RedactField::maker); }

  constexpr bool contains(RedactField field) const { return (bits_ & redactFieldBit(field)) != 0; }
  constexpr bool isEmpty() const { return bits_ == 0; }
  // The sum of the bits of the fields that are on.
  constexpr int bits() const { return bits_; }

  // A copy with the field on or off.
  constexpr RedactScope withField(RedactField field, bool on) const {
    return RedactScope(on ? (bits_ | redactFieldBit(field)) : (bits_ & ~redactFieldBit(field)));
  }

  friend constexpr bool operator==(RedactScope a, RedactScope b) { return a.bits_ == b.bits_; }

 private:
  constexpr explicit RedactScope(int bits) : bits_(bits) {}
  int bits_ = 0;
};

struct SupportedLanguage {
  QString code;  // language code only: "en", "zh", …
  QString name;  // the language's name in that language
};

// The eight interface languages in the order the language picker lists them;
// their codes are the only values the "locale" setting may hold.
const std::vector<SupportedLanguage>& supportedLanguages();

// Whether code is exactly one of the codes of supportedLanguages().
bool isSupportedLanguage(const QString& code);

}  // namespace orlimar
