// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include "web/page_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "bridge/script_queue.h"
#include "platform/diag.h"
#include "platform/text_encoding.h"
#include "web/http_connection.h"
#include "web/page_access.h"

namespace vantrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Also serves as the time limit for the WebSocket handshake.
constexpr auto HTTP_IDLE = 15s;
// The most one read adds to a message, so a message being gathered passes MAX_MESSAGE by at most
// this much before on_read() drops it.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr const char* REFUSED = "Open Vantrel from the address it gave when it started.\n";

// The browser's join: the notifications taken together, as one list.
std::string notification_list(std::vector<std::string> records) {
  // The records must be JSON already, as they are joined unchecked: {"a":1} and {"b":2} give
  // [{"a":1},{"b":2}], and no records give [].
  std::string list = "[";
  for (std::size_t i = 0; i < records.size(); ++i)
    list.append(i ? "," : "").append(records[i]);
  return list + "]";
}

}  // namespace

// Declared ahead because Impl and PageSocket refer to each other.
class PageSocket;

// Shared by the server's thread, the workers and the callers of PageServer. The settings, access
// rules and handlers are filled in before the thread starts and not changed afterwards, so they
// are read without a lock.
struct PageServer::Impl {
  PageServerSettings settings;
  PageAccess access;
  PageCallHandler on_call;
  std::function<void()> on_quit;
  // Atomic because a worker may hold the last reference to a PageSocket, whose end then lowers the
  // count off the server's thread.
  std::atomic<std::size_t> connections{0};
  // A page may have up to 32 calls under way; beyond 16 at once they wait in the pool's own queue.
  net::thread_pool workers{16};

  std::mutex lock;  // guards `live`
  // Weak, so that it does not keep a closed page alive: a socket lives by the handlers that hold
  // it, and once they are gone lock() gives null.
  std::weak_ptr<PageSocket> live;

  std::thread runner;
  // Last, so it goes first: the sessions its handlers hold may still reach
  // the fields above as they end.
  net::io_context io;
  tcp::acceptor acceptor{io};

  void accept();
  // The page socket `socket` has become the live one.
  void make_live(const std::shared_ptr<PageSocket>& socket);
  // The returned pointer keeps the socket alive while the caller uses it, even if another page
  // takes its place meanwhile.
  std::shared_ptr<PageSocket> live_socket() {
    std::lock_guard hold(lock);
    return live.lock();
  }
};

