/*
 * Checks how settings are read, merged and saved, and where the program looks for its folders,
 * using real files in temporary directories. A typical settings test points LOCALAPPDATA at a
 * folder of its own, puts raw bytes in place, saves, and then examines the bytes, modes and file
 * types on disk. The cases separate two kinds of trouble: content that is no JSON object is copied
 * aside and replaced, while a file that cannot be read makes the save throw and stays put. The
 * environment belongs to the whole process, so these tests must not run on parallel threads.
 */
#include "settings/settings.h"

#include "../platform/env_guard.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

// Binary mode keeps CR LF visible to the tests. A file that cannot be opened reads as an empty
// string, so a missing file and an empty one look the same here.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent folders first. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file before the next line reads it.
void write_bytes(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every test gets its own LOCALAPPDATA.
class SettingsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("hopwatch-settings-" + std::to_string(random()));
        fs::create_directories(root_);
        // settings_path() follows this variable, so it has to be set before a test loads or saves.
        // Otherwise the user's own settings would be touched.
        env_.set("LOCALAPPDATA", root_.string());
    }

    void TearDown() override
    {
        std::error_code error;
        // Gives the owner access again before deleting, in case a test left the folder closed.
        // Both calls take an error code, so a failed cleanup does not throw out of the teardown.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(root_, error);
    }

    // Spelled out by hand instead of asking settings_path(), so that a wrong path there is
    // noticed.
    fs::path file() const { return root_ / "Hopwatch by vorn" / "settings.json"; }

    fs::path root_;
    EnvGuard env_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndFirstSaveCreatesIt)
{
    EXPECT_EQ(settings_path(), file());
    const Json settings = load_settings();
    EXPECT_TRUE(settings.is_object());
    EXPECT_TRUE(settings.empty());
    // With no such key the reader returns the default passed in, so the same function gives true
    // here and false for trace_all_ips.
    EXPECT_TRUE(setting_flag(settings, "include_local_info", true));
    EXPECT_TRUE(setting_flag(settings, "include_nslookup", true));
    EXPECT_FALSE(setting_flag(settings, "trace_all_ips", false));
    EXPECT_EQ(setting_output_folder(settings), reports_directory());

    save_settings("/tmp/out", OptionFlags());
    // Compared byte for byte: two spaces of indent, CR LF after every line including the last, and
    // only these two keys when no extra ones are passed.
    EXPECT_EQ(read_bytes(file()), "{\r\n  \"output_folder\": \"/tmp/out\",\r\n  \"trace_all_ips\": false\r\n}\r\n");
    // The save writes under this name first, and nothing of it may remain after a success.
    EXPECT_FALSE(fs::exists(file().parent_path() / "settings.tmp"));
}

TEST_F(SettingsTest, UnusableFileReadsEmptyAndIsReplacedBySave)
{
    // Valid JSON that is not an object, an object cut short, an empty file, and an object whose
    // string is not valid UTF-8. All of them have to be treated alike.
    const std::string cases[] = {"[1, 2, 3]", "{\"output_folder\": ", "", "\"text\"", "42",
                                 "null",      "{\"a\": \"\xff\xfe\"}"};
    const fs::path damaged = file().parent_path() / "settings.json.damaged";
    for (const std::string& content : cases)
    {
        SCOPED_TRACE(content);
        write_bytes(file(), content);
        EXPECT_EQ(load_settings(), Json::object());
        const std::optional<std::string> notice =
            save_settings("/r", OptionFlags().with(OptionFlag::trace_all_ips, true), Json{{"include_nslookup", false}});
        ASSERT_TRUE(notice.has_value());
        EXPECT_NE(notice->find("settings.json.damaged"), std::string::npos) << *notice;
        const Json saved = Json::parse(read_bytes(file()));
        // Nothing of the damaged content is carried over. The text also fixes the order of keys in
        // a fresh file: the extra ones, then the folder, then the flag.
        EXPECT_EQ(saved.dump(), R"({"include_nslookup":false,"output_folder":"/r","trace_all_ips":true})");
        // One copy, always of the latest damaged file.
        EXPECT_EQ(damaged_settings_path(), damaged);
        EXPECT_EQ(read_bytes(damaged), content);

        // The notice comes once: the next save finds a sound file and keeps the copy.
        EXPECT_EQ(save_settings("/r", OptionFlags().with(OptionFlag::trace_all_ips, true)), std::nullopt);
        EXPECT_EQ(read_bytes(damaged), content);
    }
}

