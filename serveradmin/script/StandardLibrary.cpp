/*
 * Registers the functions that scripts can call: output, number conversions, string, vector and
 * map operations, comparisons, type tests and exceptions. Each one goes to the Engine under a name
 * and a signature, and names such as size, empty or clear are registered several times for
 * different argument types. Natives added with addNative read their arguments from a Value array
 * and return a Value, while those passed to add are plain C++ lambdas. Bad input found here ends
 * in fail(), which throws a Runtime Error.
 */
#include "serveradmin/script/StandardLibrary.h"

#include <cerrno>
#include <cstdlib>

#include "serveradmin/script/Engine.h"
#include "serveradmin/script/Interpreter.h"

namespace qxscript {

namespace {

constexpr TypeId kString = builtinType(Kind::String);
constexpr TypeId kVector = builtinType(Kind::Vector);
constexpr TypeId kMap = builtinType(Kind::Map);
constexpr TypeId kFunction = builtinType(Kind::Function);
constexpr TypeId kSize = builtinType(Kind::ULong);
// Shorthands for the signature lists below: {V, Z, A} means a vector, a ULong position and a value
// of any type.
constexpr ParamSpec S{kString, true};
constexpr ParamSpec V{kVector, true};
constexpr ParamSpec M{kMap, true};
constexpr ParamSpec F{kFunction, true};
constexpr ParamSpec A{kAnyType, true};
constexpr ParamSpec Z{kSize, true};

[[noreturn]] void fail(const std::string& message) { throw Error(Error::Type::Runtime, message); }

// Text to a number the way std::stoll/stoull/stod read it: leading blanks, a sign, digits;
// no digits or a value out of range is an error.
template <class T> T parseNumber(const std::string& text, const char* what)
{
    // Parsing stops at the first character that doesn't fit and ignores the rest, so "12abc" gives
    // 12.
    const char* begin = text.c_str();
    char* end = nullptr;
    // The strto functions set errno on a range error but never reset it, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    T result{};
    if constexpr (std::is_floating_point_v<T>) {
        result = std::strtod(begin, &end);
    } else if constexpr (std::is_signed_v<T>) {
        // Parsed at full width and then checked against T, because strtoll only reports overflow
        // of long long: "3000000000" fits there but exceeds the int32_t maximum of 2147483647.
        const long long v = std::strtoll(begin, &end, 10);
        if (v < static_cast<long long>(std::numeric_limits<T>::min()) || v > static_cast<long long>(std::numeric_limits<T>::max()))
            errno = ERANGE;
        result = static_cast<T>(v);
    } else {
        // strtoull accepts a minus sign and wraps: "-1" becomes 18446744073709551615, which passes
        // for uint64_t but is out of range for uint32_t.
        const unsigned long long v = std::strtoull(begin, &end, 10);
        if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            errno = ERANGE;
        result = static_cast<T>(v);
    }
    // No character consumed means there was no number at all, as with an empty text or "abc".
    if (end == begin)
        fail(std::string(what) + ": \"" + text + "\" is not a number");
    if (errno == ERANGE)
        fail(std::string(what) + ": \"" + text + "\" is out of range");
    return result;
}

std::string trimmed(const std::string& s)
{
    const char* blanks = " \t\r\n\f\v";
    // For "  ab " first is 2 and the last non-blank is 3, so two characters are kept. Text made
    // only of blanks has no first position and returns early, as substr would throw on npos.
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Turns a script number into a position from 0 to size inclusive. The end position is let through
// for insert_at; a caller that needs an existing element must reject it itself, as erase_at does.
size_t elementIndex(const Value& i, size_t size)
{
    const bool negative = (i.kind() == Kind::Int || i.kind() == Kind::Long) && i.asInt64() < 0;
    const uint64_t at = i.numberAs<uint64_t>();
    // The message prints the index as signed, so a script that passed -1 reads -1 and not a huge
    // number.
    if (negative || at > size)
        fail("index " + std::to_string(i.numberAs<int64_t>()) + " out of range (size " + std::to_string(size) + ")");
    return static_cast<size_t>(at);
}

} // namespace

// The natives keep references or pointers to the engine and its interpreter, so both must stay in
// place for as long as a script can call them.
void addStandardLibrary(Engine& engine)
{
    Interpreter& in = engine.interpreter();
    Engine& e = engine;

    // Output goes to the engine's output (the runner's stdout, the window's log).
    e.addNative("print", {A}, [&in](Value* a, size_t) {
        // print ends the line, while puts writes the text as it is, unlike the C function of that
        // name.
        in.output(in.toString(a[0]) + "\n");
        return Value();
    });
    e.addNative("puts", {A}, [&in](Value* a, size_t) {
        in.output(in.toString(a[0]));
        return Value();
    });
    e.addNative("to_string", {A}, [&in](Value* a, size_t) { return Value::string(in.toString(a[0])); });

    // Conversions.
    auto numeric = [&e](const char* name, auto tag) {
        using T = decltype(tag);
        // The inner lambdas outlive numeric, so they copy this pointer and the name. The name must
        // be a string literal or otherwise stay valid. Of tag only the type matters, its value is
        // unused.
        Engine* engine = &e;
        e.addNative(name, {S}, [engine, name](Value* a, size_t) {
            return native::makeValue<T>(*engine, parseNumber<T>(a[0].str(), name));
        });
        // One further overload per numeric kind, making eight for each name. These convert with
        // numberAs and don't go through parseNumber.
        for (Kind k : {Kind::Char, Kind::Int, Kind::UInt, Kind::Long, Kind::ULong, Kind::Double, Kind::Bool})
            e.addNative(name, {{builtinType(k), true}}, [engine](Value* a, size_t) {
                return native::makeValue<T>(*engine, a[0].numberAs<T>());
            });
    };
    numeric("to_int", int32_t());
    numeric("to_long", int64_t());
    numeric("to_unsigned_long", uint64_t());
    numeric("to_double", double());
    // The C++ type names work as conversions too, with the same T as their to_ forms; unsigned_int
    // exists only in this style.
    numeric("int", int32_t());
    numeric("long", int64_t());
    numeric("size_t", uint64_t());
    numeric("double", double());
    numeric("unsigned_int", uint32_t());

    // Strings.
    e.add("size", [](const std::string& s) -> uint64_t { return s.size(); });
    e.add("length", [](const std::string& s) -> uint64_t { return s.size(); });
    e.add("empty", [](const std::string& s) { return s.empty(); });
    e.add("c_str", [](const std::string& s) { return s; });
    e.add("trim", [](const std::string& s) { return trimmed(s); });
    // A failed search returns npos as a plain number, 18446744073709551615 where size_t has 64
    // bits. Scripts must test for it before using the result as a position.
    e.add("find", [](const std::string& s, const std::string& t) -> uint64_t { return s.find(t); });
    e.add("find", [](const std::string& s, const std::string& t, uint64_t pos) -> uint64_t { return s.find(t, pos); });
    e.add("rfind", [](const std::string& s, const std::string& t) -> uint64_t { return s.rfind(t); });
    // pos is the last start considered, not the end of the searched part: rfind("abab", "ab", 1)
    // is 0.
    e.add("rfind", [](const std::string& s, const std::string& t, uint64_t pos) -> uint64_t { return s.rfind(t, pos); });
    // In the four searches from here on, t is a set of characters and not a substring:
    // find_first_of("a,b;c", ";,") is 1.
    e.add("find_first_of", [](const std::string& s, const std::string& t) -> uint64_t { return s.find_first_of(t); });
    e.add("find_last_of", [](const std::string& s, const std::string& t) -> uint64_t { return s.find_last_of(t); });
    e.add("find_first_not_of", [](const std::string& s, const std::string& t) -> uint64_t { return s.find_first_not_of(t); });
    e.add("find_last_not_of", [](const std::string& s, const std::string& t) -> uint64_t { return s.find_last_not_of(t); });
    e.add("substr", [](const std::string& s, uint64_t pos, uint64_t length) {
        // Checked first so that the script gets a script Error and not std::out_of_range. A
        // position equal to the size is valid and gives an empty string, and a length past the end
        // is cut: substr("abc", 1, 10) is "bc".
        if (pos > s.size())
            fail("substr: position " + std::to_string(pos) + " beyond the end (size " + std::to_string(s.size()) + ")");
        return s.substr(pos, length);
    });
    // Works on its own copy, so the script's string stays unchanged. Only ASCII letters are
    // mapped; other bytes, including those of UTF-8 sequences, pass through.
    e.add("to_upper", [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return s;
    });
    e.add("to_lower", [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    });

    // Vectors (shared with the caller: the methods change the script's vector).
    e.addNative("Vector", {}, [](Value*, size_t) { return Value::vector(); });
    e.addNative("size", {V}, [](Value* a, size_t) { return Value::uint64(a[0].vec().size()); });
    e.addNative("empty", {V}, [](Value* a, size_t) { return Value::boolean(a[0].vec().empty()); });
    e.addNative("push_back", {V, A}, [&in](Value* a, size_t) {
        // The limit is tested with the size the vector would have, before it grows, so a refused
        // call leaves it as it was.
        in.checkElements(a[0].vec().size() + 1);
        a[0].vec().push_back(in.store(a[1]));
        return Value();
    });
    e.addNative("pop_back", {V}, [](Value* a, size_t) {
        // pop_back, front and back on an empty std::vector are undefined behaviour, hence the test
        // in each of the three.
        if (a[0].vec().empty())
            fail("pop_back on an empty vector");
        a[0].vec().pop_back();
        return Value();
    });
    e.addNative("clear", {V}, [](Value* a, size_t) {
        // The elements are destroyed with old on return, when the script's vector is already
        // empty, so nothing their destruction sets off can meet a half-cleared vector.
        std::vector<Value> old;
        old.swap(a[0].vec());
        return Value();
    });
    e.addNative("front", {V}, [](Value* a, size_t) {
        if (a[0].vec().empty())
            fail("front of an empty vector");
        return a[0].vec().front();
    });
    e.addNative("back", {V}, [](Value* a, size_t) {
        if (a[0].vec().empty())
            fail("back of an empty vector");
        return a[0].vec().back();
    });
    e.addNative("insert_at", {V, Z, A}, [&in](Value* a, size_t) {
        auto& v = a[0].vec();
        const size_t at = elementIndex(a[1], v.size());
        in.checkElements(v.size() + 1);
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), in.store(a[2]));
        return Value();
    });
    e.addNative("erase_at", {V, Z}, [](Value* a, size_t) {
        auto& v = a[0].vec();
        const size_t at = elementIndex(a[1], v.size());
        // elementIndex accepts the end position, but there is no element to remove there. This
        // also catches index 0 on an empty vector.
        if (at == v.size())
            fail("erase_at: index " + std::to_string(at) + " out of range (size " + std::to_string(v.size()) + ")");
        // Moved out so that the value is destroyed only after erase has finished with the vector.
        Value removed = std::move(v[at]);
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        return Value();
    });
    e.addNative("join", {V, S}, [&in](Value* a, size_t) {
        std::string out;
        const auto& v = a[0].vec();
        for (size_t i = 0; i < v.size(); ++i) {
            if (i)
                out += a[1].str();
            out += in.toString(v[i]);
            // Tested after every element, so an oversized result stops early and not only once it
            // is fully built.
            in.checkString(out.size());
        }
        return Value::string(std::move(out));
    });
    e.addNative("for_each", {V, F}, [&e](Value* a, size_t) {
        const Value items = a[0];  // keeps the vector alive while the function runs
        // The size is read anew each round because the function may change the vector: appended
        // elements are visited too. If it erases the current element, the next one moves into its
        // place and is skipped.
        for (size_t i = 0; i < items.vec().size(); ++i)
            e.callValue(a[1], {items.vec()[i]});
        return Value();
    });

