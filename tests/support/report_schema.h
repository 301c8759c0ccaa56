/*
 * Writes the document to a temporary folder, runs the Python validator on it and turns its exit
 * code and output into a SchemaCheck. The macro at the end makes that a skip, a pass or a failure
 * of the calling test.
 */
#pragma once

// Checks a JSON document against docs/report.schema.json with tests/support/validate_report.py
// (python3-jsonschema). Needs HOPWATCH_FIXTURES (tests/fixtures), which every suite has.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hopwatch::testing
{

struct SchemaCheck
{
    // False makes the macro skip the test, with `violations` as the reason given.
    bool available = false;
    std::string violations; // empty when the document is valid
};

inline SchemaCheck check_report_schema(const std::string& document)
{
    // HOPWATCH_FIXTURES must have no trailing slash, or parent_path() would only strip the slash.
    // From tests/fixtures it gives tests, and the parent of that holds docs.
    const std::filesystem::path tests = std::filesystem::path(HOPWATCH_FIXTURES).parent_path();
    char folder_template[] = "/tmp/hopwatch-schema-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    // Counts as available, so the test fails with this text instead of being skipped.
    if (folder == nullptr)
        return {true, "mkdtemp failed"};
    const std::filesystem::path file = std::filesystem::path(folder) / "document.json";
    // The unnamed stream is destroyed at the end of this statement, so the document is flushed and
    // closed before the validator opens it.
    std::ofstream(file, std::ios::binary) << document;
    platform::Process process({"python3", (tests / "support" / "validate_report.py").string(),
                               (tests.parent_path() / "docs" / "report.schema.json").string(), file.string()});
    SchemaCheck check;
    // An empty piece marks the end of the output.
    for (std::string piece; !(piece = process.read_some(4096)).empty();)
        check.violations += piece;
    const int code = process.wait();
    std::filesystem::remove_all(folder);
    // Exit code 3 stands for a validator that cannot run, 0 for a valid document. Any other code
    // is a failure, and gets a text of its own when nothing was printed, so that it cannot pass as
    // valid.
    check.available = code != 3;
    if (code == 0)
        check.violations.clear();
    else if (check.violations.empty())
        check.violations = "validate_report.py exited with " + std::to_string(code);
    return check;
}

// Fails the test with every violation; skips it when the validator cannot run here.
#define EXPECT_MATCHES_REPORT_SCHEMA(document)                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        const ::hopwatch::testing::SchemaCheck schema_check = ::hopwatch::testing::check_report_schema(document);      \
        if (!schema_check.available)                                                                                   \
            GTEST_SKIP() << schema_check.violations;                                                                   \
        EXPECT_EQ(schema_check.violations, "");                                                                        \
    } while (false)

} // namespace hopwatch::testing