TEST_F(SettingsTest, FileThatCannotBeReadFailsTheSaveAndStaysAsItWas)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::errc reason;
    };
    // A vector and not an array, because the last case is added only for some users.
    std::vector<Case> cases = {
        // The open fails as it does on a file the user may not read.
        {"folder", [](const fs::path& path) { write_bytes(path / "inside", "kept"); }, std::errc::is_a_directory},
        {"link loop",
         [](const fs::path& path) {
             // Two links that point at each other. The targets are bare file names, which resolve
             // in the links' own folder, so opening either one goes round until the system gives
             // up.
             fs::create_symlink(path.filename().string() + ".loop", path);
             fs::create_symlink(path.filename(), path.string() + ".loop");
         },
         std::errc::too_many_symbolic_link_levels},
    };
    // Root reads any file, so a file without read permission only fails for other users.
    if (::geteuid() != 0)
        cases.push_back({"no permission",
                         [](const fs::path& path) {
                             write_bytes(path, R"({"webserver": {"password_hash": "x"}})");
                             // Taken away after writing, since the file could not be written
                             // without permissions.
                             fs::permissions(path, fs::perms::none);
                         },
                         std::errc::permission_denied});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so the obstacle of the case before cannot decide
        // the result.
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        c.make(file());
        // symlink_status looks at the link itself. status would follow the loop and fail.
        const fs::file_type before = fs::symlink_status(file()).type();
        try
        {
            (void)save_settings("/lost", OptionFlags());
            // Records the failure and goes on, so the checks below still tell what the save did to
            // the file.
            ADD_FAILURE() << "saved over a file it could not read";
        }
        catch (const fs::filesystem_error& error)
        {
            // Two error codes are equal only if their category matches as well as their number, so
            // the exception has to carry the generic category.
            EXPECT_EQ(error.code(), std::make_error_code(c.reason)) << error.what();
            EXPECT_EQ(error.path1(), file());
        }
        EXPECT_EQ(fs::symlink_status(file()).type(), before);
        // A file that could not be read is not known to be damaged, so no copy is made of it.
        EXPECT_FALSE(fs::exists(damaged_settings_path()));
        // Loading hides the problem and gives an empty object. Saving must not, because it would
        // then write that emptiness over settings that are still there.
        EXPECT_EQ(load_settings(), Json::object());
        std::error_code ignored;
        // Gives access back so that the next pass can clear the folder. On the looping link this
        // fails, and the error is ignored.
        fs::permissions(file(), fs::perms::owner_all, ignored);
    }
}

TEST_F(SettingsTest, SaveMergesIntoTheFileKeepingOrderAndUnknownKeys)
{
    write_bytes(file(), R"({
  "zz_unknown": [1, {"x": "y"}],
  "webserver": {"enabled": true, "http_port": 8080, "custom": "kept"},
  "output_folder": "/old",
  "startup": {"tray": true},
  "check_updates": false,
  "include_nslookup": true
})");
    // Of the extra keys, one is already in the file and changes where it stands. The other is new
    // and goes to the end, followed by trace_all_ips.
    save_settings("/new", OptionFlags().with(OptionFlag::trace_all_ips, true),
                  Json{{"include_nslookup", false}, {"include_local_info", false}});
    const Json saved = load_settings();
    // items() runs in stored order, which is what this test is about. Looking keys up by name
    // would not show a reordering.
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zz_unknown", "webserver", "output_folder", "startup", "check_updates",
                                              "include_nslookup", "include_local_info", "trace_all_ips"}));
    // Compared as text, so the order of keys inside nested objects counts too.
    EXPECT_EQ(saved["zz_unknown"].dump(), R"([1,{"x":"y"}])");
    EXPECT_EQ(saved["webserver"].dump(), R"({"enabled":true,"http_port":8080,"custom":"kept"})");
    EXPECT_EQ(saved["startup"].dump(), R"({"tray":true})");
    EXPECT_EQ(saved["check_updates"], false);
    EXPECT_EQ(saved["output_folder"], "/new");
    EXPECT_EQ(saved["include_nslookup"], false);
}

