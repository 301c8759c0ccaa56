#include "ping/ping_runner.h"

#include "common/path_text.h"
#include "common/user_error.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "trace/destinations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>

namespace hopwatch
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr std::size_t PIECE = 64 * 1024;
// Text gathered per temporary file before it is written. Small, because a run keeps two files per
// target: at a line a second, 64 KiB each held the first quarter of an hour of a 64-host run in memory.
constexpr std::size_t GATHER = 4 * 1024;
constexpr auto JOIN_DEADLINE = std::chrono::seconds(3);

// The gateway's samples go to the right lane, the destinations' to the left.
Lane lane_of(const std::string& key)
{
    return key == GATEWAY ? Lane::right : Lane::left;
}

using platform::File;
using platform::iso_local_micro;
using platform::iso_local_seconds;
using platform::SystemTime;

[[noreturn]] void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A temporary file, removed by the system as soon as it is closed, appended at its end and
// read from its start. Text is gathered in memory and written in pieces of GATHER bytes. When the file cannot
// take a piece (a full disk), the text stays in memory and the next piece tries again; beyond
// MEMORY_LIMIT it is dropped, and the report says there how many lines went missing and why.
// So a failing disk costs lines, never the run or its save.
class TempFile
{
public:
    TempFile() : file_(std::tmpfile())
    {
        if (!file_)
            error_ = "Cannot create a temporary file: " + std::error_code(errno, std::generic_category()).message();
        else
            std::setvbuf(file_.get(), nullptr, _IONBF, 0); // pieces are gathered here already
    }

    void append(std::string_view text)
    {
        pending_.append(text);
        if (pending_.size() >= next_flush_)
            flush();
    }

    void copy_to(std::ostream& output) const
    {
        flush();
        long long copied = 0;
        for (const Loss& loss : losses_)
        {
            copy_range(output, copied, loss.offset);
            copied = loss.offset;
            output << "[" << loss.lines << (loss.lines == 1 ? " report line" : " report lines")
                   << " lost here: " << loss.reason << "]\n";
        }
        copy_range(output, copied, written_);
        output << pending_;
    }

    std::size_t size() const { return static_cast<std::size_t>(written_) + pending_.size() + 128 * losses_.size(); }

    // Bytes held in memory for text not yet written.
    std::size_t held() const { return pending_.capacity(); }

private:
    struct Loss
    {
        long long offset; // where in the file the lines are missing
        long long lines;
        std::string reason;
    };

    void flush() const
    {
        if (pending_.empty())
            return;
        if (file_ && std::fseek(file_.get(), static_cast<long>(written_), SEEK_SET) == 0 &&
            std::fwrite(pending_.data(), 1, pending_.size(), file_.get()) == pending_.size())
        {
            written_ += static_cast<long long>(pending_.size());
            release_pending();
            return;
        }
        next_flush_ = pending_.size() + GATHER; // not once per line while the disk stays full
        if (file_)
        {
            error_ = "Cannot write a temporary file: " + std::error_code(errno, std::generic_category()).message();
            std::clearerr(file_.get());
        }
        if (pending_.size() < MEMORY_LIMIT)
            return; // kept; the next piece tries again
        const auto lines = std::count(pending_.begin(), pending_.end(), '\n');
        if (!losses_.empty() && losses_.back().offset == written_)
            losses_.back().lines += lines;
        else
            losses_.push_back({written_, std::max<long long>(1, lines), error_});
        release_pending();
    }

    // Empties the gathered text; the room a full disk made it take is given back.
    void release_pending() const
    {
        if (pending_.capacity() > 2 * GATHER)
            std::string().swap(pending_);
        else
            pending_.clear();
        next_flush_ = GATHER;
    }

