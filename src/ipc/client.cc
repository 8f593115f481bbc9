#include "ipc/client.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/id.h"
#include "core/telemetry.h"

namespace corvida::ipc {

Option WithRequestTimeout(std::chrono::milliseconds d) {
  return [d](ClientSettings& s) { s.request_timeout = d; };
}

Option WithLogger(std::function<void(const std::string&)> logf) {
  return [logf = std::move(logf)](ClientSettings& s) { s.logf = logf; };
}

Option WithSendQueue(size_t max_frames, size_t max_bytes) {
  return [max_frames, max_bytes](ClientSettings& s) {
    s.max_queued_frames = max_frames;
    s.max_queued_bytes = max_bytes;
  };
}

RequestOption WithRequestID(std::string id) {
  return [id = std::move(id)](std::string& out) { out = id; };
}

Status CheckHandler(const std::string& event, const HandlerFunc& handler) {
  if (event.empty()) return Fail(ErrEmptyEvent());
  if (!handler) return Fail(Error::New("native: handler must not be nil"));
  return {};
}

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<Transport> transport, const std::vector<Option>& opts) {
  if (!transport) return Fail(Error::New("native: transport is required"));
  ClientSettings settings;
  for (const auto& opt : opts) opt(settings);
  return std::shared_ptr<Client>(new Client(std::move(transport), std::move(settings)));
}

Client::Client(std::shared_ptr<Transport> transport, ClientSettings settings)
    : transport_(std::move(transport)), settings_(std::move(settings)) {
  std::tie(done_, close_done_) = Context::WithCancel(Context::Background());
}

void Client::Log(const std::string& msg) const {
  if (settings_.logf) settings_.logf(msg);
}

Status Client::Start(const Context& ctx) {
  bool started = false;
  std::call_once(start_once_, [&] {
    started = true;
    std::tie(root_, cancel_root_) = Context::WithCancel(ctx);
    std::thread([self = shared_from_this()] { self->ReadLoop(); }).detach();
  });
  if (!started) return Fail(Error::New("native: client already started"));
  return {};
}

Status Client::Close() {
  Status result;
  std::call_once(stop_once_, [&] {
    {
      std::lock_guard lock(running_mu_);
      accepting_ = false;
    }
    running_cv_.notify_all();
    cancel_root_.Cancel();
    result = transport_->Close();
    {
      std::lock_guard lock(out_mu_);
      out_closed_ = true;
      out_.clear();
      out_bytes_ = 0;
    }
    out_cv_.notify_all();
    std::map<std::string, std::shared_ptr<PendingCall>> pending;
    {
      std::lock_guard lock(pending_mu_);
      closed_ = true;
      pending.swap(pending_);
    }
    for (auto& [id, call] : pending) {
      std::lock_guard lock(call->mu);
      call->result = Fail(ErrCanceled());
      call->wake.Cancel();
    }
    close_done_.Cancel();
  });
  return result;
}

Status Client::RegisterHandler(const std::string& event, HandlerFunc handler) {
  if (auto r = CheckHandler(event, handler); !r) return r;
  std::unique_lock lock(handlers_mu_);
  if (handlers_.contains(event)) return Failf("native: handler already registered for event \"{}\"", event);
  handlers_.emplace(event, std::move(handler));
  return {};
}

Status Client::SendEvent(const Context& ctx, const std::string& event, const nlohmann::json& payload) {
  auto env = NewEventEnvelope(event, "", payload, false);
  if (!env) return Fail(env.error());
  return transport_->WriteEnvelope(ctx, *env);
}

Status Client::PostEvent(const std::string& event, const nlohmann::json& payload) {
  if (event.empty()) return Fail(ErrEmptyEvent());
  return PostFrame(Envelope{event, false, "", "", payload}.Encode());
}

