/*
 * Plays media through libmpv, which is loaded at run time through a table of function pointers,
 * and shows the picture in a Qt widget. Requests go to mpv asynchronously; its threads answer
 * through a relay that posts to the UI thread, where events are drained into cached player state
 * and signals. Frames take one of two paths chosen once per process: a software buffer painted by
 * the view, or an OpenGL child surface that mpv draws into. With OpenGL the render context exists
 * only once the surface has its GL context, so a file opened earlier is held back until then.
 * Disposal first cuts the relay, then frees the render context, then ends mpv on a worker thread.
 */
#include "viewer/viewer_player.h"

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/render_gl.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPaintEvent>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>

#include <dlfcn.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/async/run_on.h"

namespace orlimar {

// ---- the library --------------------------------------------------------------------------------------

namespace {

// clang-format off (one name a line: the formatter folds an X-list unevenly)
#define ORLIMAR_MPV_FUNCTIONS(X)            \
  X(mpv_create)                             \
  X(mpv_initialize)                         \
  X(mpv_terminate_destroy)                  \
  X(mpv_set_option_string)                  \
  X(mpv_set_property_string)                \
  X(mpv_get_property_string)                \
  X(mpv_get_property)                       \
  X(mpv_set_property)                       \
  X(mpv_free)                               \
  X(mpv_command_async)                      \
  X(mpv_set_property_async)                 \
  X(mpv_observe_property)                   \
  X(mpv_wait_event)                         \
  X(mpv_set_wakeup_callback)                \
  X(mpv_request_log_messages)               \
  X(mpv_error_string)                       \
  X(mpv_render_context_create)              \
  X(mpv_render_context_free)                \
  X(mpv_render_context_render)              \
  X(mpv_render_context_set_update_callback) \
  X(mpv_render_context_update)              \
  X(mpv_render_context_report_swap)
// clang-format on

struct MpvApi {
// Each entry becomes a pointer with the type the mpv header declares, so a call through the table
// is checked like a direct one while the program needs no link against the library.
#define X(name) decltype(&::name) name = nullptr;
  ORLIMAR_MPV_FUNCTIONS(X)
#undef X
};

const char* const kMissingLibrary = "the media player library (libmpv) could not be located";

// A function-local static exists from its first use, so the lock also works for a caller that runs
// during static initialisation.
std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}
// Null until a load has fully succeeded. It is set once, under the mutex, and not changed again.
const MpvApi* g_api = nullptr;

// Reads the pointer without the lock: the load call before it has either thrown or left the
// pointer set for good.
const MpvApi& mpvApi() {
  loadMediaPlayerLibrary();
  return *g_api;
}

}  // namespace

// Loads the library once; later calls return at the check. A failure throws and leaves g_api null,
// so the next call tries again from the start.
void loadMediaPlayerLibrary() {
  std::lock_guard lock(libraryMutex());
  if (g_api) return;
  void* handle = dlopen("libmpv.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(kMissingLibrary);
  auto* table = new MpvApi;
// One unresolved symbol rejects the whole library, so code that holds a table can call any entry
// without a null check.
#define X(name)                                                            \
  table->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!table->name) {                                                      \
    delete table;                                                          \
    throw std::runtime_error(kMissingLibrary);                             \
  }
  ORLIMAR_MPV_FUNCTIONS(X)
#undef X
  // mpv reads and writes numbers in the C locale only.
  std::setlocale(LC_NUMERIC, "C");
  // Published last, after every pointer is resolved, so a half-filled table is never visible.
  g_api = table;  // kept for the life of the process, as is the library
}

bool mediaPlayerLibraryLoaded() {
  std::lock_guard lock(libraryMutex());
  return g_api != nullptr;
}

// ---- the output ---------------------------------------------------------------------------------------

MediaPlayer::Output MediaPlayer::output() {
  // Decided on the first call and kept, so that call must come after the QGuiApplication exists.
  // OpenGL is chosen only if a throwaway context can really be created and made current; otherwise
  // the software path is used.
  static const Output chosen = [] {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return Output::Software;
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.create();
    if (!context.create() || !surface.isValid() || !context.makeCurrent(&surface)) return Output::Software;
    context.doneCurrent();
    return Output::OpenGl;
  }();
  return chosen;
}

