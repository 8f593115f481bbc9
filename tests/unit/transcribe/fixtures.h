#pragma once
// An API client pointed at a local stand-in of the API service, for the
// transcription tests.

#include <filesystem>
#include <memory>
#include <string>

#include "net/client.h"

namespace corvida::testing {

inline std::shared_ptr<net::Client> LocalClient(const std::string& base_url, const std::filesystem::path& config_dir) {
  net::ClientConfig c;
  c.base_api = base_url;
  c.wrenfetch_api = base_url;
  c.config_dir = config_dir;
  c.language = [] { return "en"; };
  c.device_id = [] { return "DEVICE-1"; };
  c.time_zone = [] { return "UTC"; };
  return std::make_shared<net::Client>(c);
}

}  // namespace corvida::testing
