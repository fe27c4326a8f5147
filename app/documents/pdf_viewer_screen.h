#pragma once

// The read-only, full-window reader of a PDF item: all pages in one
// scrollable, zoomable surface, a bar of page and zoom controls, a go-to-page
// dialog, keyboard reading (Space, arrows, Page Up and Down, Home and End,
// zoom keys) and sharing of the file. The item is read once per load; results
// of an earlier load are dropped. UI thread only.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedWidget;

namespace orlimar {

class AppVault;
class PdfDocumentApart;
class PdfLinks;
class PdfPagesView;
struct PdfLink;
class FeedbackIconButton;
class FeedbackTextButton;
class VaultContentAccess;
class VaultContentGuard;
class VaultFeedbackCard;

// The compression flow for a PDF, served by the application through
// engine::Scope over the screens. None, or compress empty: the reader offers
// no compression.
struct PdfCompression {
  // Compresses the shown PDF's bytes and name. stillCurrent() answers whether
  // the reader still shows the same load of the item. Completes when the flow
  // has left.
  std::function<engine::Future<void>(QWidget* context, QByteArray bytes, QString name,
                                     std::function<bool()> stillCurrent)>
      compress;
};

// Tolerant page numbers: blanks around, full-width digits, an optional sign.
std::optional<int> parsePageNumber(const QString& text);

class PdfViewerScreen : public QWidget {
  Q_OBJECT

 public:
  PdfViewerScreen(std::shared_ptr<AppVault> vault, QString itemId, QString title, QWidget* parent = nullptr);
  ~PdfViewerScreen() override;

  // State, for the bar and for tests.
  bool isLoading() const { return loading_; }
  bool hasFailed() const { return failed_; }
  bool documentReady() const;
  // The content guard allows the document and the screen is the current source.
  bool acceptsInput() const;
  int pageCount() const;
  int currentPage() const;  // 1-based
  double zoom() const;
  bool canZoomIn() const;
  bool canZoomOut() const;
  PdfPagesView* view() const { return view_; }
  const std::optional<QByteArray>& bytes() const { return bytes_; }

  // Reading actions (no-ops unless the document is ready and input allowed).
  void goToPage(int page, bool bottom = false);
  void advance(int direction, bool byScreen = false);
  void zoomStep(bool in);
  void fitPage();
  void panBy(QPointF offset);
  void jumpToPage();

  // The links are read off the UI thread once the document is ready; until
  // then there are none.
  bool linksRead() const { return links_ != nullptr; }
  // The link under pos (in the view's viewport), if any.
  const PdfLink* linkAt(QPoint pos);
  // An internal link goes to its page; an address opens only for http, https
  // and mailto, after the user confirmed it.
  void followLink(const PdfLink& link);
  bool linkBusy() const { return linkBusy_; }

 signals:
  void controlsChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> load();
  QCoro::Task<> askPage(quint64 generation);
  QCoro::Task<> share(quint64 generation);
  QCoro::Task<> compress(quint64 generation);
  QCoro::Task<> openAddress(QString address);
  bool pointerEvent(QMouseEvent* event);
  void showPages(quint64 generation, std::vector<QSizeF> sizes);
  void pagesFailed(quint64 generation, int outcome);
  QCoro::Task<> readLinks(quint64 generation);
  void showError(const QString& message);
  void refreshControls();
  void focusReader();
  void closeReader();
  bool readerKey(QKeyEvent* event);
  // Layout of the pages in the view at the current zoom, in view pixels.
  QRectF pageRect(int index) const;
  QRectF visibleRect() const;

  std::shared_ptr<AppVault> vault_;
  QString id_;
  QString title_;
  std::optional<QByteArray> bytes_;
  bool loading_ = false;
  bool failed_ = false;
  bool pageDialogOpen_ = false;
  bool linkBusy_ = false;
  std::shared_ptr<PdfLinks> links_;
  std::optional<QPoint> pressedAt_;
  quint64 generation_ = 0;
  std::optional<quint64> readyGeneration_;
  VaultContentAccess* access_ = nullptr;
  VaultContentGuard* guard_ = nullptr;
  QWidget* page_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QWidget* spinner_ = nullptr;
  VaultFeedbackCard* error_ = nullptr;
  QWidget* reader_ = nullptr;
  PdfPagesView* view_ = nullptr;
  PdfDocumentApart* pages_ = nullptr;
  QWidget* controls_ = nullptr;
  FeedbackIconButton* previous_ = nullptr;
  FeedbackIconButton* next_ = nullptr;
  FeedbackTextButton* position_ = nullptr;
  FeedbackIconButton* zoomOut_ = nullptr;
  FeedbackIconButton* zoomIn_ = nullptr;
  FeedbackIconButton* fit_ = nullptr;
  QWidget* shareButton_ = nullptr;
  QWidget* compressButton_ = nullptr;
};

// Pushes the reader for item on context's navigator; completes when it closes.
engine::Future<void> openPdfViewer(QWidget* context, std::shared_ptr<AppVault> vault, const VaultItem& item);

}  // namespace orlimar
