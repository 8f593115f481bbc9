#pragma once
// Binds the download pipeline's methods for the page.

#include "downloader/downloader.h"
#include "downloader/naming.h"
#include "shell/bindings.h"

namespace corvida::services {

/// Binds "Downloader.Submit(reqs)", "Downloader.Cancel(ids)",
/// "Downloader.StopLive(id)", "Downloader.TestURL(urls[, network])",
/// "Downloader.JoinPath(general, req)" and, for the task list,
/// "Downloader.ListTasks()", "Downloader.RemoveTasks(ids)",
/// "Downloader.ClearFinished()" and "Downloader.Retry(id, allowDuplicate)".
void RegisterDownloader(downloader::Downloader& d, shell::Bindings& b);

}  // namespace corvida::services