    // Maps.
    e.addNative("Map", {}, [](Value*, size_t) { return Value::map(); });
    e.addNative("size", {M}, [](Value* a, size_t) { return Value::uint64(a[0].mapItems().size()); });
    e.addNative("empty", {M}, [](Value* a, size_t) { return Value::boolean(a[0].mapItems().empty()); });
    e.addNative("count", {M, S}, [](Value* a, size_t) { return Value::uint64(a[0].mapItems().count(a[1].str())); });
    e.addNative("erase", {M, S}, [](Value* a, size_t) {
        auto& m = a[0].mapItems();
        auto found = m.find(a[1].str());
        if (found == m.end())
            return Value::uint64(0);
        // Same order as in erase_at: the map entry goes first, the value afterwards.
        Value removed = std::move(found->second);
        m.erase(found);
        return Value::uint64(1);
    });
    e.addNative("clear", {M}, [](Value* a, size_t) {
        std::map<std::string, Value> old;
        old.swap(a[0].mapItems());
        return Value();
    });
    // Returns a new vector in the map's ascending key order, so a script can loop over it while
    // changing the map.
    e.addNative("keys", {M}, [](Value* a, size_t) {
        std::vector<Value> keys;
        for (const auto& item : a[0].mapItems())
            keys.push_back(Value::string(item.first));
        return Value::vector(std::move(keys));
    });

