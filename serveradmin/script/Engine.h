#pragma once
// The administration script engine: evaluates script text, keeps the functions and globals
// it defines for later calls, calls script functions by name from C++, and lets C++ register
// native functions (overloaded by arity and argument types, callable in member syntax
// obj.f(a) == f(obj, a)) and native types with base relations, passed as nullable handles.
//
// Every failure that leaves the engine is a qxscript::Error. The engine is not thread-safe
// but re-entrant: a native function may call back into the script while a script runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serveradmin/script/Error.h"
#include "serveradmin/script/Value.h"

namespace qxscript {

struct Limits {
    int maxCallDepth = 200;                   // nested script and native calls
    uint64_t maxSteps = 50'000'000;  // statements, loop rounds, calls and copied elements per outermost eval/call; 0: none
    size_t maxStringBytes = size_t(512) << 20;  // a string the script builds
    size_t maxElements = size_t(1) << 24;      // a vector or map the script builds
    size_t maxStackBytes = size_t(2) << 20;    // native stack the evaluator may use below the outermost entry
};

// How a native function's parameter matches an argument.
struct ParamSpec {
    TypeId type = kAnyType;  // a builtinType(Kind), a registered type, or kAnyType
    bool nullable = true;    // handles: a null handle may be passed (otherwise a script error)
};

// Arguments are the caller's values: containers and strings are shared with the caller.
using NativeFn = std::function<Value(Value* args, size_t count)>;

class Interpreter;

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void setLimits(const Limits& limits);
    const Limits& limits() const;
    // Where print and puts write (standard output when never set).
    void setOutput(std::function<void(const std::string&)> output);

    // Runs the text's top-level code; its functions and globals stay for later calls.
    // Returns the value of the last statement.
    Value eval(const std::string& text, const std::string& file = "__EVAL__");

    // Calls the script function (or function-valued global) of that name.
    Value callFunction(const std::string& name, std::vector<Value> args);
    template <class... A> Value call(const std::string& name, A&&... args)
    {
        return callFunction(name, std::vector<Value>{toValue(std::forward<A>(args))...});
    }
    // Calls a function value (a script function, lambda or native set).
    Value callValue(const Value& function, std::vector<Value> args);
    bool hasFunction(const std::string& name) const;

    // ---- registration
    // A native type visible under a name: T* is passed as a nullable handle, T by value is boxed.
    template <class T> TypeId addType(const std::string& name)
    {
        const TypeId id = typeIdOf<T>();
        nameType(id, name);
        return id;
    }
    // A Derived handle is accepted where Base is expected (relations are followed transitively).
    template <class Base, class Derived> void addBaseClass()
    {
        addBaseRelation(typeIdOf<Base>(), typeIdOf<Derived>(),
                        [](void* p) -> void* { return static_cast<Base*>(static_cast<Derived*>(p)); });
    }
    // A function pointer, member function pointer or callable object with a fixed signature.
    template <class F> void add(const std::string& name, F f);
    void addNative(const std::string& name, std::vector<ParamSpec> params, NativeFn fn);
    // Like addNative, for any number of arguments (no type check).
    void addVariadic(const std::string& name, NativeFn fn);

    // ---- values
    template <class T> TypeId typeIdOf() { return typeIdForKey(typeKey<T>()); }
    template <class T> Value toValue(T&& v);
    // The handle's or boxed object's pointer as the registered type `to`, following base
    // relations; null when the value is null or not of that type.
    void* castTo(const Value& v, TypeId to) const;
    // The handle's or boxed object's pointer as T (null when it is null or of another type).
    template <class T> T* as(const Value& v) { return static_cast<T*>(castTo(v, typeIdOf<T>())); }
    std::string typeName(const Value& v) const;
    std::string typeName(TypeId id) const;
    std::string toString(const Value& v) const;

    Interpreter& interpreter() { return *impl_; }

private:
    template <class T> static const void* typeKey()
    {
        static const char key = 0;
        return &key;
    }
    TypeId typeIdForKey(const void* key);
    void nameType(TypeId id, const std::string& name);
    void addBaseRelation(TypeId base, TypeId derived, void* (*upcast)(void*));

    std::unique_ptr<Interpreter> impl_;
};

} // namespace qxscript

#include "serveradmin/script/Native.h"
