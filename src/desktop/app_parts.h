#pragma once

// Helpers shared by the window's operation controls.

#include <QString>

#include <exception>
#include <filesystem>
#include <string>

class QPlainTextEdit;

namespace hopwatch
{

// Creates the folder with its parents and proves it writable with a temporary file.
void check_writable(const std::filesystem::path& folder);

// Appends text at the end of an output box and scrolls it to its end.
void append_output(QPlainTextEdit* box, const QString& text);

// Runs an operation's work and returns why it failed, empty when it did not.
template <class Work> std::string failure_text(Work&& work)
{
    try
    {
        work();
        return {};
    }
    catch (const std::exception& failure)
    {
        const std::string text = failure.what();
        return text.empty() ? "unknown error" : text;
    }
    catch (...)
    {
        return "unknown error";
    }
}

} // namespace hopwatch
