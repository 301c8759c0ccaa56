/*
 * Checks how the window imports reports and handles its output folder, from the user's choice
 * through to widgets, status line and settings file. Each test makes an App from the fixture and
 * puts the answer for the next file or folder dialog into dialogs_ before calling the action; an
 * empty answer stands for a cancelled dialog. Message boxes gather in dialogs_.shown and opened
 * folders in opened_folders_, so a test that repeats an action has to clear the former or count on
 * from what is there. Settings are read back with load_settings, which shows that a change was
 * saved and not just displayed.
 */
#include "window_fixture.h"
#include "window_widgets.h"

#include "common/path_text.h"
#include "settings/settings.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <fstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

using ImportFolderTest = WindowTest;

TEST_F(ImportFolderTest, ImportedReportsSetDestinationsAndOptions)
{
    struct Case
    {
        const char* file;
        std::string destinations;
        std::string ports;
        bool tracert;
        bool tracetcp;
        bool trace_all;
        std::string status_end;
    };
    // The port entry lists each port once, in order of first appearance: destinations on 443, 80
    // and 443 give "443,80". The ping report's destinations carry no port, and the entry reads
    // 443.
    const std::vector<Case> cases = {
        {"ping_report.txt", "example.com, 192.0.2.7", "443", false, false, false,
         "Use Start Ping to repeat the ping test."},
        {"report_two_ports.txt", "example.com:443, example.com:80, 192.0.2.10:443", "443,80", true, true, false,
         "Ready to start."},
        {"report_all_answers.txt", "multi.example:443, multi.example:80", "443,80", true, true, true,
         "Ready to start."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        // TCP traceroutes cannot run here: the import sets the box all the same.
        App& app = make(FakeCommands{}.make(), "TCP tracing requires the traceroute program.");
        // Both boxes start opposite to the expected result, so a pass proves that the import set
        // them.
        ui(app).tracert_box->setChecked(!c.tracert);
        ui(app).tracetcp_box->setChecked(!c.tracetcp);
        dialogs_.next_file = QString::fromStdString(trace_fixture(c.file));
        app.import_destinations();
        EXPECT_TRUE(dialogs_.shown.empty());
        EXPECT_EQ(ui(app).targets->toPlainText().toStdString(), c.destinations);
        EXPECT_EQ(ui(app).port_entry->text().toStdString(), c.ports);
        EXPECT_EQ(ui(app).tracert_box->isChecked(), c.tracert);
        EXPECT_EQ(ui(app).tracetcp_box->isChecked(), c.tracetcp);
        EXPECT_EQ(ui(app).port_entry->isEnabled(), c.tracetcp);
        EXPECT_EQ(ui(app).trace_all_ips_box->isChecked(), c.trace_all);
        EXPECT_EQ(app.status().toStdString(),
                  std::string("Imported destinations and settings from ") + c.file + ". " + c.status_end);
        // Remembered in the settings file.
        EXPECT_EQ(setting_flag(load_settings(), "trace_all_ips", !c.trace_all), c.trace_all);
    }
}

TEST_F(ImportFolderTest, BrowserUploadAppliesTheSameWay)
{
    App& app = make();
    ui(app).nslookup_box->setChecked(false);
    // Goes in below the file dialog and the report parser, with options already in JSON. The port
    // is a number here and must still appear as text in the entry.
    app.apply_import(Json{{"destinations", "192.0.2.5"},
                          {"port", 8443},
                          {"enable_tracert", true},
                          {"enable_tracetcp", false},
                          {"trace_all_ips", false}},
                     QStringLiteral("browser upload"));
    EXPECT_EQ(ui(app).targets->toPlainText(), "192.0.2.5");
    EXPECT_EQ(ui(app).port_entry->text(), "8443");
    EXPECT_TRUE(ui(app).nslookup_box->isChecked()); // on when the import does not say
    EXPECT_EQ(app.status(), "Imported destinations and settings from browser upload. Ready to start.");
    // With false as the fallback, this passes only if the box's new state was saved.
    EXPECT_TRUE(setting_flag(load_settings(), "include_nslookup", false));
}

TEST_F(ImportFolderTest, FailedOrCancelledImportChangesNothing)
{
    App& app = make();
    ui(app).targets->setPlainText("keep.example");
    // Cancelling is not an error, so no message box may appear.
    dialogs_.next_file.clear();
    app.import_destinations();
    EXPECT_TRUE(dialogs_.shown.empty());

    std::ofstream(root_ / "empty.txt") << "nothing useful here\n";
    // Two ways to fail: a file that does not exist, and one that can be read but holds nothing to
    // import.
    for (const fs::path& file : {root_ / "missing.txt", root_ / "empty.txt"})
    {
        SCOPED_TRACE(file.string());
        dialogs_.shown.clear();
        dialogs_.next_file = QString::fromStdString(file.string());
        app.import_destinations();
        // An assertion that ends the test, because the next lines read the first entry.
        ASSERT_EQ(dialogs_.shown.size(), 1u);
        EXPECT_EQ(dialogs_.shown[0].title, "Could not import report");
        EXPECT_FALSE(dialogs_.shown[0].text.isEmpty());
        EXPECT_EQ(ui(app).targets->toPlainText(), "keep.example");
    }
}

TEST_F(ImportFolderTest, OpeningTheOutputFolderCreatesItFirst)
{
    App& app = make();
    // Neither level exists yet, so opening has to create both.
    app.set_output_folder(root_ / "new" / "reports");
    app.open_output_folder();
    EXPECT_TRUE(fs::is_directory(app.output_folder()));
    ASSERT_EQ(opened_folders_.size(), 1u);
    EXPECT_EQ(opened_folders_[0], app.output_folder());
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(app.status(), "Output Folder: " + QString::fromStdString(app.output_folder().string()));

    // A plain file in the path makes creating the folder fail. The count of opened folders then
    // stays at 1, which shows that the opener is not called for a folder that could not be made.
    std::ofstream(root_ / "file") << "x";
    app.set_output_folder(root_ / "file" / "reports");
    app.open_output_folder();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Could not open Output Folder");
    EXPECT_EQ(opened_folders_.size(), 1u);
}

TEST_F(ImportFolderTest, WithoutAFileManagerTheStatusLineSaysWhereTheFolderIs)
{
    AppOptions without = options();
    // Returning false tells the app that nothing could open the folder, although the folder itself
    // is fine.
    without.open_folder = [](const fs::path&) { return false; };
    App& app = make(std::move(without));
    app.set_output_folder(root_ / "reports");
    app.open_output_folder();
    // A message box would hold the desktop (and a browser's request) until someone closed it there.
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(app.status(),
              "No file manager could open the Output Folder: " + QString::fromStdString((root_ / "reports").string()));
}

TEST_F(ImportFolderTest, ChoosingAFolderRemembersIt)
{
    App& app = make();
    // The cancelled choice comes first: the output folder must stay as it was.
    dialogs_.next_folder.clear();
    const fs::path before = app.output_folder();
    app.choose_output_folder();
    EXPECT_EQ(app.output_folder(), before);

    const fs::path chosen = root_ / "chosen";
    dialogs_.next_folder = QString::fromStdString(chosen.string());
    app.choose_output_folder();
    EXPECT_EQ(app.output_folder(), chosen);
    EXPECT_EQ(app.status().toStdString(), "Output Folder: " + chosen.string());
    EXPECT_EQ(setting_output_folder(load_settings()), chosen);
    EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(ImportFolderTest, NonAsciiFoldersAndReportsWork)
{
    // The names hold characters of two, three and four UTF-8 bytes, since code that copes with one
    // length may still break on another.
    for (const std::string name : {"Berichte \xC3\xA4", "\xE5\xA0\xB1\xE5\x91\x8A", "\xF0\x9F\x93\x81 reports"})
    {
        SCOPED_TRACE(name);
        dialogs_.shown.clear();
        App& app = make();
        // Converted explicitly because a path built from a plain narrow string is read in the
        // system's own encoding, which need not be UTF-8.
        const fs::path chosen = root_ / path_from_utf8(name);
        dialogs_.next_folder = QString::fromStdString(path_to_utf8(chosen));
        app.choose_output_folder();
        EXPECT_EQ(app.output_folder(), chosen);
        EXPECT_EQ(setting_output_folder(load_settings()), chosen);

        ui(app).targets->setPlainText("192.0.2.9");
        app.start();
        // The report's path is read only once the run has ended and the file has been written.
        wait_until_idle();
        const fs::path saved = app.controller().last_report();
        EXPECT_EQ(saved.parent_path(), chosen);
        // Stops here if there is no report, since the rename below would throw.
        ASSERT_TRUE(fs::exists(saved));

        // A report whose own name is not ASCII imports from there too.
        const fs::path renamed = chosen / path_from_utf8("rapport \xC3\xA9.txt");
        fs::rename(saved, renamed);
        dialogs_.next_file = QString::fromStdString(path_to_utf8(renamed));
        app.import_destinations();
        // The streamed text is evaluated only when the check fails, and then there is a first
        // entry to read.
        EXPECT_TRUE(dialogs_.shown.empty()) << dialogs_.shown[0].text.toStdString();
        // The status names the file alone, without its folder, and the accented letter must come
        // through unchanged.
        EXPECT_EQ(app.status().toStdString(),
                  "Imported destinations and settings from rapport \xC3\xA9.txt. Ready to start.");
        EXPECT_EQ(ui(app).targets->toPlainText().toStdString(), "192.0.2.9");
    }
}

} // namespace
} // namespace hopwatch::test