    void copy_range(std::ostream& output, long long from, long long to) const
    {
        if (to <= from)
            return;
        if (!file_ || std::fseek(file_.get(), static_cast<long>(from), SEEK_SET) != 0)
            throw_errno("Cannot read a temporary file");
        std::array<char, PIECE> piece;
        for (long long left = to - from; left > 0;)
        {
            const auto want = static_cast<std::size_t>(std::min<long long>(left, PIECE));
            const std::size_t got = std::fread(piece.data(), 1, want, file_.get());
            output.write(piece.data(), static_cast<std::streamsize>(got));
            if (got < want)
                throw_errno("Cannot read a temporary file");
            left -= static_cast<long long>(got);
        }
    }

    static constexpr std::size_t MEMORY_LIMIT = 16 * PIECE;

    File file_;
    mutable std::string pending_;
    mutable std::size_t next_flush_ = GATHER;
    mutable long long written_ = 0;
    mutable std::vector<Loss> losses_;
    mutable std::string error_;
};

class FileBuf : public std::streambuf
{
public:
    explicit FileBuf(std::FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return std::fwrite(&c, 1, 1, file_) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
    }

private:
    std::FILE* file_;
};

// Appends straight to a string; ostringstream's growth made large snapshots slow.
class StringBuf : public std::streambuf
{
public:
    explicit StringBuf(std::string& text) : text_(text) {}

protected:
    int_type overflow(int_type ch) override
    {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            text_.push_back(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::string& text_;
};

// A probe detail that is a whole number; none when it is absent or not one.
std::optional<long long> whole_number(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<long long>();
    return std::nullopt;
}

std::string integer_text(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return std::to_string(value.get<long long>());
    if (value.is_number())
        return shortest_number(value.get<double>());
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

std::string fixed(double value, int decimals)
{
    std::array<char, 64> text{};
    const int written = std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::string(text.data(), static_cast<std::size_t>(std::max(written, 0)));
}

std::string without_trailing_zeros(std::string text)
{
    if (text.find('.') == std::string::npos)
        return text;
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text == "-0" ? "0" : text;
}

// Decimals a round-trip time on the microsecond grid needs: 0 for whole milliseconds.
int decimals_of(double ms)
{
    double scaled = ms;
    for (int decimals = 0; decimals < 3; ++decimals, scaled *= 10)
    {
        if (std::abs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, std::abs(scaled)))
            return decimals;
    }
    return 3;
}

class NativeProbe : public PingProbe
{
public:
    explicit NativeProbe(const std::string& address) : ping_(address) {}
    ProbeResult probe() override { return ping_.probe(); }
    Json details() const override { return ping_.details(); }
    void close() override { ping_.close(); }

private:
    NativePing ping_;
};

} // namespace

double round_to_microseconds(double ms)
{
    return std::round(ms * 1000.0) / 1000.0;
}

std::string shortest_number(double value)
{
    return without_trailing_zeros(fixed(round_to_microseconds(value), 3));
}

std::string round_trip_statistics(double minimum, double maximum, double total, long long received, int decimals)
{
    // The average gets the samples' own precision, and at least one decimal; rounded to a grid no
    // coarser than the one minimum and maximum lie on, it stays between them.
    const int places = std::max(1, decimals);
    const double average = received > 0 ? total / static_cast<double>(received) : 0.0;
    const std::string average_text = places == 1 ? fixed(average, 1) : without_trailing_zeros(fixed(average, places));
    return "Minimum = " + shortest_number(minimum) + "ms, Maximum = " + shortest_number(maximum) +
           "ms, Average = " + average_text + "ms";
}

long long loss_percent(long long sent, long long received)
{
    if (sent <= 0)
        return 0;
    const long long numerator = 100 * (sent - received);
    long long quotient = numerator / sent;
    const long long twice_rest = 2 * (numerator % sent);
    if (twice_rest > sent || (twice_rest == sent && quotient % 2 != 0))
        ++quotient;
    return quotient;
}

namespace
{

std::string loss_figure(long long sent, long long received)
{
    return std::to_string(received) + "/" + std::to_string(sent) + " replies · " +
           std::to_string(loss_percent(sent, received)) + "% loss";
}

std::string outages_text(long long outages)
{
    return std::to_string(outages) + (outages == 1 ? " outage" : " outages");
}

} // namespace

ProbeFactory native_probe_factory()
{
    return
        [](const std::string& address) -> std::unique_ptr<PingProbe> { return std::make_unique<NativeProbe>(address); };
}

Resolver native_resolver()
{
    return [](const std::string& host) { return resolve(host); };
}

// Everything a worker touches lives here, shared with the worker threads, so a worker
// still blocked in a probe after the wind-down never reaches a freed runner.
struct PingRunner::State
{
    struct Counts
    {
        long long sent = 0;
        long long received = 0;
        double total = 0;
        std::optional<double> minimum;
        std::optional<double> maximum;
        int decimals = 0; // the most any recorded time needs
    };

