/*
 * Walks the syntax tree of a script and computes its values. The entry points go through run,
 * which resets the step budget and stack base for the outermost entry; script code then runs in
 * evalNode, which calls itself for child nodes. Break, continue and return are not exceptions:
 * they set flow_, and blocks, loops, switches and calls look at it after running a child. Calls
 * pick an overload in invokeSet and run it in callOverload on a frame from the SlotStack. Parsed
 * programs stay in programs_, since functions and error positions point into them.
 */
#include "serveradmin/script/Interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "serveradmin/script/Parser.h"

namespace qxscript {

// ---------------------------------------------------------------- values

Value Value::string(std::string s) { return object(new StrObj(std::move(s))); }
Value Value::vector(std::vector<Value> items) { return object(new VecObj(std::move(items))); }
Value Value::map(std::map<std::string, Value> items) { return object(new MapObj(std::move(items))); }

namespace {
// While one releaseObject call drains on this thread, nested calls find tDraining set and queue
// their container in tPending instead of freeing it. tPending points at a local of that outer
// call, so it is valid only while tDraining is true.
thread_local bool tDraining = false;
thread_local std::vector<RcObj*>* tPending = nullptr;

// Moves the reference-counted children out into sink, so that deleting the container afterwards
// has nothing nested left to release. Plain numbers stay behind and go with the container.
void destroyChildren(RcObj* obj, std::vector<Value>& sink)
{
    if (obj->kind == Kind::Vector) {
        auto& v = static_cast<VecObj*>(obj)->v;
        for (Value& item : v)
            if (item.isRc())
                sink.push_back(std::move(item));
    } else if (obj->kind == Kind::Map) {
        for (auto& item : static_cast<MapObj*>(obj)->m)
            if (item.second.isRc())
                sink.push_back(std::move(item.second));
    }
}
} // namespace

// Containers are taken apart on a work list: a value nested a million deep is freed
// without a million nested destructor calls.
void releaseObject(RcObj* obj)
{
    // Only vectors and maps are queued; strings, functions and boxes are deleted on the spot, even
    // during a drain.
    if (obj->kind != Kind::Vector && obj->kind != Kind::Map) {
        delete obj;
        return;
    }
    if (tDraining) {
        tPending->push_back(obj);
        return;
    }
    std::vector<RcObj*> pending;
    tDraining = true;
    tPending = &pending;
    pending.push_back(obj);
    std::vector<Value> children;
    while (!pending.empty()) {
        RcObj* next = pending.back();
        pending.pop_back();
        destroyChildren(next, children);
        delete next;
        children.clear();  // may push more containers onto pending
    }
    tDraining = false;
    tPending = nullptr;
}

// ---------------------------------------------------------------- frames

Value* SlotStack::push(size_t n, Mark& mark)
{
    // Frames are contiguous slots handed out in stack order. The slots arrive empty because pop
    // cleared them, and a returned pointer survives later pushes: growing chunks_ moves the chunk
    // records, not the arrays they own.
    if (chunks_.empty())
        chunks_.push_back(Chunk{std::make_unique<Value[]>(4096), 4096, 0});
    mark.chunk = current_;
    mark.used = chunks_[current_].used;
    // A frame never spans two chunks: with 4090 of 4096 slots used, a frame of 10 starts the next
    // chunk and the last 6 slots stay unused meanwhile.
    if (chunks_[current_].used + n > chunks_[current_].size) {
        ++current_;
        const size_t size = std::max<size_t>(4096, n);
        // A chunk past the current one holds no live frame, so it may be replaced by a larger one
        // or reused from the start.
        if (current_ == chunks_.size())
            chunks_.push_back(Chunk{std::make_unique<Value[]>(size), size, 0});
        else if (chunks_[current_].size < n)
            chunks_[current_] = Chunk{std::make_unique<Value[]>(size), size, 0};
        chunks_[current_].used = 0;
    }
    Value* slots = chunks_[current_].data.get() + chunks_[current_].used;
    chunks_[current_].used += n;
    return slots;
}

void SlotStack::pop(Value* slots, size_t n, const Mark& mark)
{
    // Drops the frame's references now and leaves the slots empty for the next push. Frames must
    // be popped in reverse order of pushing, or the mark restores the wrong fill level.
    for (size_t i = 0; i < n; ++i)
        slots[i] = Value();
    if (current_ != mark.chunk)
        chunks_[current_].used = 0;
    current_ = mark.chunk;
    chunks_[current_].used = mark.used;
}

// ---------------------------------------------------------------- set-up

namespace {
// Indexed by Kind, so the order must match that enum; typeName and the constructor both rely on
// it.
const char* const kBuiltinNames[] = {"undef", "bool", "char", "int", "unsigned int", "long", "unsigned long",
                                     "double", "handle", "string", "Vector", "Map", "Function", "object"};

struct NativeFailure {};
} // namespace

Interpreter::Interpreter(Engine& e) : engine(e)
{
    // A built-in type's id is its Kind value, which lets matchScore turn an id below
    // kFirstUserType back into a Kind.
    for (int k = 0; k <= static_cast<int>(Kind::Object); ++k)
        typeByName_[kBuiltinNames[k]] = static_cast<TypeId>(k);
    // Other names scripts use for the built-in types.
    typeByName_["int32_t"] = builtinType(Kind::Int);
    typeByName_["unsigned"] = builtinType(Kind::UInt);
    typeByName_["uint32_t"] = builtinType(Kind::UInt);
    typeByName_["int64_t"] = builtinType(Kind::Long);
    typeByName_["long long"] = builtinType(Kind::Long);
    typeByName_["size_t"] = builtinType(Kind::ULong);
    typeByName_["uint64_t"] = builtinType(Kind::ULong);
    typeByName_["unsigned long long"] = builtinType(Kind::ULong);
    typeByName_["float"] = builtinType(Kind::Double);
    typeByName_["Function"] = builtinType(Kind::Function);
}

Interpreter::~Interpreter()
{
    // Function sets may hold lambdas whose captured values hold function sets: break the links.
    globals_.clear();
    functions_.clear();
}

// ---------------------------------------------------------------- types

TypeId Interpreter::typeIdForKey(const void* key)
{
    // Ids are handed out in order of first use: the id minus kFirstUserType is the index into
    // types_, so entries must never be removed or reordered. A type used before it is named gets a
    // placeholder name.
    auto found = typeByKey_.find(key);
    if (found != typeByKey_.end())
        return found->second;
    const TypeId id = kFirstUserType + static_cast<TypeId>(types_.size());
    types_.push_back(TypeInfo{"(unnamed native type)", {}});
    typeByKey_[key] = id;
    return id;
}

void Interpreter::nameType(TypeId id, const std::string& name)
{
    // A type named twice shows the latest name, while both names still resolve to it.
    types_.at(id - kFirstUserType).name = name;
    typeByName_[name] = id;
}

void Interpreter::addBaseRelation(TypeId base, TypeId derived, void* (*upcast)(void*))
{
    types_.at(derived - kFirstUserType).bases.emplace_back(base, upcast);
}

std::string Interpreter::typeName(TypeId id) const
{
    if (id == kAnyType)
        return "any";
    if (id < kFirstUserType)
        return id <= static_cast<TypeId>(Kind::Object) ? kBuiltinNames[id] : "?";
    return types_.at(id - kFirstUserType).name;
}

TypeId Interpreter::typeByName(const std::string& name) const
{
    auto found = typeByName_.find(name);
    // An unknown name gives kAnyType, which callers read as not found: defineFunction raises an
    // error and tryNode skips the catch.
    return found == typeByName_.end() ? kAnyType : found->second;
}

// Depth-first search along the base relations, adjusting the pointer at each step.
void* Interpreter::upcast(TypeId from, TypeId to, void* p, int depth) const
{
    if (from == to)
        return p;
    // The depth bound ends the walk if relations form a cycle. derives must use the same bound, or
    // an overload could accept a handle that castTo then turns into null.
    if (depth > 16 || from < kFirstUserType || from - kFirstUserType >= types_.size())
        return nullptr;
    for (const auto& base : types_[from - kFirstUserType].bases)
        if (void* r = upcast(base.first, to, base.second(p), depth + 1))
            return r;
    return nullptr;
}

// Same walk as upcast without a pointer, so it also answers for null handles, which matchScore
// accepts by type alone.
bool Interpreter::derives(TypeId from, TypeId to, int depth) const
{
    if (from == to)
        return true;
    if (depth > 16 || from < kFirstUserType || from - kFirstUserType >= types_.size())
        return false;
    for (const auto& base : types_[from - kFirstUserType].bases)
        if (derives(base.first, to, depth + 1))
            return true;
    return false;
}

// Null for a value of a kind other than handle or object. Base relations are followed for handles
// only; a boxed object must be of exactly the requested type.
void* Interpreter::castTo(const Value& v, TypeId to) const
{
    if (v.kind() == Kind::Handle) {
        if (!v.handlePtr())
            return nullptr;
        return upcast(v.type(), to, v.handlePtr(), 0);
    }
    if (v.kind() == Kind::Object) {
        auto* box = static_cast<BoxObj*>(v.obj());
        return box->type == to ? box->get() : nullptr;
    }
    return nullptr;
}

// Returns 0 for an exact or untyped match, 1 for a conversion and -1 for no match. An int for a
// long parameter scores 1, a string for it -1, and a Derived handle for Base 1.
int Interpreter::matchScore(const Value& v, const ParamSpec& spec) const
{
    const TypeId want = spec.type;
    if (want == kAnyType)
        return 0;
    const TypeId have = v.type();
    if (have == want)
        return 0;
    if (want < kFirstUserType) {
        const Kind k = static_cast<Kind>(want);
        if (k >= Kind::Char && k <= Kind::Double && v.isNumber())
            return 1;
        return -1;
    }
    if (v.kind() != Kind::Handle)
        return -1;
    return derives(have, want, 0) ? 1 : -1;
}

// ---------------------------------------------------------------- helpers

void Interpreter::fail(const std::string& message, Error::Type type) const
{
    failAt(nullptr, message, type);
}

void Interpreter::failAt(Node* at, const std::string& message, Error::Type type) const
{
    // lastNode_ is the last node that passed step, so an error raised in a helper is reported at
    // the latest statement, loop round or call, not at its exact place.
    if (!at)
        at = lastNode_;
    // Always throws; callers such as truth and ref rely on that where they have no return after
    // it.
    throw Error(type, message, file_ ? *file_ : std::string(), at ? at->line : 0, at ? at->column : 0);
}

void Interpreter::checkString(size_t size) const
{
    if (size > limits.maxStringBytes)
        fail("string longer than the limit of " + std::to_string(limits.maxStringBytes) + " bytes", Error::Type::Limit);
}

void Interpreter::checkElements(size_t size) const
{
    if (size > limits.maxElements)
        fail("container larger than the limit of " + std::to_string(limits.maxElements) + " elements",
             Error::Type::Limit);
}

// Deep copy of strings, vectors, maps and boxed objects. Functions are shared, and a copied handle
// still refers to the same native object.
Value Interpreter::clone(const Value& v, int depth) const
{
    if (depth > 64)
        fail("value nested too deeply to copy", Error::Type::Limit);
    switch (v.kind()) {
    case Kind::String: return Value::string(v.str());
    case Kind::Vector: {
        // Copying counts against the step budget, since a loop that copies a large vector does
        // much work in few statements.
        chargeSteps(v.vec().size());
        std::vector<Value> items;
        items.reserve(v.vec().size());
        for (const Value& item : v.vec())
            items.push_back(item.isRc() && item.kind() != Kind::Function ? clone(item, depth + 1) : item);
        return Value::vector(std::move(items));
    }
    case Kind::Map: {
        chargeSteps(v.mapItems().size());
        std::map<std::string, Value> items;
        for (const auto& item : v.mapItems())
            items.emplace(item.first, item.second.isRc() && item.second.kind() != Kind::Function
                                          ? clone(item.second, depth + 1)
                                          : item.second);
        return Value::map(std::move(items));
    }
    case Kind::Object: return Value::object(static_cast<BoxObj*>(v.obj())->clone());
    default: return v;
    }
}

// Called where a value is put into a variable, an element or a capture. A value held elsewhere too
// is cloned, so changing b[0] after b = a leaves a alone; a temporary with a single holder is kept
// without a copy.
Value Interpreter::store(Value v) const
{
    if (v.shared() && v.kind() != Kind::Function)
        return clone(v);
    return v;
}

namespace {
std::string formatDouble(double d)
{
    std::ostringstream out;
    // Default stream format, six significant digits: 2.0 prints as 2 and 1234567.0 as 1.23457e+06.
    out << d;
    return out.str();
}
// Strings get quotes inside containers only, so a vector prints as ["a", 1] while a lone string
// prints bare. Quotes within the text are not escaped.
std::string quoted(const Interpreter& in, const Value& v, int depth)
{
    if (v.kind() == Kind::String)
        return "\"" + v.str() + "\"";
    return in.toString(v, depth);
}
} // namespace

std::string Interpreter::toString(const Value& v, int depth) const
{
    switch (v.kind()) {
    case Kind::Undef: return "undef";
    case Kind::Bool: return v.asBool() ? "true" : "false";
    case Kind::Char: return std::string(1, static_cast<char>(v.asInt64()));
    case Kind::Int:
    case Kind::Long: return std::to_string(v.asInt64());
    case Kind::UInt:
    case Kind::ULong: return std::to_string(v.asUInt64());
    case Kind::Double: return formatDouble(v.asDouble());
    case Kind::String: return v.str();
    case Kind::Handle: return v.handlePtr() ? typeName(v) : typeName(v) + " (null)";
    case Kind::Vector: {
        if (depth > 16)
            return "[...]";
        std::string out = "[";
        for (size_t i = 0; i < v.vec().size(); ++i) {
            out += (i ? ", " : "") + quoted(*this, v.vec()[i], depth + 1);
            // Checked after each element, so an oversized text stops early rather than after the
            // whole container is built.
            checkString(out.size());
        }
        return out + "]";
    }
    case Kind::Map: {
        if (depth > 16)
            return "[...]";
        std::string out = "[";
        bool first = true;
        for (const auto& item : v.mapItems()) {
            out += (first ? "\"" : ", \"") + item.first + "\": " + quoted(*this, item.second, depth + 1);
            first = false;
            checkString(out.size());
        }
        // An empty map prints as [:], which tells it from the empty vector [].
        return out + (first ? ":]" : "]");
    }
    case Kind::Function: {
        auto* c = static_cast<Callable*>(v.obj());
        return c->isLambda ? "function" : "function " + static_cast<FunctionSet*>(c)->name;
    }
    case Kind::Object:
        if (v.type() == exceptionType)
            return static_cast<Error*>(static_cast<BoxObj*>(v.obj())->get())->message();
        return typeName(v);
    }
    return "";
}

// ---------------------------------------------------------------- arithmetic

namespace {
// Ordered by rank: binary takes the larger of the two operand ranks as the common type, so the
// order of these values decides the conversions. An int with an unsigned int gives U32, an
// unsigned int with a long gives I64.
enum class Num { I32, U32, I64, U64, F64 };
Num numOf(Kind k)
{
    switch (k) {
    case Kind::UInt: return Num::U32;
    case Kind::Long: return Num::I64;
    case Kind::ULong: return Num::U64;
    case Kind::Double: return Num::F64;
    default: return Num::I32;  // bool, char and int promote to int
    }
}
// Signed values are sign-extended: int -1 becomes 64 one bits, and later steps cut back to the
// width of the result.
uint64_t bitsOf(const Value& v)
{
    return v.kind() == Kind::UInt || v.kind() == Kind::ULong ? v.asUInt64() : static_cast<uint64_t>(v.asInt64());
}
double doubleOf(const Value& v)
{
    switch (v.kind()) {
    case Kind::Double: return v.asDouble();
    case Kind::UInt:
    case Kind::ULong: return static_cast<double>(v.asUInt64());
    default: return static_cast<double>(v.asInt64());
    }
}
// Cutting to the result width is what makes integer overflow wrap: 2147483647 + 1 as int gives
// -2147483648. F64 must not come here; it would be taken for U64.
Value make(Num t, uint64_t bits)
{
    switch (t) {
    case Num::I32: return Value::int32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    case Num::U32: return Value::uint32(static_cast<uint32_t>(bits));
    case Num::I64: return Value::int64(static_cast<int64_t>(bits));
    default: return Value::uint64(bits);
    }
}
// Relies on Eq to Ge standing together in Op.
bool isComparison(Op op) { return op >= Op::Eq && op <= Op::Ge; }
template <class T> bool compare(Op op, T a, T b)
{
    switch (op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Lt: return a < b;
    case Op::Le: return a <= b;
    case Op::Gt: return a > b;
    default: return a >= b;
    }
}
// Also the name under which operate looks up registered operator functions, so changing a text
// here detaches those functions.
const char* opText(Op op)
{
    switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
    default: return "?";
    }
}
} // namespace

