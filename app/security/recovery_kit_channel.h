#pragma once

// What the application and the runner agree on over "orlimar/recovery_kit".

#include <QtGlobal>

namespace orlimar {

// A kit PDF on the channel has fewer than this many bytes (1 MiB). The runner
// prints, saves or shares nothing larger, so the application takes no larger
// document from it either.
inline constexpr qsizetype kRecoveryKitPdfLimit = 1048576;

}  // namespace orlimar
