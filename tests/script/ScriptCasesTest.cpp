// The table of scripts under tests/script/cases: each file's "#> " lines are the output it
// must print, in order. The files are plain scripts, runnable with qx-script too.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serveradmin/script/Engine.h"

namespace {

// Turns each .qxs file in the QX_SCRIPT_CASES directory into a test of its own, run in a new
// engine. The directory is listed when the tests are registered, and one that cannot be opened
// just gives an empty list. TableIsThere turns that case into a failure by demanding at least
// eight files.
std::vector<std::string> caseFiles()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(QX_SCRIPT_CASES)) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qxs") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir returns names in no particular order; sorting keeps the order of the tests stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScriptCase : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptCase, PrintsTheExpectedLines)
{
    const std::string text = readFile(std::string(QX_SCRIPT_CASES) + "/" + GetParam());
    std::string expected;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 3, "#> ") == 0)
            expected += line.substr(3) + "\n";
    // An unreadable file reads as empty text. Without this check, it would print nothing, expect
    // nothing and pass.
    ASSERT_FALSE(expected.empty()) << "no expected output in " << GetParam();

    qxscript::Engine engine;
    std::string output;
    engine.setOutput([&](const std::string& s) { output += s; });
    try {
        engine.eval(text, GetParam());
    } catch (const qxscript::Error& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(output, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptCase, ::testing::ValuesIn(caseFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Drops ".qxs" because googletest allows no dot in a test name. The
                             // rest of the file name should be letters, digits and underscores.
                             return info.param.substr(0, info.param.size() - 4);
                         });

TEST(ScriptCases, TableIsThere) { EXPECT_GE(caseFiles().size(), 8u); }

} // namespace