// Numbers and bools compare by value across kinds, so 1 equals 1.0; values of other differing
// kinds are unequal, not an error. Vectors and maps compare element by element, handles by
// address, functions and boxed objects by identity.
bool Interpreter::equals(const Value& a, const Value& b, int depth) const
{
    if (depth > 64)
        fail("value nested too deeply to compare", Error::Type::Limit);
    if ((a.isNumber() || a.kind() == Kind::Bool) && (b.isNumber() || b.kind() == Kind::Bool))
        return binary(Op::Eq, a, b, nullptr).asBool();
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case Kind::Undef: return true;
    case Kind::String: return a.str() == b.str();
    case Kind::Handle: return a.handlePtr() == b.handlePtr();
    case Kind::Vector: {
        if (a.vec().size() != b.vec().size())
            return false;
        for (size_t i = 0; i < a.vec().size(); ++i)
            if (!equals(a.vec()[i], b.vec()[i], depth + 1))
                return false;
        return true;
    }
    case Kind::Map: {
        if (a.mapItems().size() != b.mapItems().size())
            return false;
        // Both maps are sorted by key and of equal size, so walking them side by side compares
        // matching entries.
        auto it = b.mapItems().begin();
        for (const auto& item : a.mapItems()) {
            if (item.first != it->first || !equals(item.second, it->second, depth + 1))
                return false;
            ++it;
        }
        return true;
    }
    default: return a.obj() == b.obj();
    }
}

