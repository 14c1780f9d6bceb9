// Errors: the type, position and text of parse and run-time errors, the limits that stop
// runaway scripts, the functions that do not exist by design, and the runner's exit status.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "serveradmin/script/Engine.h"

using qxscript::Engine;
using qxscript::Error;

namespace {

// Runs small failing scripts and compares the caught Error with what their table row expects, with
// a new engine for each row so that no definition leaks into the next. The limit tests change
// Limits before evaluating, and most evaluate again on the same engine to show that a stopped
// script does not spoil it. The last test runs the command-line runner as a child process and
// checks its output and exit status.
struct ErrorCase {
    const char* script;
    Error::Type type;
    int line;
    int column;
    const char* text;  // part of the message
};

// Lines and columns count from 1. An operator error points at the operator, so "var b = a / 0"
// gives column 11. A plain call that matches nothing points at its opening parenthesis, and a
// member call at the member's name. Text that ends too early is reported one past its last
// character: "if (true) { 1 " has 14 characters and gives column 15.
const ErrorCase kErrors[] = {
    // Parse errors.
    {"var x = ;", Error::Type::Parse, 1, 9, "unexpected ';'"},
    {"print(1)\nprint(\"open", Error::Type::Parse, 2, 7, "unterminated string"},
    {"def f( { }", Error::Type::Parse, 1, 8, "expected a name for a parameter"},
    {"if (true) { 1 ", Error::Type::Parse, 1, 15, "expected '}'"},
    {"print(1) print(2)", Error::Type::Parse, 1, 10, "expected ';' or a line break"},
    {"/* never closed", Error::Type::Parse, 1, 1, "unterminated comment"},
    {"var s = \"bad \\q escape\"", Error::Type::Parse, 1, 9, "unknown escape sequence"},
    {"1 = 2", Error::Type::Parse, 1, 3, "cannot be assigned"},
    {"class A { }", Error::Type::Parse, 1, 1, "classes are not supported"},
    {"var n = 99999999999999999999999", Error::Type::Parse, 1, 9, "out of range"},
    {"print(\"${1 +}\")", Error::Type::Parse, 1, 13, "unexpected end of the text"},
    {"x @ y", Error::Type::Parse, 1, 3, "unexpected character '@'"},
    // Run-time errors.
    {"var a = 1\nvar b = a / 0", Error::Type::Runtime, 2, 11, "integer division by zero"},
    {"var a = 5 % 0u", Error::Type::Runtime, 1, 11, "integer modulo by zero"},
    {"unknownName + 1", Error::Type::Runtime, 1, 1, "can not find object 'unknownName'"},
    {"def f(x) { x }\nf(1, 2)", Error::Type::Runtime, 2, 2, "no matching function f(int, int)"},
    {"var v = [1]\nv.nosuchmethod()", Error::Type::Runtime, 2, 3, "can not find function 'nosuchmethod' for Vector"},
    {"if (\"text\") { }", Error::Type::Runtime, 1, 5, "condition is not a bool"},
    {"var m = [\"a\": 1]\nm[\"b\"]", Error::Type::Runtime, 2, 2, "the map has no key \"b\""},
    {"1 << 32", Error::Type::Runtime, 1, 3, "shift count 32 out of range"},
    {"\"abc\".substr(9, 1)", Error::Type::Runtime, 1, 7, "position 9 beyond the end"},
    {"to_int(\"abc\")", Error::Type::Runtime, 1, 7, "\"abc\" is not a number"},
    {"def g(int x) { x }\ng(\"s\")", Error::Type::Runtime, 2, 2, "no matching function g(string)"},
    {"def f(Unknown x) { x }", Error::Type::Runtime, 1, 1, "unknown type 'Unknown'"},
    {"throw(\"thrown text\")", Error::Type::Thrown, 1, 6, "thrown text"},
    // Nothing loads code or reads files.
    {"eval(\"1\")", Error::Type::Runtime, 1, 1, "can not find object 'eval'"},
    {"eval_file(\"/etc/passwd\")", Error::Type::Runtime, 1, 1, "can not find object 'eval_file'"},
    {"use(\"x\")", Error::Type::Runtime, 1, 1, "can not find object 'use'"},
    {"load_module(\"x\")", Error::Type::Runtime, 1, 1, "can not find object 'load_module'"},
};

TEST(ScriptErrors, TypePositionAndText)
{
    for (const ErrorCase& c : kErrors) {
        SCOPED_TRACE(c.script);
        Engine engine;
        // Discards printed text, as just the error matters here.
        engine.setOutput([](const std::string&) {});
        try {
            engine.eval(c.script, "case.qxs");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.type(), c.type) << e.what();
            EXPECT_EQ(e.file(), "case.qxs");
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            EXPECT_NE(e.message().find(c.text), std::string::npos) << e.what();
            // rfind with position 0 can match at the start alone, so this requires the message to
            // begin with file and line.
            EXPECT_EQ(std::string(e.what()).rfind("case.qxs:" + std::to_string(c.line) + ":", 0), 0u) << e.what();
        }
    }
}