    // Comparisons and types.
    e.addNative("max", {A, A}, [&e](Value* a, size_t) {
        return e.interpreter().less(a[0], a[1]) ? a[1] : a[0];
    });
    e.addNative("min", {A, A}, [&e](Value* a, size_t) {
        return e.interpreter().less(a[1], a[0]) ? a[1] : a[0];
    });
    e.addNative("type_name", {A}, [&in](Value* a, size_t) { return Value::string(in.typeName(a[0])); });
    e.addNative("is_type", {A, S}, [&in](Value* a, size_t) {
        const TypeId want = in.typeByName(a[1].str());
        // Only a score of 0 counts as being of the type, and a name that resolves to kAnyType
        // gives false.
        return Value::boolean(want != kAnyType && in.matchScore(a[0], ParamSpec{want, true}) == 0);
    });
    e.addNative("is_var_undef", {A}, [](Value* a, size_t) { return Value::boolean(a[0].isUndef()); });
    e.addNative("is_var_null", {A}, [](Value* a, size_t) {
        // An undefined value counts as null as well, besides a handle whose pointer is null.
        return Value::boolean(a[0].isUndef() || (a[0].kind() == Kind::Handle && !a[0].handlePtr()));
    });

    // Exceptions.
    e.addNative("throw", {A}, [&in](Value* a, size_t) -> Value {
        // The error carries the text and also the thrown value itself. The lambda names its return
        // type because, without a return statement, it would be deduced as void.
        throw Error(Error::Type::Thrown, in.toString(a[0]), {}, 0, 0, a[0]);
    });
    // Only builds the exception object and throws nothing; a script passes the result to throw.
    e.addNative("runtime_error", {S}, [&in](Value* a, size_t) {
        return Value::object(new TypedBox<Error>(in.exceptionType, Error(Error::Type::Runtime, a[0].str())));
    });
    e.add("what", [](const Error& error) { return error.message(); });
    // Lets what() be called on a plain string as well as on an error object.
    e.add("what", [](const std::string& s) { return s; });
}

} // namespace qxscript