namespace {

// What mpv's threads may reach of a player: wake-ups and frame updates are
// posted to the UI thread while the player is attached, and dropped after.
struct MpvRelay {
  // Guards target. Holding it across the post means that detach() cannot return while another
  // thread is still posting to the player.
  std::mutex mutex;
  QObject* target = nullptr;
  std::function<void()> onWake;
  std::function<void()> onFrame;
  // True while a call is waiting in the UI thread's queue. A burst of wake-ups then costs one
  // queued call; the handler clears the flag before it works.
  std::atomic<bool> wakeQueued{false};
  std::atomic<bool> frameQueued{false};

  // Runs on whichever thread mpv calls from. The target is tested before the flag is raised, so a
  // detached relay leaves the flag alone.
  void post(std::atomic<bool>& queued, const std::function<void()>& fn) {
    std::lock_guard lock(mutex);
    if (!target || queued.exchange(true)) return;
    QMetaObject::invokeMethod(target, fn, Qt::QueuedConnection);
  }
  void detach() {
    std::lock_guard lock(mutex);
    target = nullptr;
  }
  static void wake(void* data) {
    auto* relay = static_cast<MpvRelay*>(data);
    relay->post(relay->wakeQueued, relay->onWake);
  }
  static void frame(void* data) {
    auto* relay = static_cast<MpvRelay*>(data);
    relay->post(relay->frameQueued, relay->onFrame);
  }
};

// The ids handed to mpv_observe_property, which come back as reply_userdata and pick the case in
// onProperty. A new property needs an entry here, an observe call in start() and a case there.
enum Observed : uint64_t { kTimePos = 1, kDuration, kCacheTime, kSpeed, kVolume, kPause, kEof, kIdle, kParams };

std::chrono::milliseconds mpvMillis(double seconds) {
  return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

// A buffer whose lines start at multiples of 64 bytes (mpv's fast path).
struct MpvFrameBuffer {
  // Memory from aligned_alloc must go back through free, hence the deleter.
  std::unique_ptr<uchar, decltype(&std::free)> bytes{nullptr, &std::free};
  QSize size;
  size_t stride = 0;
  // Keeps the buffer when the size is unchanged; otherwise the old pixels are lost.
  void resize(QSize wanted) {
    if (wanted == size && bytes) return;
    // Four bytes a pixel, rounded up to the next multiple of 64: a width of 100 needs 400 bytes
    // and gets a stride of 448. The total is then a multiple of 64 too, as aligned_alloc expects.
    stride = (size_t(wanted.width()) * 4 + 63) / 64 * 64;
    bytes.reset(static_cast<uchar*>(std::aligned_alloc(64, stride * size_t(wanted.height()))));
    size = wanted;
  }
  // Wraps the buffer without copying. The result is valid only until the next resize, and the next
  // render changes its pixels, so whoever keeps it must copy it.
  QImage image() const {
    return bytes ? QImage(bytes.get(), size.width(), size.height(), qsizetype(stride), QImage::Format_RGBX8888)
                 : QImage();
  }
};

// The OpenGL picture of a view.
class MpvGlSurface final : public QOpenGLWidget {
 public:
  // The two callbacks run with the widget's GL context current, since QOpenGLWidget makes it so
  // before initializeGL and paintGL. Mouse events pass through to what lies beneath.
  MpvGlSurface(std::function<void(MpvGlSurface*)> init, std::function<void(MpvGlSurface*)> paint, QWidget* parent)
      : QOpenGLWidget(parent), init_(std::move(init)), paint_(std::move(paint)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  ~MpvGlSurface() override {
    // The base destroys the context later, when this part is gone already.
    if (context()) disconnect(context(), nullptr, this, nullptr);
    // Called here while the base, and so the context, still exists: the render context can still
    // be freed with it current.
    if (onContextGone) onContextGone();
  }
  // Must be set by the owner after construction. It may run more than once, so it has to tolerate
  // having nothing left to free.
  std::function<void()> onContextGone;

 protected:
  // Qt calls this again if the widget gets a new context, for instance after moving to another
  // window. The old context's signal frees the old renderer first, which lets init_ build a new
  // one.
  void initializeGL() override {
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
      if (onContextGone) onContextGone();
    });
    init_(this);
  }
  void paintGL() override { paint_(this); }

 private:
  std::function<void(MpvGlSurface*)> init_;
  std::function<void(MpvGlSurface*)> paint_;
};

}  // namespace