Status Client::PostFrame(std::string body) {
  if (body.size() > kMaxMessageSize) return Fail(ErrMessageTooLarge());
  bool queued = false, start_writer = false;
  {
    std::lock_guard lock(out_mu_);
    if (out_closed_) return Fail(ErrTransportClosed());
    if (out_.size() < settings_.max_queued_frames && out_bytes_ + body.size() <= settings_.max_queued_bytes) {
      out_bytes_ += body.size();
      out_.push_back(std::move(body));
      queued = true;
      start_writer = !writer_started_;
      writer_started_ = true;
    }
  }
  if (!queued) {
    // The peer stopped reading: holding more for it would grow without bound.
    Log(fmt::format("native: peer does not read, {} frames queued: disconnecting", settings_.max_queued_frames));
    (void)Close();
    return Fail(Error::New("native: peer too slow, disconnected"));
  }
  if (start_writer) {
    std::thread([self = shared_from_this()] { self->WriteLoop(); }).detach();
  } else {
    out_cv_.notify_one();
  }
  return {};
}

void Client::WriteLoop() {
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [this] { return out_closed_ || !out_.empty(); });
      if (out_closed_) return;
      body = std::move(out_.front());
      out_.pop_front();
      out_bytes_ -= body.size();
    }
    // Blocks while the peer's buffer is full; Close shuts the socket down,
    // which ends the write.
    if (auto w = transport_->WriteFrame(Context::Background(), body); !w) {
      // The peer went away (or was cut off): what is queued has nobody to go to.
      Log(fmt::format("native: write failed, closing: {}", w.error().Text()));
      (void)Close();
      return;
    }
  }
}

Result<Envelope> Client::SendRequest(const Context& ctx, const std::string& event, const nlohmann::json& payload,
                                     const std::vector<RequestOption>& opts) {
  std::string id;
  for (const auto& opt : opts) opt(id);
  if (id.empty()) id = id::NewUUID();
  auto env = NewEventEnvelope(event, id, payload, false);
  if (!env) return Fail(env.error());

  Context call_ctx = ctx;
  Canceler cancel_timeout;
  if (!ctx.Deadline() && settings_.request_timeout.count() > 0) {
    std::tie(call_ctx, cancel_timeout) = Context::WithTimeout(ctx, settings_.request_timeout);
  }
  auto call = std::make_shared<PendingCall>();
  auto [wait_ctx, wake] = Context::WithCancel(call_ctx);
  call->wake = wake;
  {
    std::lock_guard lock(pending_mu_);
    if (closed_) return Fail(ErrCanceled());
    pending_[id] = call;
  }
  if (auto w = transport_->WriteEnvelope(ctx, *env); !w) {
    TakePending(id);
    cancel_timeout.Cancel();
    return Fail(w.error());
  }
  wait_ctx.Wait();
  // Taken before the time-out is released: that release cancels call_ctx.
  Error ended = wait_ctx.Err();
  cancel_timeout.Cancel();
  {
    std::lock_guard lock(call->mu);
    if (call->result) return std::move(*call->result);
  }
  TakePending(id);
  // The reply may have landed between the wait ending and the removal.
  std::lock_guard lock(call->mu);
  if (call->result) return std::move(*call->result);
  return Fail(ended);
}

std::shared_ptr<Client::PendingCall> Client::TakePending(const std::string& id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto call = std::move(it->second);
  pending_.erase(it);
  return call;
}

void Client::ReadLoop() {
  for (;;) {
    auto env = transport_->ReadEnvelope(root_);
    if (!env) {
      const Error& err = env.error();
      if (root_.Done() || err.Is(ErrCanceled()) || err.Is(platform::ErrEndOfStream()) || err.Is(ErrTransportClosed())) {
        Log(fmt::format("native: read loop stopped: {}", err.Text()));
      } else {
        telemetry::CaptureException(Error::Wrap("读取插件消息失败", err));
        EmitError(Error::Wrap("native: read loop error", err));
      }
      break;
    }
    Dispatch(std::move(*env));
  }
  (void)Close();
}

