/*
 * Shows an HTML text in a web-engine view under a profile of its own, both made anew on each load.
 * load() builds the profile, the scheme handler, the page and the view, then asks for the page's
 * private address; the page's signals set the state fields, and refresh() turns those into what
 * the widget shows. retire() takes the old view and profile apart in the background. The
 * generation counter ties these together: load() raises it, and callbacks that carry an older
 * number do nothing. The scheme and the engine flags have to be registered before the application
 * object exists.
 */
#include "documents/html_web_view.h"

#include "documents/reader_chrome.h"

#include "l10n/app_localizations.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <unistd.h>

#include <algorithm>

namespace orlimar {

namespace {

const QByteArray kPageScheme = QByteArrayLiteral("orlimar-page");

// Generation 3 gives "orlimar-page:document-3". The counter rises on each load, so no two loads of
// one view share an address.
QUrl pageUrl(quint64 generation) {
  return QUrl(QString::fromLatin1(kPageScheme) + QStringLiteral(":document-%1").arg(generation));
}

// Serves the one page of its profile; every other address of the scheme
// (the page's own relative links included) is not found.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  PageSchemeHandler(QUrl url, QByteArray html, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), url_(std::move(url)), html_(std::move(html)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    if (job->requestUrl() != url_ || job->requestMethod() != QByteArrayLiteral("GET")) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The job owns the buffer, so the bytes stay readable while the engine answers the request and
    // go with it.
    auto* body = new QBuffer(job);
    body->setData(html_);
    body->open(QIODevice::ReadOnly);
    // load() hands over UTF-8, so the type names that charset instead of leaving the engine to
    // work it out from the page.
    job->reply(QByteArrayLiteral("text/html;charset=utf-8"), body);
  }

 private:
  QUrl url_;
  QByteArray html_;
};

// Lets through only what the page carries itself.
class LocalOnlyInterceptor final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // The list names what may pass, so http, https and file are blocked without being named.
    // Another address of the page scheme passes here but is refused by PageSchemeHandler.
    const QString scheme = info.requestUrl().scheme().toLower();
    if (scheme != QLatin1String("data") && scheme != QLatin1String("about") && scheme != QLatin1String("blob") &&
        scheme != QLatin1String(kPageScheme))
      info.block(true);
  }
};

// Answers permission requests with a denial as they come in, and gives no page to a link or script
// that asks for a new window.
class ConfinedPage final : public QWebEnginePage {
 public:
  explicit ConfinedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
              setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
  }

 protected:
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// Builds the profile load() gives its page. The interceptor and the settings are in place before a
// page exists, so they hold from its first request on.
QWebEngineProfile* confinedProfile(QObject* parent) {
  // No storage name: off the record, nothing reaches the disk.
  auto* profile = new QWebEngineProfile(parent);
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->setSpellCheckEnabled(false);
  // The profile does not take ownership of its interceptor; as a child object it goes with the
  // profile.
  profile->setUrlRequestInterceptor(new LocalOnlyInterceptor(profile));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  QWebEngineSettings* s = profile->settings();
  s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
  s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  s->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
  s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
  s->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
  s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
  return profile;
}

}  // namespace

bool webEngineRefusesToStart(uint effectiveUser, const QByteArray& disableSandbox, const QByteArray& engineFlags) {
  // The engine will not run as root inside its sandbox and then ends the
  // whole program; the sandbox stays on, so as root the reader does not open.
  if (effectiveUser != 0) return false;
  // Unset and "0" both leave the sandbox on; another value, such as "1", turns it off and the
  // engine may start.
  if (!disableSandbox.isEmpty() && disableSandbox != "0") return false;
  return !engineFlags.split(' ').contains("--no-sandbox");
}

