#pragma once
// Collects log records for the lifetime of the object; standard error gets
// them back afterwards.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"

namespace corvida::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::SetSinks({sink_}); }
  ~LogCapture() { logging::SetSinks({logging::StderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> Records() const {
    std::lock_guard lk(sink_->mu);
    return sink_->records;
  }
  /// The first record with `message`, or null.
  std::unique_ptr<logging::Record> Find(const std::string& message) const {
    for (const logging::Record& r : Records()) {
      if (r.message == message) return std::make_unique<logging::Record>(r);
    }
    return nullptr;
  }
  /// The value of attribute `key` of `r` ("" when absent).
  static std::string AttrText(const logging::Record& r, const std::string& key) {
    for (const logging::Attr& a : r.attrs) {
      if (a.key == key) return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    return "";
  }

 private:
  struct Sink : logging::Sink {
    void Write(const logging::Record& r) override {
      std::lock_guard lk(mu);
      records.push_back(r);
    }
    mutable std::mutex mu;
    std::vector<logging::Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvida::testing
