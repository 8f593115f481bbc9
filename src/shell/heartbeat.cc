#include "shell/heartbeat.h"

#include <condition_variable>
#include <mutex>

#include "core/logging.h"

namespace corvida::shell {

bool ProbePage(EventBus& to_page, EventBus& from_page, std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool acked = false;
  };
  auto st = std::make_shared<State>();
  auto sub = from_page.Subscribe("app:heartbeat:ack", [st](std::string_view, const nlohmann::json&) {
    std::lock_guard lk(st->mu);
    st->acked = true;
    st->cv.notify_all();
  });
  logging::Debug("等待客户端心跳事件");
  to_page.Emit("app:heartbeat", nullptr);
  std::unique_lock lk(st->mu);
  bool ok = st->cv.wait_for(lk, timeout, [&] { return st->acked; });
  if (ok) logging::Debug("客户端存活");
  return ok;
}

}  // namespace corvida::shell
