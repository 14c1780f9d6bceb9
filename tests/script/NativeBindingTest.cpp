// Registration and dispatch of native functions and types: overload choice, member syntax,
// base relations (with multiple inheritance), null handles, boxed values, calls by name from
// C++, and natives that call back into the script while it runs.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serveradmin/script/Engine.h"

using qxscript::Engine;
using qxscript::Error;
using qxscript::Value;

namespace {

// A small widget hierarchy shaped like the toolkit's: ItemContainer is a second base, so a
// Choice* converted to ItemContainer* changes address.
struct Text {
    std::string utf8;
};
struct WindowBase {
    virtual ~WindowBase() = default;
    bool enabled = true;
    bool Enable(bool on)
    {
        enabled = on;
        return true;
    }
};
struct Window : WindowBase {};
struct Control : Window {};
struct ItemContainer {
    virtual ~ItemContainer() = default;
    std::vector<std::string> items;
    void Append(const Text& t) { items.push_back(t.utf8); }
};
struct Choice : Control, ItemContainer {
    int selection = -1;
    void SetSelection(int n) { selection = n; }
    int GetSelection() const { return selection; }
};
// Shares the method name SetSelection with Choice but takes a size_t and returns the previous
// page, which gives the overload tests two candidates that differ in object, parameter and result.
struct Book : Control {
    size_t page = 0;
    int SetSelection(size_t n)
    {
        const int old = static_cast<int>(page);
        page = n;
        return old;
    }
};
// Derives from Control in C++, but the fixture tells the engine of no such relation.
// TypeWithoutRelationIsNotAccepted depends on that gap.
struct Button : Control {
    std::string label;
    void SetLabel(const std::string& s) { label = s; }
};

// Gives each test a new engine with the widget types and functions registered, plus real C++
// objects to inspect after a script has run. The registered lambdas capture the fixture, so
// scripts act directly on its controls and record into output and sent.
class NativeBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Appends the text as it arrives. The line breaks in the expected output come from the
        // engine, not from this callback.
        engine.setOutput([this](const std::string& s) { output += s; });
        controls["choice"] = &choice;
        controls["book"] = &book;
        controls["ok"] = &button;
        // One relation is registered per inheritance step, and the engine must chain them: Choice
        // reaches WindowBase through Control and Window. Choice gets two relations because
        // ItemContainer is a separate base.
        engine.addBaseClass<WindowBase, Window>();
        engine.addBaseClass<Window, Control>();
        engine.addBaseClass<Control, Choice>();
        engine.addBaseClass<ItemContainer, Choice>();
        engine.addBaseClass<Control, Book>();
        // These names are what scripts and messages see, as in type_name or "Enable(Button,
        // bool)".
        engine.addType<Window>("Window");
        engine.addType<WindowBase>("WindowBase");
        engine.addType<Control>("Control");
        engine.addType<Choice>("Choice");
        engine.addType<Book>("Book");
        engine.addType<Button>("Button");
        engine.addType<ItemContainer>("ItemContainer");
        engine.addType<Text>("Text");
        // The declared result is Window*, so a script gets a Window handle even when the object is
        // a Book. An unknown name gives a null handle, not an error.
        engine.add("GetControl", [this](const std::string& name) -> Window* {
            auto found = controls.find(name);
            return found == controls.end() ? nullptr : found->second;
        });
        // Yields null both for an unknown name and for a control of another class, since
        // dynamic_cast of a null pointer is null. The null handle tests use both ways.
        engine.add("Choice", [this](const std::string& name) { return dynamic_cast<Choice*>(find(name)); });
        engine.add("Book", [this](const std::string& name) { return dynamic_cast<Book*>(find(name)); });
        engine.add("Button", [this](const std::string& name) { return dynamic_cast<Button*>(find(name)); });
        // Gives scripts a value of exactly the size type, so that a call can match Book's
        // parameter without a conversion.
        engine.add("SizeT", [](int v) { return static_cast<size_t>(static_cast<long>(v)); });
        // Returned by value, so the script holds a Text of its own, unlike the controls, which it
        // reaches through pointers into the fixture.
        engine.add("Text", [](const std::string& s) { return Text{s}; });
        engine.add("StdString", [](const Text& t) { return t.utf8; });
        // For a member pointer the object becomes argument 1. Choice and Book can therefore share
        // the name SetSelection, and the type of that first argument tells them apart.
        engine.add("SetSelection", &Choice::SetSelection);
        engine.add("GetSelection", &Choice::GetSelection);
        engine.add("SetSelection", &Book::SetSelection);
        engine.add("Enable", &WindowBase::Enable);
        engine.add("Append", &ItemContainer::Append);
        engine.add("SetLabel", &Button::SetLabel);
        // Three functions of one name that differ just in the number of arguments. Each joins what
        // it got with '|', so sent shows which one ran.
        engine.add("RemoteExec", [this](const std::string& c, const std::string& cb, const std::string& x) {
            sent.push_back(c + "|" + cb + "|" + x);
        });
        engine.add("RemoteExec", [this](const std::string& c, const std::string& cb) { sent.push_back(c + "|" + cb); });
        engine.add("RemoteExec", [this](const std::string& c) { sent.push_back(c); });
    }

    Window* find(const std::string& name)
    {
        auto found = controls.find(name);
        return found == controls.end() ? nullptr : found->second;
    }

    Engine engine;
    std::string output;
    std::map<std::string, Window*> controls;
    Choice choice;
    Book book;
    Button button;
    std::vector<std::string> sent;
};