// ---- the player ---------------------------------------------------------------------------------------

struct MediaPlayer::Impl {
  MediaPlayer* q;
  // Loads the library while Impl is being built, so a missing library throws out of the
  // MediaPlayer constructor.
  const MpvApi& mpv = mpvApi();
  mpv_handle* handle = nullptr;
  // Null while there is no output: before the GL surface is up, after its context has gone, and
  // after disposal.
  mpv_render_context* render = nullptr;
  // Shared because mpv's threads hold a raw pointer to it; the worker in dispose() keeps it alive
  // until mpv has ended, even if this object is gone.
  std::shared_ptr<MpvRelay> relay = std::make_shared<MpvRelay>();
  QPointer<MediaPlayerView> view;
  // Set when the surface initialises and cleared with the view. Null on the software path, which
  // is how the other methods tell the two apart.
  MpvGlSurface* gl = nullptr;
  // The latest URL and pause state asked for while there was no render context; attachRender()
  // loads it.
  std::optional<std::pair<QString, bool>> pendingOpen;
  MpvFrameBuffer frame;
  // Promises given out by firstFrame(), settled together by a shown frame, a load error or
  // disposal.
  std::vector<engine::Promise<bool>> frameWaiters;
  engine::Promise<void> disposed;
  bool disposing = false;

  explicit Impl(MediaPlayer* owner) : q(owner) {}

