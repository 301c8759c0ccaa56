#pragma once

// Helpers shared by the window's operation controls.

#include <QString>

#include <filesystem>

class QPlainTextEdit;

namespace hopwatch
{

// Creates the folder with its parents and proves it writable with a temporary file.
void check_writable(const std::filesystem::path& folder);

// Appends text at the end of an output box and scrolls it to its end.
void append_output(QPlainTextEdit* box, const QString& text);

} // namespace hopwatch
