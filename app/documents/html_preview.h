#pragma once

// The preview of an HTML document: the restricted rendering (text and
// structure only, every image and embedded media or frame replaced by a
// "Blocked remote content" box, links opened only after the user confirmed
// the exact address), or, with restricted web rendering switched off, the
// web-engine view. UI thread only; the restricted document is sanitised and
// built on a worker thread.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QProgressBar;
class QVBoxLayout;

namespace orlimar {

class PreviewProgress;
class SafeTextBrowser;
class VaultFeedbackCard;

// The document made safe for the restricted rendering, its images and media
// replaced by blocked boxes.
QString restrictedHtml(const QString& html);
// The settings over widget (SettingsScope) allow the web-engine view; false
// without settings.
bool webRenderingAllowed(const QWidget* widget);

class HtmlPreview : public QWidget {
  Q_OBJECT

 public:
  // acceptsInput: whether the page may act now (content allowed, foreground,
  // source current); links do nothing while it is false.
  HtmlPreview(const QString& html, std::function<bool()> acceptsInput, QWidget* parent = nullptr);

  // The restricted browser, or null while the web engine shows the text.
  SafeTextBrowser* browser() const { return browser_; }
  // The restricted document is being built: the spinner stands in for the
  // browser, or the failure card with "Try again" once building failed.
  bool isBuilding() const { return building_; }
  PreviewProgress* buildProgress() const { return buildProgress_; }
  QWidget* body() const { return body_; }
  const std::optional<QString>& failedLink() const { return failedLink_; }
  bool linkBusy() const { return linkBusy_; }

  // Asks before opening address (trimmed); does nothing for an empty
  // address or while another link is being confirmed.
  QCoro::Task<> confirmOpenLink(QString address);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void followSetting();
  void rebuildBody();
  void build();
  void refreshChrome();

  QString html_;
  std::function<bool()> acceptsInput_;
  bool restricted_ = true;
  bool linkBusy_ = false;
  bool linkOpening_ = false;
  std::optional<QString> failedLink_;
  QVBoxLayout* layout_ = nullptr;
  QProgressBar* progress_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  PreviewProgress* buildProgress_ = nullptr;
  quint64 generation_ = 0;
  bool building_ = false;
  QPointer<QWidget> body_;
  QPointer<SafeTextBrowser> browser_;
  QMetaObject::Connection settingsLink_;
};

}  // namespace orlimar
