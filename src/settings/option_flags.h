#pragma once

#include "common/json.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace hopwatch
{

// The on/off options of a run. A new one is a value here and a row in OPTION_FLAGS; the run form,
// requests, settings, snapshot, trace command line, import and window boxes follow the table. Outside
// C++ it needs its key in src/services/snapshot_keys.json and the page's Snapshot type (web/app.js),
// and its box in web/index.html (an input with the key as id and a data-flag attribute).
enum class OptionFlag
{
    public_info,
    trace_all_ips,
    include_local_info,
    include_nslookup,
    enable_tracert,
    enable_tracetcp,
    every_hop,
};

inline constexpr std::size_t OPTION_FLAG_COUNT = 7;

// Whether the settings file keeps a flag.
enum class Remembered
{
    no,
    on_change,  // saved whenever a form flag changes, read when the window or serve starts
    every_save, // as on_change, and written by every save of the file, after output_folder
};

// What sets a flag when a report is imported; a flag that is not imported keeps its value.
enum class ReportSign
{
    none,
    icmp_command,        // a tracert command
    tcp_command,         // a tracetcp command
    all_answers_heading, // a "--host — IPv4 a.b.c.d--" heading
    dns_lookup,          // an nslookup command, or a ping report's "Include DNS Lookup : yes"
    line,                // the row's report_line, exactly
};

inline constexpr std::size_t REPORT_SIGN_COUNT = 6;

// The window's card of a flag's box; the browser page has the same cards.
enum class FlagCard
{
    ip_information,
    dns_lookup,
    trace_route,
    beside_start_ping, // not a card: the action row, after Start Ping
};

struct OptionFlagInfo
{
    OptionFlag flag;
    std::string_view key; // in settings, requests, snapshots, imports and report documents
    bool on_by_default;
    bool required; // a start request must give it
    Remembered remembered;
    ReportSign report_sign;
    std::string_view report_line;  // for ReportSign::line
    bool absent_import_resets;     // an import without it sets the default; else the form keeps its value
    std::string_view trace_option; // hopwatch trace's option that sets the other value; empty: none
    std::string_view trace_help;
    // The window's box: label, tooltip (%1, %2: filled in by the window), object name, width, place.
    std::string_view label;
    std::string_view tooltip;
    std::string_view widget;
    int width;
    FlagCard card;
    int column;
};

// In snapshot order.
inline constexpr std::array<OptionFlagInfo, OPTION_FLAG_COUNT> OPTION_FLAGS{{
    {OptionFlag::public_info,
     "public_info",
     true,
     true,
     Remembered::no,
     ReportSign::none,
     {},
     false,
     "--no-public-info",
     "ask only the plain public-IP service, without the detailed information",
     "Public IP Info",
     "Show detailed information from %1. When off or unavailable, %2 supplies the Public IP for the display, "
     "report, and filename.",
     "public_info_box",
     140,
     FlagCard::ip_information,
     0},
    {OptionFlag::trace_all_ips,
     "trace_all_ips",
     false,
     true,
     Remembered::every_save,
     ReportSign::all_answers_heading,
     {},
     false,
     "--all-ips",
     "trace every IPv4 answer of a host name instead of the name",
     "Trace All DNS Lookup IPs",
     "For domains, trace only the distinct IPv4 answers, instead of tracing the domain directly. IP targets are "
     "traced once. Off on first launch; your choice is remembered.",
     "trace_all_ips_box",
     140,
     FlagCard::dns_lookup,
     1},
    {OptionFlag::include_local_info,
     "include_local_info",
     true,
     false,
     Remembered::on_change,
     ReportSign::none,
     {},
     false,
     "--no-lan",
     "leave the local network details out of the report",
     "LAN Network Info",
     "Include local IP, gateway, and DNS server information in the display and report.",
     "local_info_box",
     140,
     FlagCard::ip_information,
     1},
    {OptionFlag::include_nslookup,
     "include_nslookup",
     true,
     false,
     Remembered::on_change,
     ReportSign::dns_lookup,
     {},
     true,
     "--no-dns",
     "leave the DNS lookups out of the report",
     "Include DNS Lookup",
     "Include DNS lookup output in the information panel and report. Trace All DNS Lookup IPs still resolves "
     "domains internally when this is off.",
     "nslookup_box",
     140,
     FlagCard::dns_lookup,
     0},
    {OptionFlag::enable_tracert,
     "enable_tracert",
     true,
     true,
     Remembered::no,
     ReportSign::icmp_command,
     {},
     false,
     "--no-icmp",
     "no ICMP traceroutes",
     "ICMP Trace Route",
     "Run %1 in the left output pane.",
     "tracert_box",
     140,
     FlagCard::trace_route,
     0},
    // On by default only where TCP traceroutes can run; --tcp asks for them anyway.
    {OptionFlag::enable_tracetcp,
     "enable_tracetcp",
     true,
     true,
     Remembered::no,
     ReportSign::tcp_command,
     {},
     false,
     "--no-tcp",
     "no TCP traceroutes",
     "TCP Trace Route",
     "Run TCP traceroutes concurrently in the right pane. May "
     "require %1.",
     "tracetcp_box",
     128,
     FlagCard::trace_route,
     1},
    // A ping also watches every hop on the way to each destination.
    {OptionFlag::every_hop,
     "every_hop",
     false,
     false,
     Remembered::on_change,
     ReportSign::none,
     {},
     false,
     {},
     {},
     "Every hop",
     "Ping every hop on the way to each destination (up to 16), as mtr does: a table of loss and round trips per "
     "hop, and the chart of the hop you pick. Your choice is remembered.",
     "every_hop_box",
     96,
     FlagCard::beside_start_ping,
     0},
}};

// The order of older outputs that kept it: `hopwatch trace --help` (the flags with a trace_option),
// and the keys of an import (the flags with a report_sign).
inline constexpr std::array<OptionFlag, 6> TRACE_HELP_ORDER{
    OptionFlag::enable_tracetcp,  OptionFlag::enable_tracert,     OptionFlag::trace_all_ips,
    OptionFlag::include_nslookup, OptionFlag::include_local_info, OptionFlag::public_info,
};
inline constexpr std::array<OptionFlag, 4> IMPORT_ORDER{
    OptionFlag::enable_tracert,
    OptionFlag::enable_tracetcp,
    OptionFlag::trace_all_ips,
    OptionFlag::include_nslookup,
};

constexpr const OptionFlagInfo& option_flag(OptionFlag flag)
{
    return OPTION_FLAGS[static_cast<std::size_t>(flag)];
}

constexpr bool table_in_enum_order()
{
    for (std::size_t i = 0; i < OPTION_FLAGS.size(); ++i)
        if (static_cast<std::size_t>(OPTION_FLAGS[i].flag) != i)
            return false;
    return true;
}
static_assert(table_in_enum_order(), "OPTION_FLAGS lists every flag once, in the order of OptionFlag");

template <std::size_t N>
constexpr bool lists_exactly(const std::array<OptionFlag, N>& order, bool (*wanted)(const OptionFlagInfo&))
{
    std::size_t count = 0;
    for (const OptionFlagInfo& info : OPTION_FLAGS)
    {
        if (!wanted(info))
            continue;
        ++count;
        bool found = false;
        for (const OptionFlag flag : order)
            found = found || flag == info.flag;
        if (!found)
            return false;
    }
    return count == N;
}
static_assert(lists_exactly(TRACE_HELP_ORDER, [](const OptionFlagInfo& info) { return !info.trace_option.empty(); }),
              "TRACE_HELP_ORDER lists the flags with a trace option");
static_assert(lists_exactly(IMPORT_ORDER,
                            [](const OptionFlagInfo& info) { return info.report_sign != ReportSign::none; }),
              "IMPORT_ORDER lists the flags that an import sets");

// One value per option flag: what a run form, a request and a runner carry.
class OptionFlags
{
public:
    // Every flag at its default.
    constexpr OptionFlags()
    {
        for (const OptionFlagInfo& info : OPTION_FLAGS)
            values_[static_cast<std::size_t>(info.flag)] = info.on_by_default;
    }

    constexpr bool& operator[](OptionFlag flag) { return values_[static_cast<std::size_t>(flag)]; }
    constexpr bool operator[](OptionFlag flag) const { return values_[static_cast<std::size_t>(flag)]; }

    // The same flags with one set.
    constexpr OptionFlags with(OptionFlag flag, bool on) const
    {
        OptionFlags copy = *this;
        copy[flag] = on;
        return copy;
    }

    friend constexpr bool operator==(const OptionFlags&, const OptionFlags&) = default;

private:
    std::array<bool, OPTION_FLAG_COUNT> values_{};
};

// The defaults with the remembered flags as the settings file has them.
OptionFlags remembered_flags(const Json& settings);

// The on_change flags of `flags` by key, in table order: what a form change saves.
Json changed_flag_settings(const OptionFlags& flags);

// Each flag's key with its value, in table order.
Json flag_values(const OptionFlags& flags);

} // namespace hopwatch
