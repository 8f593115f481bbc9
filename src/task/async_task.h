#pragma once
// AsyncTask runs one executor on a thread of its own under a cancellable
// context, throttled by an optional semaphore, and turns its progress, errors
// and end into events. A fault escaping the executor is caught, reported and
// turned into a "convertError"; the task always leaves the manager at the end.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/contextx.h"
#include "core/error.h"
#include "core/events.h"
#include "core/id.h"
#include "core/records/types.h"
#include "task/manager.h"
#include "task/semaphore.h"

namespace corvida::task {

template <typename T>
using OnSuccess = std::function<void(const std::string& task_id, const T& data)>;
using OnError = std::function<void(const std::string& task_id, const Error& err)>;
using Finalize = std::function<void(const Context& ctx, const std::string& task_id)>;
template <typename T>
using Executor =
    std::function<Status(const Context& ctx, const std::string& task_id, const OnSuccess<T>&, const OnError&)>;

/// The proxy value new tasks carry (read from the network preferences at task
/// creation). Installed at start-up; the default gives "system".
using ProxyProvider = std::function<std::string()>;
void SetProxyProvider(ProxyProvider p);
std::string CurrentProxy();

namespace detail {
/// Logs and reports a fault that escaped an executor; returns the error handed to onError.
Error ReportFault(const std::string& task_id, std::exception_ptr fault);
/// Logs a failed semaphore wait.
void LogAcquireFailure(const Error& err);
/// {taskID, data} / {taskID, error} / {taskID, done} payloads.
nlohmann::json StreamResp(const std::string& task_id, const nlohmann::json* data, const Error* err, bool done);
}  // namespace detail

template <typename T>
class AsyncTask {
 public:
  /// The task's context: a cancellable child of `parent` carrying the current
  /// proxy setting and a fresh cache.
  AsyncTask(const Context& parent, Executor<T> executor) : executor_(std::move(executor)) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    Context c = ctx.WithValue(contextx::kProxyKey, CurrentProxy());
    task_ctx_.Ctx = contextx::InitCacheContext(c);
    task_ctx_.Cancel = cancel;
  }

  AsyncTask& WithManager(Manager* m) { return Set(manager_, m); }
  AsyncTask& WithTaskID(std::string id) { return Set(task_id_, std::move(id)); }
  AsyncTask& OnSuccess(task::OnSuccess<T> f) { return Set(on_success_, std::move(f)); }
  AsyncTask& OnError(task::OnError f) { return Set(on_error_, std::move(f)); }
  AsyncTask& OnFinally(Finalize f) { return Set(finalize_, std::move(f)); }
  AsyncTask& WithEvent(std::string name) { return Set(event_id_, std::move(name)); }
  AsyncTask& WithSemaphore(std::shared_ptr<Semaphore> s) { return Set(sem_, std::move(s)); }

  /// The task's context (for tests and callers that chain work onto it).
  const Context& Ctx() const { return task_ctx_.Ctx; }

  /// Returns the task identifier at once (a new UUID when none was set). When
  /// a manager already holds that identifier nothing starts. May be called once.
  std::string Start() {
    if (task_id_.empty()) task_id_ = id::NewUUID();
    task_ctx_.ID = task_id_;
    if (manager_ && !manager_->Add(task_ctx_)) return task_id_;
    std::string id = task_id_;
    std::thread([self = std::make_shared<AsyncTask>(std::move(*this))] { self->Run(); }).detach();
    return id;
  }

 private:
  template <typename F, typename V>
  AsyncTask& Set(F& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }

  void Run() {
    try {
      Body();
    } catch (...) {
      Error err = detail::ReportFault(task_id_, std::current_exception());
      if (on_error_) on_error_(task_id_, err);
    }
    // Cancelled and removed whatever happened, so the task is registered
    // exactly while its body runs.
    if (manager_) manager_->Release(task_ctx_);
    task_ctx_.Cancel.Cancel();
  }

  void Body() {
    bool holding = false;
    if (sem_) {
      if (auto s = sem_->Acquire(task_ctx_.Ctx); s) holding = true;
      else detail::LogAcquireFailure(s.error());
    }
    // Releases on every way out of the body, faults included.
    struct SlotGuard {
      Semaphore* sem;
      ~SlotGuard() {
        if (sem) sem->Release();
      }
    } guard{holding ? sem_.get() : nullptr};

    const Context ctx = task_ctx_.Ctx;
    if (!on_success_ || !on_error_) {
      if (event_id_.empty()) event_id_ = task_id_;
    }
    if (!on_success_) {
      on_success_ = [ctx, ev = event_id_](const std::string& id, const T& data) {
        nlohmann::json j = data;
        EmitEvent(ctx, ev, detail::StreamResp(id, &j, nullptr, false));
      };
    }
    if (!on_error_) {
      on_error_ = [ctx, ev = event_id_](const std::string& id, const Error& err) {
        EmitEvent(ctx, ev, detail::StreamResp(id, nullptr, &err, false));
      };
    }
    if (auto s = executor_(ctx, task_id_, on_success_, on_error_); !s) on_error_(task_id_, s.error());
    if (finalize_) finalize_(ctx, task_id_);
    else EmitEvent(ctx, event_id_, detail::StreamResp(task_id_, nullptr, nullptr, true));
  }

  TaskContext task_ctx_;
  std::string task_id_;
  task::OnSuccess<T> on_success_;
  task::OnError on_error_;
  Finalize finalize_;
  Executor<T> executor_;
  std::string event_id_;
  std::shared_ptr<Semaphore> sem_;
  Manager* manager_ = nullptr;
};

}  // namespace corvida::task
