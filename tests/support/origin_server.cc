#include "support/origin_server.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace corvida::testing {

struct OriginServer::State {
  struct File {
    std::string body;
    std::string type;
  };
  std::mutex mu;
  std::map<std::string, File> files;        // guarded by mu
  std::map<std::string, std::vector<OriginFault>> faults;  // guarded by mu; the first that matches applies
  std::map<std::string, std::filesystem::path> dirs;  // prefix → folder; guarded by mu
  std::map<std::string, int64_t> served;     // path → body bytes; guarded by mu
  int paced = 0;                             // rate-capped bodies being sent; guarded by mu
  int max_paced = 0;                         // guarded by mu

  void Served(const std::string& path, int64_t n) {
    std::lock_guard lk(mu);
    served[path] += n;
  }

  // A file of a served folder, or false when `path` names none.
  bool FromDirectory(const std::string& path, File& out) {
    std::filesystem::path file;
    {
      std::lock_guard lk(mu);
      for (const auto& [prefix, dir] : dirs) {
        if (!path.starts_with(prefix + "/")) continue;
        const std::filesystem::path rel = std::filesystem::path(path.substr(prefix.size() + 1)).lexically_normal();
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return false;
        file = dir / rel;
      }
    }
    if (file.empty() || !std::filesystem::is_regular_file(file)) return false;
    std::ifstream in(file, std::ios::binary);
    out.body.assign(std::istreambuf_iterator<char>(in), {});
    static const std::map<std::string, std::string> kTypes = {
        {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"}, {".mp4", "video/mp4"},
        {".mpd", "application/dash+xml"}, {".m4s", "video/iso.segment"}};
    auto type = kTypes.find(file.extension().string());
    out.type = type == kTypes.end() ? "application/octet-stream" : type->second;
    return true;
  }
};

namespace {

std::string PathOf(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

// "bytes=a-b" / "bytes=a-" → [a, b]; false when it does not parse or lies outside.
bool ParseRange(const std::string& h, int64_t size, int64_t& a, int64_t& b) {
  if (!h.starts_with("bytes=")) return false;
  std::string_view r = std::string_view(h).substr(6);
  auto dash = r.find('-');
  if (dash == std::string_view::npos) return false;
  auto sa = r.substr(0, dash), sb = r.substr(dash + 1);
  if (std::from_chars(sa.data(), sa.data() + sa.size(), a).ec != std::errc()) return false;
  if (sb.empty()) {
    b = size - 1;
  } else if (std::from_chars(sb.data(), sb.data() + sb.size(), b).ec != std::errc()) {
    return false;
  }
  if (b >= size) b = size - 1;
  return a >= 0 && a <= b;
}

}  // namespace

OriginServer::OriginServer() : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HttpTestServer>([st = state_](const HttpRequest& req) -> HttpResponse {
    const std::string path = PathOf(req.target);
    State::File file;
    OriginFault fault;
    bool found = false, faulty = false;
    {
      std::lock_guard lk(st->mu);
      if (auto it = st->files.find(path); it != st->files.end()) {
        file = it->second;
        found = true;
      }
      const auto q = req.target.find('?');
      const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
      if (auto it = st->faults.find(path); it != st->faults.end()) {
        for (OriginFault& f : it->second) {
          if (f.times != 0 &&
              (f.range_start < 0 || req.Header("Range").starts_with("bytes=" + std::to_string(f.range_start) + "-")) &&
              (f.method.empty() || f.method == req.method) &&
              (f.query.empty() || query.find(f.query) != std::string::npos)) {
            fault = f;
            faulty = true;
            if (f.times > 0) --f.times;
            break;
          }
        }
      }
    }
    if (!found) found = st->FromDirectory(path, file);
    HttpResponse resp;
    if (faulty && fault.status != 0) {
      if (fault.stall.count() > 0) std::this_thread::sleep_for(fault.stall);
      resp.status = fault.status;
      if (!fault.retry_after.empty()) resp.headers.emplace_back("Retry-After", fault.retry_after);
      return resp;
    }
    if (!found) {
      resp.status = 404;
      return resp;
    }
    const int64_t size = static_cast<int64_t>(file.body.size());
    std::string body = file.body;
    resp.headers.emplace_back("Content-Type", file.type);
    resp.headers.emplace_back("Accept-Ranges", "bytes");
    int64_t a = 0, b = 0;
    const std::string range = req.Header("Range");
    if (!range.empty() && !(faulty && fault.ignore_range)) {
      if (!ParseRange(range, size, a, b)) {
        resp.status = 416;
        resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return resp;
      }
      resp.status = 206;
      resp.headers.emplace_back("Content-Range",
                                "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
      body = file.body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
    }
    if (!faulty || (fault.truncate_after < 0 && fault.stall.count() == 0 && !fault.no_length && fault.rate <= 0)) {
      if (req.method == "HEAD") {
        resp.stream = [](BodyStream&) {};
        resp.stream_length = static_cast<int64_t>(body.size());
        return resp;
      }
      st->Served(path, static_cast<int64_t>(body.size()));
      resp.body = std::move(body);
      return resp;
    }
    const int64_t full = static_cast<int64_t>(body.size());
    const int64_t send = fault.truncate_after >= 0 ? std::min(fault.truncate_after, full) : full;
    if (fault.truncate_after >= 0 && !fault.no_length) {
      // Announce the whole length, send less, then close: a cut transfer.
      resp.headers.emplace_back("Content-Length", std::to_string(full));
      resp.stream_length = -1;
    } else {
      resp.stream_length = fault.no_length ? -1 : full;
    }
    const auto head = static_cast<size_t>(std::clamp<int64_t>(fault.stall_after, 0, send));
    resp.stream = [st, path, body = std::move(body), send, head, stall = fault.stall, rate = fault.rate](BodyStream& out) {
      auto write = [&](std::string_view d) {
        st->Served(path, static_cast<int64_t>(d.size()));
        return out.Write(d);
      };
      if (head > 0 && !write(std::string_view(body).substr(0, head))) return;
      if (stall.count() > 0 && !out.Sleep(stall)) return;
      if (rate > 0) {
        std::lock_guard lk(st->mu);
        st->max_paced = std::max(st->max_paced, ++st->paced);
      }
      // Paced bodies go in chunks of a tenth of a second's worth.
      const size_t chunk = rate > 0 ? static_cast<size_t>(std::clamp<int64_t>(rate / 10, 1024, 64 * 1024)) : 64 * 1024;
      for (size_t off = head; off < static_cast<size_t>(send); off += chunk) {
        const size_t n = std::min(chunk, static_cast<size_t>(send) - off);
        if (!write(std::string_view(body).substr(off, n))) break;
        if (rate > 0 && !out.Sleep(std::chrono::milliseconds(static_cast<int64_t>(n) * 1000 / rate))) break;
      }
      if (rate > 0) {
        std::lock_guard lk(st->mu);
        --st->paced;
      }
    };
    return resp;
  });
}

OriginServer::~OriginServer() { server_.reset(); }

void OriginServer::SetFile(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lk(state_->mu);
  state_->files[path] = {std::move(body), std::move(content_type)};
}

void OriginServer::ServeDirectory(const std::string& prefix, std::filesystem::path dir) {
  std::lock_guard lk(state_->mu);
  state_->dirs[prefix] = std::move(dir);
}

void OriginServer::RemoveFile(const std::string& path) {
  std::lock_guard lk(state_->mu);
  state_->files.erase(path);
}

void OriginServer::SetFault(const std::string& path, OriginFault fault) {
  std::lock_guard lk(state_->mu);
  state_->faults[path] = {std::move(fault)};
}

void OriginServer::AddFault(const std::string& path, OriginFault fault) {
  std::lock_guard lk(state_->mu);
  state_->faults[path].push_back(std::move(fault));
}

void OriginServer::ClearFault(const std::string& path) {
  std::lock_guard lk(state_->mu);
  state_->faults.erase(path);
}

std::string OriginServer::URL(std::string_view path) const { return server_->URL(path); }

int OriginServer::RequestCount(const std::string& path) const {
  int n = 0;
  for (const HttpRequest& r : server_->Requests()) n += PathOf(r.target) == path;
  return n;
}

std::vector<std::string> OriginServer::Ranges(const std::string& path) const {
  std::vector<std::string> out;
  for (const HttpRequest& r : server_->Requests()) {
    if (PathOf(r.target) == path) out.push_back(r.Header("Range"));
  }
  return out;
}

std::vector<HttpRequest> OriginServer::Requests() const { return server_->Requests(); }

int64_t OriginServer::BytesServed(const std::string& path) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->served.find(path);
  return it == state_->served.end() ? 0 : it->second;
}

int OriginServer::MaxConcurrent() const {
  std::lock_guard lk(state_->mu);
  return state_->max_paced;
}

int OriginServer::Connections() const { return server_->Connections(); }

}  // namespace corvida::testing
