// The run panel on its own: what it keeps of long runs, when it says it changed, where failures go.
#include "session/run_panel.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

// Stands in for the window side of the panel. It adds up the text of each lane, and the window
// switch decides whether an error counts as shown.
class Recorder : public PanelObserver
{
public:
    // The lane's number is the index, so it has to stay within 0 to 2. Lane::left is 1, which is
    // where the pane test looks.
    void pane_appended(Lane lane, const std::string& text) override { appended[static_cast<int>(lane)] += text; }
    bool show_error(const std::string& title, const std::string& text) override
    {
        // With no window the answer is false and nothing is recorded, which tells the panel to put
        // the text on its status line instead.
        if (!window)
            return false;
        errors.push_back(title + ": " + text);
        return true;
    }

    bool window = false;
    std::string appended[3];
    std::vector<std::string> errors;
};

// Runs nothing: the events are the test's.
OperationSeams no_commands()
{
    OperationSeams seams;
    seams.commands = DiagnosticCommands{};
    seams.tcp_traceroute_missing = [] { return std::string(); };
    return seams;
}

class RunPanelTest : public ::testing::Test
{
protected:
    // A test calls this once before it uses the panel. The save callback reads save_fails at the
    // time of each save, so a test can switch failures on after the panel is built.
    RunPanel& make()
    {
        panel_ = std::make_unique<RunPanel>(
            controller_, Json{{"output_folder", "/reports"}},
            [this](const fs::path&, const OptionFlags&, const Json&) -> std::optional<std::string> {
                if (save_fails)
                    throw std::runtime_error("disk full");
                return std::nullopt;
            });
        panel_->set_observer(&recorder_);
        return *panel_;
    }

    // Members are destroyed in reverse order, so the panel goes before the recorder and the
    // controller it was given. Keep panel_ last.
    OperationController controller_{no_commands()};
    Recorder recorder_;
    bool save_fails = false;
    std::unique_ptr<RunPanel> panel_;
};

TEST_F(RunPanelTest, APaneKeepsItsNewestTextFromALineStartAndTheViewGetsAllOfIt)
{
    RunPanel& panel = make();
    // With its line end each piece is 1000 bytes, so a cut in the middle of a line shows at once
    // in the kept text.
    const std::string line(999, 'x');
    std::size_t sent = 0;
    // More than twice the limit goes in, so the pane cannot pass by keeping everything.
    while (sent <= 2 * RunPanel::TRACE_PANE_LIMIT)
    {
        panel.handle(LaneText{Lane::left, line + "\n"});
        sent += line.size() + 1;
    }
    panel.handle(LaneText{Lane::left, "last line\n"});
    const std::string& kept = panel.pane(Lane::left);
    EXPECT_LE(kept.size(), RunPanel::TRACE_PANE_LIMIT);
    // The lower bound rules out a trim that throws away nearly all of the text: at least half the
    // limit has to stay.
    EXPECT_GE(kept.size(), RunPanel::TRACE_PANE_LIMIT / 2);
    EXPECT_EQ(kept.substr(0, line.size() + 1), line + "\n") << "cut at a line start";
    EXPECT_EQ(kept.substr(kept.size() - 10), "last line\n");
    // The observer got every byte, including the 10 of the last line. Trimming shortens what the
    // panel keeps, not what it announces.
    EXPECT_EQ(recorder_.appended[1].size(), sent + 10);
    EXPECT_TRUE(panel.pane(Lane::info).empty());
}

TEST_F(RunPanelTest, AHostKeepsTheChartsWindowOfSamplesAndTheirText)
{
    RunPanel& panel = make();
    // 25 samples more than the window, so samples 1 to 25 have to go and 26 becomes the oldest.
    const std::size_t total = RunPanel::SAMPLES_PER_HOST + 25;
    for (std::size_t n = 1; n <= total; ++n)
    {
        PingSample sample;
        sample.lane = Lane::left;
        sample.host = "192.0.2.1";
        sample.sequence = static_cast<long long>(n);
        sample.short_time = "12:00:00";
        sample.ms = 1.5;
        sample.text = "reply " + std::to_string(n) + "\n";
        panel.handle(sample);
    }
    const Json ping = panel.view(true).ping();
    const Json& host = ping.at("left").at(0);
    EXPECT_EQ(host.at("host"), "192.0.2.1");
    ASSERT_EQ(host.at("samples").size(), RunPanel::SAMPLES_PER_HOST);
    EXPECT_EQ(host.at("samples").front().at(0), 26);
    // The host's text has to lose exactly the lines of the dropped samples. Their lengths differ,
    // "reply 9" against "reply 10", so a fixed number of bytes per sample would cut at the wrong
    // place.
    std::string text;
    for (std::size_t n = 26; n <= total; ++n)
        text += "reply " + std::to_string(n) + "\n";
    EXPECT_EQ(host.at("text"), text);
}