  void start() {
    handle = mpv.mpv_create();
    if (!handle) throw std::runtime_error("the media player could not be created");
    // Set before mpv_initialize, since some of these only count at start-up. The "libmpv" output
    // is what makes mpv draw through the render API, and "keep-open" holds a file at its end
    // instead of unloading it, which is when eof-reached turns true.
    for (const auto& [name, value] : {std::pair{"config", "no"},
                                      {"load-scripts", "no"},
                                      {"ytdl", "no"},
                                      {"osc", "no"},
                                      {"input-default-bindings", "no"},
                                      {"input-vo-keyboard", "no"},
                                      {"terminal", "no"},
                                      {"keep-open", "yes"},
                                      {"idle", "yes"},
                                      {"vo", "libmpv"},
                                      {"hwdec", "no"},
                                      {"osd-level", "0"},
                                      {"osd-bar", "no"},
                                      {"sub-font-size", "32"},
                                      {"sub-color", "#FFFFFFFF"},
                                      {"sub-back-color", "#99000000"},
                                      {"sub-border-style", "opaque-box"}}) {
      mpv.mpv_set_option_string(handle, name, value);
    }
    if (mpv.mpv_initialize(handle) < 0) {
      mpv.mpv_terminate_destroy(handle);
      handle = nullptr;
      throw std::runtime_error("the media player could not be started");
    }
    mpv.mpv_request_log_messages(handle, "error");
    mpv.mpv_observe_property(handle, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv.mpv_observe_property(handle, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv.mpv_observe_property(handle, kCacheTime, "demuxer-cache-time", MPV_FORMAT_DOUBLE);
    mpv.mpv_observe_property(handle, kSpeed, "speed", MPV_FORMAT_DOUBLE);
    mpv.mpv_observe_property(handle, kVolume, "volume", MPV_FORMAT_DOUBLE);
    mpv.mpv_observe_property(handle, kPause, "pause", MPV_FORMAT_FLAG);
    mpv.mpv_observe_property(handle, kEof, "eof-reached", MPV_FORMAT_FLAG);
    mpv.mpv_observe_property(handle, kIdle, "idle-active", MPV_FORMAT_FLAG);
    mpv.mpv_observe_property(handle, kParams, "video-params", MPV_FORMAT_NODE);

    // Target and handlers must be in place before the callback is registered below, because mpv
    // may call it from another thread at once.
    relay->target = q;
    relay->onWake = [this] {
      // Cleared before draining, not after: an event that arrives during the drain then queues
      // another call. Clearing afterwards could lose that wake-up and leave the event unread.
      relay->wakeQueued = false;
      drain();
    };
    relay->onFrame = [this] {
      relay->frameQueued = false;
      frameReady();
    };
    mpv.mpv_set_wakeup_callback(handle, &MpvRelay::wake, relay.get());
    if (MediaPlayer::output() == Output::Software) {
      // The software renderer cannot turn pictures: the view does.
      mpv.mpv_set_property_string(handle, "video-rotate", "no");
      mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                   {MPV_RENDER_PARAM_INVALID, nullptr}};
      // Software output needs no window, so its render context is made at once and files can open
      // without a view.
      attachRender(params);
    }
  }

  // Makes the render context for either output, then starts a file that was waiting for one. Does
  // nothing when mpv has ended or a context already exists.
  void attachRender(mpv_render_param* params) {
    if (!handle || render) return;
    if (mpv.mpv_render_context_create(&render, handle, params) < 0) {
      render = nullptr;
      emit q->errorOccurred(QStringLiteral("the video output could not be created"));
      return;
    }
    // Registered before the load below, so the new file's first frame is announced.
    mpv.mpv_render_context_set_update_callback(render, &MpvRelay::frame, relay.get());
    if (pendingOpen) {
      // Emptied before loading, so a later context, made for a new view, does not open the same
      // file again.
      const auto [url, paused] = *std::exchange(pendingOpen, std::nullopt);
      load(url, paused);
    }
  }

  // For OpenGL the surface's context must be current, because mpv deletes its GL objects here.
  // Calling it again is harmless, as the pointer is cleared.
  void freeRender() {
    if (!render) return;
    if (gl && gl->context()) gl->makeCurrent();
    mpv.mpv_render_context_free(render);
    render = nullptr;
    if (gl && gl->context()) gl->doneCurrent();
  }

  // Commands and properties are handed to mpv's core without waiting for
  // it: a core busy with a file (a demuxer working through a damaged one)
  // would hold the UI thread for as long. True when mpv took the request;
  // what becomes of it shows in the properties observed and the events.
  bool command(std::initializer_list<const char*> args) {
    if (!handle) return false;
    std::vector<const char*> list(args);
    // mpv finds the end of the arguments by a null pointer.
    list.push_back(nullptr);
    return mpv.mpv_command_async(handle, 0, list.data()) >= 0;
  }

  bool set(const char* name, const QString& value) {
    if (!handle) return false;
    const QByteArray text = value.toUtf8();
    const char* data = text.constData();
    // For the string format mpv expects the address of the char pointer, not the pointer itself.
    // It copies the value, so the local bytes may go once the call returns.
    return mpv.mpv_set_property_async(handle, 0, name, MPV_FORMAT_STRING, &data) >= 0;
  }

  bool load(const QString& url, bool paused) {
    const QByteArray bytes = url.toUtf8();
    const QByteArray options = paused ? QByteArray("pause=yes") : QByteArray("pause=no");
    return command({"loadfile", bytes.constData(), "replace", options.constData()});
  }

  // ---- events, drained on the UI thread
  void drain() {
    // A slot connected to any signal below may delete the player, and this object with it. The
    // guard is therefore tested before each further use of a member; the handle is tested too, as
    // a slot may also dispose.
    const QPointer<MediaPlayer> alive(q);
    while (alive && handle) {
      // A timeout of zero polls without blocking the UI thread. The event belongs to mpv and lasts
      // only until the next call, so texts are copied out before they are emitted.
      const mpv_event* event = mpv.mpv_wait_event(handle, 0);
      if (event->event_id == MPV_EVENT_NONE) break;
      switch (event->event_id) {
        case MPV_EVENT_PROPERTY_CHANGE:
          onProperty(event->reply_userdata, *static_cast<const mpv_event_property*>(event->data));
          break;
        case MPV_EVENT_FILE_LOADED:
          emit q->fileLoaded();
          break;
        case MPV_EVENT_END_FILE: {
          const auto* end = static_cast<const mpv_event_end_file*>(event->data);
          // Only a failure is reported; a stop or a normal end passes silently. Waiters are
          // settled between the two signals, so loadFailed finds none pending.
          if (end->reason == MPV_END_FILE_REASON_ERROR) {
            const QString message = QString::fromUtf8(mpv.mpv_error_string(end->error));
            emit q->errorOccurred(message);
            if (alive) settleWaiters(false);
            if (alive) emit q->loadFailed(message);
          }
          break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
          const auto* log = static_cast<const mpv_event_log_message*>(event->data);
          const QString text = QString::fromUtf8(log->text).trimmed();
          if (!text.isEmpty()) emit q->errorOccurred(text);
          break;
        }
        default:
          break;
      }
    }
  }

  // Copies one observed value into the player's cached state and signals only real changes. An
  // unavailable property arrives without data: duration and buffered fall to zero and completed to
  // false, while position, speed, volume, pause and idle keep their last value.
  void onProperty(uint64_t id, const mpv_event_property& p) {
    const bool have = p.format != MPV_FORMAT_NONE && p.data;
    const double number = have && p.format == MPV_FORMAT_DOUBLE ? *static_cast<double*>(p.data) : 0.0;
    const bool flag = have && p.format == MPV_FORMAT_FLAG && *static_cast<int*>(p.data) != 0;
    // Stores before emitting, so a slot that reads the player back sees the new value. Comparing
    // whole milliseconds also drops changes too small to show, such as 1.0001 s to 1.0002 s.
    auto follow = [&](std::chrono::milliseconds& field, std::chrono::milliseconds value, auto signal) {
      if (field == value) return;
      field = value;
      emit(q->*signal)(value);
    };
    switch (id) {
      case kTimePos:
        if (have) follow(q->position_, mpvMillis(number), &MediaPlayer::positionChanged);
        break;
      case kDuration:
        follow(q->duration_, mpvMillis(number), &MediaPlayer::durationChanged);
        break;
      case kCacheTime:
        follow(q->buffered_, mpvMillis(number), &MediaPlayer::bufferedChanged);
        break;
      case kSpeed:
        if (have && number != q->speed_) emit q->speedChanged(q->speed_ = number);
        break;
      case kVolume:
        if (have && number != q->volume_) emit q->volumeChanged(q->volume_ = number);
        break;
      case kPause:
        if (have && flag != q->paused_) emit q->pausedChanged(q->paused_ = flag);
        break;
      case kEof:
        if (flag != q->completed_) emit q->completedChanged(q->completed_ = flag);
        break;
      case kIdle:
        if (have && flag != q->idle_) emit q->idleChanged(q->idle_ = flag);
        break;
      case kParams:
        onParams(have && p.format == MPV_FORMAT_NODE ? static_cast<const mpv_node*>(p.data) : nullptr);
        break;
      default:
        break;
    }
  }

  // Derives the upright picture size and its rotation from mpv's parameters. Without a parameter
  // map the result is a default VideoParams.
  void onParams(const mpv_node* node) {
    VideoParams params;
    if (node && node->format == MPV_FORMAT_NODE_MAP) {
      const mpv_node_list* map = node->u.list;
      int dw = 0, dh = 0;
      for (int i = 0; i < map->num; ++i) {
        const mpv_node& value = map->values[i];
        if (value.format != MPV_FORMAT_INT64) continue;
        const std::string_view key = map->keys[i];
        if (key == "dw") dw = int(value.u.int64);
        if (key == "dh") dh = int(value.u.int64);
      }
      // The file's own rotation (the software output leaves turning to the
      // view, so mpv's parameters do not carry it there).
      int64_t tag = 0;
      mpv.mpv_get_property(handle, "current-tracks/video/demux-rotation", MPV_FORMAT_INT64, &tag);
      // Brings the angle into 0 to 359, negatives included: -90 becomes 270, and 450 becomes 90.
      const int rotate = int(((tag % 360) + 360) % 360);
      const bool turned = rotate % 180 != 0;
      // Width and height are stored as seen after turning: a 1920x1080 picture with a rotation of
      // 90 is kept as 1080x1920.
      params = {turned ? dh : dw, turned ? dw : dh, rotate};
    }
    if (params == q->params_) return;
    q->params_ = params;
    // The view is laid out before the signal, so slots already find the new geometry.
    if (view) view->place();
    emit q->videoParamsChanged(params);
  }

  // ---- frames
  void frameReady() {
    if (!render) return;
    // mpv asks for this call after each update callback. Only the frame flag means that there is
    // something new to draw.
    if (!(mpv.mpv_render_context_update(render) & MPV_RENDER_UPDATE_FRAME)) return;
    if (gl) {
      // Only schedules a repaint; mpv draws later, in renderGl(), when Qt has the context current.
      gl->update();
      return;
    }
    // The software output draws at the size the picture is shown at (a token
    // size without a view: mpv still needs its frames taken).
    QSize size(16, 16);
    if (view && view->isVisible()) size = view->pictureRect().size() * view->devicePixelRatioF();
    // mpv draws the picture unturned here, so the shown size is swapped back: 360x640 on screen at
    // 90 degrees is rendered as 640x360, and paintEvent turns it.
    if (q->params_.rotation % 180 != 0) size.transpose();
    if (size.isEmpty()) size = QSize(16, 16);
    frame.resize(size);
    int wh[2] = {size.width(), size.height()};
    size_t stride = frame.stride;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, wh},
                                 {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("rgb0")},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, frame.bytes.get()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    // After a failed render the frame does not count as shown, so hasFrame_ and the waiters stay
    // as they were.
    if (mpv.mpv_render_context_render(render, params) < 0) return;
    if (view) view->update();
    shown();
  }

