#pragma once

// What the viewer's screen tests share: encoded test photos, a real vault
// with a screen-sized host that provides the settings, and a vault that
// notes and holds back reads of originals.

#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/testkit/forwarding_vault.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orlimar::testing {

inline QByteArray jpeg(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  QPainter(&image).fillRect(0, 0, width / 3, height / 3, Qt::white);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

// The real vault, with every original's read noted; the read of heldId
// answers only once release is set (failing when failHeld).
struct ReadLog : ForwardingVault {
  using ForwardingVault::ForwardingVault;
  QString heldId;
  bool failHeld = false;
  engine::Promise<void> release;
  QStringList reads;
  engine::Future<QByteArray> readImage(const QString& id) override {
    reads << id;
    if (id != heldId) return ForwardingVault::readImage(id);
    engine::Promise<QByteArray> answer;
    release.future().then(nullptr, [vault = inner_, id, fail = failHeld, answer](const engine::Future<void>&) mutable {
      if (fail) {
        answer.setException(std::make_exception_ptr(std::runtime_error("unreadable")));
        return;
      }
      vault->readImage(id).then(
          nullptr, [answer](const engine::Future<QByteArray>& bytes) mutable { answer.setValue(bytes.result()); });
    });
    return answer.future();
  }
};

// A real vault with photos p0.jpg … and a screen-sized host that provides
// the settings.
struct ViewerFixture : ::testing::Test {
  testing::RealVault real;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QWidget host;
  std::vector<VaultItem> photos;

  void SetUp() override {
    SettingsScope::provide(&host, &settings);
    host.resize(800, 600);
    host.show();
  }
  void TearDown() override { SettingsScope::provide(&host, nullptr); }

  void addPhotos(int count, QSize size = {320, 240}) {
    for (int i = 0; i < count; ++i)
      await(real.vault->importBytes(QString(), QStringLiteral("p%1.jpg").arg(i),
                                    jpeg(size.width(), size.height(), QColor::fromHsv(i * 40 % 360, 200, 200)),
                                    uint64_t(1000 + i), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::min(), 2));
    photos = await(real.vault->list(QString()));
    std::sort(photos.begin(), photos.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
  }

  // A navigator over the host whose first page is base, as the library's
  // frame holds the screen that opens the viewer.
  engine::Navigator* navigatorOver(QWidget* base) {
    auto* nav = new engine::Navigator(&host);
    nav->resize(host.size());
    nav->show();
    nav->push(engine::fadeThrough(base));
    nav->finishAnimations();
    return nav;
  }

  MediaViewerRequest request(int start, MediaReuse reuse = {}) {
    MediaViewerRequest r;
    r.vault = real.vault;
    r.items = photos;
    r.startIndex = start;
    r.reuse = std::move(reuse);
    return r;
  }
};

}  // namespace orlimar::testing