TEST(ScriptErrors, ByteOrderMarkAndCarriageReturnsAreNotErrors)
{
    Engine engine;
    // The three bytes are the UTF-8 byte order mark. The text after the last escape must not begin
    // with a hexadecimal digit, or C++ would read it as part of the escape.
    EXPECT_EQ(engine.eval("\xEF\xBB\xBFvar a = 1\r\nvar b = 2\r\na + b\r\n").asInt64(), 3);
    try {
        engine.eval("var c = 1\r\nc / 0", "crlf.qxs");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.line(), 2);
        // The '/' is the third character of its line, so the line break pair before it must not
        // shift the column.
        EXPECT_EQ(e.column(), 3);
    }
}

TEST(ScriptErrors, ThrownValueReachesTheCallerUnchanged)
{
    Engine engine;
    try {
        engine.eval("throw([1, 2])");
        FAIL();
    } catch (const Error& e) {
        // The type and kind are asserted first, because the lines below read the thrown value as a
        // vector.
        ASSERT_EQ(e.type(), Error::Type::Thrown);
        ASSERT_EQ(e.thrown().kind(), qxscript::Kind::Vector);
        EXPECT_EQ(e.thrown().vec().size(), 2u);
    }
}

// Has no type field, since every row must end in a Limit error.
struct LimitCase {
    const char* script;
    const char* text;
};

TEST(ScriptLimits, RunawayScriptsStopWithAClearError)
{
    // Doubling a one-byte string reaches the 1048576 bytes allowed after 20 rounds, so the 21st
    // must fail. Where several limits could strike first, the expected text is kept short enough
    // to fit more than one of them, as with the function that calls itself twice.
    const LimitCase cases[] = {
        {"def f(n) { f(n + 1) }\nf(0)", "call depth limit of 50 reached"},
        {"while (true) { }", "longer than the limit of 100000 steps"},
        {"for (;;) { var x = 1 }", "longer than the limit of 100000 steps"},
        {"def f(n) { f(n + 1); f(n + 1) }\nf(0)", "limit"},
        {"var s = \"x\"\nwhile (true) { s += s }", "string longer than the limit"},
        {"var s = \"x\"\nwhile (true) { s = s + s }", "string longer than the limit"},
        {"var v = []\nwhile (true) { v.push_back(1) }", "longer than the limit"},
        {"var v = [1]\nwhile (true) { v = [v, v] }", "limit"},
        // A script cannot catch its way past a limit.
        {"def f(n) { try { f(n + 1) } catch (e) { f(n + 1) } }\nf(0)", "limit"},
        {"while (true) { try { while (true) { } } catch (e) { } }", "steps"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.script);
        Engine engine;
        // Small limits make every row stop quickly. They are set before eval, on an engine that
        // has run nothing yet.
        qxscript::Limits limits;
        limits.maxCallDepth = 50;
        limits.maxSteps = 100000;
        limits.maxStringBytes = 1 << 20;
        limits.maxElements = 1 << 16;
        engine.setLimits(limits);
        try {
            engine.eval(c.script, "limit.qxs");
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.type(), Error::Type::Limit) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // Limit errors must carry a position too, not just a text.
            EXPECT_GT(e.line(), 0) << e.what();
        }
        // The engine stays usable: the step budget starts again with the next call.
        EXPECT_EQ(engine.eval("1 + 1").asInt64(), 2);
    }
}