TEST_F(RunPanelTest, TracesAtATimeComeFromTheSettingsElseOne)
{
    // Only the first element names its type, and the bare braces after it take that type. A value
    // out of range is not clamped: 40 gives 1, as does true, which is not taken for a number.
    for (const auto& [settings, jobs] : {std::pair{Json::object(), 1},
                                         {Json{{"trace_jobs", 8}}, 8},
                                         {Json{{"trace_jobs", 40}}, 1},
                                         {Json{{"trace_jobs", true}}, 1}})
    {
        SCOPED_TRACE(settings.dump());
        EXPECT_EQ(RunPanel(controller_, settings, nullptr).form().jobs, jobs);
    }
}

TEST_F(RunPanelTest, TheRevisionMovesWithEveryChangeOnly)
{
    RunPanel& panel = make();
    const std::uint64_t first = panel.revision();
    panel.edit_destinations("example.test");
    const std::uint64_t second = panel.revision();
    EXPECT_GT(second, first);
    // The same text again, and then a flag set to the value it already has. Neither may move the
    // revision, or readers would fetch an unchanged view.
    panel.edit_destinations("example.test");
    panel.edit_flag(OptionFlag::public_info, true);
    EXPECT_EQ(panel.revision(), second) << "nothing changed";
    panel.show_status("Ready");
    EXPECT_GT(panel.revision(), second);
}

TEST_F(RunPanelTest, AFailedSettingsSaveIsShownByAWindowElseOnTheStatusLine)
{
    RunPanel& panel = make();
    // The callback now throws instead of returning a message. The panel has to catch this, so the
    // edit itself does not fail.
    save_fails = true;
    panel.edit_flag(OptionFlag::trace_all_ips, true);
    EXPECT_EQ(panel.status(), "Settings not saved: disk full");

    recorder_.window = true;
    // Overwrites the earlier failure text, so that a message wrongly sent to the status line again
    // would be noticed.
    panel.show_status("Ready");
    panel.edit_flag(OptionFlag::include_nslookup, false);
    EXPECT_EQ(panel.status(), "Ready");
    EXPECT_EQ(recorder_.errors, std::vector<std::string>{"Settings not saved: disk full"});
    // Flags that are not remembered save nothing.
    panel.edit_flag(OptionFlag::enable_tracert, false);
    // Saving would still fail here, so an unchanged count shows that no save was tried.
    EXPECT_EQ(recorder_.errors.size(), 1u);
}


// What a pushed browser does with the changes: replays them onto the panes and the ping part it has.
struct Replica
{
    std::map<std::string, std::string> panes{{"info", ""}, {"left", ""}, {"right", ""}};
    Json ping = Json::object();

    // The keys present in a change tell its kind, and the order of the branches matters. A sample
    // can carry "pane" as well as "ping", so the pane branch has to leave out changes with "ping",
    // or the sample would never reach its host.
    void apply(const Json& change)
    {
        if (change.contains("panes"))
            for (auto& [lane, text] : panes)
                text.clear();
        else if (change.contains("pane") && !change.contains("ping"))
        {
            // A pane change either appends text or drops that many bytes from the front. Dropping
            // 3 from "ab\ncd\n" leaves "cd\n".
            std::string& text = panes[change.at("pane").get<std::string>()];
            if (change.contains("append"))
                text += change.at("append").get<std::string>();
            else
                text.erase(0, change.at("drop").get<std::size_t>());
        }
        else if (change.at("ping") == "reset")
            ping = Json::object();
        else if (change.contains("clear"))
            ping[change.at("ping").get<std::string>()] = Json::array();
        else if (change.contains("add"))
            ping[change.at("ping").get<std::string>()].push_back(change.at("add"));
        else
        {
            // "host" is the position in the lane's array, not a name, so hosts have to be added in
            // the order the panel added them.
            Json& host = ping.at(change.at("ping").get<std::string>()).at(change.at("host").get<std::size_t>());
            host.at("samples").push_back(change.at("sample"));
            host.at("text") = host.at("text").get<std::string>() + change.at("text").get<std::string>();
            // One old sample leaves for the one just added, and "drop" is the byte length of its
            // text. With "a\nb\n" kept, adding "c\n" and dropping 2 gives "b\nc\n".
            if (change.contains("drop"))
            {
                host.at("samples").erase(host.at("samples").begin());
                host.at("text") = host.at("text").get<std::string>().substr(change.at("drop").get<std::size_t>());
            }
            // These are sent whole and replace the old value. A change without the key leaves it
            // as it was.
            for (const char* key : {"summary", "outages"})
                if (change.contains(key))
                    host[key] = change.at(key);
            // The sample's text belongs in the lane's pane too, and "ping" names that lane.
            if (change.contains("pane"))
                panes[change.at("ping").get<std::string>()] += change.at("text").get<std::string>();
        }
    }
};