void registerHtmlPageScheme() {
  // The page's scripts run, so the engine's own ways out are closed at its
  // switches, below any request filter: every connection goes to a proxy
  // that is not there (loopback included), WebRTC may use no UDP outside
  // that proxy, and no local address is announced over mDNS.
  static const QByteArray kClosedNetwork =
      "--proxy-server=socks5://127.0.0.1:9 --proxy-bypass-list=<-loopback> "
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp "
      "--webrtc-ip-handling-policy=disable_non_proxied_udp "
      "--disable-features=WebRtcHideLocalIpsWithMdns "
      "--disable-background-networking --no-pings --dns-prefetch-disable";
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // Flags already set stay in front: "--a" becomes "--a --proxy-server=...", and trimmed() drops
  // the leading space when there were none. The contains() check keeps a second call from adding
  // them twice. The engine reads the variable when it starts, so it has to be complete by then.
  if (!flags.contains(kClosedNetwork)) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + ' ' + kClosedNetwork).trimmed());
  // schemeByName() gives a scheme with an empty name when none is registered, so a name here means
  // an earlier call did the work.
  if (!QWebEngineUrlScheme::schemeByName(kPageScheme).name().isEmpty()) return;
  QWebEngineUrlScheme scheme(kPageScheme);
  // The address is the scheme and a path, with no host or port, which is the form pageUrl()
  // builds.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // An opaque origin of its own, as a data address has: the page can reach
  // nothing else of the scheme's.
  scheme.setFlags(QWebEngineUrlScheme::NoAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString withViewport(const QString& html) {
  // The one optional character before viewport makes room for a quote, so name="viewport" and
  // name=viewport both count.
  static const QRegularExpression meta(QStringLiteral("<meta[^>]+name\\s*=\\s*.?viewport"),
                                       QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression head(QStringLiteral("<head[^>]*>"), QRegularExpression::CaseInsensitiveOption);
  static const QString tag = QStringLiteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  if (meta.match(html).hasMatch()) return html;
  const QRegularExpressionMatch m = head.match(html);
  if (m.hasMatch()) {
    QString out = html;
    // capturedEnd() is the index just past the tag: in "<html><head><title>" the head tag covers 6
    // to 11, so the insertion is at 12, before the title.
    out.insert(m.capturedEnd(), tag);
    return out;
  }
  return tag + html;
}

HtmlWebView::HtmlWebView(const QString& html, QWidget* parent) : QWidget(parent), html_(html) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const auto& t = AppLocalizations::current();
  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(2);
  bar_->setAccessibleName(t.loading());
  layout->addWidget(bar_);
  // The globe is drawn from the icon set: an emoji depends on a font the
  // system may not have.
  bannerRow_ = new QWidget(this);
  auto* row = new QHBoxLayout(bannerRow_);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  bannerIcon_ = new QLabel(bannerRow_);
  bannerIcon_->setFixedSize(16, 16);
  row->addWidget(bannerIcon_, 0, Qt::AlignTop);
  banner_ = new QLabel(t.htmlWebBanner(), bannerRow_);
  banner_->setWordWrap(true);
  row->addWidget(banner_, 1);
  bannerRow_->setMaximumHeight(120);
  layout->addWidget(bannerRow_);
  stack_ = new QStackedLayout;
  layout->addLayout(stack_, 1);
  spinner_ = readerSpinner();
  stack_->addWidget(spinner_);
  // The call fills failure_. refresh() brings this page up through the card's parent widget, so
  // the card has to stay a direct child of the box.
  stack_->addWidget(readerFailureBox(&failure_));
  // Comes last because load() calls refresh(), which uses the widgets made above.
  load();
}

HtmlWebView::~HtmlWebView() {
  // The blank page that retire() loads can still signal this object; with the number raised, those
  // handlers return at once.
  ++generation_;
  retire();
}

QWebEnginePage* HtmlWebView::page() const { return view_ ? view_->page() : nullptr; }

void HtmlWebView::setHtml(const QString& html) {
  // An equal text keeps the running page and the state of its scripts.
  if (html == html_) return;
  html_ = html;
  load();
}

void HtmlWebView::retire() {
  if (!view_) return;
  // The local pointers carry the old pair from here on. Clearing the fields first makes page()
  // null at once and lets load() fill them again while the old pair is still closing.
  QPointer<QWebEngineView> view = view_;
  QPointer<QWebEngineProfile> profile = profile_;
  view_ = nullptr;
  profile_ = nullptr;
  // Without a parent the view outlives this widget, which gives its page time to be emptied even
  // from the destructor.
  view->setParent(nullptr);
  view->hide();
  // Empty the page, then wipe what it left; the private profile goes with
  // it, so nothing of it outlives the view.
  auto finish = [view, profile] {
    if (profile) {
      profile->cookieStore()->deleteAllCookies();
      profile->clearHttpCache();
    }
    // The profile may go only after its page.
    if (view && profile)
      QObject::connect(view, &QObject::destroyed, profile, &QObject::deleteLater);
    else if (profile)
      profile->deleteLater();
    // The page is a child of the view. The view's destroyed signal comes before its children are
    // deleted, but the profile's deleteLater() waits for the event loop, and by then the page is
    // gone.
    if (view) view->deleteLater();
  };
  auto* page = view->page();
  if (!page) {
    finish();
    return;
  }
  // The load signal and the timer both call once(); the shared flag lets the first through and
  // turns the second into nothing.
  auto done = std::make_shared<bool>(false);
  auto once = [done, finish] {
    if (std::exchange(*done, true)) return;
    finish();
  };
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [once](bool) { once(); });
  // Bounds the wait at two seconds, in case the blank page never reports that it finished.
  QTimer::singleShot(2000, page, [once] { once(); });
  page->setHtml(QStringLiteral("<html><head></head><body></body></html>"));
}

