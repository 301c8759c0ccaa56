#pragma once

#include "browser/web_server.h"
#include "common/json.h"
#include "session/change_log.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hopwatch
{

// What a pushed-updates stream reads; every part is safe on any thread.
struct EventSource
{
    // The snapshot without its ping part, and the change log's revision of its panes; throws
    // once the program closes.
    std::function<std::pair<std::shared_ptr<const Json>, std::uint64_t>()> fields;
    // A copy of the ping part with the change log's revision it is at.
    std::function<std::pair<Json, std::uint64_t>()> ping;
    // A copy of the hop part; taken after `ping`, so it holds at least the rounds before that
    // revision (a reader skips samples it already holds).
    std::function<Json()> hops;
    std::shared_ptr<const ChangeLog> changes;
    std::function<bool()> closed;
};

// How often a quiet stream says it is still there (event "alive"), so that the page soon tells a
// server that stopped answering; and how long changes gather before they go.
inline constexpr std::chrono::seconds STREAM_KEEPALIVE{2};
inline constexpr std::chrono::milliseconds STREAM_GATHER{100};

// The server-sent events of one stream, until the sink closes or the program does:
//   event "state": {"revision": R, "state": the whole state}, first and whenever the stream fell
//   behind the change log; event "alive" after STREAM_KEEPALIVE without news;
//   then messages {"revision": R, "fields": {the snapshot's other keys that changed},
//   "changes": [ChangeLog changes]}, each with `id: R`.
void stream_events(const EventSource& source, EventSink& sink);

// The top-level keys of `after` whose values differ from `before`'s, the panes, the ping part and
// the hop part left out.
Json changed_fields(const Json& before, const Json& after);

} // namespace hopwatch
