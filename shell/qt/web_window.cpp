#include "web_window.h"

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
#include <cstdint>
#include <stdexcept>

#include "bridge/script_queue.h"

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
// operation on a worker and answers with `finished`, by way of the script
// queue, so the page hears every notification raised before the answer first.
class PageBridge : public QObject {
  Q_OBJECT
 public:
  // `answer(id, result)` queues call `id`'s answer; it is called on the worker.
  using Answer = std::function<void(int id, std::string result_json)>;

  PageBridge(PageCallHandler on_call, Answer answer, QObject* parent)
      : QObject(parent), on_call_(std::move(on_call)), answer_(std::move(answer)) {
    // Operations block (a connect, a scan, a dialog); several may run at once.
    workers_.setMaxThreadCount(16);
  }

  Q_INVOKABLE void call(int id, const QString& op, const QString& args_json) {
    workers_.start([on_call = on_call_, answer = answer_, id, op = op.toStdString(),
                    args = args_json.toStdString()] {
      std::string text;
      try {
        text = on_call(op, args);
      } catch (...) {  // the handler answers failures itself; this is its last resort
        text = R"({"success":false,"error":"The call failed"})";
      }
      answer(id, std::move(text));
    });
  }

 signals:
  void finished(int id, const QString& result_json);

 private:
  PageCallHandler on_call_;
  Answer answer_;
  QThreadPool workers_;
};

struct WebWindow::Impl {
  QWebEngineView* view = nullptr;
  QPointer<QWebEnginePage> page;
  PageBridge* bridge = nullptr;
  ScriptQueue scripts;
  QTimer* hold = nullptr;  // set when what waits is held, for when it may go
  bool ending = false;     // the page's callbacks may come while it is destroyed

  // From any thread: a push that found no delivery under way starts one.
  void deliver_if(bool start) {
    if (!start) return;
    const bool queued = QMetaObject::invokeMethod(
        page.data(), [this] { run_next(); }, Qt::QueuedConnection);
    if (!queued) throw std::runtime_error("the window's page is gone");
  }

  // On the GUI thread. One script at a time, the next once the page has run
  // the last: a page that falls behind leaves the scripts waiting in the
  // queue, where a newer tally replaces an older one, rather than in an
  // unbounded queue of the engine's. An answer goes once every script before
  // it has run.
  void run_next() {
    for (;;) {
      if (ending || !page) return;
      auto [script, ask_at] = scripts.next();
      if (ask_at) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(*ask_at - ScriptQueue::Clock::now());
        hold->start(std::max(wait, 0ms));
      }
      if (!script) return;
      if (script->answers) {
        emit bridge->finished(static_cast<int>(*script->answers),
                              QString::fromStdString(script->text));
        continue;
      }
      page->runJavaScript(QString::fromStdString(script->text), [this](const QVariant&) {
        // Called on every outcome. The next script goes from the event loop,
        // not from inside the page's callback.
        if (!ending) QTimer::singleShot(0, page.data(), [this] { run_next(); });
      });
      return;
    }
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
  Impl* impl = impl_.get();
  auto* channel = new QWebChannel(page);
  impl->bridge = new PageBridge(
      std::move(on_call),
      [impl](int id, std::string result) {
        try {
          impl->deliver_if(
              impl->scripts.push_answer(static_cast<std::uint64_t>(id), std::move(result)));
        } catch (const std::exception&) {
          // The page is gone: nobody waits for the answer.
        }
      },
      channel);
  channel->registerObject(QStringLiteral("bridge"), impl->bridge);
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
  impl->view = view;
  impl->page = page;
  impl->hold = new QTimer(page);
  impl->hold->setSingleShot(true);
  QObject::connect(impl->hold, &QTimer::timeout, page, [impl] {
    if (impl->scripts.hold_over()) impl->run_next();
  });
}

WebWindow::~WebWindow() {
  impl_->ending = true;
  delete impl_->view;
}

void WebWindow::notify(const Notification& n, Delivery delivery) {
  impl_->deliver_if(impl_->scripts.push(script_of(n), delivery));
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

void WebWindow::quit() {
  QWebEngineView* view = impl_->view;
  QMetaObject::invokeMethod(
      view, [view] { view->close(); }, Qt::QueuedConnection);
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