PingSample sample(const std::string& host, std::size_t sequence)
{
    PingSample sample;
    sample.lane = Lane::left;
    sample.host = host;
    sample.sequence = static_cast<long long>(sequence);
    sample.short_time = "12:00:00";
    sample.ms = 0.5;
    // Two lines and a multi-byte character now and then, so that byte counts matter.
    sample.text = "[12:00:00] reply " + std::to_string(sequence) + (sequence % 7 ? "\n" : " \xE2\x80\xA6\nmore\n");
    return sample;
}

// A copy of the panes and the ping part, brought up to date with the changes logged since, is what
// the panel holds then: every way the panel changes them is logged, trimmed fronts included.
TEST_F(RunPanelTest, ChangesSinceACopyRebuildThePanesAndThePingPart)
{
    RunPanel& panel = make();
    // The copy must not start empty, so that the changes are also tried on top of text and samples
    // the log no longer reports.
    panel.handle(LaneText{Lane::info, "before the copy\n"});
    panel.handle(sample("192.0.2.1", 1));
    Replica replica;
    const std::vector<std::pair<std::string, Lane>> lanes = {{"info", Lane::info}, {"left", Lane::left},
                                                            {"right", Lane::right}};
    for (const auto& [name, lane] : lanes)
        replica.panes[name] = panel.pane(lane);
    // The ping part comes together with its revision, so the log can be read from exactly that
    // point. No event may be handled between copying the panes and this call.
    auto [ping, revision] = panel.ping_at_revision()();
    replica.ping = ping;

    // The first host gets 30 samples more than the window and so drops 30. The second is new after
    // the copy, starts at 2 and drops 29, which covers adding a host as well.
    for (std::size_t n = 2; n <= RunPanel::SAMPLES_PER_HOST + 30; ++n)
    {
        panel.handle(sample("192.0.2.1", n));
        panel.handle(sample("192.0.2.2", n));
    }
    panel.handle(PingGateway{"192.0.2.254"});
    panel.handle(LaneText{Lane::right, "gateway note\n"});
    const std::string line(999, 'x');
    // Takes the info pane past its limit, so that dropped text is logged for a pane too.
    for (std::size_t sent = 0; sent <= RunPanel::TRACE_PANE_LIMIT; sent += line.size() + 1)
        panel.handle(LaneText{Lane::info, line + "\n"});

    // Empty if the log had already let go of some of these changes, and then there would be
    // nothing to replay.
    const std::optional<std::vector<Json>> changes = panel.changes()->since(revision);
    ASSERT_TRUE(changes);
    for (const Json& change : *changes)
        replica.apply(change);
    EXPECT_EQ(replica.ping, panel.view(true).ping());
    for (const auto& [name, lane] : lanes)
        EXPECT_EQ(replica.panes[name], panel.pane(lane)) << name;
    // A sample's text in its lane's pane is logged once, with the sample.
    std::size_t appends = 0;
    // contains is asked first because at throws on a missing key. The result counts as 0 or 1.
    for (const Json& change : *changes)
        appends += change.contains("append") && change.at("pane") == "left";
    EXPECT_EQ(appends, 0u);
}

TEST(ChangeLog, AReaderThatFellBehindTheKeptChangesIsToldSo)
{
    ChangeLog log;
    // A reader that is up to date gets an empty list, which is different from no list at all.
    EXPECT_EQ(log.since(0), std::vector<Json>{});
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(log.push(Json{{"n", n}}), static_cast<std::uint64_t>(n));
    // The given revision is the last one the reader has, so its own change is left out: from 1
    // come changes 2 and 3.
    EXPECT_EQ(log.since(1), (std::vector<Json>{Json{{"n", 2}}, Json{{"n", 3}}}));
    EXPECT_EQ(log.since(3), std::vector<Json>{});
    EXPECT_EQ(log.since(4), std::nullopt) << "a revision from another log";
    for (std::size_t n = 0; n < ChangeLog::KEPT; ++n)
        log.push(Json{{"n", 0}});
    // After KEPT more pushes the log holds changes 4 to KEPT + 3. A reader at 2 still needs change
    // 3, which is gone, while a reader at 3 gets everything that is kept.
    EXPECT_EQ(log.since(2), std::nullopt);
    EXPECT_EQ(log.since(3)->size(), ChangeLog::KEPT);
}

} // namespace
} // namespace hopwatch
