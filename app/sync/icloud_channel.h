#pragma once

// What the application and the runner agree on over "orlimar/icloud": the
// iCloud Drive container and its files. The application's side (ICloud in
// icloud.h) and the runner's end (window/icloud_channel, which documents
// how a machine without iCloud Drive answers) spell it here.
//
// Every method but method::containerDir and method::downloadAll takes
// key::path; method::syncError takes key::required too.
// method::downloadState answers key::bytes, key::pending and key::ready;
// method::downloadStatus answers key::ready or a failure. A failure is a
// map of key::code or a report whose key::errors list maps of key::domain
// and key::systemCode.

#include <QStringView>

namespace orlimar::icloud_channel {

inline constexpr QStringView name = u"orlimar/icloud";

namespace method {
inline constexpr QStringView containerDir = u"containerDir";
inline constexpr QStringView isUploaded = u"isUploaded";
inline constexpr QStringView isDownloaded = u"isDownloaded";
inline constexpr QStringView download = u"download";
inline constexpr QStringView downloadAll = u"downloadAll";
inline constexpr QStringView downloadFolderChanges = u"downloadFolderChanges";
inline constexpr QStringView downloadState = u"downloadState";
inline constexpr QStringView downloadStatus = u"downloadStatus";
inline constexpr QStringView syncError = u"syncError";
}  // namespace method

namespace key {
inline constexpr QStringView path = u"path";
inline constexpr QStringView required = u"required";
inline constexpr QStringView bytes = u"bytes";
inline constexpr QStringView pending = u"pending";
inline constexpr QStringView ready = u"ready";
inline constexpr QStringView code = u"code";
inline constexpr QStringView errors = u"errors";
inline constexpr QStringView domain = u"domain";
inline constexpr QStringView systemCode = u"systemCode";
}  // namespace key

// Failure codes both ends name.
namespace code {
inline constexpr QStringView invalidPath = u"invalidPath";
inline constexpr QStringView downloadFailed = u"downloadFailed";
inline constexpr QStringView unavailable = u"unavailable";
inline constexpr QStringView accountUnavailable = u"accountUnavailable";
}  // namespace code

// The error domains of a report.
namespace domain {
inline constexpr QStringView cocoa = u"NSCocoaErrorDomain";
inline constexpr QStringView posix = u"NSPOSIXErrorDomain";
}  // namespace domain

}  // namespace orlimar::icloud_channel