// Built-in operators only. Numbers are tried first, then strings, then equality between like kinds
// or with undef; whatever is left raises an error. So "1" == 1 fails here, although equals would
// answer false.
Value Interpreter::binary(Op op, const Value& l, const Value& r, Node* at) const
{
    const Kind lk = l.kind(), rk = r.kind();
    const bool lNum = l.isNumber() || lk == Kind::Bool, rNum = r.isNumber() || rk == Kind::Bool;
    if (lNum && rNum) {
        // Two bools allow only equality and bit operators; a bool with a number counts as an int,
        // so true + 1 is 2.
        if (lk == Kind::Bool || rk == Kind::Bool) {
            if (op != Op::Eq && op != Op::Ne && op != Op::BitAnd && op != Op::BitOr && op != Op::BitXor)
                if (lk == Kind::Bool && rk == Kind::Bool)
                    failAt(at, std::string("operator ") + opText(op) + " is not defined for bool");
        }
        if (op == Op::Shl || op == Op::Shr) {
            // The left operand alone sets the width and type of the result, as in C++: for an int,
            // 1 << 31 wraps to -2147483648 and 1 << 32 is an error.
            const Num t = numOf(lk);
            if (t == Num::F64 || numOf(rk) == Num::F64)
                failAt(at, std::string("operator ") + opText(op) + " needs integers");
            const int width = (t == Num::I32 || t == Num::U32) ? 32 : 64;
            const bool negative = (rk == Kind::Int || rk == Kind::Long || rk == Kind::Char) && r.asInt64() < 0;
            const uint64_t count = bitsOf(r);
            // Shifting by the width or more is undefined in C++, so it is refused before the
            // shift.
            if (negative || count >= static_cast<uint64_t>(width))
                failAt(at, "shift count " + toString(r) + " out of range");
            const uint64_t bits = bitsOf(l);
            if (op == Op::Shl)
                return make(t, bits << count);
            switch (t) {
            case Num::I32: return Value::int32(static_cast<int32_t>(l.asInt64()) >> count);
            case Num::U32: return Value::uint32(static_cast<uint32_t>(bits) >> count);
            case Num::I64: return Value::int64(l.asInt64() >> count);
            default: return Value::uint64(bits >> count);
            }
        }
        const Num t = std::max(numOf(lk), numOf(rk));
        if (t == Num::F64) {
            const double a = doubleOf(l), b = doubleOf(r);
            switch (op) {
            case Op::Add: return Value::real(a + b);
            case Op::Sub: return Value::real(a - b);
            case Op::Mul: return Value::real(a * b);
            // No zero check: doubles give infinity or NaN, whereas integer division by zero raises
            // an error below.
            case Op::Div: return Value::real(a / b);
            default:
                if (isComparison(op))
                    return Value::boolean(compare(op, a, b));
                failAt(at, std::string("operator ") + opText(op) + " needs integers");
            }
        }
        const uint64_t a = bitsOf(l), b = bitsOf(r);
        const bool isSigned = t == Num::I32 || t == Num::I64;
        if (isComparison(op)) {
            // Compared in the common type, as in C++: int -1 against unsigned int 1 compares
            // 4294967295 with 1, so -1 < 1 is false there.
            switch (t) {
            case Num::I32: return Value::boolean(compare(op, static_cast<int32_t>(a), static_cast<int32_t>(b)));
            case Num::U32: return Value::boolean(compare(op, static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
            case Num::I64: return Value::boolean(compare(op, static_cast<int64_t>(a), static_cast<int64_t>(b)));
            default: return Value::boolean(compare(op, a, b));
            }
        }
        switch (op) {
        // Computed in unsigned 64-bit, where overflow is defined, and cut to the result type by
        // make.
        case Op::Add: return make(t, a + b);
        case Op::Sub: return make(t, a - b);
        case Op::Mul: return make(t, a * b);
        case Op::BitAnd: return make(t, a & b);
        case Op::BitOr: return make(t, a | b);
        case Op::BitXor: return make(t, a ^ b);
        case Op::Div:
        case Op::Mod: {
            const bool narrow = t == Num::I32 || t == Num::U32;
            const uint64_t bn = narrow ? (b & 0xffffffffu) : b;
            if (bn == 0)
                failAt(at, op == Op::Div ? "integer division by zero" : "integer modulo by zero");
            if (isSigned) {
                // Restores the sign, so that division rounds toward zero: -7 / 2 is -3 and -7 % 2
                // is -1.
                const int64_t sa = narrow ? static_cast<int32_t>(a) : static_cast<int64_t>(a);
                const int64_t sb = narrow ? static_cast<int32_t>(b) : static_cast<int64_t>(b);
                if (sb == -1)  // also the one overflowing case, INT_MIN / -1: wraps
                    return make(t, op == Op::Div ? 0 - static_cast<uint64_t>(sa) : 0);
                return make(t, static_cast<uint64_t>(op == Op::Div ? sa / sb : sa % sb));
            }
            // Cuts off the sign extension: int -1 over unsigned int 2 divides 4294967295 by 2 and
            // gives 2147483647.
            const uint64_t ua = narrow ? (a & 0xffffffffu) : a;
            return make(t, op == Op::Div ? ua / bn : ua % bn);
        }
        default: break;
        }
    } else if (lk == Kind::String || rk == Kind::String) {
        if (lk == Kind::String && rk == Kind::String) {
            if (op == Op::Add) {
                checkString(l.str().size() + r.str().size());
                return Value::string(l.str() + r.str());
            }
            if (isComparison(op))
                return Value::boolean(compare(op, l.str().compare(r.str()), 0));
        } else if (op == Op::Add && (lNum || rNum)) {
            // Text and a number join as text.
            std::string s = toString(l) + toString(r);
            checkString(s.size());
            return Value::string(std::move(s));
        }
    }
    if (op == Op::Eq || op == Op::Ne) {
        // Undef may be compared with any kind, so a script can test a value for undef; other mixed
        // kinds fall through to the error.
        const bool comparable = lk == rk || lk == Kind::Undef || rk == Kind::Undef;
        if (comparable)
            return Value::boolean(equals(l, r) == (op == Op::Eq));
    }
    failAt(at, std::string("operator ") + opText(op) + " is not defined for " + typeName(l) + " and " + typeName(r));
}

// Operators on native values (handles, boxed objects) are the functions registered under the
// operator's name, e.g. "==" for two toolkit strings; everything else is built in.
Value Interpreter::operate(Op op, const Value& l, const Value& r, Node* at)
{
    const bool native = l.kind() == Kind::Object || r.kind() == Kind::Object || l.kind() == Kind::Handle ||
                        r.kind() == Kind::Handle;
    if (native) {
        if (FunctionSet* set = functionSet(opText(op), false)) {
            Value args[2] = {l, r};
            // With matched passed, invokeSet reports a missing overload instead of raising an
            // error, and the built-in rules get their turn, such as == on two handles comparing
            // addresses.
            bool matched = true;
            Value result = invokeSet(set, args, 2, at, &matched);
            if (matched)
                return result;
        }
    }
    return binary(op, l, r, at);
}

Value Interpreter::unary(Op op, const Value& v, Node* at) const
{
    if (op == Op::Not) {
        // Unlike truth, which takes numbers as conditions, ! accepts a bool only.
        if (v.kind() != Kind::Bool)
            failAt(at, "operator ! needs a bool, not " + typeName(v));
        return Value::boolean(!v.asBool());
    }
    if (!v.isNumber())
        failAt(at, std::string("operator ") + opText(op) + " is not defined for " + typeName(v));
    const Num t = numOf(v.kind());
    if (t == Num::F64) {
        if (op == Op::BitNot)
            failAt(at, "operator ~ needs an integer");
        return Value::real(op == Op::Neg ? -v.asDouble() : v.asDouble());
    }
    const uint64_t bits = bitsOf(v);
    switch (op) {
    // Subtracting from zero in unsigned arithmetic lets the smallest int wrap to itself.
    case Op::Neg: return make(t, 0 - bits);
    case Op::BitNot: return make(t, ~bits);
    default: return make(t, bits);
    }
}

bool Interpreter::truth(const Value& v, Node* at) const
{
    if (v.kind() == Kind::Bool)
        return v.asBool();
    if (v.isNumber())
        return v.kind() == Kind::Double ? v.asDouble() != 0 : bitsOf(v) != 0;
    failAt(at, "condition is not a bool but " + typeName(v));
}

// Reads one element. A missing map key is an error here, while ref creates it when assigned to.
Value Interpreter::index(const Value& c, const Value& key, Node* at) const
{
    if (c.kind() == Kind::Map) {
        if (key.kind() != Kind::String)
            failAt(at, "a map key must be a string, not " + typeName(key));
        auto found = c.mapItems().find(key.str());
        if (found == c.mapItems().end())
            failAt(at, "the map has no key \"" + key.str() + "\"");
        return found->second;
    }
    if (c.kind() != Kind::Vector && c.kind() != Kind::String)
        failAt(at, "operator [] is not defined for " + typeName(c));
    if (!key.isInteger())
        failAt(at, "an index must be an integer, not " + typeName(key));
    const size_t size = c.kind() == Kind::Vector ? c.vec().size() : c.str().size();
    const bool negative = (key.kind() == Kind::Int || key.kind() == Kind::Long || key.kind() == Kind::Char) && key.asInt64() < 0;
    const uint64_t i = bitsOf(key);
    if (negative || i >= size)
        failAt(at, "index " + toString(key) + " out of range (size " + std::to_string(size) + ")");
    if (c.kind() == Kind::Vector)
        return c.vec()[i];
    // Strings are indexed by byte, so one index may land inside a multi-byte character.
    return Value::character(c.str()[i]);
}

// ---------------------------------------------------------------- names

Value* Interpreter::globalSlot(const std::string& name, bool create)
{
    // Indexes into globals_ are cached in nodes, so entries are only appended and keep their place
    // for the interpreter's life.
    auto found = globalIndex_.find(name);
    if (found != globalIndex_.end())
        return &globals_[found->second];
    if (!create)
        return nullptr;
    globalIndex_[name] = globals_.size();
    globals_.emplace_back();
    return &globals_.back();
}

FunctionSet* Interpreter::functionSet(const std::string& name, bool create)
{
    auto found = functions_.find(name);
    if (found != functions_.end())
        return static_cast<FunctionSet*>(found->second.obj());
    if (!create)
        return nullptr;
    // functions_ owns the set; nodes keep raw pointers to it, which hold because no entry is
    // removed before the destructor.
    auto* set = new FunctionSet;
    set->name = name;
    functions_[name] = Value::object(set);
    return set;
}

bool Interpreter::hasFunction(const std::string& name) const
{
    if (functions_.count(name))
        return true;
    auto found = globalIndex_.find(name);
    return found != globalIndex_.end() && globals_[found->second].kind() == Kind::Function;
}

void Interpreter::addOverload(const std::string& name, std::shared_ptr<Overload> overload)
{
    overload->name = name;
    FunctionSet* set = functionSet(name, true);
    set->overloads.push_back(std::move(overload));
    // Invalidates the choices cached at call sites, since the new overload may fit better.
    ++set->version;
}

// A variable hides a function of the same name. Only the variable's index is cached: a name found
// as a function is looked up again each time, so a variable created later takes over.
Value Interpreter::globalValue(Node* n)
{
    if (n->globalIndex >= 0)
        return globals_[static_cast<size_t>(n->globalIndex)];
    auto found = globalIndex_.find(n->name);
    if (found != globalIndex_.end()) {
        n->globalIndex = static_cast<int64_t>(found->second);
        return globals_[found->second];
    }
    auto fn = functions_.find(n->name);
    if (fn != functions_.end())
        return fn->second;
    failAt(n, "can not find object '" + n->name + "'");
}

// Runs when the definition statement is reached, so type names in the parameters must be
// registered by then.
void Interpreter::defineFunction(FunctionDef* f, Node* at)
{
    auto ov = std::make_shared<Overload>();
    ov->script = f;
    for (const Param& p : f->params) {
        if (p.typeName.empty()) {
            ov->types.push_back(kAnyType);
            continue;
        }
        const TypeId id = typeByName(p.typeName);
        if (id == kAnyType)
            failAt(at, "unknown type '" + p.typeName + "' of parameter '" + p.name + "'");
        ov->types.push_back(id);
    }
    FunctionSet* set = functionSet(f->name, true);
    // A definition with the same parameters and no guard replaces the earlier one.
    if (!f->guard) {
        for (auto& existing : set->overloads) {
            // Native overloads and guarded ones are left in place, and the new function is then
            // added beside them.
            if (existing->script && !existing->script->guard && existing->types == ov->types) {
                ov->name = f->name;
                // Replaced in position, so ties are still decided in the original order. A running
                // call of the old overload holds its own shared pointer.
                existing = ov;
                ++set->version;
                return;
            }
        }
    }
    addOverload(f->name, ov);
}

// ---------------------------------------------------------------- calls

void Interpreter::chargeSteps(uint64_t count) const
{
    // step adds one more and does the check: with a limit set, ten elements cost eleven steps. The
    // null node leaves the error position as it is.
    steps_ += count;
    step(nullptr);
}

void Interpreter::step(Node* at) const
{
    if (at)
        lastNode_ = at;
    if (limits.maxSteps && ++steps_ > limits.maxSteps)
        failAt(at, "the script ran longer than the limit of " + std::to_string(limits.maxSteps) + " steps",
               Error::Type::Limit);
}

void Interpreter::enterCall(Node* at)
{
    // Checked before DepthGuard raises depth_: with a limit of 200, the 201st nested call fails.
    if (depth_ >= limits.maxCallDepth)
        failAt(at, "call depth limit of " + std::to_string(limits.maxCallDepth) + " reached", Error::Type::Limit);
    step(at);
}

namespace {
// Lowers the depth again on an exception too, so a caught error does not eat up the call depth.
struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
};
} // namespace

// Runs one overload. False means that its guard refused and the body was not run; failures come as
// exceptions. The caller has already checked that count fits the parameters.
bool Interpreter::callOverload(const Overload& ov, const std::vector<Value>* captured, Value* args, size_t count,
                               Node* at, Value& result)
{
    if (ov.native) {
        enterCall(at);
        DepthGuard depth(depth_);
        try {
            result = ov.native(args, count);
        } catch (const Error& e) {
            // An error that already has a position points further in and is kept. Without a call
            // node there is no position to add.
            if (e.line() > 0 || !at)
                throw;
            // A thrown value keeps its message and payload unchanged; other errors get the
            // function's name in front.
            throw Error(e.type(), e.type() == Error::Type::Thrown ? e.message() : ov.name + ": " + e.message(),
                        file_ ? *file_ : std::string(), at->line, at->column, e.thrown());
        } catch (const std::exception& e) {
            failAt(at, "error in '" + ov.name + "': " + e.what(), Error::Type::Native);
        } catch (...) {
            failAt(at, "unknown error in '" + ov.name + "'", Error::Type::Native);
        }
        return true;
    }
    const FunctionDef* f = ov.script;
    enterCall(at);
    DepthGuard depth(depth_);
    SlotStack::Mark mark;
    const size_t size = static_cast<size_t>(f->frameSize);
    Value* frame = stack_.push(size, mark);
    // Restores the caller's frame on every way out, including exceptions and a refused guard. It
    // is built before frame_ and file_ change, since it saves their present values.
    struct Restore {
        Interpreter& in;
        Value* savedFrame;
        const std::string* savedFile;
        Value* frame;
        size_t size;
        SlotStack::Mark mark;
        ~Restore()
        {
            in.frame_ = savedFrame;
            in.file_ = savedFile;
            in.stack_.pop(frame, size, mark);
        }
    } restore{*this, frame_, file_, frame, size, mark};
    for (size_t i = 0; i < count; ++i)
        frame[f->params[i].slot] = args[i];
    // The lambda's captured values sit in the order of captures, whose second part is the slot in
    // this frame.
    if (captured)
        for (size_t i = 0; i < f->captures.size(); ++i)
            frame[f->captures[i].second] = (*captured)[i];
    frame_ = frame;
    file_ = f->file;
    if (f->guard && !truth(evalNode(f->guard), f->guard))
        return false;
    // Without a return the function yields the value of its body, for a block that of the last
    // statement.
    result = evalNode(f->body);
    if (flow_ == Flow::Return)
        result = std::move(returnValue_);
    returnValue_ = Value();
    // Flow ends at the function: a return must not stop the caller's block as well.
    flow_ = Flow::Normal;
    return true;
}

// Picks and runs an overload of the set. Without matched, finding none is an error; with it,
// *matched turns false and the result is empty. at may be null for calls from C++, which then skip
// the cache.
Value Interpreter::invokeSet(FunctionSet* set, Value* args, size_t count, Node* at, bool* matched)
{
    // The same call site with the same argument types picks the same overload.
    if (at && at->cachedSet == set && at->cachedVersion == set->version && at->cachedCount == count) {
        bool same = true;
        for (size_t k = 0; k < count && same; ++k)
            same = args[k].type() == at->cachedTypes[k];
        if (same) {
            // The copied pointer keeps the overload alive if the function redefines itself while
            // running.
            std::shared_ptr<Overload> ov = set->overloads[at->cachedIndex];
            Value result;
            // The returned bool can be ignored: guarded overloads are never cached, so this one
            // cannot refuse.
            callOverload(*ov, nullptr, args, count, at, result);
            return result;
        }
    }
    // Best score first (0 per exact argument), the earlier definition on a tie; a guard
    // that fails moves on to the next candidate.
    struct Candidate {
        int score;
        size_t order;
    };
    // Up to eight candidates stay on the native stack; the ninth moves all of them to the heap
    // vector.
    Candidate small[8];
    std::vector<Candidate> many;
    size_t found = 0;
    const size_t total = set->overloads.size();
    auto add = [&](Candidate c) {
        if (found < 8 && many.empty())
            small[found] = c;
        else {
            if (many.empty())
                many.assign(small, small + found);
            many.push_back(c);
        }
        ++found;
    };
    for (size_t i = 0; i < total; ++i) {
        const Overload& ov = *set->overloads[i];
        int score = 0;
        if (ov.native) {
            if (ov.variadic) {
                // Costs as much as two conversions, so a fixed overload wins with an exact match
                // or one conversion.
                score = 2;
            } else {
                if (ov.params.size() != count)
                    continue;
                for (size_t k = 0; k < count && score >= 0; ++k) {
                    const int s = matchScore(args[k], ov.params[k]);
                    score = s < 0 ? -1 : score + s;
                }
            }
        } else {
            if (ov.types.size() != count)
                continue;
            for (size_t k = 0; k < count && score >= 0; ++k) {
                // An untyped parameter costs nothing: of f(x) and a later f(int x), an int
                // argument takes f(x), because both score 0 and the earlier wins.
                if (ov.types[k] == kAnyType)
                    continue;
                // Typed script parameters take their own type (or a derived handle), no number conversions.
                const int s = matchScore(args[k], ParamSpec{ov.types[k], true});
                score = s < 0 || (s > 0 && ov.types[k] < kFirstUserType) ? -1 : score + s;
            }
        }
        if (score >= 0)
            add({score, i});
    }
    Candidate* list = many.empty() ? small : many.data();
    std::stable_sort(list, list + found, [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    for (size_t i = 0; i < found; ++i) {
        if (list[i].order >= set->overloads.size())
            continue;
        std::shared_ptr<Overload> ov = set->overloads[list[i].order];
        // Only a first choice without a guard is kept: a guard may decide otherwise next time.
        const bool guarded = ov->script && ov->script->guard;
        // cachedTypes has four places, so longer argument lists are matched anew each time.
        if (at && i == 0 && !guarded && count <= 4) {
            at->cachedSet = set;
            at->cachedVersion = set->version;
            at->cachedIndex = static_cast<uint32_t>(list[i].order);
            at->cachedCount = static_cast<uint32_t>(count);
            for (size_t k = 0; k < count; ++k)
                at->cachedTypes[k] = args[k].type();
        }
        Value result;
        if (callOverload(*ov, nullptr, args, count, at, result))
            return result;
    }
    if (matched) {
        *matched = false;
        return Value();
    }
    std::string types;
    for (size_t k = 0; k < count; ++k)
        types += (k ? ", " : "") + typeName(args[k]);
    failAt(at, "no matching function " + set->name + "(" + types + ")");
}

// Calls a function value. A set goes through overload choice; a lambda has a single overload, so a
// wrong count or a refused guard is an error at once.
Value Interpreter::invoke(const Value& callee, Value* args, size_t count, Node* at)
{
    if (callee.kind() != Kind::Function)
        failAt(at, "a " + typeName(callee) + " cannot be called");
    auto* c = static_cast<Callable*>(callee.obj());
    if (!c->isLambda)
        return invokeSet(static_cast<FunctionSet*>(c), args, count, at);
    auto* lambda = static_cast<Lambda*>(c);
    if (lambda->function->script->params.size() != count)
        failAt(at, "the function takes " + std::to_string(lambda->function->script->params.size()) +
                       " arguments, not " + std::to_string(count));
    // Holds the lambda, its captures and its overload while it runs, in case the body overwrites
    // the variable it came from.
    Value keep = callee;
    Value result;
    if (!callOverload(*lambda->function, &lambda->captured, args, count, at, result))
        failAt(at, "the function's guard refused the arguments");
    return result;
}

namespace {
// Arguments of one call: on the native stack for up to eight.
struct ArgList {
    Value small[8];
    std::vector<Value> many;
    // Points into this object itself or into many, so an ArgList must not be copied or moved.
    Value* data;
    explicit ArgList(size_t n)
    {
        if (n > 8) {
            many.resize(n);
            data = many.data();
        } else {
            data = small;
        }
    }
};
} // namespace

Value Interpreter::callNode(Node* n)
{
    ArgList args(n->list.size());
    // Arguments are evaluated left to right and before the callee.
    for (size_t i = 0; i < n->list.size(); ++i)
        args.data[i] = evalNode(n->list[i]);
    Node* callee = n->a;
    if (callee->type == NodeType::Global) {
        // Once the name has resolved to a function set, the node goes straight to it; the set
        // stays owned by functions_.
        if (callee->functions)
            return invokeSet(callee->functions, args.data, n->list.size(), n);
        // A variable of that name has priority, so the function set is cached only when there is
        // none.
        if (callee->globalIndex < 0 && !globalIndex_.count(callee->name)) {
            if (FunctionSet* set = functionSet(callee->name, false)) {
                callee->functions = set;
                return invokeSet(set, args.data, n->list.size(), n);
            }
        }
    }
    const Value target = evalNode(callee);
    return invoke(target, args.data, n->list.size(), n);
}

// The receiver is evaluated first and passed as the first argument. Only function sets are
// searched, so a variable holding a function is not found this way.
Value Interpreter::methodNode(Node* n)
{
    const size_t count = n->list.size() + 1;
    ArgList args(count);
    args.data[0] = evalNode(n->a);
    for (size_t i = 1; i < count; ++i)
        args.data[i] = evalNode(n->list[i - 1]);
    if (!n->functions) {
        n->functions = functionSet(n->name, false);
        if (!n->functions)
            failAt(n, "can not find function '" + n->name + "' for " + typeName(args.data[0]));
    }
    return invokeSet(n->functions, args.data, count, n);
}

// ---------------------------------------------------------------- evaluation

Value* Interpreter::ref(Node* n)
{
    // Gives the storage behind an assignable expression. The pointer is for immediate use: a later
    // change of the container or the globals may move what it points to.
    switch (n->type) {
    case NodeType::Local:
    case NodeType::DeclLocal: return &frame_[n->slot];
    case NodeType::Global: {
        if (n->globalIndex >= 0)
            return &globals_[static_cast<size_t>(n->globalIndex)];
        auto found = globalIndex_.find(n->name);
        if (found == globalIndex_.end())
            failAt(n, "can not find object '" + n->name + "'");
        n->globalIndex = static_cast<int64_t>(found->second);
        return &globals_[found->second];
    }
    case NodeType::DeclGlobal: return globalSlot(n->name, true);
    case NodeType::Index: {
        // An element of a call result or literal would be lost after the statement, so only
        // variables and their elements are accepted.
        if (n->a->type != NodeType::Local && n->a->type != NodeType::Global && n->a->type != NodeType::Index)
            failAt(n, "cannot assign into a temporary value");
        // Keys are evaluated before the container is located: for a[i][j] first j, then i, then a.
        // Running script code after ref could change the container and leave the pointer dangling.
        const Value key = evalNode(n->b);
        Value* c = ref(n->a);
        if (c->kind() == Kind::Map) {
            if (key.kind() != Kind::String)
                failAt(n, "a map key must be a string, not " + typeName(key));
            auto& items = c->mapItems();
            auto found = items.find(key.str());
            if (found != items.end())
                return &found->second;
            // Only a new key grows the map, so the size limit is checked here and not for
            // overwriting.
            checkElements(items.size() + 1);
            return &items[key.str()];
        }
        if (c->kind() != Kind::Vector)
            failAt(n, "cannot assign to an element of " + typeName(*c));
        index(*c, key, n);  // range check
        return &c->vec()[bitsOf(key)];
    }
    default: failAt(n, "cannot assign to this expression");
    }
}

// Runs the body, then the first catch whose type and guard fit, then finally. A limit error passes
// by both catch and finally, so a script cannot outlive its step or depth limit by catching it.
Value Interpreter::tryNode(Node* n)
{
    Value result;
    auto runFinally = [&]() {
        if (!n->c)
            return;
        // The pending return or break is set aside, or the finally block would stop after its
        // first statement. It comes back unless finally sets a flow of its own: with return 1 in
        // the body and return 2 in finally, the result is 2.
        const Flow saved = flow_;
        Value savedReturn = std::move(returnValue_);
        flow_ = Flow::Normal;
        evalNode(n->c);
        if (flow_ == Flow::Normal) {
            flow_ = saved;
            returnValue_ = std::move(savedReturn);
        }
    };
    Value* frame = frame_;
    const std::string* file = file_;
    try {
        result = evalNode(n->a);
    } catch (const Error& e) {
        if (e.type() == Error::Type::Limit)
            throw;
        frame_ = frame;
        file_ = file;
        flow_ = Flow::Normal;
        // A thrown value is caught as it is; an error raised by the engine or native code is first
        // boxed as an exception object.
        Value caught = e.type() == Error::Type::Thrown
                           ? e.thrown()
                           : Value::object(new TypedBox<Error>(exceptionType, e));
        for (Node* c : n->list) {
            if (!c->name.empty()) {
                const TypeId want = typeByName(c->name);
                // Only an exact type match enters: a thrown int passes by a catch for long. An
                // unknown type name skips the catch.
                if (want == kAnyType || matchScore(caught, ParamSpec{want, true}) != 0)
                    continue;
            }
            // Stored before the guard is evaluated, so the guard can test the caught value.
            if (c->slot >= 0)
                frame_[c->slot] = caught;
            if (c->a && !truth(evalNode(c->a), c->a))
                continue;
            try {
                result = evalNode(c->b);
            } catch (const Error& inner) {
                // An error from the catch body still runs finally, then goes on; a limit error
                // goes on directly.
                if (inner.type() != Error::Type::Limit)
                    runFinally();
                throw;
            }
            runFinally();
            return result;
        }
        runFinally();
        throw;
    }
    runFinally();
    return result;
}

Value Interpreter::switchNode(Node* n)
{
    const Value subject = evalNode(n->a);
    size_t start = n->list.size();
    // Labels are tested in order with equals, so 1 matches 1.0, and a label of another kind is no
    // error. Later labels are not evaluated once one fits.
    for (size_t i = 0; i < n->list.size() && start == n->list.size(); ++i) {
        Node* c = n->list[i];
        if (c->a && equals(subject, evalNode(c->a)))
            start = i;
    }
    // The default case, the one without a label, is looked for only after every label has failed,
    // so it may stand anywhere in the list.
    if (start == n->list.size())
        for (size_t i = 0; i < n->list.size(); ++i)
            if (!n->list[i]->a) {
                start = i;
                break;
            }
    Value result;
    for (size_t i = start; i < n->list.size(); ++i) {  // falls through like C until break
        result = evalNode(n->list[i]->b);
        if (flow_ == Flow::Break) {
            // The break is used up here; a continue or return stays set for the enclosing loop or
            // function.
            flow_ = Flow::Normal;
            break;
        }
        if (flow_ != Flow::Normal)
            break;
    }
    return result;
}

Value Interpreter::evalNode(Node* n)
{
    // Assumes a stack growing downward: a frame address under the limit means that the allowed
    // bytes are used up. The check turns deep recursion into a script error instead of a crash.
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackLimit_)
        failAt(n, "script nested too deeply for the native stack", Error::Type::Limit);
    switch (n->type) {
    case NodeType::Const: return n->value;
    case NodeType::Local: return frame_[n->slot];
    case NodeType::Global: return globalValue(n);
    case NodeType::Binary: {
        const Value l = evalNode(n->a);
        const Value r = evalNode(n->b);
        // Shortcut for two ints with the same results as binary. The work is done in 64 bits,
        // where the product of two ints cannot overflow, and cut back to 32.
        if (l.kind() == Kind::Int && r.kind() == Kind::Int) {
            const int64_t a = l.asInt64(), b = r.asInt64();
            switch (n->op) {
            case Op::Add: return Value::int32(static_cast<int32_t>(static_cast<uint32_t>(a + b)));
            case Op::Sub: return Value::int32(static_cast<int32_t>(static_cast<uint32_t>(a - b)));
            case Op::Mul: return Value::int32(static_cast<int32_t>(static_cast<uint32_t>(a * b)));
            case Op::Lt: return Value::boolean(a < b);
            case Op::Le: return Value::boolean(a <= b);
            case Op::Gt: return Value::boolean(a > b);
            case Op::Ge: return Value::boolean(a >= b);
            case Op::Eq: return Value::boolean(a == b);
            case Op::Ne: return Value::boolean(a != b);
            default: break;
            }
        }
        return operate(n->op, l, r, n);
    }
    case NodeType::Assign: {
        // The value comes first, since evaluating it may change the container or variable that ref
        // then points into.
        Value v = evalNode(n->b);
        Value* target = ref(n->a);
        switch (n->op) {
        case Op::Assign: *target = store(std::move(v)); break;
        case Op::Bind:
            // Binds a variable to the same value; an element gets a copy, so no value can contain itself.
            *target = n->a->type == NodeType::Index ? store(std::move(v)) : std::move(v);
            break;
        case Op::Add:
            if (target->kind() == Kind::String) {
                // A frozen string must not be changed in place, so the variable first gets a copy
                // of its own; otherwise the text is appended without copying the whole.
                if (target->obj()->frozen)
                    *target = clone(*target);
                const std::string& extra = v.kind() == Kind::String ? v.str() : toString(v);
                checkString(target->str().size() + extra.size());
                if (v.kind() == Kind::String)
                    target->str() += v.str();
                else
                    target->str() += toString(v);
                break;
            }
            [[fallthrough]];
        default: *target = operate(n->op, *target, v, n); break;
        }
        return *target;
    }
    // Clears the slot each time, so a declaration inside a loop does not see the value of the
    // round before.
    case NodeType::DeclLocal: frame_[n->slot] = Value(); return Value();
    case NodeType::DeclGlobal: *globalSlot(n->name, true) = Value(); return Value();
    case NodeType::And: return Value::boolean(truth(evalNode(n->a), n->a) && truth(evalNode(n->b), n->b));
    case NodeType::Or: return Value::boolean(truth(evalNode(n->a), n->a) || truth(evalNode(n->b), n->b));
    case NodeType::Unary: return unary(n->op, evalNode(n->a), n);
    case NodeType::PreIncrement:
    case NodeType::PostIncrement: {
        Value* target = ref(n->a);
        if (!target->isNumber())
            failAt(n, std::string(n->op == Op::Inc ? "++" : "--") + " needs a number, not " + typeName(*target));
        Value old = *target;
        *target = binary(n->op == Op::Inc ? Op::Add : Op::Sub, old, Value::int32(1), n);
        // binary turned the char into an int; cutting it back keeps the variable's kind.
        if (old.kind() == Kind::Char || old.kind() == Kind::Bool)
            *target = Value::character(static_cast<char>(target->asInt64()));
        return n->type == NodeType::PreIncrement ? *target : old;
    }
    case NodeType::Ternary: return truth(evalNode(n->a), n->a) ? evalNode(n->b) : evalNode(n->c);
    case NodeType::Call: return callNode(n);
    case NodeType::MethodCall: return methodNode(n);
    case NodeType::Index: {
        const Value c = evalNode(n->a);
        return index(c, evalNode(n->b), n);
    }
    case NodeType::Interpolation: {
        std::string out;
        for (Node* part : n->list) {
            const Value v = evalNode(part);
            out += v.kind() == Kind::String ? v.str() : toString(v);
            checkString(out.size());
        }
        return Value::string(std::move(out));
    }
    case NodeType::VectorLiteral: {
        std::vector<Value> items;
        items.reserve(n->list.size());
        // store copies elements that a variable also holds, so changing that variable later leaves
        // the vector alone.
        for (Node* item : n->list)
            items.push_back(store(evalNode(item)));
        return Value::vector(std::move(items));
    }
    case NodeType::MapLiteral: {
        std::map<std::string, Value> items;
        // The list alternates key and value. With a key given twice the later value wins.
        for (size_t i = 0; i + 1 < n->list.size(); i += 2) {
            const Value key = evalNode(n->list[i]);
            if (key.kind() != Kind::String)
                failAt(n->list[i], "a map key must be a string, not " + typeName(key));
            items[key.str()] = store(evalNode(n->list[i + 1]));
        }
        return Value::map(std::move(items));
    }
    case NodeType::Lambda: {
        auto* lambda = new Lambda;
        // Takes ownership before the captures are evaluated, which may throw.
        Value v = Value::object(lambda);
        lambda->function = std::make_shared<Overload>();
        lambda->function->script = n->function;
        lambda->function->types.assign(n->function->params.size(), kAnyType);
        // Captures are copies taken now, so later assignments to the outer variables do not reach
        // the lambda.
        for (auto& capture : n->function->captures)
            lambda->captured.push_back(store(evalNode(capture.first)));
        return v;
    }
    case NodeType::Block: {
        Value last;
        for (Node* s : n->list) {
            step(s);
            last = evalNode(s);
            // A break, continue or return from a nested statement ends the block, which leaves
            // flow_ set for whoever handles it.
            if (flow_ != Flow::Normal)
                break;
        }
        return last;
    }
    case NodeType::If:
        if (truth(evalNode(n->a), n->a))
            return evalNode(n->b);
        return n->c ? evalNode(n->c) : Value();
    case NodeType::While: {
        while (true) {
            // Counted per round, so a loop with an empty body still meets the step limit.
            step(n);
            if (!truth(evalNode(n->a), n->a))
                break;
            evalNode(n->b);
            if (flow_ == Flow::Break) {
                flow_ = Flow::Normal;
                break;
            }
            // Continue is finished by resetting flow_; a return leaves the loop but stays set for
            // the function.
            if (flow_ == Flow::Continue)
                flow_ = Flow::Normal;
            else if (flow_ == Flow::Return)
                break;
        }
        return Value();
    }
    case NodeType::For: {
        if (n->a)
            evalNode(n->a);
        while (true) {
            step(n);
            if (n->b && !truth(evalNode(n->b), n->b))
                break;
            evalNode(n->d);
            if (flow_ == Flow::Break) {
                flow_ = Flow::Normal;
                break;
            }
            if (flow_ == Flow::Continue)
                flow_ = Flow::Normal;
            else if (flow_ == Flow::Return)
                break;
            // Reached after a continue as well, so the counter still advances.
            if (n->c)
                evalNode(n->c);
        }
        return Value();
    }
    case NodeType::Switch: return switchNode(n);
    case NodeType::Try: return tryNode(n);
    case NodeType::Return:
        // Evaluated before flow_ is set, because script calls inside the expression reset both
        // returnValue_ and flow_ when they end.
        returnValue_ = n->a ? evalNode(n->a) : Value();
        flow_ = Flow::Return;
        return Value();
    case NodeType::Break: flow_ = Flow::Break; return Value();
    case NodeType::Continue: flow_ = Flow::Continue; return Value();
    case NodeType::Def: defineFunction(n->function, n); return Value();
    default: return Value();
    }
}

// ---------------------------------------------------------------- entry points

Value Interpreter::run(const std::function<Value()>& body)
{
    // The outermost entry sets the step budget and the stack base; nested entries (a native
    // calling back into the script) share them.
    const bool outermost = entries_ == 0;
    if (outermost) {
        steps_ = 0;
        const auto base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        stackLimit_ = base > limits.maxStackBytes ? base - limits.maxStackBytes : 0;
    }
    // Puts the entry state back however the body ends, so an error or a nested call leaves the
    // outer script's frame, file and flow as they were.
    struct Exit {
        Interpreter& in;
        Value* frame;
        const std::string* file;
        Flow flow;
        ~Exit()
        {
            --in.entries_;
            in.frame_ = frame;
            in.file_ = file;
            in.flow_ = flow;
        }
    } exit{*this, frame_, file_, flow_};
    ++entries_;
    flow_ = Flow::Normal;
    try {
        return body();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        // Errors of the C++ library, such as a failed allocation, leave as Error too.
        throw Error(Error::Type::Runtime, e.what());
    } catch (...) {
        throw Error(Error::Type::Runtime, "unknown error");
    }
}

Value Interpreter::evalText(const std::string& text, const std::string& file)
{
    return run([&]() {
        std::unique_ptr<Program> parsed = parseProgram(text, file);
        Program* program = parsed.get();
        // Kept before running and for good: functions defined by the text point to its nodes, even
        // when the run fails later.
        programs_.push_back(std::move(parsed));
        SlotStack::Mark mark;
        const size_t size = static_cast<size_t>(program->frameSize);
        Value* frame = stack_.push(size, mark);
        struct Pop {
            SlotStack& stack;
            Value* frame;
            size_t size;
            SlotStack::Mark mark;
            ~Pop() { stack.pop(frame, size, mark); }
        } pop{stack_, frame, size, mark};
        frame_ = frame;
        file_ = &program->file;
        Value result = evalNode(program->root);
        // A top-level return ends the text and supplies its result.
        if (flow_ == Flow::Return)
            result = std::move(returnValue_);
        returnValue_ = Value();
        return result;
    });
}

Value Interpreter::callByName(const std::string& name, std::vector<Value>& args)
{
    return run([&]() {
        // A copy, so the function stays alive if the script overwrites the global while it runs.
        Value callee;
        if (Value* global = globalSlot(name, false))
            callee = *global;
        else if (functionSet(name, false))
            callee = functions_[name];
        else
            throw Error(Error::Type::Runtime, "can not find function '" + name + "'", "__EVAL__");
        file_ = nullptr;
        return invoke(callee, args.data(), args.size(), nullptr);
    });
}

Value Interpreter::callValue(const Value& function, std::vector<Value>& args)
{
    // The null node means that there is no call site to cache the chosen overload in.
    return run([&]() { return invoke(function, args.data(), args.size(), nullptr); });
}

} // namespace qxscript