    // Where a target's losses stand: the outages so far and the run of lost probes going on.
    struct Losses
    {
        std::vector<PingOutage> closed;
        std::optional<SystemTime> run_start;
        SystemTime last_lost{};
        long long run_lost = 0;
    };

    std::shared_ptr<Event> stop;
    PingEventSink emit;
    ProbeFactory probe_factory;
    Resolver resolver;

    mutable std::mutex lock;
    std::unique_ptr<TempFile> report;
    std::map<std::string, TempFile> target_reports;
    std::vector<std::string> target_order; // keys in the order their files were made
    std::map<std::string, std::string> target_addresses;
    std::map<std::string, Counts> counts;
    std::map<std::string, Losses> losses;
    // Per target one JSON line per sample, for the JSON document; kept on disk like the report.
    std::map<std::string, TempFile> target_samples;
    std::vector<std::string> hosts;
    std::optional<std::string> gateway;
    std::optional<std::string> source_ip;
    bool accepting = true;
    std::optional<std::string> finished_at;
    std::optional<SystemTime> finished_time;
    std::optional<std::string> started_at;
    Json options = Json::object(); // what the run was asked to do, for the JSON document

    std::atomic<int> failures{0};
    // Set by the wind-down and never cleared: a worker that outlives its run stops on it even
    // when the stop signal it was given is cleared and reused for a later run.
    std::atomic<bool> wound_down{false};
    std::optional<long long> probe_count; // set before any worker starts

    bool stopped() const { return wound_down.load() || stop->is_set(); }

    // A worker that ended on a failure instead of a stop: its target gets no more samples, so
    // say so in the report and where the run is watched, and count it.
    void worker_ended(const std::string& key, const std::string& host, const std::string& reason) noexcept
    {
        ++failures;
        const std::string note = "[Ping of " + host + " ended: " + reason + "]\n";
        std::string unwritten;
        try
        {
            write(note);
        }
        catch (const std::exception& error)
        {
            unwritten = "[The ping report cannot take this note: " + std::string(error.what()) + "]\n";
        }
        try
        {
            if (!unwritten.empty())
                emit(LaneText{Lane::info, unwritten});
            emit(LaneText{Lane::info, note});
            emit(PingHostEnded{lane_of(key), key, host, reason});
        }
        catch (...)
        {
            // Nowhere left to tell; the failure count above still shows it.
        }
    }

    void write(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (!report)
            throw std::logic_error("The ping report is closed");
        report->append(text);
    }