// The page's WebSocket: calls in, answers and notifications out. Everything
// but push() and push_answer() runs on the server's thread.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
 public:
  PageSocket(PageServer::Impl& server, tcp::socket socket, std::unique_ptr<ConnectionPlace> place)
      : server_(server),
        place_(std::move(place)),
        ws_(std::move(socket)),
        ack_timer_(server.io),
        hold_timer_(server.io),
        queue_(notification_list) {}

  void accept(HttpRequest request) {
    ws_.set_option(websocket::stream_base::timeout{HTTP_IDLE, 30s, true});
    ws_.read_message_max(64 * PageServer::MAX_MESSAGE);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.text(true);
      self->server_.make_live(self);
      self->read();
    });
  }

  // From any thread.
  void push(const Notification& n, Delivery delivery) {
    // Off the server's thread only queue_ is touched, and waking goes through a post. The other
    // members that change do so on that thread, which is why no lock guards them.
    if (queue_.push(record_of(n), std::move(delivery))) wake();
  }
  void push_answer(std::uint64_t call, std::string record) {
    if (queue_.push_answer(call, std::move(record))) wake();
  }

  // Ends the page's socket with `code`, once what is being written has gone.
  void end(std::uint16_t code, std::string reason, std::function<void()> done = {}) {
    // Posted, so it may be called from any thread, and `done` runs later on the server's thread,
    // once the socket has closed or was found closed already.
    net::post(server_.io, [self = shared_from_this(), code, reason = std::move(reason),
                           done = std::move(done)]() mutable {
      if (self->closed_) {  // gone already: there is nobody to tell
        if (done) done();
        return;
      }
      self->ending_ = true;
      self->close_after_writes_ =
          websocket::close_reason(static_cast<websocket::close_code>(code), reason);
      self->on_closed_ = std::move(done);
      // With ending_ set this empties the queue even while an acknowledgement is awaited. It may
      // send nothing, so write_next() follows to start the close of an idle socket.
      self->deliver();
      self->write_next();
    });
  }

 private:
  void wake() {
    net::post(server_.io, [self = shared_from_this()] { self->deliver(); });
  }

  // As the Qt window does: one notification at a time, the next once the
  // page has handled the last; answers go as they come. A page being let go
  // is sent no more notifications, but the answers to its calls under way.
  void deliver() {
    while (!closed_ && (ending_ || !awaiting_ack_)) {
      auto [script, ask_at] = queue_.next();
      if (ask_at) {
        // Setting a new time cancels an earlier wait, whose handler then gets an error and does
        // nothing.
        hold_timer_.expires_at(*ask_at);
        hold_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec && self->queue_.hold_over()) self->deliver();
        });
      }
      if (!script) return;
      if (script->answers) {
        // The answer moves from the calls under way to out_, so the sum may_read() checks stays
        // the same here; it falls only when a write completes.
        --calls_under_way_;
        // The result is JSON text already and is put in as it is: call 7 with {"success":true} is
        // sent as {"answer":7,"result":{"success":true}}.
        send("{\"answer\":" + std::to_string(*script->answers) + ",\"result\":" + script->text +
             "}");
        continue;
      }
      // Taken from the queue and dropped, so that the loop reaches the answers behind it.
      if (ending_) continue;
      send("{\"notify\":" + script->text + "}");
      awaiting_ack_ = true;
      ack_timer_.expires_after(PageServer::STALL_LIMIT);
      ack_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // Cancelling a timer cannot call back a handler already queued to run, so the flag is
        // checked as well as the error.
        if (ec || !self->awaiting_ack_) return;
        diag("The page stopped taking notifications; it is let go");
        self->abandon();
      });
    }
  }

  void send(std::string frame) {
    out_.push_back(std::move(frame));
    write_next();
  }

  // Starts the next write if none is under way; Beast allows one at a time. With nothing left to
  // write, it closes a socket that is being ended, but only after the last call under way has been
  // answered.
  void write_next() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (close_after_writes_ && calls_under_way_ == 0) close();
      return;
    }
    writing_ = true;
    // The frame stays at the front of out_ until its write completes, since the write reads from
    // it. Adding frames at the back of a deque does not move it.
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->out_.pop_front();
                      if (ec) return self->abandon();
                      self->resume_reading();
                      self->write_next();
                    });
  }

  // Needs close_after_writes_ to be set. closed_ goes first, so that no write starts after the
  // close and a read that fails because of it does not call abandon().
  void close() {
    closed_ = true;
    ws_.async_close(*close_after_writes_,
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // Gone without a word: the socket is closed under whatever is under way.
  void abandon() {
    ending_ = closed_ = true;
    close_now(beast::get_lowest_layer(ws_).socket());
    finish();
  }

  // May run more than once, as when a read and a write both fail; the exchange lets on_closed_ run
  // only the first time. Cancelling the timers lets go of the references their handlers hold.
  void finish() {
    ack_timer_.cancel();
    hold_timer_.cancel();
    if (auto done = std::exchange(on_closed_, {})) done();
  }

  void read() {
    ws_.async_read_some(
        in_, READ_CHUNK,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // One read may bring only part of a message. The parts gather in in_ until the message is done,
  // and then it is refused or taken whole.
  void on_read(beast::error_code ec) {
    if (ec) {
      if (!closed_) abandon();
      return;
    }
    // A message too large is let through in pieces and dropped, so it costs
    // no more memory than its limit.
    if (in_.size() > PageServer::MAX_MESSAGE) {
      // The flag outlasts the dropped bytes: of a 5 MiB message the last piece may be small, yet
      // the whole is still refused at its end.
      oversized_ = true;
      in_.consume(in_.size());
    }
    if (!ws_.is_message_done()) return read();
    if (std::exchange(oversized_, false)) {
      refuse("Message too large: at most " + std::to_string(PageServer::MAX_MESSAGE) + " bytes");
    } else if (!ws_.got_text()) {
      refuse("Messages are JSON text");
    } else {
      take(beast::buffers_to_string(in_.data()));
    }
    in_.consume(in_.size());
    if (ending_) return;
    if (!may_read()) {
      // No read is under way from here on; resume_reading() starts one again after a write
      // completes.
      read_paused_ = true;
      return;
    }
    read();
  }

  // Calls under way and what waits to be written, answers included, are
  // bounded together: a page that sends without reading backs up on its own
  // socket rather than in the program's memory.
  bool may_read() const { return calls_under_way_ + out_.size() < PageServer::MAX_CALLS_AT_ONCE; }

  // Reads only if on_read() had paused, since a second read alongside one under way is not
  // allowed.
  void resume_reading() {
    if (!read_paused_ || ending_ || closed_ || !may_read()) return;
    read_paused_ = false;
    read();
  }

  // A message that is not a call: answered at once, with no call to answer.
  void refuse(const std::string& error) {
    // Not counted as a call, but the frame waits in out_, so a page that sends only bad messages
    // is held back by may_read() too.
    send(Json{{"answer", nullptr}, {"result", failure(error)}}.dump(
        -1, ' ', true, nlohmann::detail::error_handler_t::replace));
  }

  // Sorts a message into an acknowledgement or a call. A record with "done" is an acknowledgement
  // whatever else it holds, and one that nobody awaits is ignored.
  void take(const std::string& text) {
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) return refuse("Not a JSON record");
    if (message.contains("done")) {
      if (!awaiting_ack_) return;
      awaiting_ack_ = false;
      ack_timer_.cancel();
      return deliver();
    }
    const auto id = message.find("call");
    // Refuses -1, 1.5 and "1" alike. The number is handed back with the answer; whether it was
    // used before is not checked.
    if (id == message.end() || !id->is_number_unsigned()) {
      return refuse("A call needs a whole number \"call\" of its own");
    }
    const auto op = message.find("op");
    const auto args = message.find("args");
    if (op == message.end() || !op->is_string()) return refuse("A call needs an \"op\" text");
    const std::string args_text = args == message.end() ? "[]" : args->dump();
    // Each increase is matched by one decrease in deliver(), when the answer leaves the queue. A
    // call without an answer would hold up reading and a planned close, hence the catch-all below.
    ++calls_under_way_;
    net::post(server_.workers, [self = shared_from_this(), call = id->get<std::uint64_t>(),
                                op = op->get<std::string>(), args_text] {
      std::string result;
      try {
        result = self->server_.on_call(op, args_text);
      } catch (...) {  // the handler answers failures itself; this is its last resort
        result = R"({"success":false,"error":"The call failed"})";
      }
      self->push_answer(call, std::move(result));
    });
  }

  PageServer::Impl& server_;
  std::unique_ptr<ConnectionPlace> place_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer ack_timer_;
  net::steady_timer hold_timer_;
  ScriptQueue queue_;
  beast::flat_buffer in_;
  // Frames in the order they are sent; while writing_ is set, the front one is being written.
  std::deque<std::string> out_;
  std::optional<websocket::close_reason> close_after_writes_;
  std::function<void()> on_closed_;
  std::size_t calls_under_way_ = 0;
  bool writing_ = false;
  bool awaiting_ack_ = false;
  bool read_paused_ = false;
  bool oversized_ = false;
  // Set by end() and abandon(): no more notifications go out and no new read starts, but answers
  // still do until closed_ is set.
  bool ending_ = false;
  bool closed_ = false;
};

namespace {

// One request of the page: its files, or the way to its WebSocket.
void answer(PageServer::Impl& server, HttpConnection& c) {
  const auto& request = c.request();
  const PageAccess& access = server.access;
  const std::string host(request[http::field::host]);
  const std::string origin(request[http::field::origin]);
  const std::string_view path = c.path();
  const bool token_in_query = access.token_in_query(c.query());

  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return c.reply_text(http::status::method_not_allowed, "Only GET and HEAD\n");
  if (!access.host_allowed(host) || !access.origin_allowed(origin, host))
    return c.reply_text(http::status::forbidden, REFUSED);
  if (!token_in_query && !access.token_in_cookie(text_of(request[http::field::cookie])))
    return c.reply_text(http::status::forbidden, REFUSED);

  if (path == "/bridge") {
    if (!websocket::is_upgrade(request) || origin.empty())
      return c.reply_text(http::status::bad_request, "The bridge is a WebSocket\n");
    auto taken = c.take_socket();
    std::make_shared<PageSocket>(server, std::move(taken.socket), std::move(taken.place))
        ->accept(std::move(taken.request));
    return;
  }
  if (token_in_query && path == "/") {
    // The token leaves the address bar and lives on in the cookie.
    HttpResponse r{http::status::see_other, request.version()};
    r.set(http::field::location, "/");
    r.set(http::field::set_cookie, access.cookie());
    return c.reply(std::move(r));
  }
  const auto file = page_file(server.settings.root, path);
  const auto type = file ? content_type_of(*file) : std::nullopt;
  auto body = type ? file_bytes(*file) : std::nullopt;
  if (!body) return c.reply_text(http::status::not_found, "Not found\n");
  HttpResponse r{http::status::ok, request.version()};
  r.set(http::field::content_type, std::string(*type));
  r.set("Content-Security-Policy", server.settings.policy);
  if (token_in_query) r.set(http::field::set_cookie, access.cookie());
  r.body() = std::move(*body);
  c.reply(std::move(r));
}

}  // namespace

void PageServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec && connections < PageServer::MAX_CONNECTIONS) {
      ++connections;
      std::make_shared<HttpConnection>(
          std::move(socket), [this](HttpConnection& c) { answer(*this, c); }, HTTP_IDLE,
          std::make_unique<ConnectionPlace>([this] { --connections; }))
          ->read();
    }
    accept();
  });
}