// With a depth limit of a million and the step budget switched off by 0, the engine's check of the
// native stack is what has to end the recursion. It must do so with an Error, since a real stack
// overflow would kill the test process.
TEST(ScriptLimits, NativeStackBoundsRecursionWhateverTheDepthLimit)
{
    Engine engine;
    qxscript::Limits limits;
    limits.maxCallDepth = 1000000;
    limits.maxSteps = 0;
    engine.setLimits(limits);
    try {
        engine.eval("def f(n) { 1 + f(n + 1) }\nf(0)");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.type(), Error::Type::Limit);
        EXPECT_NE(std::string(e.what()).find("too deeply for the native stack"), std::string::npos) << e.what();
    }
    // Ordinary recursion, 100 calls deep, still works on the same engine after the error.
    EXPECT_EQ(engine.eval("def g(n) { if (n == 0) { 0 } else { g(n - 1) + 1 } }\ng(100)").asInt64(), 100);
}

TEST(ScriptLimits, DeepNestingIsAParseErrorNotACrash)
{
    Engine engine;
    // Three of the texts nest visibly: parentheses, minus signs and blocks. The chain of additions
    // has no brackets but must be refused for its depth as well.
    const std::string parens = std::string(5000, '(') + "1" + std::string(5000, ')');
    const std::string negations = std::string(5000, '-') + "1";
    const std::string blocks = std::string(5000, '{') + std::string(5000, '}');
    std::string chain = "1";
    for (int i = 0; i < 20000; ++i)
        chain += " + 1";
    for (const std::string& text : {parens, negations, blocks, chain}) {
        try {
            engine.eval(text);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.type(), Error::Type::Parse);
            EXPECT_NE(std::string(e.what()).find("too deeply"), std::string::npos) << e.what();
        }
    }
    // A long but reasonable chain is fine.
    std::string fine = "1";
    // 300 additions to the first 1 give 301, so the bound for such chains has to lie above 300 and
    // below the 20000 tried before.
    for (int i = 0; i < 300; ++i)
        fine += " + 1";
    EXPECT_EQ(engine.eval(fine).asInt64(), 301);
}

TEST(ScriptLimits, DeeplyNestedValueIsFreedWithoutRecursion)
{
    // In the script, := makes cur refer to the newest inner vector, so each push goes one level
    // deeper. Setting root to 0 releases the chain, and freeing it with one nested call per level
    // could exhaust the native stack. There is no expectation: the test passes by getting to its
    // end. It also needs default limits that allow 200000 rounds.
    Engine engine;
    // Builds a chain 200000 vectors deep by reference and drops it.
    engine.eval("var root = []\nvar cur := root\nfor (var i = 0; i < 200000; ++i) { cur.push_back([]); cur := cur[0] }\n"
                "root = 0");
}

TEST(ScriptRunner, PrintsOutputAndFailsWithFileAndLine)
{
    const std::string path = ::testing::TempDir() + "qx_runner_case.qxs";
    {
        // The inner block closes the stream, so the script is fully written before the runner
        // opens it.
        std::ofstream out(path);
        out << "print(\"before\")\nvar x = 1\nprint(x / 0)\n";
    }
    // popen captures standard output alone; 2>&1 adds the error message to the same pipe.
    const std::string command = std::string(QX_SCRIPT_RUNNER) + " " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = pclose(pipe);
    // pclose returns a wait status, from which the exit code may be taken only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Text printed before the failure must survive. In "print(x / 0)" the '/' is the ninth
    // character, hence 3:9.
    EXPECT_EQ(output, "before\n" + path + ":3:9: integer division by zero\n");
}

} // namespace