TEST_F(SettingsTest, NonAsciiFolderIsEscapedAndReadBack)
{
    // ä, two CJK characters and an emoji outside the basic plane.
    const std::string folder = "/home/user/Berichte \xc3\xa4 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
    // Going through u8string has the bytes taken as UTF-8 whatever the locale of the test run is.
    save_settings(fs::path(std::u8string(folder.begin(), folder.end())), OptionFlags());
    const std::string text = read_bytes(file());
    for (const char c : text)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
    // A character beyond the basic plane needs two escapes: U+1F600 becomes d83d and de00. The
    // others take one each.
    EXPECT_NE(text.find(R"(Berichte \u00e4 \u65e5\u672c \ud83d\ude00)"), std::string::npos) << text;
    const fs::path read = setting_output_folder(load_settings());
    const std::u8string read_text = read.u8string();
    EXPECT_EQ(std::string(read_text.begin(), read_text.end()), folder);
}

TEST_F(SettingsTest, LineEndsAreCrLfAndStringsKeepTheirEscapes)
{
    // The line break inside the string has to stay the two characters \n. Only the breaks between
    // lines turn into CR LF, also inside a nested object.
    const std::string text = serialize_settings(Json{{"a", "line\nbreak"}, {"b", Json{{"c", 1}}}});
    EXPECT_EQ(text, "{\r\n  \"a\": \"line\\nbreak\",\r\n  \"b\": {\r\n    \"c\": 1\r\n  }\r\n}\r\n");
}