TEST_F(NativeBinding, OverloadsChosenByArgumentTypesAndArity)
{
    // Both call forms, object.f(x) and f(object, x), must reach the same native. The book starts
    // at page 0, so setting 3 returns 0, which is the first line printed; the later call then
    // moves it to 4.
    engine.eval("Choice(\"choice\").SetSelection(2)\n"
                "var old = SetSelection(Book(\"book\"), SizeT(3))\n"
                "Book(\"book\").SetSelection(4)\n"  // int converts to the size parameter
                "print(old)\n"
                "print(Choice(\"choice\").GetSelection())\n"
                "RemoteExec(\"a\")\nRemoteExec(\"b\", \"onB\")\nRemoteExec(\"c\", \"onC\", \"extra\")");
    EXPECT_EQ(choice.selection, 2);
    EXPECT_EQ(book.page, 4u);
    EXPECT_EQ(output, "0\n2\n");
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b|onB", "c|onC|extra"}));
}

TEST_F(NativeBinding, BaseRelationsAdjustThePointer)
{
    // Append is a member of ItemContainer, so the Choice pointer has to be shifted to that base
    // before the call. Without the shift, items would be written at the wrong address.
    engine.eval("Append(Choice(\"choice\"), Text(\"first\"))\n"
                "Choice(\"choice\").Append(Text(\"second\"))\n"
                "Choice(\"choice\").Enable(false)\n"     // Choice -> Control -> Window -> WindowBase
                "GetControl(\"book\").Enable(false)\n"  // Window -> WindowBase
                "print(StdString(Text(\"round trip\")))");
    // static_cast gives the compiler's own adjusted address, so a pointer passed through unchanged
    // would not compare equal.
    EXPECT_EQ(engine.as<ItemContainer>(engine.eval("Choice(\"choice\")")), static_cast<ItemContainer*>(&choice));
    // Asking for an unrelated type returns null and does not throw.
    EXPECT_EQ(engine.as<Book>(engine.eval("Choice(\"choice\")")), nullptr);
    EXPECT_EQ(engine.as<Text>(engine.eval("Text(\"boxed\")"))->utf8, "boxed");
    EXPECT_EQ(choice.items, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(choice.enabled);
    EXPECT_FALSE(book.enabled);
    EXPECT_EQ(output, "round trip\n");
}

TEST_F(NativeBinding, OperatorsOnNativeValuesAreRegisteredFunctions)
{
    // Operators are added under their symbol like ordinary functions. No "+=" is registered, yet
    // the script's t += Text("b") works, so it must be built from "+".
    engine.add("==", [](const Text& a, const Text& b) { return a.utf8 == b.utf8; });
    engine.add("!=", [](const Text& a, const Text& b) { return a.utf8 != b.utf8; });
    engine.add("+", [](const Text& a, const Text& b) { return Text{a.utf8 + b.utf8}; });
    engine.eval("var t = Text(\"a\")\nt += Text(\"b\")\n"
                "print(StdString(t)); print(t == Text(\"ab\")); print(t != Text(\"ab\"))\n"
                "print(GetControl(\"book\") == GetControl(\"book\"))");  // handles compare by address
    EXPECT_EQ(output, "ab\ntrue\nfalse\ntrue\n");
    try {
        // No "<" was registered for Text, and the error has to name the operator and both operand
        // types.
        engine.eval("Text(\"a\") < Text(\"b\")");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("operator < is not defined for Text and Text"), std::string::npos) << e.what();
    }
}

