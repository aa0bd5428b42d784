/*
 * Connects libcurl's multi-socket interface to asio. libcurl names the sockets and the timeout it
 * wants through on_socket and on_timer; when one fires, act passes the event back and
 * drain_finished collects the transfers that ended. Completion, cancellation and a failed start go
 * through finish, which removes the transfer before completing it. The state has no lock, so
 * everything relies on running on the io_context's thread.
 */
#include "qor-sdk-telemetry/http/async_client.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <vector>

#include "qor-common/fatal.hpp"
#include "qor-sdk-telemetry/http/easy_handle.hpp"

namespace qor_http {

namespace {

// One socket libcurl asked us to watch. The descriptor is libcurl's: it is always
// released, never closed, by us.
struct Watched {
  explicit Watched(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
  ~Watched() {
    if (descriptor.is_open()) descriptor.release();
  }
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;           // CURL_POLL_IN / OUT / INOUT
  bool read_armed = false;
  bool write_armed = false;
  // Turned off once libcurl drops the socket or the client goes. A wait handler can outlive both,
  // as it shares ownership of this object, and checks the flag before calling libcurl.
  bool active = true;
};

}  // namespace

// Must be owned by a shared_ptr: socket and timer handlers keep weak pointers to it, so pending
// waits neither prolong its life nor touch it after destruction.
struct AsyncClient::Impl : std::enable_shared_from_this<AsyncClient::Impl> {
  // Lives behind a unique_ptr because its address is given to the body callback and to libcurl as
  // private data, and so must not change.
  struct Transfer {
    std::uint64_t id = 0;
    detail::EasyHandle easy;
    std::string body;
    std::unique_ptr<Completion> completion;
  };

  Impl(asio::io_context& io, tls::ClientConfig tls, std::size_t max_body)
      : io(io), timer(io), tls(std::move(tls)), max_body(max_body) {
    detail::ensure_curl_global();
    multi = curl_multi_init();
    QOR_CHECK(multi != nullptr, "out of memory creating the HTTP client");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    timer.cancel();
    // Completing only posts the handler, so no user code can alter the map during this loop.
    for (auto& [id, t] : transfers) {
      curl_multi_remove_handle(multi, t->easy.get());
      Response r;
      r.outcome = Outcome::Cancelled;
      r.error = "the HTTP client was destroyed";
      t->completion->complete(std::move(r), false);
    }
    transfers.clear();
    // The map is emptied before the multi handle is cleaned up, so a removal callback arriving
    // then finds no entry and returns.
    for (auto& [fd, w] : sockets) w->active = false;
    sockets.clear();
    curl_multi_cleanup(multi);
  }

  std::uint64_t start(Request request, std::unique_ptr<Completion> completion) {
    auto t = std::make_unique<Transfer>();
    Transfer* raw = t.get();
    const bool configured = t->easy.configure(request, tls, max_body, [raw](std::string_view chunk) {
      raw->body.append(chunk);
      return true;
    });
    // Nothing is registered yet, so the completion is used directly. Ids begin at 1, which leaves
    // 0 free to mean already completed.
    if (!configured) {
      Response r;
      r.outcome = Outcome::InvalidRequest;
      r.error = "the request was refused before sending (URL or method)";
      completion->complete(std::move(r), false);
      return 0;
    }
    t->id = ++last_id;
    t->completion = std::move(completion);
    curl_easy_setopt(t->easy.get(), CURLOPT_PRIVATE, static_cast<void*>(raw));
    const std::uint64_t id = t->id;
    // The transfer is registered before libcurl gets the handle, because the failure path below
    // finds it by id. Adding the handle makes libcurl request a timeout through on_timer, and its
    // expiry sets the transfer going.
    transfers.emplace(id, std::move(t));
    if (curl_multi_add_handle(multi, raw->easy.get()) != CURLM_OK) {
      finish(id, [] {
        Response r;
        r.outcome = Outcome::Failed;
        r.error = "the HTTP client could not start the transfer";
        return r;
      }(), false);
      return 0;
    }
    return id;
  }