  void renderGl(MpvGlSurface* surface) {
    if (!render) return;
    const qreal ratio = surface->devicePixelRatioF();
    // Sizes are in device pixels, not widget units: a surface 400 wide at a ratio of 1.5 gives
    // 600.
    mpv_opengl_fbo fbo{int(surface->defaultFramebufferObject()), int(std::lround(surface->width() * ratio)),
                       int(std::lround(surface->height() * ratio)), 0};
    // OpenGL puts the origin at the bottom left, so mpv has to flip the picture for Qt's
    // framebuffer.
    int flip = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo}, {MPV_RENDER_PARAM_FLIP_Y, &flip}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv.mpv_render_context_render(render, params) < 0) return;
    mpv.mpv_render_context_report_swap(render);
    if (q->params_.width > 0) shown();
  }

  // Acts once per open(), which resets hasFrame_. A frame drawn before the video's size is known
  // is not counted, as it holds no picture of the file.
  void shown() {
    if (q->hasFrame_ || q->params_.width <= 0) return;
    q->hasFrame_ = true;
    settleWaiters(true);
    emit q->frameShown();
  }

  void settleWaiters(bool shown) {
    // The list is taken out first, so a waiter added while these are being settled goes into a
    // fresh list and does not disturb the loop.
    for (auto& waiter : std::exchange(frameWaiters, {})) waiter.setValue(shown);
  }
};

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent), d_(std::make_unique<Impl>(this)) { d_->start(); }

