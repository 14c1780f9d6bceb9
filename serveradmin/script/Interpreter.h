#pragma once
// The evaluator behind Engine: globals, functions, registered types, frames and limits.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "serveradmin/script/Ast.h"
#include "serveradmin/script/Engine.h"

namespace qxscript {

struct Overload {
    std::string name;
    // Native
    NativeFn native;
    std::vector<ParamSpec> params;
    bool variadic = false;
    // Script function
    FunctionDef* script = nullptr;
    std::vector<TypeId> types;  // per parameter: kAnyType when untyped
};

struct Callable : RcObj {
    explicit Callable(bool lambda) : RcObj(Kind::Function), isLambda(lambda) {}
    bool isLambda;
};

// Every overload of one name.
struct FunctionSet : Callable {
    FunctionSet() : Callable(false) {}
    std::string name;
    std::vector<std::shared_ptr<Overload>> overloads;
    uint32_t version = 1;  // changes with every added or replaced overload (call-site caches)
};

struct Lambda : Callable {
    Lambda() : Callable(true) {}
    std::shared_ptr<Overload> function;
    std::vector<Value> captured;
};

// Frame slots in chunks that never move, so a frame stays put while deeper calls push theirs.
class SlotStack {
public:
    struct Mark {
        size_t chunk = 0;
        size_t used = 0;
    };
    Value* push(size_t n, Mark& mark);
    void pop(Value* slots, size_t n, const Mark& mark);

private:
    struct Chunk {
        std::unique_ptr<Value[]> data;
        size_t size = 0;
        size_t used = 0;
    };
    std::vector<Chunk> chunks_;
    size_t current_ = 0;
};

class Interpreter {
public:
    explicit Interpreter(Engine& engine);
    ~Interpreter();

    Engine& engine;
    Limits limits;
    std::function<void(const std::string&)> output;

    Value evalText(const std::string& text, const std::string& file);
    Value callByName(const std::string& name, std::vector<Value>& args);
    Value callValue(const Value& function, std::vector<Value>& args);
    bool hasFunction(const std::string& name) const;

    FunctionSet* functionSet(const std::string& name, bool create);
    void addOverload(const std::string& name, std::shared_ptr<Overload> overload);

    TypeId typeIdForKey(const void* key);
    void nameType(TypeId id, const std::string& name);
    void addBaseRelation(TypeId base, TypeId derived, void* (*upcast)(void*));
    void* castTo(const Value& v, TypeId to) const;
    // 0 exact, 1 converted, -1 no match.
    int matchScore(const Value& v, const ParamSpec& spec) const;
    std::string typeName(TypeId id) const;
    std::string typeName(const Value& v) const { return typeName(v.type()); }
    TypeId typeByName(const std::string& name) const;
    std::string toString(const Value& v, int depth = 0) const;
    bool equals(const Value& a, const Value& b, int depth = 0) const;
    bool less(const Value& a, const Value& b) const { return binary(Op::Lt, a, b, nullptr).asBool(); }

    // A copy for storing into a variable or container (shared strings and containers are copied).
    Value store(Value v) const;
    Value clone(const Value& v, int depth = 0) const;
    void checkString(size_t size) const;
    void checkElements(size_t size) const;
    [[noreturn]] void fail(const std::string& message, Error::Type type = Error::Type::Runtime) const;

    TypeId exceptionType = 0;

private:
    friend class Evaluator;
    struct TypeInfo {
        std::string name;
        std::vector<std::pair<TypeId, void* (*)(void*)>> bases;
    };
    struct Entry;

    void* upcast(TypeId from, TypeId to, void* p, int depth) const;
    bool derives(TypeId from, TypeId to, int depth) const;
    Value run(const std::function<Value()>& body);
    Value evalNode(Node* n);
    Value* ref(Node* n);
    Value invoke(const Value& callee, Value* args, size_t count, Node* at);
    // matched: when given, set to false (instead of an error) when no overload takes the arguments.
    Value invokeSet(FunctionSet* set, Value* args, size_t count, Node* at, bool* matched = nullptr);
    bool callOverload(const Overload& ov, const std::vector<Value>* captured, Value* args, size_t count, Node* at,
                      Value& result);
    Value binary(Op op, const Value& l, const Value& r, Node* at) const;
    Value operate(Op op, const Value& l, const Value& r, Node* at);
    Value unary(Op op, const Value& v, Node* at) const;
    Value index(const Value& container, const Value& key, Node* at) const;
    bool truth(const Value& v, Node* at) const;
    Value globalValue(Node* n);
    Value* globalSlot(const std::string& name, bool create);
    Value callNode(Node* n);
    Value methodNode(Node* n);
    Value tryNode(Node* n);
    Value switchNode(Node* n);
    void defineFunction(FunctionDef* f, Node* at);
    [[noreturn]] void failAt(Node* at, const std::string& message, Error::Type type = Error::Type::Runtime) const;
    void enterCall(Node* at);
    void step(Node* at) const;
    void chargeSteps(uint64_t count) const;

    enum class Flow { Normal, Break, Continue, Return };

    std::deque<Value> globals_;
    std::unordered_map<std::string, size_t> globalIndex_;
    std::unordered_map<std::string, Value> functions_;  // name -> FunctionSet value
    std::vector<TypeInfo> types_;
    std::unordered_map<const void*, TypeId> typeByKey_;
    std::unordered_map<std::string, TypeId> typeByName_;
    std::vector<std::unique_ptr<Program>> programs_;
    SlotStack stack_;
    Value* frame_ = nullptr;
    const std::string* file_ = nullptr;
    Flow flow_ = Flow::Normal;
    Value returnValue_;
    int depth_ = 0;
    int entries_ = 0;
    mutable uint64_t steps_ = 0;
    mutable Node* lastNode_ = nullptr;  // where errors without a node of their own are reported
    uintptr_t stackLimit_ = 0;  // lowest native stack address the evaluator may reach
};

} // namespace qxscript
