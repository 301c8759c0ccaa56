#pragma once

// A window over its own per-user data folder, with recorded dialogs and fake diagnostic commands.

#include "../platform/env_guard.h"
#include "desktop/app.h"
#include "fake_commands.h"
#include "qt_app.h"

#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace hopwatch::test
{

struct RecordedDialog
{
    MessageKind kind;
    QString title;
    QString text;
};

// Records every dialog; file and folder dialogs answer with the next queued path (empty: cancelled).
struct DialogLog
{
    std::vector<RecordedDialog> shown;
    QString next_file;
    QString next_folder;
    // The answer to every yes/no question.
    bool answer = false;
};

class RecordingDialogs : public Dialogs
{
public:
    explicit RecordingDialogs(DialogLog& log) : log_(log) {}
    void message(MessageKind kind, const QString& title, const QString& text) override
    {
        log_.shown.push_back({kind, title, text});
    }
    bool ask_yes_no(const QString& title, const QString& text) override
    {
        log_.shown.push_back({MessageKind::information, title, text});
        return log_.answer;
    }
    QString open_file(const QString&, const QString&, const QString&) override { return log_.next_file; }
    QString choose_folder(const QString&, const QString&) override { return log_.next_folder; }

private:
    DialogLog& log_;
};

// Pumps events until the condition holds; false after the timeout.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = 20000);

class WindowTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The window's options with recorded dialogs; tcp_missing empty: TCP traceroutes can run.
    AppOptions options(const DiagnosticCommands& commands = FakeCommands{}.make(), const std::string& tcp_missing = {});
    App& make(AppOptions options);
    App& make(const DiagnosticCommands& commands = FakeCommands{}.make(), const std::string& tcp_missing = {});
    // Waits (pumping events) until the running operation's end has been handled.
    void wait_until_idle(int timeout_ms = 20000);
    std::string read_file(const std::filesystem::path& path) const;

    EnvGuard env_;
    std::filesystem::path root_;
    DialogLog dialogs_;
    std::vector<std::filesystem::path> opened_folders_;
    std::unique_ptr<App> app_;
};

} // namespace hopwatch::test
