/*
 * Serves one client's stream of server-sent events: the whole state first, then messages holding
 * only what changed. A cursor remembers the last snapshot sent and how far the change log has been
 * read. Each round waits on the log, gathers its new entries, compares the snapshots field by
 * field and sends both in one message. When the log cannot give the changes since the cursor, the
 * stream starts over with the whole state.
 */
#include "services/event_stream.h"

#include <thread>

namespace hopwatch
{

namespace
{

using Clock = std::chrono::steady_clock;

// An entry with both `pane` and `ping` is a ping sample, so it counts as a panes change only if it
// also has `panes`.
bool panes_change(const Json& change)
{
    return change.contains("pane") && !change.contains("ping") ? true : change.contains("panes");
}

std::string event_text(const char* event, std::uint64_t revision, const Json& data)
{
    // Without an indent the JSON stays on one line, as a `data:` field requires. Invalid UTF-8 is
    // replaced, because a strict dump would throw.
    std::string text;
    if (event)
        text += std::string("event: ") + event + "\n";
    text += "id: " + std::to_string(revision) + "\ndata: ";
    text += data.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += "\n\n";
    return text;
}

// Where a stream stands: what it sent of the fields, and from which revision on the change log's
// panes and ping changes are news to its client.
struct Cursor
{
    std::shared_ptr<const Json> snapshot;
    std::uint64_t panes = 0;
    std::uint64_t ping = 0;
    // The last log revision examined; the next read starts after it.
    std::uint64_t read = 0;
};

// The whole state, as `/api/state` answers it, and the cursor it leaves.
bool send_state(const EventSource& source, EventSink& sink, Cursor& cursor)
{
    auto [snapshot, panes] = source.fields();
    auto [ping, ping_revision] = source.ping();
    // A copy, since the snapshot is shared and must not change.
    Json state = *snapshot;
    if (state.is_object() && state.value("operation", std::string()) == "ping" && state.contains("ping") &&
        !state.at("outputs").empty())
    {
        state["ping"] = std::move(ping);
        if (source.hops)
            state["hops"] = source.hops();
    }
    // The two parts may stand at different revisions, so reading resumes from the older. With
    // panes at 10 and ping at 12, entries 11 and 12 are read again: panes changes are sent, ping
    // changes are already in the state.
    cursor = Cursor{std::move(snapshot), panes, ping_revision, std::min(panes, ping_revision)};
    const std::uint64_t revision = std::max(panes, ping_revision);
    return sink.send(event_text("state", revision, Json{{"revision", revision}, {"state", std::move(state)}}));
}

} // namespace

Json changed_fields(const Json& before, const Json& after)
{
    Json fields = Json::object();
    if (!after.is_object())
        return fields;
    for (auto item = after.begin(); item != after.end(); ++item)
    {
        // These parts do not travel as fields; pane and ping news comes from the change log.
        if (item.key() == "outputs" || item.key() == "ping" || item.key() == "hops")
            continue;
        const auto old = before.is_object() ? before.find(item.key()) : before.end();
        if (!before.is_object() || old == before.end() || *old != *item)
            fields[item.key()] = *item;
    }
    return fields;
}

void stream_events(const EventSource& source, EventSink& sink)
{
    Cursor cursor;
    if (!send_state(source, sink, cursor))
        return;
    Clock::time_point last_sent = Clock::now();
    while (!source.closed() && sink.open())
    {
        // Waits a second at most, so that a closed service or a departed client is noticed even
        // when nothing changes.
        source.changes->wait(cursor.read, std::min(Clock::now() + std::chrono::seconds(1), last_sent + STREAM_KEEPALIVE));
        if (source.closed() || !sink.open())
            return;
        // Samples of many hosts come close together: one message carries them all.
        if (source.changes->revision() != cursor.read)
            std::this_thread::sleep_for(STREAM_GATHER);
        const std::uint64_t revision = source.changes->revision();
        const std::optional<std::vector<Json>> changes = source.changes->since(cursor.read);
        if (!changes)
        {
            if (!send_state(source, sink, cursor))
                return;
            last_sent = Clock::now();
            continue;
        }
        Json news = Json::array();
        std::uint64_t at = cursor.read;
        for (const Json& change : *changes)
        {
            // Entries are numbered one revision apart, starting just after `cursor.read`.
            ++at;
            if (at > (panes_change(change) ? cursor.panes : cursor.ping))
                news.push_back(change);
            else if (at > cursor.panes && change.contains("pane") && change.contains("text"))
                // A sample the ping part already holds, whose text the panes do not yet.
                news.push_back(Json{{"pane", change.at("ping")}, {"append", change.at("text")}});
        }
        cursor.read = revision;
        auto [snapshot, panes] = source.fields();
        // The same pointer means the same snapshot, which saves the comparison.
        Json fields = snapshot == cursor.snapshot ? Json::object() : changed_fields(*cursor.snapshot, *snapshot);
        cursor.snapshot = std::move(snapshot);
        if (news.empty() && fields.empty())
        {
            if (Clock::now() - last_sent >= STREAM_KEEPALIVE)
            {
                // Carries no id, so the client's last event id stays as it was.
                if (!sink.send("event: alive\ndata: {}\n\n"))
                    return;
                last_sent = Clock::now();
            }
            continue;
        }
        Json message = {{"revision", revision}};
        if (!fields.empty())
            message["fields"] = std::move(fields);
        if (!news.empty())
            message["changes"] = std::move(news);
        if (!sink.send(event_text(nullptr, revision, message)))
            return;
        last_sent = Clock::now();
    }
}

} // namespace hopwatch
