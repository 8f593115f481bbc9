#pragma once
// The desktop program's side of the command-line client: serves requests on
// the client's socket and forwards the events of the tasks it started.

#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/events.h"
#include "core/records/garden.h"
#include "core/records/types.h"
#include "ipc/server.h"
#include "platform/socket.h"
#include "storage/config_storage.h"
#include "storage/kv_storage.h"
#include "task/manager.h"

namespace corvida::services {

/// The work the command-line client can ask for. Each is provided by the
/// service that owns it; a missing one answers "<name> service not initialized".
struct CliIPCPorts {
  /// Extracts one post for `link` (scene "cli", no cookie).
  std::function<Result<garden::Post>(const Context&, const std::string& link)> extract_post;
  /// Submits downloads together; the work runs as tasks reporting through events.
  std::function<Status(const Context&, std::vector<types::DownloadReq>)> submit_downloads;
  /// Stops recording the live stream of task `id`.
  std::function<void(const std::string& id)> stop_live;
  /// Submits one conversion.
  std::function<Status(const Context&, types::ConverterTask)> submit_convert;
  /// Cancels a conversion (its encoder stops, its unfinished file goes).
  std::function<void(const std::string& task_id)> cancel_convert;
  /// Cancels a download the client gave up on and drops its parts (resuming
  /// is for interruptions, not for cancellations).
  std::function<void(const std::string& id)> discard_download;
  /// Starts MD5-altered copies.
  std::function<Status(const Context&, std::vector<types::AlterMD5Request>)> alter_md5;
};

/// Thread-safe. Lives as long as the program.
class CliIPCService {
 public:
  CliIPCService(storage::ConfigStorage& config, storage::KVStorage& kv, task::Manager& manager, EventBus& bus,
                CliIPCPorts ports = {});
  ~CliIPCService();

  /// Later-landing services plug in here (before Start).
  CliIPCPorts& Ports() { return ports_; }

  using ListenFunc = std::function<Result<std::unique_ptr<platform::LocalListener>>()>;
  /// Registers the handlers and the event forwarding, then listens (by
  /// default on the client socket of the runtime folder) and serves on a
  /// thread of its own. A socket that cannot be created is only logged.
  void Start(const Context& ctx, ListenFunc listen = {});
  /// Stops serving and disconnects every client.
  void Stop();

  /// True while `id` is tracked as started by a command-line client.
  bool IsActive(const std::string& id) const;

 private:
  // Tasks started by command-line clients, each with the connection that
  // started it: their events go to that connection only.
  struct ActiveTasks {
    mutable std::mutex mu;
    std::map<std::string, std::string> owners;  // task id → client id
    void Add(const std::string& id, const std::string& client);
    void Remove(const std::string& id);
    bool Has(const std::string& id) const;
    std::optional<std::string> Owner(const std::string& id) const;
  };

  void RegisterHandlers();
  void SubscribeForwarders();
  void Forward(std::string_view name, const nlohmann::json& data);

  Result<std::optional<ipc::Response>> GetAppVersion();
  Result<std::optional<ipc::Response>> ExtractPost(const Context& ctx, const ipc::Request& req);
  Result<std::optional<ipc::Response>> StartDownloads(const Context& ctx, const ipc::Request& req, bool batch);
  Result<std::optional<ipc::Response>> StartConvert(const Context& ctx, const ipc::Request& req);
  Result<std::optional<ipc::Response>> CancelConvert(const ipc::Request& req);
  Result<std::optional<ipc::Response>> RemoveTask(const ipc::Request& req);
  Result<std::optional<ipc::Response>> StopLiveStream(const ipc::Request& req);
  Result<std::optional<ipc::Response>> AlterMD5(const Context& ctx, const ipc::Request& req);
  Context TaskContext() const;

  storage::ConfigStorage& config_;
  storage::KVStorage& kv_;
  task::Manager& manager_;
  EventBus& bus_;
  CliIPCPorts ports_;
  Context ctx_;
  std::shared_ptr<ipc::Server> server_;
  std::shared_ptr<ActiveTasks> active_ = std::make_shared<ActiveTasks>();
  std::vector<Subscription> subscriptions_;
  std::thread serve_;
};

}  // namespace corvida::services