    // `sent_at`: when the probe went out (the worker's cycle start); the sample time when not known.
    void sample(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                long long sequence, std::optional<double> ms, const std::string& status, const Json& details_in,
                std::optional<SystemTime> sent_at = std::nullopt)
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
            result += *ms == 0 ? std::string(" time<1ms") : " time=" + shortest_number(*ms) + "ms";
            if (!ttl.is_null())
                result += " TTL=" + integer_text(ttl);
        }
        else
        {
            std::string trimmed = status;
            while (!trimmed.empty() && trimmed.back() == '.')
                trimmed.pop_back();
            result = trimmed + ".";
        }
        const std::string text = "[" + short_time + "] " + result + "\n";
        // Written by hand, outside the lock: a JSON object per sample costs more than the probe's bookkeeping.
        std::string sample_line = "{\"sequence\":" + std::to_string(sequence) + ",\"time\":\"" + time +
                                  "\",\"ms\":" + (ms ? shortest_number(*ms) : std::string("null"));
        if (!ms)
            sample_line += ",\"status\":" + Json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
        sample_line += "}\n";
        const std::string report_text = "[" + date_time + "] " + result + "\n";

        {
            std::lock_guard guard(lock);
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
        emit(event);
    }

    void worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval)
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
                    ms.reset();
                    status = error.what();
                    details = Json::object();
                }
                if (address || !stopped())
                    sample(key, host, address, sequence, ms, status, details, sent_at);
                if (probe_count && sequence >= *probe_count)
                    break;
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

    static void note_loss(Losses& target, bool answered, SystemTime sent_at)
    {
        if (!answered)
        {
            if (!target.run_start)
                target.run_start = sent_at;
            target.last_lost = sent_at;
            ++target.run_lost;
            return;
        }
        if (target.run_start && target.run_lost >= OUTAGE_MIN_LOST)
            target.closed.push_back(
                {*target.run_start, sent_at, seconds_between(*target.run_start, sent_at), target.run_lost});
        target.run_start.reset();
        target.run_lost = 0;
    }

    static double seconds_between(SystemTime from, SystemTime to)
    {
        const double seconds = std::chrono::duration<double>(to - from).count();
        return std::max(0.0, std::round(seconds * 1000.0) / 1000.0);
    }

    // Caller holds the lock.
    std::vector<PingOutage> outages_of(const std::string& key) const
    {
        const auto found = losses.find(key);
        if (found == losses.end())
            return {};
        const Losses& target = found->second;
        std::vector<PingOutage> result = target.closed;
        if (target.run_start && target.run_lost >= OUTAGE_MIN_LOST)
            result.push_back({*target.run_start, std::nullopt,
                              seconds_between(*target.run_start, finished_time.value_or(target.last_lost)),
                              target.run_lost});
        return result;
    }

    // outages_of(key).size() without the copy. Caller holds the lock.
    std::size_t outage_total(const std::string& key) const
    {
        const auto found = losses.find(key);
        if (found == losses.end())
            return 0;
        const Losses& target = found->second;
        return target.closed.size() + (target.run_start && target.run_lost >= OUTAGE_MIN_LOST ? 1 : 0);
    }

    // Caller holds the lock.
    long long outage_count(std::string_view lane) const
    {
        long long total = 0;
        if (lane == "right")
            return static_cast<long long>(outage_total(std::string(GATEWAY)));
        for (const std::string& host : hosts)
            total += static_cast<long long>(outage_total(host));
        return total;
    }

    // Caller holds the lock.
    void write_outages(std::ostream& output) const
    {
        output << target_heading("Outages");
        auto local = [](SystemTime when) {
            std::string text = iso_local_seconds(when).substr(0, 19);
            text[10] = ' ';
            return text;
        };
        const std::vector<std::string> order = report_order();
        if (order.empty())
            output << "None\n";
        for (const std::string& key : order)
        {
            output << (key == GATEWAY ? "Gateway " + gateway.value_or(key) : key) << ":\n";
            const std::vector<PingOutage> list = outages_of(key);
            if (list.empty())
                output << "    None\n";
            for (const PingOutage& outage : list)
                output << "    " << local(outage.start) << " to "
                       << (outage.end ? local(*outage.end) : std::string("still down")) << ", "
                       << std::llround(outage.seconds) << " s, " << outage.lost << " probes lost\n";
        }
    }

    std::string progress_summary(std::string_view lane) const
    {
        const bool stopped = stop->is_set();
        if (lane == "info")
            return stopped ? "Stopped" : "IP information / DNS Lookup";
        long long sent = 0;
        long long received = 0;
        long long outages = 0;
        {
            std::lock_guard guard(lock);
            outages = outage_count(lane);
            auto add = [&](const std::string& key) {
                const auto found = counts.find(key);
                if (found == counts.end())
                    return;
                sent += found->second.sent;
                received += found->second.received;
            };
            if (lane == "right")
                add(std::string(GATEWAY));
            else
                for (const std::string& host : hosts)
                    add(host);
        }
        return std::string(stopped ? "Stopped" : "Pinging") + " · " + loss_figure(sent, received) +
               (outages > 0 ? " · " + outages_text(outages) : "");
    }

    // Caller holds the lock.
    std::string target_summary(const std::string& key) const
    {
        const auto found = counts.find(key);
        if (found == counts.end())
            return {};
        const auto outages = static_cast<long long>(outage_total(key));
        return loss_figure(found->second.sent, found->second.received) + " · " +
               (outages == 0 ? std::string("no outages") : outages_text(outages));
    }

    // Targets with a block, in report order. Caller holds the lock.
    std::vector<std::string> report_order() const
    {
        std::vector<std::string> order;
        auto add = [&](const std::string& key) {
            if (target_reports.count(key) && std::find(order.begin(), order.end(), key) == order.end())
                order.push_back(key);
        };
        for (const std::string& host : hosts)
            add(host);
        for (const std::string& key : target_order)
            add(key);
        return order;
    }

    // Caller holds the lock.
    std::string address_of(const std::string& key) const
    {
        const auto found = target_addresses.find(key);
        return found == target_addresses.end() ? "unresolved" : found->second;
    }

    // Caller holds the lock.
    void write_statistics(std::ostream& output, const std::string& key, const std::string& address) const
    {
        Counts count;
        if (const auto found = counts.find(key); found != counts.end())
            count = found->second;
        output << "\nPing statistics for " << address << ":\n";
        output << "    Packets: Sent = " << count.sent << ", Received = " << count.received
               << ", Lost = " << (count.sent - count.received) << " (" << loss_percent(count.sent, count.received)
               << "% loss),\n";
        if (count.received > 0)
        {
            output << "Approximate round trip times in milli-seconds:\n";
            output << "    "
                   << round_trip_statistics(count.minimum.value_or(0), count.maximum.value_or(0), count.total,
                                            count.received, count.decimals)
                   << "\n";
        }
    }

    // Caller holds the lock.
    void write_to(std::ostream& output) const
    {
        if (!report)
            throw std::logic_error("The ping report is closed");
        report->copy_to(output);

        for (const std::string& key : report_order())
        {
            const bool is_gateway = key == GATEWAY;
            const std::string host = is_gateway ? gateway.value_or(key) : key;
            const std::string address = address_of(key);
            output << target_heading(is_gateway ? "Gateway " + host + " — Ping" : host + " — Ping");
            output << "Pinging " << host << " [" << address << "] with 32 bytes of data:\n\n";
            target_reports.at(key).copy_to(output);

            write_statistics(output, key, address);
        }
        if (finished_at)
            output << "\nPing stopped: " << *finished_at << "\n";
        // Last, so that every line before it stays where readers of older reports expect it.
        write_outages(output);
    }
};

