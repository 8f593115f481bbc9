/*
 * Feeds segments from a producer thread to one consumer through a bounded queue. A finished
 * manifest is queued once; a live HLS or DASH playlist is parsed again at each interval and only
 * new entries are queued. Both sides wait on one condition variable, with "closed" meaning no more
 * will come and "ended" meaning stop now. The polling loop watches only the context given to
 * Start, so that context must end before a live provider is destroyed.
 */
#include "download/segment/provider.h"

namespace corvida::download::segment {

Result<std::unique_ptr<SegmentProvider>> SegmentProvider::New(const Context& ctx, std::optional<manifest::Manifest> m,
                                                              std::string origin_url, Header header,
                                                              std::chrono::milliseconds refresh) {
  std::unique_ptr<SegmentProvider> p(new SegmentProvider());
  if (!m) {
    auto parsed = manifest::Parse(ctx, origin_url, header);
    if (!parsed) return Fail(parsed.error());
    m = std::move(*parsed);
  }
  p->origin_url_ = std::move(origin_url);
  p->header_ = std::move(header);
  p->m_ = std::move(*m);
  p->interval_ = p->m_.IsLive && (p->m_.Type == manifest::kTypeHLS || p->m_.Type == manifest::kTypeDASH);
  p->refresh_ = refresh;
  return p;
}

SegmentProvider::~SegmentProvider() {
  {
    // The flag is set under the lock so that a waiter cannot test it, miss the notification and
    // sleep on.
    std::lock_guard lk(q_->mu);
    q_->ended = true;
  }
  q_->cv.notify_all();
  wake_.Reset();
  if (producer_.joinable()) producer_.join();
}

void SegmentProvider::Start(const Context& ctx) {
  wake_ = ctx.OnDone([q = q_] {
    {
      std::lock_guard lk(q->mu);
      q->ended = true;
    }
    q->cv.notify_all();
  });
  producer_ = std::thread([this, ctx] { Produce(ctx); });
}

bool SegmentProvider::Push(const Context& ctx, manifest::Segment seg) {
  std::unique_lock lk(q_->mu);
  // A full queue holds the producer back until Next removes an item.
  q_->cv.wait(lk, [&] { return q_->ended || q_->items.size() < kSegmentQueueSize; });
  if (q_->ended || ctx.Done()) return false;
  q_->items.push_back(std::move(seg));
  q_->cv.notify_all();
  return true;
}

void SegmentProvider::Refresh(const Context& ctx) {
  auto m = manifest::Parse(ctx, origin_url_, header_);
  if (!m) return;  // a failed refresh is tried again at the next tick
  for (manifest::Segment& s : m->ToDownloadSegments().Segments) {
    // Byte ranges of one file (a live HLS playlist with EXT-X-BYTERANGE) are
    // told apart by their range.
    std::string key = s.Length > 0 ? fmt::format("{}@{}+{}", s.URI, s.Offset, s.Length) : s.URI;
    // Successive playlists overlap: after a, b, c, a refresh listing b, c, d queues only d.
    if (!cache_.insert(std::move(key)).second) continue;
    if (!Push(ctx, std::move(s))) return;
  }
}

void SegmentProvider::Produce(Context ctx) {
  if (!interval_) {
    for (manifest::Segment& s : m_.ToDownloadSegments().Segments) {
      if (!Push(ctx, std::move(s))) break;
    }
  } else {
    while (!ctx.Done()) {
      Refresh(ctx);
      if (!ctx.SleepFor(refresh_)) break;
    }
  }
  // Reached on every way out of the loops, so a waiting Next is released.
  std::lock_guard lk(q_->mu);
  q_->closed = true;
  q_->cv.notify_all();
}

bool SegmentProvider::Next(const Context& ctx, int& index, manifest::Segment& seg) {
  std::unique_lock lk(q_->mu);
  q_->cv.wait(lk, [&] { return q_->ended || q_->closed || !q_->items.empty(); });
  // "ended" wins over queued items, which are then dropped, whereas "closed" lets the rest be
  // drained first.
  if (q_->ended || ctx.Done() || q_->items.empty()) return false;
  seg = std::move(q_->items.front());
  q_->items.pop_front();
  q_->cv.notify_all();
  // Advances only when a segment is handed out, so the numbering has no gaps.
  index = next_index_++;
  seg.Index = index;
  return true;
}

}  // namespace corvida::download::segment