// Does not wait for mpv to end: the worker holds its own copies of what it needs. The view may
// outlive the player, so its pointer back is cleared.
MediaPlayer::~MediaPlayer() {
  (void)dispose();
  if (d_->view) d_->view->player_ = nullptr;
}

// Creates the view on the first call and returns the same one while it lives; the parent matters
// only when one is created.
MediaPlayerView* MediaPlayer::view(QWidget* parent) {
  if (!d_->view) d_->view = new MediaPlayerView(this, parent);
  return d_->view;
}

MediaPlayerView* MediaPlayer::existingView() const { return d_->view; }

bool MediaPlayer::open(const QString& url, bool paused) {
  if (disposed_) return false;
  url_ = url;
  hasFrame_ = false;
  // Without a render context the file is only remembered, and a second open() replaces the first.
  // True then means accepted, not loading.
  if (!d_->render) {
    d_->pendingOpen = std::pair{url, paused};
    return true;
  }
  return d_->load(url, paused);
}

bool MediaPlayer::play() { return d_->set("pause", QStringLiteral("no")); }
bool MediaPlayer::pause() { return d_->set("pause", QStringLiteral("yes")); }
bool MediaPlayer::togglePause() { return d_->command({"cycle", "pause"}); }

bool MediaPlayer::seek(std::chrono::milliseconds position) {
  // Written with three decimals, which keeps the full millisecond: 1500 ms becomes "1.500".
  const QByteArray seconds = QByteArray::number(double(position.count()) / 1000.0, 'f', 3);
  return d_->command({"seek", seconds.constData(), "absolute+exact"});
}

bool MediaPlayer::setLooping(bool looping) {
  return d_->set("loop-file", looping ? QStringLiteral("inf") : QStringLiteral("no"));
}

bool MediaPlayer::setVolume(double volume) {
  return d_->set("volume", QString::number(std::clamp(volume, 0.0, 100.0), 'f', 2));
}