TEST_F(NativeBinding, TypeWithoutRelationIsNotAccepted)
{
    try {
        // The first line succeeds and its effect stays when the second fails, which is why the
        // label is checked afterwards. Enable exists for WindowBase, and Button is one in C++, but
        // without a registered relation the engine finds no match.
        engine.eval("Button(\"ok\").SetLabel(\"Apply\")\nButton(\"ok\").Enable(false)");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.type(), Error::Type::Runtime);
        EXPECT_EQ(e.line(), 2);
        EXPECT_NE(e.message().find("no matching function Enable(Button, bool)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(button.label, "Apply");
    EXPECT_TRUE(button.enabled);
}

TEST_F(NativeBinding, NullHandleToAMemberIsAScriptError)
{
    // "ok" is a Button, so asking for it as a Choice gives null. A null handle still keeps its
    // type, as the name printed for the unknown "x" shows.
    engine.eval("print(is_var_null(Choice(\"ok\")))\nprint(is_var_null(Button(\"ok\")))\nprint(type_name(Choice(\"x\")))");
    EXPECT_EQ(output, "true\nfalse\nChoice\n");
    try {
        engine.eval("var c = Choice(\"missing\")\nc.SetSelection(1)", "null.qxs");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.type(), Error::Type::Runtime);
        EXPECT_EQ(e.file(), "null.qxs");
        EXPECT_EQ(e.line(), 2);
        EXPECT_NE(e.message().find("SetSelection: null handle passed as argument 1"), std::string::npos) << e.what();
    }
    // ... which the script itself may catch.
    engine.eval("try { Choice(\"missing\").GetSelection() } catch (e) { print(\"caught: \" + e.what()) }");
    // Searches instead of comparing, because output still holds the three lines printed at the
    // start of the test.
    EXPECT_NE(output.find("caught: GetSelection: null handle"), std::string::npos) << output;
}

TEST_F(NativeBinding, NullableParameterTakesANullHandle)
{
    int deleted = 0;
    // A plain pointer parameter accepts null, unlike the object of a member function. Null adds 1
    // and the book adds 2, so 3 proves that both calls arrived with the right pointer.
    engine.add("DeleteWindow", [&deleted](Window* w) { deleted += w ? 2 : 1; });
    engine.eval("DeleteWindow(GetControl(\"nothing\"))\nDeleteWindow(GetControl(\"book\"))");
    EXPECT_EQ(deleted, 3);
}

TEST_F(NativeBinding, CallByNameFromCpp)
{
    // The value of a function is its last expression, so onAnswer returns result.size(), which is
    // 4 for "done".
    engine.eval("GLOBAL log = \"\"\n"
                "def buttonClicked(name) { log += \"button ${name};\" }\n"
                "def checkClicked(name, on) { log += \"check ${name} ${on};\" }\n"
                "def onAnswer(result, extra) { log += \"answer ${result} ${extra};\"; result.size() }\n"
                "var notAFunction = 3");
    // A string literal is accepted as an argument and becomes a script string, like the
    // std::string arguments below.
    engine.call("buttonClicked", "ok");
    engine.call("checkClicked", std::string("box"), true);
    const Value n = engine.call("onAnswer", std::string("done"), std::string("x"));
    EXPECT_EQ(n.asUInt64(), 4u);
    EXPECT_EQ(engine.eval("log").str(), "button ok;check box true;answer done x;");

    // Holds each failing call as a closure, so that one loop can run calls with different argument
    // lists.
    struct Bad {
        std::function<void()> call;
        Error::Type type;
        const char* text;
    };
    // The rows cover too many and too few arguments, an unknown name and a variable that is no
    // function. In the last row the call itself matches, since the parameters have no types; it
    // fails inside the body, where an int has no size().
    const Bad bad[] = {
        {[&] { engine.call("buttonClicked", std::string("a"), std::string("b")); }, Error::Type::Runtime,
         "no matching function buttonClicked(string, string)"},
        {[&] { engine.call("buttonClicked"); }, Error::Type::Runtime, "no matching function buttonClicked()"},
        {[&] { engine.call("noSuchHandler", std::string("a")); }, Error::Type::Runtime, "can not find function 'noSuchHandler'"},
        {[&] { engine.call("notAFunction", std::string("a")); }, Error::Type::Runtime, "a int cannot be called"},
        {[&] { engine.call("onAnswer", 5, std::string("x")); }, Error::Type::Runtime, "no matching function size(int)"},
    };
    // Reports a missing error with ADD_FAILURE, so the remaining rows still run.
    for (const Bad& b : bad) {
        try {
            b.call();
            ADD_FAILURE() << "no error for " << b.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.type(), b.type) << e.what();
            EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
        }
    }
    // The engine is fine afterwards.
    engine.call("buttonClicked", std::string("again"));
    EXPECT_NE(engine.eval("log").str().find("button again;"), std::string::npos);
}

