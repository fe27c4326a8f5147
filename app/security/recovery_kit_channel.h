#pragma once

// What the application and the runner agree on over "orlimar/recovery_kit".
// The application's client (recovery_kit, recovery_reset) and the runner's
// bridge (RecoveryKitBridge, which documents the behaviour) spell the channel
// through this file.
//
// method::document takes the kit's texts (the fields below) with key::logo,
// key::qrModules, key::qrSize and key::qrPayload and answers the PDF's bytes.
// method::save, share and print take key::id, key::bytes and key::name and
// answer one of the reply words; method::read takes key::id and answers
// reply::cancelled or a map with key::codes; method::cancel takes key::id.

#include <QStringView>
#include <QtGlobal>

#include <array>

namespace orlimar {

// A kit PDF on the channel has fewer than this many bytes (1 MiB). The runner
// prints, saves or shares nothing larger, so the application takes no larger
// document from it either.
inline constexpr qsizetype kRecoveryKitPdfLimit = 1048576;

namespace recovery_kit_channel {

inline constexpr QStringView name = u"orlimar/recovery_kit";

namespace method {
inline constexpr QStringView document = u"document";
inline constexpr QStringView save = u"save";
inline constexpr QStringView share = u"share";
inline constexpr QStringView print = u"print";
inline constexpr QStringView read = u"read";
inline constexpr QStringView cancel = u"cancel";
}  // namespace method

namespace key {
inline constexpr QStringView id = u"id";
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView name = u"name";
inline constexpr QStringView logo = u"logo";
inline constexpr QStringView qrModules = u"qrModules";
inline constexpr QStringView qrSize = u"qrSize";
inline constexpr QStringView qrPayload = u"qrPayload";
inline constexpr QStringView codes = u"codes";
}  // namespace key

// What save, share, print and read answer.
namespace reply {
inline constexpr QStringView cancelled = u"cancelled";
inline constexpr QStringView saved = u"saved";
inline constexpr QStringView handedOff = u"handedOff";
inline constexpr QStringView submitted = u"submitted";
inline constexpr QStringView printIncomplete = u"printIncomplete";
inline constexpr QStringView failed = u"failed";
inline constexpr QStringView unreadable = u"unreadable";
}  // namespace reply

// The kit's texts in the document map.
namespace field {
inline constexpr QStringView title = u"title";
inline constexpr QStringView subtitle = u"subtitle";
inline constexpr QStringView codeLabel = u"codeLabel";
inline constexpr QStringView code = u"code";
inline constexpr QStringView kitLabel = u"kitLabel";
inline constexpr QStringView kitId = u"kitId";
inline constexpr QStringView createdLabel = u"createdLabel";
inline constexpr QStringView createdAt = u"createdAt";
inline constexpr QStringView instructionsTitle = u"instructionsTitle";
inline constexpr QStringView instructions = u"instructions";
inline constexpr QStringView warningTitle = u"warningTitle";
inline constexpr QStringView warning = u"warning";
inline constexpr QStringView tagline = u"tagline";
inline constexpr QStringView confidential = u"confidential";
inline constexpr QStringView blessing = u"blessing";
inline constexpr QStringView qrInk = u"qrInk";
inline constexpr QStringView qrHint = u"qrHint";
// The texts a document cannot be drawn without.
inline constexpr std::array required{title,        subtitle,     codeLabel,         code,         kitLabel,     kitId,
                                     createdLabel, createdAt,    instructionsTitle, instructions, warningTitle, warning,
                                     tagline,      confidential, blessing};
}  // namespace field

}  // namespace recovery_kit_channel

}  // namespace orlimar