bool MediaPlayer::setSpeed(double rate) {
  // Written as a negation so that NaN is turned away along with zero and negatives.
  if (!(rate > 0)) return false;
  return d_->set("speed", QString::number(rate, 'f', 4));
}

bool MediaPlayer::setAudioTrack(bool on) { return d_->set("aid", on ? QStringLiteral("auto") : QStringLiteral("no")); }

bool MediaPlayer::setStringProperty(const char* name, const QString& value) { return d_->set(name, value); }

// Unlike the setters, this waits for mpv's core to answer. An empty string comes back both for an
// empty value and for a failed read.
QString MediaPlayer::stringProperty(const char* name) const {
  if (!d_->handle) return {};
  char* value = d_->mpv.mpv_get_property_string(d_->handle, name);
  if (!value) return {};
  QString text = QString::fromUtf8(value);
  // mpv allocated the text, so mpv has to free it, after the copy.
  d_->mpv.mpv_free(value);
  return text;
}

engine::Future<bool> MediaPlayer::firstFrame(std::chrono::milliseconds timeout) {
  engine::Promise<bool> waiter;
  engine::Future<bool> future = waiter.future();
  // Nothing to wait for: a frame already shown gives true, and a disposed player without one gives
  // false.
  if (hasFrame_ || disposed_) {
    waiter.setValue(hasFrame_);
    return future;
  }
  d_->frameWaiters.push_back(waiter);
  // Tied to the player, so the timer dies with it; dispose() has settled the waiter by then.
  QTimer::singleShot(timeout, this, [waiter]() mutable { waiter.setValue(false); });
  return future;
}

// Ends the player once; further calls return the same future. disposed_ is raised before the
// waiters are settled, so code that reacts to them cannot open another file.
engine::Future<void> MediaPlayer::dispose() {
  if (d_->disposing) return d_->disposed.future();
  d_->disposing = true;
  disposed_ = true;
  // First of the teardown steps: from here on mpv's threads can no longer queue calls to the
  // player. Calls already queued find the handle and render context null and do nothing.
  d_->relay->detach();
  d_->pendingOpen.reset();
  d_->settleWaiters(false);
  // Freeing the render context waits for mpv's core to let go of the
  // picture, which a file that keeps the core busy can make long: the
  // software one is freed with the core on the worker (nothing draws
  // through it from here on); the OpenGL one needs its context current,
  // here.
  mpv_render_context* software = d_->gl ? nullptr : std::exchange(d_->render, nullptr);
  // Only finds something to free on the OpenGL path, since the software context has just been
  // taken out.
  d_->freeRender();
  if (mpv_handle* handle = std::exchange(d_->handle, nullptr)) {
    // Ending mpv waits for its threads (and its reads from the stream).
    auto end = d_->mpv.mpv_terminate_destroy;
    auto freeRender = d_->mpv.mpv_render_context_free;
    engine::Promise<void> done = d_->disposed;
    // Captures no pointer to the player, which may be gone before this runs. The relay is held
    // because mpv may still call into it until it has ended.
    QThreadPool::globalInstance()->start([end, freeRender, software, handle, relay = d_->relay, done]() mutable {
      // The render context has to go before the core it was created from.
      if (software) freeRender(software);
      end(handle);
      done.setValue();
    });
  } else {
    if (software) d_->mpv.mpv_render_context_free(software);
    d_->disposed.setValue();
  }
  // Disposal may emit no state signal, so the view is told directly to let go of its hold on the
  // system's sleep.
  if (d_->view) d_->view->syncKeepAwake();
  return d_->disposed.future();
}

// Copied because the image only borrows the frame buffer. The pixels are as rendered, before any
// rotation; with OpenGL the buffer is unused and the result is null.
QImage MediaPlayer::softwareFrame() const { return hasFrame_ ? d_->frame.image().copy() : QImage(); }

// ---- the view -----------------------------------------------------------------------------------------