TEST_F(SettingsTest, FailedWriteLeavesTheOldFileIntact)
{
    save_settings("/kept", OptionFlags().with(OptionFlag::trace_all_ips, true));
    const std::string before = read_bytes(file());
    // A folder in the way of the temporary file makes the write fail.
    fs::create_directories(file().parent_path() / "settings.tmp");
    // The save fails before it touches settings.json, so the file from the first save has to be
    // the same byte for byte.
    EXPECT_THROW(save_settings("/lost", OptionFlags()), fs::filesystem_error);
    EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(SettingsTest, UncreatableDataFolderFailsWithFileSystemError)
{
    write_bytes(root_ / "blocker", "not a folder");
    // The variable now names a regular file, and no folder can be created below a file, whatever
    // the user's rights are.
    env_.set("LOCALAPPDATA", (root_ / "blocker").string());
    EXPECT_THROW(save_settings("/x", OptionFlags()), fs::filesystem_error);
}

// Reads the mode of the entry itself, without following a link. The mask also keeps the set-id and
// sticky bits, so a comparison fails if one of those is set.
fs::perms mode_of(const fs::path& path)
{
    return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// The file holds the admin password's hash: only its user reads it, also after an older save.
TEST_F(SettingsTest, FileAndFolderArePrivateToTheUser)
{
    const fs::path folder = file().parent_path();
    // The first pass has the save create the file and the folder. The second starts from ones that
    // others can read, which the save has to tighten.
    for (const bool existing : {false, true})
    {
        SCOPED_TRACE(existing ? "tightened" : "new");
        fs::remove_all(folder);
        if (existing)
        {
            write_bytes(file(), R"({"webserver": {"password_hash": "x"}})");
            // Set outright, because the mode of a new file depends on the umask of the test run.
            fs::permissions(file(), fs::perms(0644));
            fs::permissions(folder, fs::perms(0755));
        }
        save_settings("/r", OptionFlags());
        // This is 0600 for the file. The folder needs 0700, because entering it takes the execute
        // bit.
        EXPECT_EQ(mode_of(file()), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
    }
    // The damaged copy too.
    write_bytes(file(), "not json");
    ASSERT_TRUE(save_settings("/r", OptionFlags()).has_value());
    EXPECT_EQ(mode_of(damaged_settings_path()), fs::perms::owner_read | fs::perms::owner_write);
}

// A link planted under any name the save writes is replaced or removed, never written through.
TEST_F(SettingsTest, SaveNeverWritesThroughALink)
{
    const fs::path folder = file().parent_path();
    const fs::path target = root_ / "target";
    for (const char* name : {"settings.json.damaged", "settings.tmp", "settings.json.damaged.tmp"})
    {
        SCOPED_TRACE(name);
        fs::remove_all(folder);
        write_bytes(target, "precious");
        // The content is no JSON, so this save also makes the damaged copy. With sound content it
        // would have no reason to write that copy, and links under its names would prove nothing.
        write_bytes(file(), "damaged");
        fs::create_symlink(target, folder / name);
        ASSERT_TRUE(save_settings("/r", OptionFlags()).has_value());
        // Writing through the link would have changed this file, which is outside the settings
        // folder.
        EXPECT_EQ(read_bytes(target), "precious");
        EXPECT_EQ(read_bytes(damaged_settings_path()), "damaged");
        // The name has to hold a file of its own now. symlink_status would report a link as a
        // link, where status would report its target.
        EXPECT_EQ(fs::symlink_status(damaged_settings_path()).type(), fs::file_type::regular);
        EXPECT_EQ(Json::parse(read_bytes(file())).at("output_folder"), "/r");
    }
    // settings.json itself a link: read through it, then replaced by a file of its own.
    fs::remove_all(folder);
    write_bytes(target, R"({"kept": 1})");
    fs::create_directories(folder);
    fs::create_symlink(target, file());
    save_settings("/r", OptionFlags());
    EXPECT_EQ(read_bytes(target), R"({"kept": 1})");
    // The content behind the link was merged into the new file, as the kept key shows, while the
    // target did not get the new folder setting.
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(Json::parse(read_bytes(file())).at("kept"), 1);
}

// What the user reads names settings.json, gives the reason and what to do, not a library's words.
TEST_F(SettingsTest, FailureTextsNameTheSettingsFileAndSayWhatToDo)
{
    // Taken once for the expected messages, which name settings.json even where the temporary file
    // or the folder is what failed.
    const std::string shown = file().string();
    const std::string folder = file().parent_path().string();
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::string message;
    };
    // The words in brackets are the system's reason for the error. An unreadable file and a failed
    // write get different advice, because only the first can be solved by moving the file away.
    const Case cases[] = {
        {"unreadable", [&] { fs::create_directories(file() / "inside"); },
         "Cannot read the settings file " + shown +
             " (Is a directory). Make it readable for your user account, or move it away to start with the "
             "default settings."},
        {"temporary file blocked", [&] { fs::create_directories(file().parent_path() / "settings.tmp" / "inside"); },
         "Cannot save the settings file " + shown + " (File exists). Check the folder " + folder + ", then try again."},
        {"data folder blocked",
         [&] {
             // The loop has just created this folder, so it has to go before a file can take its
             // name.
             fs::remove_all(root_ / "Hopwatch by vorn");
             write_bytes(root_ / "Hopwatch by vorn", "a file");
         },
         "Cannot save the settings file " + shown + " (Not a directory). Check the folder " + folder +
             ", then try again."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The case before may have left a file here instead of a folder. remove_all handles both.
        fs::remove_all(root_ / "Hopwatch by vorn", ignored);
        fs::create_directories(file().parent_path());
        c.make();
        try
        {
            (void)save_settings("/lost", OptionFlags());
            ADD_FAILURE() << "saved";
        }
        catch (const SettingsFileError& error)
        {
            // The whole text is compared, so any change to the wording has to be made here too.
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(error.path1(), file());
        }
        // The other two cases block only writing, so reading is checked just for this one.
        // read_settings throws here, unlike load_settings, which gives an empty object for a file
        // it cannot read.
        if (std::string(c.name) == "unreadable")
        {
            EXPECT_THROW(read_settings(), SettingsFileError);
        }
    }
}

TEST_F(SettingsTest, WrongTypedValuesReadAsTheReadersSay)
{
    struct Case
    {
        const char* json;
        const char* key;
        bool default_value;
        bool expected;
    };
    // The default counts only when the key is absent. A key that is present with anything but true
    // reads as false: 1 with default true gives false, and {} with default true gives true.
    const Case cases[] = {
        {R"({"include_nslookup": 1})", "include_nslookup", true, false},
        {R"({"include_nslookup": "true"})", "include_nslookup", true, false},
        {R"({"include_nslookup": null})", "include_nslookup", true, false},
        {R"({"include_nslookup": true})", "include_nslookup", true, true},
        {R"({"include_local_info": false})", "include_local_info", true, false},
        {R"({"trace_all_ips": 1})", "trace_all_ips", false, false},
        {R"({"trace_all_ips": "true"})", "trace_all_ips", false, false},
        {R"({"trace_all_ips": true})", "trace_all_ips", false, true},
        {R"({"check_updates": 0})", "check_updates", true, false},
        {R"({})", "check_updates", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        write_bytes(file(), c.json);
        EXPECT_EQ(setting_flag(load_settings(), c.key, c.default_value), c.expected);
    }
}

TEST_F(SettingsTest, OutputFolderFallsBackUnlessNonEmptyText)
{
    // Empty text, a number and null each count as no folder.
    for (const char* json : {R"({"output_folder": ""})", R"({"output_folder": 5})", R"({"output_folder": null})"})
    {
        SCOPED_TRACE(json);
        EXPECT_EQ(setting_output_folder(Json::parse(json)), reports_directory());
    }
    EXPECT_EQ(setting_output_folder(Json{{"output_folder", "/r"}}), fs::path("/r"));
}

TEST_F(SettingsTest, ObjectsMergeFieldByFieldOverDefaults)
{
    const Json defaults{{"enabled", false}, {"bind", "127.0.0.1"}};
    // A value that is not an object is dropped as a whole, as if the key were missing.
    EXPECT_EQ(setting_object(Json{{"webserver", "x"}}, "webserver", defaults), defaults);
    EXPECT_EQ(setting_object(Json::object(), "webserver", defaults), defaults);
    // The result starts as the defaults, so their order is kept. Saved fields then replace them,
    // and unknown ones are added at the end: enabled turns true, bind stays, extra follows.
    EXPECT_EQ(setting_object(Json{{"webserver", {{"enabled", true}, {"extra", 1}}}}, "webserver", defaults).dump(),
              R"({"enabled":true,"bind":"127.0.0.1","extra":1})");
}

TEST_F(SettingsTest, PublicIpUrlsOverrideOnlyWithText)
{
    const PublicIpUrls defaults = public_ip_urls(Json::object());
    EXPECT_EQ(defaults.info_url, "https://ipinfo.io/json");
    EXPECT_EQ(defaults.plain_url, "https://api.ipify.org/");
    // Neither empty text nor a number replaces an address.
    const PublicIpUrls wrong = public_ip_urls(Json{{"public_ip_info_url", ""}, {"public_ip_plain_url", 7}});
    EXPECT_EQ(wrong.info_url, defaults.info_url);
    EXPECT_EQ(wrong.plain_url, defaults.plain_url);
    // Both keys are set to different values, so mixing up the two would show.
    const PublicIpUrls local = public_ip_urls(
        Json{{"public_ip_info_url", "http://127.0.0.1:9/json"}, {"public_ip_plain_url", "http://127.0.0.1:9/"}});
    EXPECT_EQ(local.info_url, "http://127.0.0.1:9/json");
    EXPECT_EQ(local.plain_url, "http://127.0.0.1:9/");
}

TEST(SettingsFolders, WithoutLocalAppDataTheDataFolderIsInTheHomeFolder)
{
    EnvGuard env;
    // nullopt removes the variable. Both have to be gone, or the folder would come from them and
    // not from HOME.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "/home/somebody");
    EXPECT_EQ(settings_path(), fs::path("/home/somebody/.local/share/Hopwatch by vorn/settings.json"));
}

TEST(SettingsFolders, DevelopmentBuildUsesTheSourceTree)
{
    // This test runs from the build tree, so it sees the development layout.
    ASSERT_TRUE(running_from_build_tree());
    // The expected folder is compiled in as a macro, so it does not depend on the directory the
    // test is started from.
    EXPECT_EQ(application_folder(), fs::path(HOPWATCH_TEST_SOURCE_DIR));
    EXPECT_EQ(reports_directory(), fs::path(HOPWATCH_TEST_SOURCE_DIR) / "reports");
}

TEST(SettingsFolders, InstalledExecutableFindsItsDataFiles)
{
    // The process id keeps parallel runs apart. An id can come round again, so leftovers under the
    // same name are removed first.
    const fs::path root = fs::temp_directory_path() / ("hopwatch-layout-" + std::to_string(getpid()));
    fs::remove_all(root);
    // Only folders are created and no programs: the lookup has to work from the path it is given
    // and the folders that exist.
    fs::create_directories(root / "usr" / "share" / "hopwatch" / "assets");
    fs::create_directories(root / "opt" / "bin");
    // A shared data folder is put beside the portable program on purpose, to show that it is
    // ignored when the program's folder is not named bin.
    fs::create_directories(root / "portable" / "share" / "hopwatch");
    struct Case
    {
        fs::path executable;
        fs::path data;
    };
    const Case cases[] = {
        // The package layout: /usr/bin/hopwatch reads /usr/share/hopwatch.
        {root / "usr" / "bin" / "hopwatch", root / "usr" / "share" / "hopwatch"},
        // The serving program in the package's private folder reads the same files.
        {root / "usr" / "lib" / "hopwatch" / "hopwatch-serve", root / "usr" / "share" / "hopwatch"},
        // A folder named hopwatch elsewhere is a portable folder.
        {root / "opt" / "hopwatch" / "hopwatch-serve", root / "opt" / "hopwatch"},
        // A bin folder without a shared data folder keeps the files beside the program.
        {root / "opt" / "bin" / "hopwatch", root / "opt" / "bin"},
        // Only a folder named bin points elsewhere; a portable folder is its own data folder.
        {root / "portable" / "hopwatch", root / "portable"},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.executable.string());
        EXPECT_EQ(application_folder_for(entry.executable), entry.data);
    }
    fs::remove_all(root);
}

TEST(SettingsFolders, InstalledReportsGoToDocumentsElseHome)
{
    const fs::path home = fs::temp_directory_path() / "hopwatch-settings-home";
    // The name is fixed here, so remains of an aborted run have to go before the first check.
    fs::remove_all(home);
    fs::create_directories(home / "config");
    EnvGuard env;
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    // The text $HOME is written as it stands, and the lookup has to expand it. The stream is a
    // temporary and closes here, so the next line finds the complete file.
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(installed_reports_directory(), home / "Dokumente" / "Hopwatch by vorn" / "reports");
    fs::remove(home / "config" / "user-dirs.dirs");
    // The same call gives another answer once the file is gone, so the result must not be
    // remembered from the first call.
    EXPECT_EQ(installed_reports_directory(), home / "Hopwatch by vorn" / "reports");
    fs::remove_all(home);
}

} // namespace
} // namespace hopwatch