  // Taking the entry out of the map first makes completion happen once: a cancel for an id that
  // has already ended finds nothing. The easy handle leaves the multi handle before the Transfer
  // is destroyed on return. A partly received body is dropped unless the outcome is Ok.
  void finish(std::uint64_t id, Response r, bool from_slot) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy.get());
    if (r.outcome == Outcome::Ok) r.body = std::move(t->body);
    t->completion->complete(std::move(r), from_slot);
  }

  void cancel(std::uint64_t id) {
    Response r;
    r.outcome = Outcome::Cancelled;
    r.error = "the transfer was cancelled";
    finish(id, std::move(r), true);
  }

  void drain_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* t = static_cast<Transfer*>(priv);
      // Read before finish, which removes the easy handle and thereby invalidates msg.
      const CURLcode code = msg->data.result;
      finish(t->id, t->easy.finish(code), false);
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    // libcurl reports ended transfers only through its message queue, so the queue is emptied
    // after every action.
    drain_finished();
  }

  // libcurl: watch `fd` for `what`, or stop watching it.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(fd);
      if (it != self->sockets.end()) {
        // Deactivated before the release: releasing cancels the pending waits, but a handler
        // already queued as ready would otherwise still act on this socket.
        it->second->active = false;
        it->second->descriptor.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) {
      it = self->sockets.emplace(fd, std::make_shared<Watched>(self->io, fd)).first;
    }
    // Arming adds only missing waits. A direction libcurl no longer wants keeps its pending wait,
    // which is not renewed after it fires.
    it->second->wanted = what;
    self->arm(it->second);
    return 0;
  }

  void arm(const std::shared_ptr<Watched>& w) {
    if (w->wanted & CURL_POLL_IN) arm_one(w, asio::posix::stream_descriptor::wait_read, w->read_armed, CURL_CSELECT_IN);
    if (w->wanted & CURL_POLL_OUT) arm_one(w, asio::posix::stream_descriptor::wait_write, w->write_armed, CURL_CSELECT_OUT);
  }

  // One pending wait per direction; on readiness, libcurl acts and the wait is renewed
  // while libcurl still wants it.
  void arm_one(const std::shared_ptr<Watched>& w, asio::posix::stream_descriptor::wait_type type, bool& armed,
               int event) {
    if (armed) return;
    armed = true;
    // Capturing w keeps the object that armed refers to alive until the handler has run.
    w->descriptor.async_wait(type, [weak = weak_from_this(), w, &armed, event](const asio::error_code& ec) {
      armed = false;
      auto self = weak.lock();
      if (!self || ec || !w->active) return;
      // libcurl may drop or change this socket during the call, hence the second check of active.
      // The armed flag is already reset, so a wait started from on_socket in the meantime is not
      // doubled by arm.
      self->act(w->fd, event);
      if (w->active) self->arm(w);
    });
  }

  // libcurl: call back after `ms` (-1: never).
  static int on_timer(CURLM*, long ms, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // The multi handle has one timeout at a time, so each request replaces the previous one. Even
    // 0 ms goes through the timer, which keeps libcurl from being re-entered inside its own
    // callback.
    self->timer.cancel();
    if (ms < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(ms));
    self->timer.async_wait([weak = self->weak_from_this()](const asio::error_code& ec) {
      auto impl = weak.lock();
      if (!impl || ec) return;
      impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& io;
  asio::steady_timer timer;
  tls::ClientConfig tls;
  std::size_t max_body;
  CURLM* multi = nullptr;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::map<curl_socket_t, std::shared_ptr<Watched>> sockets;
};

AsyncClient::AsyncClient(asio::io_context& io, tls::ClientConfig tls, std::size_t max_body)
    : io_(io), impl_(std::make_shared<Impl>(io, std::move(tls), max_body)) {}

// Drops the lasting reference to Impl; cancellation slots and wait handlers hold weak pointers and
// do nothing if they fire later.
AsyncClient::~AsyncClient() = default;

std::uint64_t AsyncClient::start(Request request, std::unique_ptr<Completion> completion) {
  return impl_->start(std::move(request), std::move(completion));
}

void AsyncClient::cancel(Impl& impl, std::uint64_t id) { impl.cancel(id); }

// A transfer leaves this count when its handler is posted, which may be before that handler has
// run.
std::size_t AsyncClient::active_transfers() const { return impl_->transfers.size(); }

}  // namespace qor_http