void PageServer::Impl::make_live(const std::shared_ptr<PageSocket>& socket) {
  std::shared_ptr<PageSocket> before;
  {
    std::lock_guard hold(lock);
    before = std::exchange(live, socket).lock();
  }
  // Outside the lock, which is needed only for the swap. end() posts its work, so the older page
  // is closed later, after its answers have gone.
  if (before) before->end(PageServer::CLOSE_REPLACED, "Vantrel is open in another tab");
}

PageServer::PageServer(PageServerSettings settings, PageCallHandler on_call,
                       std::function<void()> on_quit)
    : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.settings = std::move(settings);
  s.on_call = std::move(on_call);
  s.on_quit = std::move(on_quit);
  listen_on(s.acceptor, s.settings.listen_address, s.settings.port);
  const std::string port = std::to_string(s.acceptor.local_endpoint().port());
  for (const auto& name : s.settings.host_names)
    s.access.hosts.push_back(name + ":" + port);
  s.access.token = s.settings.token;
  s.access.cookie_name = "vantrel-" + port;
  s.accept();
  s.runner = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Must not run on a worker or on the server's thread, which would then wait for itself.
PageServer::~PageServer() {
  // Only tests end a server: calls under way finish first, as they may
  // still hand their answers to the server's thread.
  impl_->workers.join();
  impl_->io.stop();
  impl_->runner.join();
}