PingRunner::PingRunner(std::shared_ptr<Event> stop, PingEventSink emit, ProbeFactory probe_factory, Resolver resolver)
    : state_(std::make_shared<State>())
{
    if (!stop)
        throw std::invalid_argument("PingRunner needs a stop signal");
    state_->stop = std::move(stop);
    state_->emit = emit ? std::move(emit) : PingEventSink([](const PingEvent&) {});
    state_->probe_factory = probe_factory ? std::move(probe_factory) : native_probe_factory();
    state_->resolver = resolver ? std::move(resolver) : native_resolver();
    state_->report = std::make_unique<TempFile>();
}

PingRunner::~PingRunner() = default;

void PingRunner::run(const std::vector<std::string>& hosts, const PingRunOptions& options)
{
    State& state = *state_;
    const auto started = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    {
        std::lock_guard guard(state.lock);
        state.hosts = hosts;
        state.started_at = iso_local_seconds(started_at);
        state.options = Json::object();
        state.options["destinations"] = hosts;
        state.options["public_info"] = options.public_info;
        state.options["include_local_info"] = options.include_local_info;
        state.options["include_nslookup"] = options.include_nslookup;
        state.options["ping_gateway"] = options.ping_gateway;
        state.options["interval_ms"] = options.interval.count();
    }
    state.probe_count = options.probe_count;

    std::vector<std::shared_ptr<Event>> launched;
    auto launch = [&](const std::string& key, const std::string& host) {
        auto done = std::make_shared<Event>();
        // Detached so a worker stuck in a probe never holds up the exit; it owns the state it uses.
        std::thread([shared = state_, key, host, interval = options.interval, done] {
            try
            {
                shared->worker(key, host, interval);
            }
            catch (const std::exception& error)
            {
                shared->worker_ended(key, host, error.what());
            }
            catch (...)
            {
                shared->worker_ended(key, host, "unknown error");
            }
            done->set();
        }).detach();
        launched.push_back(std::move(done));
    };

    std::unique_ptr<PingCollector> collector;
    std::exception_ptr failure;
    try
    {
        std::string header = "Hopwatch continuous ping\nStarted: " + iso_local_micro(started_at) +
                             "\nInterval: 1 second; timeout: 1000 ms\n";
        for (const std::string& host : hosts)
            header += "Ping destination : " + host + "\n";
        header += std::string("Include DNS Lookup : ") + (options.include_nslookup ? "yes" : "no") + "\n";
        state.write(header);

        const TextSink info = [&state](const std::string& text) {
            state.write(text);
            state.emit(LaneText{Lane::info, text});
        };

        if (!options.public_info)
            for (const std::string& host : hosts)
                launch(host, host);

        const CollectorFactory& factory =
            options.collector_factory ? options.collector_factory : trace_collector_factory();
        const TextSink drop = [](const std::string&) {};
        collector = factory(options.include_local_info ? info : drop, state.stop);
        if (!collector)
            throw std::logic_error("No collector for the ping run");

        collector->local_network();

        bool delay_stopped = false;
        if (options.public_info)
        {
            state.emit(PingStatus{"Collecting Public IP Info before ping starts…"});
            collector->set_emit(info);
            collector->collect_public_ip(true);
            {
                std::lock_guard guard(state.lock);
                state.source_ip = collector->source_ip();
            }
            const auto elapsed = Clock::now() - started;
            const auto remaining = std::max<Clock::duration>(Clock::duration::zero(), options.startup_delay - elapsed);
            if (remaining > Clock::duration::zero())
            {
                const double seconds = std::chrono::duration<double>(remaining).count();
                state.emit(PingStatus{"IP lookup complete. Ping starts in " +
                                      std::to_string(static_cast<long long>(std::nearbyint(seconds))) + " seconds…"});
            }
            if (state.stop->wait_for(remaining))
                delay_stopped = true;
            else
                for (const std::string& host : hosts)
                    launch(host, host);
        }

        if (!delay_stopped)
        {
            const std::optional<std::string> gateway = collector->gateway();
            if (!options.ping_gateway)
                state.write("[Default gateway left out of this run.]\n");
            else if (gateway && !state.stop->is_set())
            {
                {
                    std::lock_guard guard(state.lock);
                    state.gateway = gateway;
                }
                state.write("Ping gateway : " + *gateway + "\n");
                state.emit(PingGateway{*gateway});
                launch(std::string(GATEWAY), *gateway);
            }
            else if (!state.stop->is_set())
            {
                state.emit(PingGateway{std::nullopt});
                state.write("[Default IPv4 gateway unavailable; destination pings continue.]\n");
            }

            if (!options.public_info)
            {
                collector->set_emit(info);
                collector->collect_public_ip(false);
                std::lock_guard guard(state.lock);
                state.source_ip = collector->source_ip();
            }

            if (options.include_nslookup)
                for (const std::string& host : hosts)
                {
                    if (state.stop->is_set())
                        break;
                    info(target_heading(host + " — DNS Lookup"));
                    (void)collector->command({"nslookup", host}, 35);
                }

            state.stop->wait();
        }
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    state.wound_down = true;
    state.stop->set();
    const auto deadline = Clock::now() + JOIN_DEADLINE;
    for (const auto& done : launched)
    {
        const auto left = deadline - Clock::now();
        if (left > Clock::duration::zero())
            (void)done->wait_for(left);
    }
    {
        std::lock_guard guard(state.lock);
        state.accepting = false;
        state.finished_time = std::chrono::system_clock::now();
        state.finished_at = iso_local_seconds(*state.finished_time);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void PingRunner::write(const std::string& text)
{
    state_->write(text);
}

void PingRunner::sample(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                        long long sequence, std::optional<double> ms, const std::string& status, const Json& details)
{
    state_->sample(key, host, address, sequence, ms, status, details);
}

void PingRunner::worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval)
{
    state_->worker(key, host, interval);
}

std::string PingRunner::progress_summary(std::string_view lane) const
{
    return state_->progress_summary(lane);
}

std::vector<PingRunner::TargetStatistics> PingRunner::statistics() const
{
    std::vector<TargetStatistics> result;
    std::lock_guard guard(state_->lock);
    for (const std::string& key : state_->report_order())
    {
        const std::string address = state_->address_of(key);
        std::ostringstream text;
        state_->write_statistics(text, key, address);
        const auto counts = state_->counts.find(key);
        result.push_back({key, key == GATEWAY ? state_->gateway.value_or(key) : key, text.str(),
                          counts != state_->counts.end() ? counts->second.sent : 0,
                          counts != state_->counts.end() ? counts->second.received : 0});
    }
    return result;
}

std::size_t PingRunner::held_in_memory() const
{
    std::lock_guard guard(state_->lock);
    std::size_t bytes = state_->report ? state_->report->held() : 0;
    for (const auto& [key, file] : state_->target_reports)
        bytes += file.held();
    for (const auto& [key, file] : state_->target_samples)
        bytes += file.held();
    return bytes;
}

std::vector<PingOutage> PingRunner::outages(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->outages_of(key);
}

std::size_t PingRunner::outage_total(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->outage_total(key);
}

std::string PingRunner::target_summary(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->target_summary(key);
}

long long PingRunner::outage_count(std::string_view lane) const
{
    std::lock_guard guard(state_->lock);
    return state_->outage_count(lane);
}

Json PingRunner::document() const
{
    const State& state = *state_;
    std::lock_guard guard(state.lock);
    Json document = Json::object();
    document["format"] = "hopwatch-report";
    document["version"] = 1;
    document["operation"] = "ping";
    document["failures"] = failures();
    document["started"] = state.started_at ? Json(*state.started_at) : Json();
    document["stopped"] = state.finished_at ? Json(*state.finished_at) : Json();
    document["options"] = state.options;
    document["public_ip"] = state.source_ip ? Json(*state.source_ip) : Json();
    document["gateway"] = state.gateway ? Json(*state.gateway) : Json();
    Json targets = Json::array();
    for (const std::string& key : state.report_order())
    {
        const bool is_gateway = key == GATEWAY;
        const auto address = state.target_addresses.find(key);
        Json target = Json::object();
        target["host"] = is_gateway ? state.gateway.value_or(key) : key;
        target["gateway"] = is_gateway;
        target["address"] = address == state.target_addresses.end() ? Json() : Json(address->second);

        Json samples = Json::array();
        if (const auto file = state.target_samples.find(key); file != state.target_samples.end())
        {
            std::string lines;
            StringBuf buffer(lines);
            std::ostream output(&buffer);
            file->second.copy_to(output);
            std::istringstream input(lines);
            for (std::string line; std::getline(input, line);)
            {
                // A line the disk lost is noted in brackets; the samples around it stay.
                if (line.empty() || line.front() != '{')
                    continue;
                Json sample = Json::parse(line);
                Json entry = Json::object();
                entry["sequence"] = sample["sequence"];
                entry["time"] = sample["time"];
                entry["rtt_ms"] = sample["ms"];
                if (sample.contains("status"))
                    entry["status"] = sample["status"];
                samples.push_back(std::move(entry));
            }
        }
        target["samples"] = std::move(samples);

        State::Counts count;
        if (const auto found = state.counts.find(key); found != state.counts.end())
            count = found->second;
        Json statistics = Json::object();
        statistics["sent"] = count.sent;
        statistics["received"] = count.received;
        statistics["lost"] = count.sent - count.received;
        statistics["loss_percent"] = loss_percent(count.sent, count.received);
        statistics["minimum_ms"] = count.minimum ? Json(*count.minimum) : Json();
        statistics["maximum_ms"] = count.maximum ? Json(*count.maximum) : Json();
        statistics["average_ms"] = count.received > 0
                                       ? Json(round_to_microseconds(count.total / static_cast<double>(count.received)))
                                       : Json();
        target["statistics"] = std::move(statistics);

        Json outages = Json::array();
        for (const PingOutage& outage : state.outages_of(key))
        {
            Json entry = Json::object();
            entry["start"] = iso_local_seconds(outage.start);
            entry["end"] = outage.end ? Json(iso_local_seconds(*outage.end)) : Json();
            entry["still_down"] = !outage.end.has_value();
            entry["seconds"] = outage.seconds;
            entry["probes_lost"] = outage.lost;
            outages.push_back(std::move(entry));
        }
        target["outages"] = std::move(outages);
        targets.push_back(std::move(target));
    }
    document["targets"] = std::move(targets);
    return document;
}

std::string PingRunner::snapshot() const
{
    std::string text;
    StringBuf buffer(text);
    std::ostream output(&buffer);
    std::lock_guard guard(state_->lock);
    if (state_->report)
    {
        // Room for the files and a few hundred bytes of headings and statistics per target.
        std::size_t size = state_->report->size();
        for (const auto& [key, file] : state_->target_reports)
            size += file.size() + 1024;
        text.reserve(size);
    }
    state_->write_to(output);
    return text;
}

void PingRunner::write_to(std::ostream& output) const
{
    state_->write_to(output);
}

std::filesystem::path PingRunner::save(const std::filesystem::path& folder, const std::string& filename) const
{
    return platform::write_new_file(folder, filename, [&](std::FILE* file, const std::filesystem::path& path) {
        FileBuf buffer(file);
        std::ostream output(&buffer);
        {
            std::lock_guard guard(state_->lock);
            state_->write_to(output);
        }
        output.flush();
        if (!output)
            throw_errno("Cannot write " + path_to_utf8(path));
    });
}

void PingRunner::close()
{
    std::lock_guard guard(state_->lock);
    state_->report.reset();
    state_->target_reports.clear();
    state_->target_samples.clear();
}

std::mutex& PingRunner::lock() const
{
    return state_->lock;
}

std::optional<std::string> PingRunner::source_ip() const
{
    std::lock_guard guard(state_->lock);
    return state_->source_ip;
}

std::optional<std::string> PingRunner::gateway() const
{
    std::lock_guard guard(state_->lock);
    return state_->gateway;
}

int PingRunner::failures() const
{
    return state_->failures.load();
}

void PingRunner::add_failure()
{
    ++state_->failures;
}

} // namespace hopwatch
