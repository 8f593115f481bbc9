#include "task/async_task.h"

#include <cstdio>
#include <mutex>

#include "core/logging.h"
#include "core/records/client_codes.h"
#include "core/telemetry.h"
#include "platform/stack.h"

namespace corvida::task {
namespace {

std::mutex g_proxy_mu;
// Never destroyed: tasks may start while the process exits.
ProxyProvider& g_proxy = *new ProxyProvider();  // guarded by g_proxy_mu

}  // namespace

void SetProxyProvider(ProxyProvider p) {
  std::lock_guard lk(g_proxy_mu);
  g_proxy = std::move(p);
}

std::string CurrentProxy() {
  ProxyProvider p;
  {
    std::lock_guard lk(g_proxy_mu);
    p = g_proxy;
  }
  return p ? p() : "system";
}

namespace detail {

Error ReportFault(const std::string& task_id, std::exception_ptr fault) {
  std::string stack = platform::CurrentStack();
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    telemetry::CaptureException(e);
  } catch (const std::exception& e) {
    logging::Error("task任务发生panic", {{"task", task_id}, {"panic", e.what()}, {"stack", stack}});
  } catch (...) {
    logging::Error("task任务发生panic", {{"task", task_id}, {"panic", "unknown exception"}, {"stack", stack}});
  }
  std::fprintf(stderr, "task %s faulted:\n%s", task_id.c_str(), stack.c_str());
  return NewJSError(codes::kConvertError);
}

void LogAcquireFailure(const Error& err) { logging::Error("获取信号量", {{"err", err}}); }

nlohmann::json StreamResp(const std::string& task_id, const nlohmann::json* data, const Error* err, bool done) {
  types::JSStreamResp r;
  r.TaskID = task_id;
  r.Done = done;
  if (data) r.Data = *data;
  if (err) r.Error = err->Text();
  return r;
}

}  // namespace detail
}  // namespace corvida::task
