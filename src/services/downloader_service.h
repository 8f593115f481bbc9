#pragma once
// Binds the download pipeline's methods for the page.

#include "downloader/downloader.h"
#include "downloader/naming.h"
#include "shell/bindings.h"

namespace corvida::services {

/// Binds "Downloader.Submit(reqs)", "Downloader.Cancel(ids)",
/// "Downloader.StopLive(id)", "Downloader.TestURL(urls[, network])" and
/// "Downloader.JoinPath(general, req)".
void RegisterDownloader(downloader::Downloader& d, shell::Bindings& b);

}  // namespace corvida::services
