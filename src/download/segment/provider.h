#pragma once
// Hands out the segments of one download in order: the whole download list
// of a finished manifest, or, for a live HLS/DASH stream, the segments that
// each refresh of the playlist adds.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/header.h"
#include "download/manifest/manifest.h"

namespace corvida::download::segment {

/// Capacity of the queue between the producer and the consumer.
inline constexpr size_t kSegmentQueueSize = 20;
/// How often a live playlist is read again.
inline constexpr std::chrono::seconds kLiveRefreshInterval{5};

class SegmentProvider {
 public:
  /// Uses `m` when given, else parses `origin_url` with a copy of `header`
  /// (the parse error is returned). Blocks while parsing.
  static Result<std::unique_ptr<SegmentProvider>> New(const Context& ctx, std::optional<manifest::Manifest> m,
                                                      std::string origin_url, Header header,
                                                      std::chrono::milliseconds refresh = kLiveRefreshInterval);
  ~SegmentProvider();  ///< stops and joins the producer
  SegmentProvider(const SegmentProvider&) = delete;
  SegmentProvider& operator=(const SegmentProvider&) = delete;

  /// Starts the producer, which runs until `ctx` ends (live) or the list is
  /// queued (otherwise). Call once.
  void Start(const Context& ctx);
  /// The next (index, segment), numbered 0, 1, 2, ... in hand-out order.
  /// False when the producer is finished and the queue is empty, or `ctx`
  /// ended. One consumer thread at a time.
  bool Next(const Context& ctx, int& index, manifest::Segment& seg);

  /// True for a live HLS or DASH manifest: the playlist is polled.
  bool interval() const { return interval_; }
  const manifest::Manifest& manifest() const { return m_; }

 private:
  SegmentProvider() = default;
  void Produce(Context ctx);
  bool Push(const Context& ctx, manifest::Segment seg);
  void Refresh(const Context& ctx);

  std::string origin_url_;
  Header header_;
  manifest::Manifest m_;
  bool interval_ = false;
  std::chrono::milliseconds refresh_{};
  std::set<std::string> cache_;  // producer thread only: URIs already queued

  // Shared with the context's done callback, which may outlive this object
  // by a moment when the context is cancelled from another thread.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<manifest::Segment> items;  // guarded by mu
    bool closed = false;                  // guarded by mu
    bool ended = false;                   // guarded by mu: the context ended
  };
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  int next_index_ = 0;  // consumer only
  std::thread producer_;
  DoneRegistration wake_;
};

}  // namespace corvida::download::segment
