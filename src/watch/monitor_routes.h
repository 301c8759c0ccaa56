#pragma once

#include "browser/web_server.h"
#include "history/history_store.h"
#include "watch/watcher.h"

#include <functional>
#include <memory>

namespace hopwatch
{

// The browser's history and watch routes over the watch's board; every read opens a reader of its
// own, so connection threads never share the watch's database connection.
//   GET  /api/history?from=MS&to=MS[&level=raw|minute|hour][&hosts=a,b]  spans, per-host table, outages, runs
//   GET  /api/history/export.csv?...  and  /api/history/export.json?...  the same range as a download
//   GET  /api/watch   the watch's status;   POST /api/watch {"targets": [...], "enabled": bool}
MonitorRoutes monitor_routes(std::shared_ptr<WatchBoard> board, std::function<HistoryTime()> clock = {});

// The rows of a CSV export: a header line, then one line per span.
std::string history_csv(const HistoryRange& range);

} // namespace hopwatch
