#include "platform/web_window.h"

#include <QApplication>
#include <QColor>
#include <QFileDialog>
#include <QIcon>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickWindow>
#include <QStyleHints>
#include <QThreadPool>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <stdexcept>

#include "script_queue.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Whether the window is drawn without a GPU: the engine is told so, or on
// Linux the only OpenGL is a software one (Mesa's, under Xvfb or in a virtual
// machine). On Windows Qt Quick does not draw with OpenGL, so only the
// engine's flag says.
bool drawn_without_gpu() {
  if (qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QStringLiteral("--disable-gpu")))
    return true;
#ifdef _WIN32
  return false;
#else
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return true;
  const auto* name = context.functions()->glGetString(GL_RENDERER);
  const QString renderer =
      name ? QString::fromLatin1(reinterpret_cast<const char*>(name)) : QString();
  context.doneCurrent();
  for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "SwiftShader"}) {
    if (renderer.contains(QLatin1String(software), Qt::CaseInsensitive)) return true;
  }
  return false;
#endif
}

QApplication& gui_application() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  // The web engine wants shared GL contexts set before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc = 1;
  static char name[] = "vantrel";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  // A steady text cursor: a blinking one has the whole window drawn again
  // twice a second while the operator only watches, which without a GPU
  // costs several per cent of a core.
  QGuiApplication::styleHints()->setCursorFlashTime(0);
  // Without a GPU, Qt Quick's OpenGL is emulated on the processor, and the
  // whole window went through it for every frame the page drew: about 40 ms
  // of a core per cut, maximised at 1400x1000. Its software renderer puts the
  // engine's frame, the same pixels, on the screen for a tenth of that. With
  // a GPU, OpenGL stays, as the engine then draws with it too. Qt's own
  // QT_QUICK_BACKEND, when set, decides instead.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && drawn_without_gpu())
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return app;
}

// The page may not leave itself: a link or a script that navigates elsewhere is refused.
class Page : public QWebEnginePage {
 public:
  Page(const QUrl& home, QObject* parent) : QWebEnginePage(parent), home_(home) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    return !is_main_frame || url.adjusted(QUrl::RemoveFragment) == home_;
  }

 private:
  QUrl home_;
};

}  // namespace

// Published to the page as "bridge". Its one invokable runs a bridge
// operation on a worker and answers with `finished`.
class PageBridge : public QObject {
  Q_OBJECT
 public:
  PageBridge(PageCallHandler on_call, QObject* parent)
      : QObject(parent), on_call_(std::move(on_call)) {
    // Operations block (a connect, a scan, a dialog); several may run at once.
    workers_.setMaxThreadCount(16);
  }

  Q_INVOKABLE void call(int id, const QString& op, const QString& args_json) {
    workers_.start([self = QPointer<PageBridge>(this), on_call = on_call_, id,
                    op = op.toStdString(), args = args_json.toStdString()] {
      QString text;
      try {
        text = QString::fromStdString(on_call(op, args));
      } catch (...) {  // the handler answers failures itself; this is its last resort
        text = QStringLiteral(R"({"success":false,"error":"The call failed"})");
      }
      QMetaObject::invokeMethod(
          self.data(),
          [self, id, text] {
            if (self) emit self->finished(id, text);
          },
          Qt::QueuedConnection);
    });
  }

 signals:
  void finished(int id, const QString& result_json);

 private:
  PageCallHandler on_call_;
  QThreadPool workers_;
};

struct WebWindow::Impl {
  QWebEngineView* view = nullptr;
  QPointer<QWebEnginePage> page;
  ScriptQueue scripts;
  QTimer* status_hold = nullptr;  // set when only statuses wait, for when they are due
  bool ending = false;            // the page's callbacks may come while it is destroyed

  // Each page update that a tally makes is drawn, and a window that draws
  // without a GPU cannot keep up with a switcher sending tallies at full
  // speed: tallies reach the page no closer together than this, the newest
  // one waiting winning.
  static constexpr std::chrono::milliseconds TALLY_GAP{200};

  // On the GUI thread. One script at a time, the next once the page has run
  // the last: a page that falls behind leaves the scripts waiting here, where
  // a newer tally replaces an older one, rather than in an unbounded queue.
  void run_next_script() {
    if (ending || !page) return;
    auto [script, ask_at] = scripts.next();
    if (ask_at) {
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(*ask_at - ScriptQueue::Clock::now());
      status_hold->start(std::max(wait, 0ms));
    }
    if (!script) return;
    const auto next_at = std::chrono::steady_clock::now() +
                         (script->delivery.kind == Delivery::newest ? TALLY_GAP : 0ms);
    page->runJavaScript(QString::fromStdString(script->text), [this, next_at](const QVariant&) {
      // Called on every outcome. The next script goes from the event loop,
      // not from inside the page's callback.
      if (ending) return;
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(next_at - std::chrono::steady_clock::now());
      QTimer::singleShot(std::max(wait, 0ms), page.data(), [this] { run_next_script(); });
    });
  }
};