MediaPlayerView::MediaPlayerView(MediaPlayer* player, QWidget* parent) : QWidget(parent), player_(player) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (MediaPlayer::output() == MediaPlayer::Output::OpenGl) {
    auto* gl = new MpvGlSurface(
        [player = QPointer<MediaPlayer>(player)](MpvGlSurface* surface) {
          if (!player || player->isDisposed()) return;
          MediaPlayer::Impl& d = *player->d_;
          // Set before attaching, so a frame announced straight after goes to the surface and not
          // to the software path.
          d.gl = surface;
          mpv_opengl_init_params init{[](void*, const char* name) -> void* {
                                        QOpenGLContext* context = QOpenGLContext::currentContext();
                                        return context ? reinterpret_cast<void*>(context->getProcAddress(name))
                                                       : nullptr;
                                      },
                                      nullptr};
          mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
                                       {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                                       {MPV_RENDER_PARAM_INVALID, nullptr}};
          d.attachRender(params);
        },
        [player = QPointer<MediaPlayer>(player)](MpvGlSurface* surface) {
          if (player) player->d_->renderGl(surface);
        },
        this);
    gl->onContextGone = [player = QPointer<MediaPlayer>(player)] {
      // The picture cannot outlive its GL context; the player stays.
      if (player) player->d_->freeRender();
    };
    surface_ = gl;
  }
  for (auto signal : {&MediaPlayer::pausedChanged, &MediaPlayer::idleChanged})
    connect(player, signal, this, [this] { syncKeepAwake(); });
  connect(player, &MediaPlayer::completedChanged, this, [this] { syncKeepAwake(); });
  // Placed again after the paint that drew the first frame.
  connect(player, &MediaPlayer::frameShown, this, &MediaPlayerView::place, Qt::QueuedConnection);
  place();
}

// Runs before QWidget deletes the child surface, so its context can still be made current. The
// player lives on and can be given a new view.
MediaPlayerView::~MediaPlayerView() {
  if (player_) {
    MediaPlayer::Impl& d = *player_->d_;
    d.freeRender();  // needs the surface's context, which goes with this view
    d.gl = nullptr;
  }
}

// Fits the picture into the view, centred and with its proportions kept: 1920x1080 in an 800x600
// view gives 800x450 at (0, 75). Before the size is known it is the whole view.
QRect MediaPlayerView::pictureRect() const {
  const VideoParams params = player_ ? player_->videoParams() : VideoParams{};
  if (params.width <= 0 || params.height <= 0 || width() <= 0 || height() <= 0) return rect();
  QSize fitted(params.width, params.height);
  fitted.scale(size(), Qt::KeepAspectRatio);
  // A very long, thin picture could scale to zero in one direction; one pixel is the least.
  fitted = fitted.expandedTo(QSize(1, 1));
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void MediaPlayerView::place() {
  // Until the first frame the surface stays one pixel small (shown, so that
  // its context comes up and the file opens), so what lies beneath the view
  // shows in place of an empty picture.
  if (surface_) {
    const QRect picture = pictureRect();
    surface_->setGeometry(player_ && player_->hasFrame() ? picture : QRect(picture.topLeft(), QSize(1, 1)));
  }
  update();
}

// Holds the system awake only while a visible view is really playing. It works from the present
// state alone, so it can be called at any time; the isHeld() test avoids a second acquire.
void MediaPlayerView::syncKeepAwake() {
  const bool playing = player_ && !player_->isDisposed() && !player_->isPaused() && !player_->isIdle() &&
                       !player_->isCompleted() && isVisible();
  if (playing && !awake_.isHeld()) awake_ = engine::KeepAwake::instance().acquire();
  if (!playing) awake_.release();
}

void MediaPlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void MediaPlayerView::paintEvent(QPaintEvent*) {
  // With OpenGL the child surface shows the picture, so nothing is painted here.
  if (!player_ || surface_ || !player_->hasFrame()) return;
  const QImage frame = player_->d_->frame.image();
  if (frame.isNull()) return;
  QPainter painter(this);
  // The frame was rendered at the size it is shown at, in device pixels, so smoothing would add
  // cost and blur.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const QRect picture = pictureRect();
  const int rotation = player_->videoParams().rotation;
  if (rotation % 360 == 0) {
    painter.drawImage(picture, frame);
    return;
  }
  painter.translate(picture.center());
  painter.rotate(rotation);
  // The painter's axes are turned by now, so the target is the unturned shape: a 360x640 picture
  // at 90 degrees is drawn as 640x360 around the centre, matching the frame's own layout.
  const QSize upright = rotation % 180 != 0 ? picture.size().transposed() : picture.size();
  painter.drawImage(QRect(QPoint(-upright.width() / 2, -upright.height() / 2), upright), frame);
}

}  // namespace orlimar
