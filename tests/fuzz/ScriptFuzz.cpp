// Script engine under hostile text: every input is parsed and run with small limits, then
// the handler functions a window would call are called by name. Only qxscript::Error may
// come out; anything else (another exception, a crash, a sanitizer report, a hang past the
// step limit) is a fault. Built as a libFuzzer target (QX_FUZZ, clang) and as the corpus runner.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serveradmin/script/Engine.h"

namespace {
struct Widget {
    int value = 0;
    void Set(int v) { value = v; }
    int Get() const { return value; }
};
struct Special : Widget {};
struct Label {
    std::string text;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Special special;
    qxscript::Engine engine;
    qxscript::Limits limits;
    limits.maxCallDepth = 48;
    limits.maxSteps = 20000;
    limits.maxStringBytes = 1 << 16;
    limits.maxElements = 1 << 12;
    engine.setLimits(limits);
    engine.setOutput([](const std::string&) {});
    engine.addBaseClass<Widget, Special>();
    engine.addType<Widget>("Widget");
    engine.addType<Special>("Special");
    engine.add("GetWidget", [](const std::string& name) -> Widget* { return name == "w" ? &special : nullptr; });
    engine.add("GetSpecial", [](const std::string& name) -> Special* { return name == "s" ? &special : nullptr; });
    engine.add("Set", &Widget::Set);
    engine.add("Get", &Widget::Get);
    engine.addType<Label>("Label");
    engine.add("Label", [](const std::string& s) { return Label{s}; });
    engine.add("LabelText", [](const Label& l) { return l.text; });
    engine.add("==", [](const Label& a, const Label& b) { return a.text == b.text; });
    engine.add("Callback", [&engine](const std::string& name) { return engine.call(name, std::string("nested")); });
    try {
        engine.eval(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const qxscript::Error&) {
    }
    for (const char* name : {"buttonClicked", "onResult"}) {
        try {
            engine.call(name, std::string("x"));
        } catch (const qxscript::Error&) {
        }
    }
    return 0;
}
