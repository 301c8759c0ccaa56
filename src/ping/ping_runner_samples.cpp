/*
 * Runs the probe loop of one target and records its results. worker() resolves the host, opens a
 * probe and passes each cycle's result to sample() until the stop or the probe count; the native
 * event loop reaches sample() through the scheduler's callbacks instead. sample() prepares its
 * text without the lock, updates the files, loss run and counters together under it, and hands the
 * event to emit after letting go.
 */
#include "ping/ping_runner_state.h"

#include <sstream>

namespace hopwatch
{

void PingRunner::State::sample(const std::string& key, const std::string& host,
                               const std::optional<std::string>& address, long long sequence, std::optional<double> ms,
                               const std::string& status, const Json& details_in, std::optional<SystemTime> sent_at)
{
    // One figure everywhere: the lines, the statistics and the record that views and the browser read.
    if (ms)
        ms = round_to_microseconds(*ms);
    const Json details = details_in.is_object() ? details_in : Json::object();
    const auto now = std::chrono::system_clock::now();
    const std::string time = iso_local_seconds(now);
    const std::string short_time = time.substr(11, 8);
    std::string date_time = time.substr(0, 19);
    date_time[10] = ' ';

    auto member = [&](const char* name) -> Json {
        const auto found = details.find(name);
        return found == details.end() ? Json() : *found;
    };
    const Json bytes = member("bytes");
    const Json ttl = member("ttl");
    const Json reply_address = member("address");

    std::string result;
    if (ms)
    {
        result = "Reply from ";
        result += reply_address.is_string() ? reply_address.get<std::string>() : address.value_or("");
        result += ": bytes=";
        result += bytes.is_null() ? std::string("32") : integer_text(bytes);
        // Zero here can be a value that vanished in the rounding above: 0.0004 ms is shown as
        // time<1ms, while 0.25 ms is shown as time=0.25ms.
        result += *ms == 0 ? std::string(" time<1ms") : " time=" + shortest_number(*ms) + "ms";
        if (!ttl.is_null())
            result += " TTL=" + integer_text(ttl);
    }
    else
    {
        std::string trimmed = status;
        // All trailing dots go and one comes back, so a status with none, one or three ends the
        // line the same way.
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.pop_back();
        result = trimmed + ".";
    }
    const std::string text = "[" + short_time + "] " + result + "\n";
    // Written by hand, outside the lock: a JSON object per sample costs more than the probe's bookkeeping.
    std::string sample_line = "{\"sequence\":" + std::to_string(sequence) + ",\"time\":\"" + time +
                              "\",\"ms\":" + (ms ? shortest_number(*ms) : std::string("null"));
    // The dump escapes line breaks, which keeps one sample on one line for document(), and
    // replaces invalid UTF-8 instead of throwing.
    if (!ms)
        sample_line += ",\"status\":" + Json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
    sample_line += "}\n";
    const std::string report_text = "[" + date_time + "] " + result + "\n";

    {
        std::lock_guard guard(lock);
        // Checked under the same lock as the writes below: once accepting is off, a late result is
        // neither recorded nor emitted.
        if (!accepting)
            return;
        auto file = target_reports.find(key);
        if (file == target_reports.end())
        {
            file = target_reports.try_emplace(key).first;
            target_order.push_back(key);
        }
        if (address && !address->empty())
            target_addresses[key] = *address;
        file->second.append(report_text);
        target_samples[key].append(sample_line);
        // Uses the send time when known, so an outage starts when its first lost probe went out,
        // not when the loss was noticed.
        note_loss(losses[key], ms.has_value(), sent_at.value_or(now));
        Counts& count = counts[key];
        ++count.sent;
        if (ms)
        {
            ++count.received;
            count.total += *ms;
            count.minimum = count.minimum ? std::min(*count.minimum, *ms) : *ms;
            count.maximum = count.maximum ? std::max(*count.maximum, *ms) : *ms;
            count.decimals = std::max(count.decimals, decimals_of(*ms));
        }
    }

    PingSample event;
    event.lane = lane_of(key);
    event.key = key;
    event.host = host;
    event.address = address;
    event.sequence = sequence;
    event.ms = ms;
    event.status = status;
    event.text = text;
    event.report_text = report_text;
    event.time = time;
    event.short_time = short_time;
    event.bytes = whole_number(bytes);
    event.ttl = whole_number(ttl);
    if (reply_address.is_string())
        event.reply_address = reply_address.get<std::string>();
    // Sent after the lock is released, so a sink may call locking methods such as progress_summary
    // without deadlocking.
    emit(event);
}

void PingRunner::State::worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval)
{
    std::unique_ptr<PingProbe> probe;
    std::optional<std::string> address;
    long long sequence = 0;
    auto close_probe = [&] {
        if (probe)
            probe->close();
        probe.reset();
    };
    try
    {
        while (!stopped() && !(probe_count && sequence >= *probe_count))
        {
            const auto cycle_start = Clock::now();
            const auto sent_at = std::chrono::system_clock::now();
            // A failed lookup uses up a number too, so a run with probe_count 4 makes at most four
            // attempts.
            ++sequence;
            std::optional<double> ms;
            std::string status;
            Json details = Json::object();
            try
            {
                if (!probe)
                {
                    address = resolver(host);
                    // A slow lookup can outlast the run: nothing may be sent for it then.
                    if (stopped())
                        break;
                    probe = probe_factory(*address);
                    if (!probe)
                        throw std::runtime_error("No probe for " + *address);
                }
                if (stopped())
                    break;
                std::tie(ms, status) = probe->probe();
                details = probe->details();
            }
            catch (const std::exception& error)
            {
                // A failure counts as a lost probe with the error as its status. After a failed
                // lookup probe is still empty, so the next cycle resolves again.
                ms.reset();
                status = error.what();
                details = Json::object();
            }
            // A lookup failure that comes in after the stop is dropped; a result for a resolved
            // host is still offered to sample().
            if (address || !stopped())
                sample(key, host, address, sequence, ms, status, details, sent_at);
            if (probe_count && sequence >= *probe_count)
                break;
            // With an interval of 1000 ms and 300 ms spent, 700 ms are left to wait; after a cycle
            // that overran, the next starts at once.
            const auto elapsed = Clock::now() - cycle_start;
            if (elapsed < interval)
                (void)stop->wait_for(interval - elapsed);
        }
    }
    catch (...)
    {
        close_probe();
        throw;
    }
    close_probe();
}

} // namespace hopwatch