WebWindow::WebWindow(const WindowSettings& settings, PageCallHandler on_call)
    : impl_(std::make_unique<Impl>()) {
  gui_application();
  const QUrl url(QString::fromStdString(settings.url));
  auto* view = new QWebEngineView();
  auto* page = new Page(url, view);
  const QColor background(QString::fromStdString(settings.background));
  page->setBackgroundColor(background);
  view->setPage(page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), new PageBridge(std::move(on_call), channel));
  page->setWebChannel(channel);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  if (!settings.developer_tools) view->setContextMenuPolicy(Qt::NoContextMenu);
  view->setWindowTitle(QString::fromStdString(settings.title));
  view->resize(settings.width, settings.height);
  view->setMinimumSize(settings.min_width, settings.min_height);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, background);
  view->setPalette(palette);
  view->setAttribute(Qt::WA_DeleteOnClose, false);
  view->load(url);
  impl_->view = view;
  impl_->page = page;
  Impl* impl = impl_.get();
  impl->status_hold = new QTimer(page);
  impl->status_hold->setSingleShot(true);
  QObject::connect(impl->status_hold, &QTimer::timeout, page, [impl] {
    if (impl->scripts.hold_over()) impl->run_next_script();
  });
}

WebWindow::~WebWindow() {
  impl_->ending = true;
  delete impl_->view;
}

void WebWindow::evaluate_js(const std::string& js, Delivery delivery) {
  if (!impl_->scripts.push(js, delivery)) return;  // the delivery under way takes it
  Impl* impl = impl_.get();
  const bool queued = QMetaObject::invokeMethod(
      impl->page.data(), [impl] { impl->run_next_script(); }, Qt::QueuedConnection);
  if (!queued) throw std::runtime_error("the window's page is gone");
}

namespace {

QString name_filter(const std::vector<std::string>& filters) {
  QStringList list;
  for (const auto& f : filters)
    list << QString::fromStdString(f);
  return list.join(QStringLiteral(";;"));
}

// Runs `show` on the GUI thread and waits for it; never called from the GUI
// thread itself (page calls run on workers).
std::vector<std::string> on_gui_thread(QObject* context, const std::function<QStringList()>& show) {
  QStringList chosen;
  const bool ran = QMetaObject::invokeMethod(
      context, [&] { chosen = show(); }, Qt::BlockingQueuedConnection);
  if (!ran) throw std::runtime_error("the window is gone");
  std::vector<std::string> paths;
  for (const auto& p : chosen) {
    if (!p.isEmpty()) paths.push_back(p.toStdString());
  }
  return paths;
}

}  // namespace

std::vector<std::string> WebWindow::save_file_dialog(const std::vector<std::string>& filters,
                                                     const std::string& proposed_name) {
  QWidget* view = impl_->view;
  return on_gui_thread(view, [&] {
    const QString path = QFileDialog::getSaveFileName(
        view, QString(), QString::fromStdString(proposed_name), name_filter(filters));
    return path.isEmpty() ? QStringList() : QStringList{path};
  });
}

std::vector<std::string> WebWindow::open_file_dialog(const std::vector<std::string>& filters) {
  QWidget* view = impl_->view;
  return on_gui_thread(view, [&] {
    const QString path =
        QFileDialog::getOpenFileName(view, QString(), QString(), name_filter(filters));
    return path.isEmpty() ? QStringList() : QStringList{path};
  });
}

void WebWindow::maximize_after(std::chrono::milliseconds delay) {
  QWebEngineView* view = impl_->view;
  QTimer::singleShot(delay, view, [view] { view->showMaximized(); });
}

void WebWindow::start(WebWindow& window, const std::function<void()>& on_started,
                      const std::optional<std::string>& icon) {
  QApplication& app = gui_application();
  if (icon) QApplication::setWindowIcon(QIcon(QString::fromStdString(*icon)));
  window.impl_->view->show();
  if (on_started) QTimer::singleShot(0, &app, on_started);
  QApplication::exec();
}

}  // namespace vantrel

#include "web_window.moc"
