#pragma once

// The rules of a photo page that are pure logic: the width its preview is
// decoded at, whether a source lent by the opener can stand in for that
// decode, and the failure card's wording for the error of its original.
// The page itself is ViewerImagePage (viewer_pages.h).

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

#include "shell/feedback/snack_bar.h"
#include "vault/media/media_reuse.h"

namespace orlimar {

// Previews decode at the page's width in device pixels, held to 256 … 1600.
inline constexpr int kViewerPreviewMinWidth = 256;
inline constexpr int kViewerPreviewMaxWidth = 1600;
int viewerPreviewDecodeWidth(double viewWidth, double devicePixelRatio);

// How a preview is decoded: at width (none: full size), and whether the
// lent source's own decode serves (the same bytes, decoded at least as wide
// as needed, or at full size).
struct ViewerPreviewDecode {
  std::optional<int> width;
  bool reusesLent = false;
  bool operator==(const ViewerPreviewDecode&) const = default;
};
ViewerPreviewDecode viewerPreviewDecode(const QByteArray& preview, const std::optional<MediaDisplaySource>& lent,
                                        int targetWidth);

// The failure card of a photo whose original did not arrive.
struct ViewerFailureCard {
  QString message;
  VaultFeedbackTone tone = VaultFeedbackTone::error;
};
// A network pause: its label, neutral; a sync failure: its message; the
// vault's copy damaged (by the error, or by damagedInVault: the last integrity
// check found it so): that; a photo the decoder refuses: that it cannot be
// read; else the photo could not be loaded. All but the pause in the error tone.
ViewerFailureCard viewerOriginalFailureCard(std::exception_ptr error, bool damagedInVault = false);

// The failure of a retry that found the page no longer current.
class MediaActionRetired : public std::runtime_error {
 public:
  MediaActionRetired() : std::runtime_error("Media action retired") {}
};

}  // namespace orlimar
