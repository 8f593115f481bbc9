#pragma once
// One endpoint of one connection. Either side may send requests (answered by
// exactly one reply with the same id), one-way events and replies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "ipc/envelope.h"
#include "ipc/transport.h"

namespace corvida::ipc {

/// Handles one incoming request or event. Returning no Response sends no
/// reply; an error becomes an error reply when the request has an id.
using HandlerFunc = std::function<Result<std::optional<Response>>(const Context& ctx, const Request& req)>;

/// Replies and posted events wait in a per-connection queue for the one
/// writer of the connection; a peer that lets more than this pile up (it
/// does not read) is disconnected.
inline constexpr size_t kDefaultMaxQueuedFrames = 512;
/// Handlers of one connection running at once; further requests wait to be
/// read until one ends (a peer cannot make the program start a thread per
/// request it sends).
inline constexpr int kMaxHandlersPerConnection = 8;
inline constexpr size_t kDefaultMaxQueuedBytes = 8u << 20;

/// Reply codes of requests the peer cannot be served.
inline constexpr const char kCodeInternalError[] = "internalError";          ///< the handler threw
inline constexpr const char kCodeUnknownEventError[] = "unknownEventError";  ///< no handler for the event

struct ClientSettings {
  std::chrono::milliseconds request_timeout{5000};
  size_t max_queued_frames = kDefaultMaxQueuedFrames;
  size_t max_queued_bytes = kDefaultMaxQueuedBytes;
  std::function<void(const std::string&)> logf;  ///< diagnostic messages; none by default
  std::function<void(const Error&)> on_error;    ///< replaces the default log + crash report
};
using Option = std::function<void(ClientSettings&)>;
/// Requests without a deadline of their own end after `d`; zero waits forever.
Option WithRequestTimeout(std::chrono::milliseconds d);
Option WithLogger(std::function<void(const std::string&)> logf);
/// Bounds of the outgoing queue (see kDefaultMaxQueuedFrames).
Option WithSendQueue(size_t max_frames, size_t max_bytes);

/// Sets the request id of one SendRequest (a random UUID otherwise).
using RequestOption = std::function<void(std::string& request_id)>;
RequestOption WithRequestID(std::string id);

/// Registers handlers on `target`, checking the name and the function.
Status CheckHandler(const std::string& event, const HandlerFunc& handler);

class Client : public std::enable_shared_from_this<Client> {
 public:
  /// A client over `transport`; "native: transport is required" without one.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<Transport> transport, const std::vector<Option>& opts = {});

  /// Starts the read loop on a thread of its own (once). Handlers run with a
  /// context derived from `ctx` that ends when the client closes.
  Status Start(const Context& ctx);
  /// Closes once: ends the context, closes the transport (its error is the
  /// result), fails every waiting request with the cancellation error.
  Status Close();
  /// Ends when the client is closed.
  const Context& Done() const { return done_; }
  /// After Close: waits until every handler still running has returned, so
  /// that state the handlers use may be destroyed. No handler starts after
  /// Close. Must not be called from a handler.
  void WaitHandlers();
  /// WaitHandlers for at most `limit`; false when some handler still runs.
  bool WaitHandlersFor(std::chrono::milliseconds limit);

  /// Fails with ErrEmptyEvent, "native: handler must not be nil" or
  /// "native: handler already registered for event \"x\"".
  Status RegisterHandler(const std::string& event, HandlerFunc handler);
  /// A one-way event, written on the caller's thread.
  Status SendEvent(const Context& ctx, const std::string& event, const nlohmann::json& payload);
  /// A one-way event handed to the connection's writer; does not wait for
  /// the peer. Fails when the client is closed, the payload is too large,
  /// or the queue is over its bounds (the client is then closed).
  Status PostEvent(const std::string& event, const nlohmann::json& payload);
  /// PostEvent for an envelope already encoded (Envelope::Encode), so that
  /// one text serves many clients.
  Status PostFrame(std::string body);
  /// Sends a request and waits for its reply (whatever its code), the
  /// request time-out, the end of `ctx` or the close of the client.
  Result<Envelope> SendRequest(const Context& ctx, const std::string& event, const nlohmann::json& payload,
                               const std::vector<RequestOption>& opts = {});

 private:
  struct PendingCall {
    std::mutex mu;
    std::optional<Result<Envelope>> result;  // guarded by mu
    Canceler wake;
  };

  Client(std::shared_ptr<Transport> transport, ClientSettings settings);
  void ReadLoop();
  void Dispatch(Envelope env);
  void Resolve(Envelope env);
  void Invoke(HandlerFunc handler, Request req);
  void EmitError(const Error& err);
  void WriteLoop();
  void Answer(const Request& req, Response reply);
  void Log(const std::string& msg) const;
  std::shared_ptr<PendingCall> TakePending(const std::string& id);

  std::shared_ptr<Transport> transport_;
  ClientSettings settings_;
  Context root_;          // set by Start
  Canceler cancel_root_;  // set by Start
  Context done_;
  Canceler close_done_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::shared_mutex handlers_mu_;
  std::map<std::string, HandlerFunc> handlers_;  // guarded by handlers_mu_
  std::mutex pending_mu_;
  std::map<std::string, std::shared_ptr<PendingCall>> pending_;  // guarded by pending_mu_
  bool closed_ = false;                                           // guarded by pending_mu_
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;         // handlers in flight; guarded by running_mu_
  bool accepting_ = true;   // false once closed; guarded by running_mu_
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<std::string> out_;  // encoded frames; guarded by out_mu_
  size_t out_bytes_ = 0;         // guarded by out_mu_
  bool out_closed_ = false;      // guarded by out_mu_
  bool writer_started_ = false;  // guarded by out_mu_
};

}  // namespace corvida::ipc