TEST_F(NativeBinding, NativeCallsBackIntoTheScriptWhileItRuns)
{
    // A native that runs a "modal loop": events arrive during it and call script functions
    // nested inside the running one; a failing handler is reported by the loop and the
    // outer function goes on.
    std::vector<std::string> loopErrors;
    // onEvent is looked up by name when the native runs, so registering ModalLoop before the
    // script defines onEvent works.
    engine.add("ModalLoop", [&](const std::string& question) {
        engine.call("onEvent", question + "-1");
        try {
            // The handler throws before its push_back, so "fail" must be absent from events.
            // Catching the error here keeps it from ending buttonClicked, which is still waiting
            // for ModalLoop to return.
            engine.call("onEvent", std::string("fail"));
        } catch (const Error& e) {
            loopErrors.push_back(e.what());
        }
        // Checks that the result of a nested call gets back to C++. "yes" at the end of the events
        // list depends on it.
        Value answer = engine.call("onEvent", question + "-2");
        return answer.str() == question + "-2 seen" ? std::string("yes") : std::string("no");
    });
    // The variable local is set before the nested calls and read after them, so "kept yes" shows
    // that they did not disturb the outer function's variables.
    engine.eval("GLOBAL events = []\n"
                "def onEvent(what) { if (what == \"fail\") { throw(\"handler failed\") } events.push_back(what); what + \" seen\" }\n"
                "def buttonClicked(name) { var local = \"kept\"; var r = ModalLoop(name); events.push_back(local + \" \" + r) }\n",
                "modal.qxs");
    engine.call("buttonClicked", std::string("q"));
    EXPECT_EQ(engine.toString(engine.eval("events")), "[\"q-1\", \"q-2\", \"kept yes\"]");
    // Asserted before loopErrors[0] is read, since indexing an empty vector is undefined.
    ASSERT_EQ(loopErrors.size(), 1u);
    EXPECT_NE(loopErrors[0].find("handler failed"), std::string::npos);

    // Nested calls count towards the call depth limit.
    qxscript::Limits limits = engine.limits();
    // Changes one value in a copy of the current limits, leaving the others as they were.
    limits.maxCallDepth = 20;
    engine.setLimits(limits);
    // Each level goes from the script through C++ and back into the script. down(5) adds 1 five
    // times on top of the final 0, giving 5, while down(100) must exceed the depth of 20.
    engine.add("Recurse", [&](int n) { return engine.call("down", n).numberAs<int>(); });
    engine.eval("def down(n) { if (n == 0) { 0 } else { Recurse(n - 1) + 1 } }");
    EXPECT_EQ(engine.call("down", 5).numberAs<int>(), 5);
    try {
        engine.call("down", 100);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.type(), Error::Type::Limit) << e.what();
    }
    // The depth count must have been unwound by the error, or even this shallow call would hit the
    // limit.
    EXPECT_EQ(engine.call("down", 3).numberAs<int>(), 3);
}

TEST_F(NativeBinding, NativeErrorsBecomeScriptErrors)
{
    // A start equal to the size is allowed and gives an empty string, so SubStr("abc", 3, 1) has
    // size 0 while a start of 4 throws. A negative length means up to the end.
    engine.add("SubStr", [](const std::string& s, int start, int length) {
        if (start < 0 || static_cast<size_t>(start) > s.size())
            throw std::out_of_range("start out of range");
        return s.substr(static_cast<size_t>(start), length < 0 ? std::string::npos : static_cast<size_t>(length));
    });
    // Throws something that is not a std::exception, which must still arrive as a Native error.
    engine.add("Crash", []() -> int { throw 42; });
    engine.eval("print(SubStr(\"abcdef\", 2, -1)); print(SubStr(\"abc\", 3, 1).size())\n"
                "try { SubStr(\"abc\", 4, 1) } catch (e) { print(\"caught \" + e.what()) }");
    EXPECT_EQ(output, "cdef\n0\ncaught error in 'SubStr': start out of range\n");
    for (const char* script : {"\nSubStr(\"abc\", -1, 1)", "\nCrash()"}) {
        try {
            engine.eval(script, "native.qxs");
            FAIL();
        } catch (const Error& e) {
            EXPECT_EQ(e.type(), Error::Type::Native) << e.what();
            EXPECT_EQ(e.line(), 2);
        }
    }
}

TEST_F(NativeBinding, DefinitionsPersistAcrossEvaluations)
{
    // total starts at 1 and is changed once from a script and once from C++: 1 + 2 + 3 = 6.
    EXPECT_EQ(engine.eval("var total = 1\ndef add(n) { total += n }\n7").asInt64(), 7);
    engine.eval("add(2)");
    engine.call("add", 3);
    EXPECT_EQ(engine.eval("total").asInt64(), 6);
    EXPECT_TRUE(engine.hasFunction("add"));
    EXPECT_FALSE(engine.hasFunction("subtract"));
    // A failed evaluation leaves earlier definitions alone.
    EXPECT_THROW(engine.eval("def broken( {"), Error);
    // The first line runs before the second fails, and its effect is not undone, so total goes
    // from 6 to 7.
    EXPECT_THROW(engine.eval("add(1)\nadd(undefinedName)"), Error);
    EXPECT_EQ(engine.eval("total").asInt64(), 7);
}

} // namespace
