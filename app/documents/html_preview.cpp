#include "documents/html_preview.h"

#include "documents/html_web_view.h"
#include "documents/markdown_preview.h"
#include "documents/reader_chrome.h"
#include "documents/safe_html.h"
#include "engine/platform/url_opener.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "settings/settings.h"
#include "shell/dialogs/dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"
#include "vault/media/media_pool.h"

#include <QCoreApplication>
#include <QProgressBar>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>

#include <memory>

namespace orlimar {

namespace {

// The texts and colours of the blocked boxes, read on the UI thread so that
// the worker that builds the document touches neither the catalogue nor
// the theme.
struct BlockedBoxLook {
  QString text;
  QString border;
  QString fill;
  QString label;
};

BlockedBoxLook currentBlockedBoxLook() {
  QColor tint = P::brass();
  tint.setAlphaF(0.08);
  return {AppLocalizations::current().htmlBlockedRemote(), P::line().name(), tint.name(QColor::HexArgb),
          P::mist().name()};
}

QString blockedBox(const BlockedBoxLook& look, const QString& icon, const QString& label) {
  QString text = look.text;
  if (!label.isEmpty()) text += QStringLiteral(" · ") + label;
  return QStringLiteral(
             "<table class=\"blocked\" cellspacing=\"0\" cellpadding=\"10\" border=\"1\" "
             "style=\"margin-top: 6px; margin-bottom: 6px; border-color: %1; background-color: %2;\">"
             "<tr><td><span style=\"font-size: 12px; color: %3;\">%4&nbsp;&nbsp;%5</span></td></tr></table>")
      .arg(look.border, look.fill, look.label, icon, text.toHtmlEscaped());
}

QString restrictedHtml(const QString& html, const BlockedBoxLook& look) {
  SafeHtmlOptions options;
  options.image = [&look](const QString& src, const std::optional<QString>& alt) {
    // An alt text that is present but empty labels the box as empty: the
    // page marked the picture as decoration.
    return blockedBox(look, QStringLiteral("&#x25A3;"), alt ? *alt : src);
  };
  options.media = [&look](const QString& tag) { return blockedBox(look, QStringLiteral("&#x25B6;"), tag); };
  return sanitizeHtml(html, options);
}

// Off the UI thread: the restricted document of html, moved to uiThread,
// where the one continuation that receives it adopts or deletes it.
QTextDocument* buildRestrictedDocument(const QString& html, const BlockedBoxLook& look, const QString& styleSheet,
                                       QThread* uiThread) {
  auto document = std::make_unique<QTextDocument>();
  document->setDefaultStyleSheet(styleSheet);
  document->setDocumentMargin(16);
  document->setHtml(restrictedHtml(html, look));
  document->moveToThread(uiThread);
  return document.release();
}

SettingsController* settingsOf(const QWidget* widget) {
  try {
    return &SettingsScope::of(widget);
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

bool restrictWeb(const QWidget* widget) {
  SettingsController* settings = settingsOf(widget);
  return !settings || settings->restrictWebRendering();
}

}  // namespace

bool webRenderingAllowed(const QWidget* widget) { return !restrictWeb(widget); }

QString restrictedHtml(const QString& html) { return restrictedHtml(html, currentBlockedBoxLook()); }

HtmlPreview::HtmlPreview(const QString& html, std::function<bool()> acceptsInput, QWidget* parent)
    : QWidget(parent), html_(html), acceptsInput_(std::move(acceptsInput)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  progress_->setAccessibleName(AppLocalizations::current().feedbackWorking());
  layout_->addWidget(progress_);
  card_ = new VaultFeedbackCard({}, this);
  card_->setObjectName(QStringLiteral("htmlLinkFailure"));
  layout_->addWidget(card_);
  buildProgress_ = new PreviewProgress([this] { build(); }, this);
  buildProgress_->hide();
  layout_->addWidget(buildProgress_, 1);
  restricted_ = restrictWeb(this);
  rebuildBody();
  refreshChrome();
}

void HtmlPreview::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!settingsLink_) {
    if (SettingsController* settings = settingsOf(this))
      settingsLink_ = connect(settings, &SettingsController::changed, this, &HtmlPreview::followSetting);
  }
  followSetting();
}

// The renderer follows the setting at once.
void HtmlPreview::followSetting() {
  const bool restricted = restrictWeb(this);
  if (restricted == restricted_ && body_) return;
  restricted_ = restricted;
  rebuildBody();
}

void HtmlPreview::rebuildBody() {
  if (body_) body_->deleteLater();
  if (restricted_) {
    auto* browser = new SafeTextBrowser(this);
    browser->document()->setDefaultStyleSheet(restrictedPreviewStyleSheet());
    browser->document()->setDocumentMargin(16);
    connect(browser, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { confirmOpenLink(url.toString(QUrl::FullyEncoded)); });
    browser_ = browser;
    body_ = browser;
    layout_->addWidget(body_, 1);
    build();
  } else {
    // A restricted document still being built is dropped when it arrives.
    ++generation_;
    building_ = false;
    buildProgress_->hide();
    browser_ = nullptr;
    body_ = new HtmlWebView(html_, this);
    layout_->addWidget(body_, 1);
  }
}

// The document is sanitised and built on a worker; the spinner stands in
// for the browser meanwhile, and the failure card when that failed.
void HtmlPreview::build() {
  if (!browser_) return;
  const quint64 generation = ++generation_;
  building_ = true;
  browser_->hide();
  buildProgress_->showWorking();
  buildProgress_->show();
  auto built = runOnMediaPool([html = html_, look = currentBlockedBoxLook(), styleSheet = restrictedPreviewStyleSheet(),
                               ui = thread()] { return buildRestrictedDocument(html, look, styleSheet, ui); });
  // The application is the context, so that a document made for a view
  // that is gone or has moved on is deleted, not lost.
  built.then(QCoreApplication::instance(),
             [self = QPointer<HtmlPreview>(this), generation](const engine::Future<QTextDocument*>& result) {
               QTextDocument* made = nullptr;
               bool failed = false;
               try {
                 made = result.result();
               } catch (...) {
                 failed = true;
               }
               std::unique_ptr<QTextDocument> document(made);
               if (!self || generation != self->generation_ || !self->browser_) return;
               self->building_ = false;
               if (failed) {
                 self->buildProgress_->showFailed();
                 return;
               }
               self->buildProgress_->hide();
               // Shown and given its size first, so that the document is
               // laid out once, at that size.
               self->browser_->show();
               if (QLayout* layout = self->layout()) layout->activate();
               document->setParent(self->browser_);
               // The browser deletes the empty document it replaces.
               self->browser_->setDocument(document.release());
             });
}

void HtmlPreview::refreshChrome() {
  progress_->setVisible(linkOpening_);
  card_->setVisible(failedLink_.has_value());
  if (failedLink_) {
    card_->setFields({.message = AppLocalizations::current().openFailed(),
                      .actionLabel = AppLocalizations::current().retry(),
                      .onAction = [this] { confirmOpenLink(failedLink_.value_or(QString())); },
                      .tone = VaultFeedbackTone::error});
  }
}

QCoro::Task<> HtmlPreview::confirmOpenLink(QString address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty() || linkBusy_ || (acceptsInput_ && !acceptsInput_())) co_return;
  QPointer<HtmlPreview> self(this);
  std::shared_ptr<HiddenMenuAccess> access = HiddenMenuAccess::capture(this);
  linkBusy_ = true;
  auto current = [self, access] {
    return self && vaultSourceIsCurrent(self) && (!access || (!access->isDisposed() && access->canDisplay()));
  };
  std::optional<bool> answer;
  try {
    answer = co_await confirmLeavingLink(this, trimmed);
  } catch (...) {}  // no answer is a decline: the link stays closed
  if (answer.value_or(false) && self && (!acceptsInput_ || acceptsInput_()) && current()) {
    linkOpening_ = true;
    failedLink_.reset();
    refreshChrome();
    bool opened = false;
    // Only http, https and mailto open; the opener refuses every other kind.
    try {
      engine::UrlOpener::open(QUrl(trimmed, QUrl::TolerantMode));
      opened = true;
    } catch (...) {}  // opened stays false and the link is marked failed below
    if (current()) {
      if (opened)
        failedLink_.reset();
      else
        failedLink_ = trimmed;
    }
  }
  if (access) access->dispose();
  if (self) {
    linkBusy_ = false;
    linkOpening_ = false;
    refreshChrome();
  }
}

}  // namespace orlimar