void Client::Dispatch(Envelope env) {
  if (env.Reply) {
    Resolve(std::move(env));
    return;
  }
  if (env.Event.empty()) {
    EmitError(ErrEmptyEvent());
    return;
  }
  HandlerFunc handler;
  {
    std::shared_lock lock(handlers_mu_);
    if (auto it = handlers_.find(env.Event); it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    Log(fmt::format("native: no handler for event {}", env.Event));
    // A request is always answered, so that its sender need not wait out its time-out.
    if (!env.RequestID.empty()) {
      Request req = NewRequest(std::move(env));
      Answer(req, Response{kCodeUnknownEventError, nlohmann::json{{"error", "unknown event: " + req.Event}}});
    }
    return;
  }
  {
    std::unique_lock lock(running_mu_);
    // Waiting here leaves the rest of the peer's frames unread: the peer is
    // slowed down instead of the program growing threads.
    running_cv_.wait(lock, [this] { return !accepting_ || running_ < kMaxHandlersPerConnection; });
    if (!accepting_) return;
    ++running_;
  }
  // Handlers of one connection run concurrently: a slow one never holds up
  // the replies of the others.
  std::thread([self = shared_from_this(), handler = std::move(handler), req = NewRequest(std::move(env))]() mutable {
    self->Invoke(std::move(handler), std::move(req));
  }).detach();
}

void Client::Resolve(Envelope env) {
  if (env.RequestID.empty()) {
    Log(fmt::format("native: reply without requestId for event {}", env.Event));
    return;
  }
  auto call = TakePending(env.RequestID);
  if (!call) {
    Log(fmt::format("native: no pending call for requestId {}", env.RequestID));
    return;
  }
  std::lock_guard lock(call->mu);
  call->result = std::move(env);
  call->wake.Cancel();
}

void Client::WaitHandlers() {
  std::unique_lock lock(running_mu_);
  running_cv_.wait(lock, [this] { return running_ == 0; });
}

bool Client::WaitHandlersFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mu_);
  return running_cv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void Client::Invoke(HandlerFunc handler, Request req) {
  // Counted out on every way out of this function.
  struct Done {
    Client* c;
    ~Done() {
      std::lock_guard lock(c->running_mu_);
      --c->running_;
      c->running_cv_.notify_all();
    }
  } done{this};
  Result<std::optional<Response>> res;
  std::optional<std::string> panic;
  try {
    res = handler(root_, req);
  } catch (const std::exception& e) {
    panic = e.what();
    telemetry::CaptureException(Error::New(e.what()));
  } catch (...) {
    panic = "unknown exception";
    telemetry::CaptureMessage("native: invokeHandler panic: unknown exception");
  }
  if (panic) {
    // The text stays in the log: the peer learns only that the request failed.
    Log(fmt::format("native: invokeHandler panic: {}", *panic));
    if (!req.RequestID.empty()) Answer(req, Response{kCodeInternalError, nlohmann::json{{"error", "internal error"}}});
    return;
  }
  if (!res) {
    const Error& err = res.error();
    Log(fmt::format("native: handler error for event {}: {}", req.Event, err.Text()));
    if (req.RequestID.empty()) return;
    std::string code = "INTERNAL_ERROR";
    if (const JSError* js = err.FindJS()) code = js->ClientCode;
    Response reply{code, nlohmann::json{{"error", err.Text()}}};
    res = std::optional<Response>(std::move(reply));
  }
  if (!*res) return;
  if (req.RequestID.empty()) {
    Log(fmt::format("native: handler returned response but requestId missing for event {}", req.Event));
    return;
  }
  Answer(req, std::move(**res));
}

void Client::Answer(const Request& req, Response reply) {
  auto env = reply.ToEnvelope(&req);
  if (!env) {
    EmitError(env.error());
    return;
  }
  // Through the connection's writer: a peer that does not read holds up no handler thread.
  if (auto w = PostFrame(env->Encode()); !w && !w.error().Is(ErrTransportClosed())) EmitError(w.error());
}

void Client::EmitError(const Error& err) {
  if (settings_.on_error) {
    settings_.on_error(err);
    return;
  }
  Log(fmt::format("native: {}", err.Text()));
  telemetry::CaptureException(Error::Wrap("发送消息给插件失败", err));
}

}  // namespace corvida::ipc