std::uint16_t PageServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

// The token in the address is for the first visit: answer() swaps it for the cookie and redirects
// to "/".
std::string PageServer::url() const {
  const auto& names = impl_->settings.host_names;
  return "http://" + (names.empty() ? impl_->settings.listen_address : names.front()) + ":" +
         std::to_string(port()) + "/?token=" + impl_->settings.token;
}

void PageServer::notify(const Notification& n, Delivery delivery) {
  // No page: it hears how things stand when one connects.
  if (auto live = impl_->live_socket()) live->push(n, std::move(delivery));
}

std::vector<std::string> PageServer::save_file_dialog(const std::vector<std::string>&,
                                                      const std::string&) {
  return {};
}

std::vector<std::string> PageServer::open_file_dialog(const std::vector<std::string>&) {
  return {};
}

void PageServer::quit() {
  if (impl_->on_quit) impl_->on_quit();
}

// Must not be called on the server's thread: the close runs there, so the wait would last the
// whole `limit` for nothing.
void PageServer::say_ended(std::chrono::milliseconds limit) {
  auto live = impl_->live_socket();
  if (!live) return;
  struct Said {
    std::mutex lock;
    std::condition_variable done;
    bool said = false;
  };
  // Shared with the callback, which may still run after the wait has timed out and this function
  // has returned.
  auto said = std::make_shared<Said>();
  live->end(CLOSE_ENDED, "Vantrel has ended", [said] {
    std::lock_guard hold(said->lock);
    said->said = true;
    said->done.notify_all();
  });
  std::unique_lock hold(said->lock);
  // Checking `said` covers a callback that ran before the wait began, whose notification would
  // otherwise be missed.
  said->done.wait_for(hold, limit, [&] { return said->said; });
}

}  // namespace vantrel
