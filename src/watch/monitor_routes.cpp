/*
 * Answers the browser's history and watch requests. monitor_routes returns a handler that picks
 * the route by path, turns the query text into a RangeQuery, reads the matching spans from a
 * HistoryStore and renders them as JSON or CSV. Totals per host and per hop come from merging
 * spans into one bucket and running it through figures. The number of spans is checked after the
 * read and before rendering. Bad input leaves the handler as a UserError, which its caller has to
 * turn into an answer.
 */
#include "watch/monitor_routes.h"

#include "common/hex.h"
#include "common/user_error.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>

namespace hopwatch
{

namespace
{

// 800 days: the longest the hourly roll-ups are kept.
constexpr HistoryTime LONGEST_RANGE = 800 * HISTORY_DAY;
// Spans one answer may carry; a longer read must pick a coarser level.
constexpr std::size_t MAX_SPANS = 2'000'000;

// Form decoding: "a%2Cb+c" becomes "a,b c". A percent sign without two hex digits after it stays
// as it is, so "50%" is kept. The resulting bytes need not be valid UTF-8.
std::string decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '+')
            out += ' ';
        else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0)
        {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

// Splits before decoding, so an encoded %26 or %3D stays part of its name or value. A name without
// "=" gets an empty value, and the last of several equal names wins: "level=raw&level=hour" leaves
// hour.
std::map<std::string, std::string> query_fields(std::string_view query)
{
    std::map<std::string, std::string> fields;
    while (!query.empty())
    {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        fields[decoded(pair.substr(0, equals))] =
            equals == std::string_view::npos ? std::string() : decoded(pair.substr(equals + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return fields;
}

HistoryTime time_field(const std::map<std::string, std::string>& fields, const char* name)
{
    const auto found = fields.find(name);
    if (found == fields.end())
        throw UserError(std::string("Give ") + name + " in milliseconds since 1970 (UTC).");
    HistoryTime value = 0;
    const std::string& text = found->second;
    // from_chars skips no white space and stops at the first character that does not fit, so the
    // end test is what refuses "1000ms" or "1e3". Empty text and a number too large for
    // HistoryTime come back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw UserError(std::string(name) + " must be a whole number of milliseconds since 1970 (UTC).");
    return value;
}

// A checked query: range_query returns it only with 0 <= from < to, both in milliseconds since
// 1970 UTC. An empty level means the query named none.
struct RangeQuery
{
    HistoryTime from = 0;
    HistoryTime to = 0;
    std::optional<HistoryLevel> level;
    std::vector<std::string> hosts;
    std::string hops_of; // the target whose hops get a table too; empty: none
};

RangeQuery range_query(std::string_view query)
{
    const std::map<std::string, std::string> fields = query_fields(query);
    RangeQuery range;
    range.from = time_field(fields, "from");
    range.to = time_field(fields, "to");
    // Equal bounds are refused too. Because both times are at least 0 and to is the larger, the
    // subtraction below cannot overflow.
    if (range.to <= range.from)
        throw UserError("The range must end after it starts.");
    if (range.to - range.from > LONGEST_RANGE)
        throw UserError("Pick a range of at most 800 days.");
    // "level=" with nothing after it counts as not given; an unknown word is an error.
    if (const auto level = fields.find("level"); level != fields.end() && !level->second.empty())
    {
        if (level->second == "raw")
            range.level = HistoryLevel::raw;
        else if (level->second == "minute")
            range.level = HistoryLevel::minute;
        else if (level->second == "hour")
            range.level = HistoryLevel::hour;
        else
            throw UserError("level must be raw, minute or hour.");
    }
    // A value with a space in it is passed over without an error and the answer then has no hop
    // table. The value is already decoded, so "+" counts as a space here.
    if (const auto hops = fields.find("hops"); hops != fields.end() && hops->second.find(' ') == std::string::npos)
        range.hops_of = hops->second;
    if (const auto hosts = fields.find("hosts"); hosts != fields.end())
    {
        std::string_view rest = hosts->second;
        // Empty names are skipped: "a,,b," gives a and b. The value was decoded as a whole, so %2C
        // separates names just as a plain comma does.
        while (!rest.empty())
        {
            const std::size_t comma = rest.find(',');
            if (const std::string_view host = rest.substr(0, comma); !host.empty())
                range.hosts.emplace_back(host);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return range;
}

// null keeps a figure that does not exist apart from a measured 0.
Json number_or_null(const std::optional<double>& value)
{
    return value ? Json(*value) : Json();
}

// The CSV counterpart of number_or_null: a missing figure becomes an empty cell.
std::string number_text(const std::optional<double>& value)
{
    if (!value)
        return {};
    char text[32];
    // Gives the shortest text that reads back as the same double, with a decimal point in every
    // locale, so the columns cannot be split by a decimal comma.
    const auto [end, error] = std::to_chars(text, text + sizeof text, *value);
    return error == std::errc() ? std::string(text, end) : std::string();
}

// 2027-01-03T10:15:00.000Z
std::string utc_text(HistoryTime time)
{
    // Calendar arithmetic, not gmtime_r, which Windows lacks.
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(time)};
    // floor rounds towards the past, so the rest of the day is never negative. 90061001 ms is day
    // 1 plus 3661001 ms and prints as 1970-01-02T01:01:01.001Z.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss clock{at - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// A bucket without probes counts as 0 percent, which also avoids dividing by zero. 3 lost of 8
// give 37.5.
double loss_of(const HistoryBucket& bucket)
{
    return bucket.count == 0 ? 0.0 : 100.0 * static_cast<double>(bucket.lost) / static_cast<double>(bucket.count);
}

// Shared by the host table and the hop table, so both use the same field names; the caller adds
// "host" or "hop".
Json figures(const HistoryBucket& bucket)
{
    return Json{{"count", bucket.count},
                {"lost", bucket.lost},
                {"loss_percent", loss_of(bucket)},
                {"min", number_or_null(bucket.min)},
                {"avg", number_or_null(bucket.average())},
                {"max", number_or_null(bucket.max)},
                {"jitter", number_or_null(bucket.jitter())}};
}

// The limit holds for all hosts together: 20 hosts with 100000 spans each just pass, one span more
// fails.
void check_size(const HistoryRange& range)
{
    std::size_t spans = 0;
    for (const auto& [host, buckets] : range.hosts)
        spans += buckets.size();
    if (spans > MAX_SPANS)
        throw UserError("This range has too many samples at this level; pick a shorter range or a coarser level.");
}

Json range_json(const HistoryStore& store, const HistoryRange& range)
{
    Json series = Json::object();
    Json table = Json::array();
    for (const auto& [host, buckets] : range.hosts)
    {
        Json rows = Json::array();
        // Collects all of the host's spans, so the table row is computed from the merged data and
        // not by averaging the averages of the rows.
        HistoryBucket whole;
        for (const HistoryBucket& bucket : buckets)
        {
            // Rows carry no field names to keep the answer small; their order must match "columns"
            // in the document below.
            rows.push_back(Json::array({bucket.time, bucket.count, bucket.lost, number_or_null(bucket.min),
                                        number_or_null(bucket.average()), number_or_null(bucket.max),
                                        number_or_null(bucket.jitter())}));
            whole.add(bucket);
        }
        series[host] = std::move(rows);
        Json entry = figures(whole);
        entry["host"] = host;
        table.push_back(std::move(entry));
    }
    Json outages = Json::array();
    // Only the time range is passed, so outages of hosts outside the query's host list can appear
    // too. An outage or run without an end gets null.
    for (const HistoryOutage& outage : store.outages(range.from, range.to))
        outages.push_back(Json{{"host", outage.host},
                               {"start", outage.start},
                               {"end", outage.end ? Json(*outage.end) : Json()},
                               {"lost", outage.lost}});
    Json runs = Json::array();
    for (const HistoryRun& run : store.runs(range.from, range.to))
        runs.push_back(Json{{"start", run.start}, {"end", run.end ? Json(*run.end) : Json()}, {"note", run.note}});
    return Json{{"format", "hopwatch-history"},
                {"level", history_level_name(range.level)},
                {"from", range.from},
                {"to", range.to},
                {"columns", Json::array({"time", "count", "lost", "min", "avg", "max", "jitter"})},
                {"series", std::move(series)},
                {"table", std::move(table)},
                {"outages", std::move(outages)},
                {"runs", std::move(runs)},
                {"problem", store.problem()}};
}

// Per hop of `host`: its figures over the range, hop by hop.
Json hops_json(const HistoryStore& store, const HistoryRange& range, const std::string& host)
{
    // Reads at the level of the main range, so hop figures and host figures rest on the same kind
    // of span.
    const std::map<int, std::vector<HistoryBucket>> hops = store.read_hops(range.from, range.to, host, range.level);
    // The copy holds the host spans plus the hop spans, so the limit covers both: 1500000 and
    // 600000 are refused together although each would fit alone.
    HistoryRange spans = range;
    for (const auto& [hop, buckets] : hops)
        spans.hosts[history_hop_key(host, hop)] = buckets;
    check_size(spans);
    Json table = Json::array();
    for (const auto& [hop, buckets] : hops)
    {
        // Only the merged figures of a hop are sent; its single spans stay out of the answer.
        HistoryBucket whole;
        for (const HistoryBucket& bucket : buckets)
            whole.add(bucket);
        Json entry = figures(whole);
        entry["hop"] = hop;
        table.push_back(std::move(entry));
    }
    return Json{{"host", host}, {"table", std::move(table)}};
}

// Quotes only where a comma, quote or line break requires it, and doubles inner quotes: a "b"
// becomes "a ""b""".
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Built from the range that was read: 1000 to 2000 as CSV gives hopwatch-history-1000-2000.csv.
std::string download_name(const HistoryRange& range, const char* extension)
{
    return "hopwatch-history-" + std::to_string(range.from) + "-" + std::to_string(range.to) + extension;
}

} // namespace

std::string history_csv(const HistoryRange& range)
{
    std::ostringstream out;
    // The order of these names must match the order of the values written below. Each time appears
    // twice, as readable UTC and as exact milliseconds.
    out << "host,time,time_ms,level,count,lost,loss_percent,min_ms,avg_ms,max_ms,jitter_ms\r\n";
    for (const auto& [host, buckets] : range.hosts)
        for (const HistoryBucket& bucket : buckets)
            out << csv_field(host) << ',' << utc_text(bucket.time) << ',' << bucket.time << ','
                << history_level_name(range.level) << ',' << bucket.count << ',' << bucket.lost << ','
                << number_text(loss_of(bucket)) << ',' << number_text(bucket.min) << ','
                << number_text(bucket.average()) << ',' << number_text(bucket.max) << ','
                << number_text(bucket.jitter()) << "\r\n";
    return out.str();
}

MonitorRoutes monitor_routes(std::shared_ptr<WatchBoard> board, std::function<HistoryTime()> clock)
{
    // Captures copies, so the handler keeps the board alive for as long as it exists itself.
    return [board, clock](bool post, std::string_view path, std::string_view query, const Json& body) {
        if (path == "/api/watch")
        {
            if (post)
            {
                // The current settings go in beside the body. An exception from either call skips
                // the ok answer.
                board->request(watch_request(body, board->settings()));
                return MonitorAnswer{200, "application/json", Json{{"ok", true}}.dump(), {}};
            }
            return MonitorAnswer{
                200, "application/json", board->status().dump(-1, ' ', true, Json::error_handler_t::replace), {}};
        }
        // From here on only reads are served, so a POST to a history path is answered like an
        // unknown path.
        if (post)
            return MonitorAnswer{404, "application/json", Json{{"error", "Not found"}}.dump(), {}};
        const bool csv = path == "/api/history/export.csv";
        const bool json_download = path == "/api/history/export.json";
        if (path != "/api/history" && !csv && !json_download)
            return MonitorAnswer{404, "application/json", Json{{"error", "Not found"}}.dump(), {}};
        // Parsed before the store is opened, so a bad query costs no database work.
        const RangeQuery query_range = range_query(query);
        HistoryOptions options;
        options.read_only = true;
        options.clock = clock;
        const HistoryStore reader(board->history_path(), options);
        const HistoryRange range = reader.read(query_range.from, query_range.to, query_range.level, query_range.hosts);
        // Must run before either format is built, since rendering multiplies the memory the spans
        // already take.
        check_size(range);
        // Leaves before the watch status and the hop table are added: the CSV holds spans only,
        // and "hops" has no effect on it.
        if (csv)
            return MonitorAnswer{200, "text/csv; charset=utf-8", history_csv(range), download_name(range, ".csv")};
        Json document = range_json(reader, range);
        document["watch"] = board->status();
        if (!query_range.hops_of.empty())
            document["hops"] = hops_json(reader, range, query_range.hops_of);
        // A hops name from the query can hold bytes that are not UTF-8. A strict dump would throw
        // on them; replace writes U+FFFD instead.
        MonitorAnswer answer{200, "application/json", document.dump(-1, ' ', true, Json::error_handler_t::replace), {}};
        // The name is the only difference between the export and the plain history answer.
        if (json_download)
            answer.download_name = download_name(range, ".json");
        return answer;
    };
}

} // namespace hopwatch
