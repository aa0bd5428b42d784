#pragma once
// Asynchronous HTTP(S) client driven by one asio::io_context (libcurl's multi-socket
// interface): many transfers at once on one thread, each with its own time limit,
// cancellable through the completion handler's cancellation slot.
//
// Thread rule: construct, call and destroy the client on the thread that runs its
// io_context. Handlers are posted to their associated executor, never run inline.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "qor-sdk-telemetry/http/http_request.hpp"
#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_http {

class AsyncClient {
 public:
  // Response bodies longer than this are refused (TooLarge).
  static constexpr std::size_t kDefaultMaxBody = 1 << 20;

  AsyncClient(asio::io_context& io, tls::ClientConfig tls, std::size_t max_body = kDefaultMaxBody);
  // Transfers still running complete as Cancelled.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts `request`; completes with void(Response). A cancellation emitted on the
  // handler's slot (any type) stops the transfer at once and completes it as
  // Cancelled; the client stays usable.
  template <class CompletionToken>
  auto async_request(Request request, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(Response)>(
        [this](auto handler, Request req) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler), io_);
          const std::uint64_t id = start(std::move(req), std::move(completion));
          if (id != 0 && slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Impl>(impl_), id](asio::cancellation_type_t) {
              if (auto impl = weak.lock()) cancel(*impl, id);
            });
          }
        },
        token, std::move(request));
  }

  // Number of transfers not yet completed.
  std::size_t active_transfers() const;

 private:
  struct Completion {
    virtual ~Completion() = default;
    // `from_slot`: completing from inside the cancellation handler, which must then
    // not be cleared (it is running).
    virtual void complete(Response response, bool from_slot) = 0;
  };

  template <class Handler>
  struct HandlerCompletion final : Completion {
    HandlerCompletion(Handler h, asio::io_context& io) : handler(std::move(h)), io(io) {}
    void complete(Response response, bool from_slot) override {
      if (!from_slot) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
      }
      auto executor = asio::get_associated_executor(handler, io.get_executor());
      asio::post(executor, [h = std::move(handler), r = std::move(response)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
    asio::io_context& io;
  };

  // Returns the transfer's id, or 0 when it completed at once (refused request).
  std::uint64_t start(Request request, std::unique_ptr<Completion> completion);
  struct Impl;
  static void cancel(Impl& impl, std::uint64_t id);

  asio::io_context& io_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor_http
