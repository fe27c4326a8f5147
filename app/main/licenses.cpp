/*
 * Builds the licence page's entries and keeps the list of collectors that produce them.
 * registerNativeLicenses puts one collector in a process-wide list; calling that collector makes a
 * cursor through nativeLicenses, and each cursor call yields the next entry until none is left.
 * Asset files are opened when the cursor reaches an entry that needs one, so an unreadable asset
 * surfaces as an exception in the reader's loop and not at registration. Registration has to come
 * before the page walks the list.
 */
#include "main/licenses.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <memory>
#include <stdexcept>

namespace orlimar {

namespace {

// The list is a function-local static, built on first use, so adding a collector does not depend
// on the order in which source files initialise their globals.
std::vector<LicenseCollector>& registry() {
  static std::vector<LicenseCollector> collectors;
  return collectors;
}

// Throws instead of returning an empty text, so a missing licence cannot pass for a blank one. The
// message names the asset but not the root it was sought in.
QString readAsset(const QString& root, const QString& name) {
  QFile file(QDir(root).filePath(name));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("licence asset not readable: assets/licenses/" + name.toStdString());
  }
  return QString::fromUtf8(file.readAll());
}

const char* const kMitText =
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this software and "
    "associated documentation files (the \"Software\"), to deal in the Software without restriction, including "
    "without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell "
    "copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the "
    "following conditions:\n\n"
    "The above copyright notice and this permission notice shall be included in all copies or substantial "
    "portions of the Software.\n\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT "
    "LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO "
    "EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN "
    "AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE "
    "OR OTHER DEALINGS IN THE SOFTWARE.";

}  // namespace

// The cursor and its copies share one Pass through the shared_ptr, so copying the std::function
// does not restart the entries; a new call to nativeLicenses does.
LicenseCursor nativeLicenses(const QString& assetRoot) {
  struct Pass {
    QString root;
    int next = 0;
    std::optional<QString> apache;
    const QString& apacheText() {
      // Filled by the first of the entries that need it and reused by the later ones. If the read
      // throws, apache stays empty and the next entry that wants it tries again.
      if (!apache) apache = readAsset(root, QStringLiteral("Apache-2.0.txt"));
      return *apache;
    }
  };
  auto pass = std::make_shared<Pass>();
  pass->root = assetRoot;
  return [pass]() -> std::optional<LicenseEntry> {
    const QString mit = QString::fromLatin1(kMitText);
    // The position moves on before the entry is built, so an asset that throws is not retried:
    // when case 9 fails, the next call sees 10 and returns none. Case order is page order, and the
    // notice in case 0 says the full text follows, so case 1 must stay right behind it.
    switch (pass->next++) {
      case 0:
        return LicenseEntry{
            {QStringLiteral("libmpv"), QStringLiteral("FFmpeg")},
            QStringLiteral(
                "This application uses libmpv and FFmpeg for media playback under the GNU Lesser General Public "
                "License, version 2.1. Both are separate, dynamically loaded components. Under section 6 of that "
                "licence, the complete corresponding source code and the material needed to relink the application "
                "against modified versions can be obtained from the upstream projects:\n"
                "libmpv: https://github.com/mpv-player/mpv\n"
                "FFmpeg: https://ffmpeg.org/download.html\n"
                "The full licence text follows.")};
      case 1:
        return LicenseEntry{{QStringLiteral("libmpv"), QStringLiteral("FFmpeg")},
                            readAsset(pass->root, QStringLiteral("LGPL-2.1.txt"))};
      case 2:
        return LicenseEntry{{QStringLiteral("PDFium")},
                            QStringLiteral("PDFium renders PDF documents in this application. It is licensed under the "
                                           "BSD-3-Clause licence, with some components under the Apache License 2.0.\n"
                                           "Source: https://pdfium.googlesource.com/pdfium/")};
      case 3:
        return LicenseEntry{{QStringLiteral("Geist"), QStringLiteral("Geist Mono")},
                            readAsset(pass->root, QStringLiteral("Geist-OFL.txt"))};
      case 4:
        return LicenseEntry{{QStringLiteral("Bricolage Grotesque")},
                            readAsset(pass->root, QStringLiteral("BricolageGrotesque-OFL.txt"))};
      case 5:
        return LicenseEntry{
            {QStringLiteral("SigLIP2 (Google)")},
            QStringLiteral("SigLIP2 base-patch16-224 vision and text encoders, licensed under the Apache License "
                           "2.0.\nWeights: https://huggingface.co/google/siglip2-base-patch16-224\n"
                           "ONNX export: https://huggingface.co/onnx-community/siglip2-base-patch16-224-ONNX\n\n") +
                pass->apacheText()};
      case 6:
        return LicenseEntry{
            {QStringLiteral("RTMDet-tiny (OpenMMLab)")},
            QStringLiteral("RTMDet-tiny object detector, licensed under the Apache License 2.0.\n"
                           "Source: https://github.com/open-mmlab/mmdetection/tree/main/configs/rtmdet\n"
                           "ONNX export: https://github.com/open-mmlab/mmdeploy\n\n") +
                pass->apacheText()};
      case 7:
        return LicenseEntry{
            {QStringLiteral("MobileSAM")},
            QStringLiteral("MobileSAM promptable segmentation model, licensed under the Apache License 2.0.\n"
                           "Source: https://github.com/ChaoningZhang/MobileSAM\n"
                           "ONNX conversion (MIT): https://huggingface.co/Acly/MobileSAM\n\n") +
                mit + QStringLiteral("\n\n") + pass->apacheText()};
      case 8:
        return LicenseEntry{
            {QStringLiteral("ONNX Runtime (Microsoft)")},
            QStringLiteral("ONNX Runtime runs the on-device models of this application under the MIT licence.\n"
                           "Source: https://github.com/microsoft/onnxruntime\n\n"
                           "Copyright (c) Microsoft Corporation\n\n") +
                mit};
      case 9:
        return LicenseEntry{{QStringLiteral("Native dependencies (native core)")},
                            readAsset(pass->root, QStringLiteral("native_third_party.txt"))};
      default:
        return std::nullopt;
    }
  };
}

void LicenseRegistry::addCollector(LicenseCollector collector) { registry().push_back(std::move(collector)); }

const std::vector<LicenseCollector>& LicenseRegistry::collectors() { return registry(); }

QString shippedLicenseAssetRoot() {
  // applicationDirPath needs an application object, so without one the path starts from the
  // current directory. With the binaries in /opt/x/bin the result is
  // /opt/x/bin/../share/orlimar/assets/licenses, the ".." left for the file system to resolve.
  const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return QDir(appDir).filePath(QStringLiteral("../share/orlimar/assets/licenses"));
}

void registerNativeLicenses() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // The asset root is worked out each time a pass starts, not here, so registering does not yet
  // need the application object.
  LicenseRegistry::addCollector([] { return nativeLicenses(shippedLicenseAssetRoot()); });
}

}  // namespace orlimar