void HtmlWebView::load() {
  // Raised before retire(), so that signals of the old page, its blank load included, already
  // count as stale.
  const quint64 g = ++generation_;
  retire();
  ready_ = false;
  loading_ = true;
  failed_ = false;
  progress_ = 0;
  // Checked before the first engine object is made, since making one would start the engine.
  if (webEngineRefusesToStart(::geteuid(), qgetenv("QTWEBENGINE_DISABLE_SANDBOX"),
                              qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"))) {
    loading_ = false;
    failed_ = true;
    refresh();
    // The constructor calls load() before a caller can connect to settled(), so the signal waits
    // for the event loop. A newer load makes it void.
    QTimer::singleShot(0, this, [this, g] {
      if (g == generation_) emit settled();
    });
    return;
  }
  refresh();
  // No parent: the profile has to outlive the page, and retire() sees to that order.
  profile_ = confinedProfile(nullptr);
  const QUrl address = pageUrl(g);
  profile_->installUrlSchemeHandler(kPageScheme,
                                    new PageSchemeHandler(address, withViewport(html_).toUtf8(), profile_));
  view_ = new QWebEngineView(this);
  auto* page = new ConfinedPage(profile_, view_);
  view_->setPage(page);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  stack_->addWidget(view_);
  connect(page, &QWebEnginePage::loadStarted, this, [this, g] {
    if (g != generation_) return;
    loading_ = true;
    failed_ = false;
    progress_ = 0;
    refresh();
  });
  connect(page, &QWebEnginePage::loadProgress, this, [this, g](int p) {
    if (g != generation_) return;
    progress_ = std::clamp(p, 0, 100);
    refresh();
  });
  connect(page, &QWebEnginePage::loadFinished, this, [this, g](bool ok) {
    if (g != generation_) return;
    loading_ = false;
    // A failure is cleared by the next loadStarted or load(), not by this handler.
    if (!ok) failed_ = true;
    refresh();
    emit settled();
  });
  page->load(address);
  // Ready means that the view exists and was given its address, not that the page has loaded;
  // loading_ tells that.
  ready_ = true;
  refresh();
}

// The number comes from the failure card: a card made for generation 4 does nothing once setHtml()
// has moved on to 5.
void HtmlWebView::retry(quint64 generation) {
  if (generation != generation_ || !failed_) return;
  load();
}

void HtmlWebView::refresh() {
  const auto& t = AppLocalizations::current();
  bar_->setVisible(loading_ && ready_);
  // At 0 and 100 there is no useful position, and the empty range 0 to 0 makes the bar show a busy
  // state instead.
  if (progress_ >= 1 && progress_ <= 99) {
    bar_->setRange(0, 100);
    bar_->setValue(progress_);
  } else {
    bar_->setRange(0, 0);
  }
  QPalette pal = banner_->palette();
  pal.setColor(QPalette::WindowText, P::mist());
  banner_->setPalette(pal);
  // At a ratio of 2 the pixmap has 32 by 32 device pixels, while the painter still draws in 16 by
  // 16 units, so the globe stays sharp.
  const qreal ratio = std::max<qreal>(1, devicePixelRatioF());
  QPixmap globe(QSize(16, 16) * ratio);
  globe.setDevicePixelRatio(ratio);
  globe.fill(Qt::transparent);
  {
    QPainter painter(&globe);
    painter.setRenderHint(QPainter::Antialiasing);
    glyphs::globe().paint(painter, QRectF(0, 0, 16, 16), P::mist());
  }
  bannerIcon_->setPixmap(globe);
  // The banner gets at most half of the view: 100 at a height of 200, and the full 120 from a
  // height of 240 up.
  bannerRow_->setMaximumHeight(std::max(0, std::min(120, height() / 2)));
  // Failure is tested first: after a refused start ready_ is false and view_ is null as well,
  // which would otherwise show the spinner for good.
  if (failed_) {
    const quint64 g = generation_;
    failure_->setFields({.message = t.openFailed(),
                         .actionLabel = t.retry(),
                         .onAction = [this, g] { retry(g); },
                         .tone = VaultFeedbackTone::error});
    stack_->setCurrentWidget(failure_->parentWidget());
  } else if (!ready_ || !view_) {
    stack_->setCurrentWidget(spinner_);
  } else {
    stack_->setCurrentWidget(view_);
  }
}

}  // namespace orlimar
