#pragma once

// The web-engine view of an HTML document: scripts run, but the page lives in
// a private, in-memory profile of its own and reaches nothing outside the
// text it was given: no network, no files, no downloads, no new windows, no
// permissions. The text is served by the profile itself under a private
// scheme, so its size is not limited as a data address would be. A permanent banner says that the web engine is in use.
// When the view goes or gets a new text, its page is emptied and its cookies and cache are wiped with the profile. UI
// thread only.

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QStackedLayout;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace orlimar {

class VaultFeedbackCard;

// Registers the private scheme the view serves its pages through. Call it
// once at start-up, before the application object exists.
void registerHtmlPageScheme();

// Whether the web engine would refuse to start here and end the program:
// as root (effectiveUser 0) with its sandbox on (not turned off by
// QTWEBENGINE_DISABLE_SANDBOX or a "--no-sandbox" engine flag). The view
// then shows its failure card and never starts the engine.
bool webEngineRefusesToStart(uint effectiveUser, const QByteArray& disableSandbox, const QByteArray& engineFlags);

// html with a viewport meta tag: unchanged when it has one; otherwise the
// tag goes right after the first head tag, or in front of everything.
QString withViewport(const QString& html);

class HtmlWebView : public QWidget {
  Q_OBJECT

 public:
  explicit HtmlWebView(const QString& html, QWidget* parent = nullptr);
  ~HtmlWebView() override;

  void setHtml(const QString& html);

  bool isLoading() const { return loading_; }
  bool isReady() const { return ready_; }
  bool hasFailed() const { return failed_; }
  int progress() const { return progress_; }
  QWebEnginePage* page() const;

 signals:
  // The page finished loading (or failed).
  void settled();

 private:
  void load();
  void retry(quint64 generation);
  void refresh();
  void retire();

  QString html_;
  quint64 generation_ = 0;
  bool loading_ = true;
  bool ready_ = false;
  bool failed_ = false;
  int progress_ = 0;
  QPointer<QWebEngineProfile> profile_;
  QPointer<QWebEngineView> view_;
  QProgressBar* bar_ = nullptr;
  QWidget* bannerRow_ = nullptr;
  QLabel* bannerIcon_ = nullptr;
  QLabel* banner_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* spinner_ = nullptr;
  VaultFeedbackCard* failure_ = nullptr;
};

}  // namespace orlimar
