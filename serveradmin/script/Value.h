#pragma once
// Script values: a 16-byte tagged value. Numbers, booleans and handles are held inline;
// strings, vectors, maps, functions and boxed native objects live in reference-counted
// heap objects, so passing a value to a function shares it (by-reference arguments) while
// storing a shared value into a variable or a container copies it (value semantics).

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qxscript {

// Kinds in this order: everything from String on lives in a reference-counted object.
enum class Kind : uint8_t { Undef, Bool, Char, Int, UInt, Long, ULong, Double, Handle, String, Vector, Map, Function, Object };

// Type ids: the built-in kinds use their Kind value; registered native types start at kFirstUserType.
using TypeId = uint32_t;
constexpr TypeId kAnyType = 0xffffffffu;
constexpr TypeId kFirstUserType = 64;
constexpr TypeId builtinType(Kind k) { return static_cast<TypeId>(k); }

class Value;

// Heap part of a value. Containers are destroyed through a work list so that a deeply
// nested value never recurses on the native stack.
struct RcObj {
    uint32_t refs = 0;
    bool frozen = false;  // constants of a parsed program: mutating operations copy first
    Kind kind;
    explicit RcObj(Kind k) : kind(k) {}
    virtual ~RcObj() = default;
    RcObj(const RcObj&) = delete;
    RcObj& operator=(const RcObj&) = delete;
};

void releaseObject(RcObj* obj);

class Value {
public:
    Value() noexcept : kind_(Kind::Undef), type_(0) { u_.i = 0; }
    Value(const Value& other) noexcept : kind_(other.kind_), type_(other.type_), u_(other.u_)
    {
        if (isRc())
            ++u_.o->refs;
    }
    Value(Value&& other) noexcept : kind_(other.kind_), type_(other.type_), u_(other.u_) { other.kind_ = Kind::Undef; }
    Value& operator=(const Value& other) noexcept
    {
        if (other.isRc())
            ++other.u_.o->refs;
        release();
        kind_ = other.kind_;
        type_ = other.type_;
        u_ = other.u_;
        return *this;
    }
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            release();
            kind_ = other.kind_;
            type_ = other.type_;
            u_ = other.u_;
            other.kind_ = Kind::Undef;
        }
        return *this;
    }
    ~Value() { release(); }

    static Value boolean(bool b) { Value v(Kind::Bool); v.u_.i = b; return v; }
    static Value character(char c) { Value v(Kind::Char); v.u_.i = c; return v; }
    static Value int32(int32_t i) { Value v(Kind::Int); v.u_.i = i; return v; }
    static Value uint32(uint32_t i) { Value v(Kind::UInt); v.u_.u = i; return v; }
    static Value int64(int64_t i) { Value v(Kind::Long); v.u_.i = i; return v; }
    static Value uint64(uint64_t i) { Value v(Kind::ULong); v.u_.u = i; return v; }
    static Value real(double d) { Value v(Kind::Double); v.u_.d = d; return v; }
    static Value string(std::string s);
    static Value vector(std::vector<Value> items = {});
    static Value map(std::map<std::string, Value> items = {});
    static Value handle(TypeId type, void* ptr) { Value v(Kind::Handle); v.type_ = type; v.u_.p = ptr; return v; }
    // Takes a new heap object (refs 0) of a heap kind.
    static Value object(RcObj* obj) { Value v(obj->kind); v.u_.o = obj; ++obj->refs; return v; }

    Kind kind() const { return kind_; }
    bool isRc() const { return kind_ >= Kind::String; }
    bool isUndef() const { return kind_ == Kind::Undef; }
    bool isNumber() const { return kind_ >= Kind::Char && kind_ <= Kind::Double; }
    bool isInteger() const { return kind_ >= Kind::Char && kind_ <= Kind::ULong; }
    // The native type of a handle or boxed object; the kind's id otherwise.
    TypeId type() const;

    bool asBool() const { return u_.i != 0; }
    int64_t asInt64() const { return u_.i; }   // Char, Int, Long (sign-extended)
    uint64_t asUInt64() const { return u_.u; } // UInt, ULong
    double asDouble() const { return u_.d; }
    void* handlePtr() const { return u_.p; }
    RcObj* obj() const { return u_.o; }

    // Numeric value converted as a C++ static_cast would (usual wrap for integers).
    template <class T> T numberAs() const
    {
        switch (kind_) {
        case Kind::Bool:
        case Kind::Char:
        case Kind::Int:
        case Kind::Long: return static_cast<T>(u_.i);
        case Kind::UInt:
        case Kind::ULong: return static_cast<T>(u_.u);
        case Kind::Double: return doubleAs<T>(u_.d);
        default: return T();
        }
    }

    std::string& str() const;                          // String only
    std::vector<Value>& vec() const;                   // Vector only
    std::map<std::string, Value>& mapItems() const;    // Map only

    bool shared() const { return isRc() && (u_.o->refs > 1 || u_.o->frozen); }

private:
    explicit Value(Kind k) : kind_(k), type_(0) { u_.i = 0; }
    void release() noexcept
    {
        if (isRc() && --u_.o->refs == 0)
            releaseObject(u_.o);
    }
    // A double that does not fit the integer type gives the type's nearest bound (no UB).
    template <class T> static T doubleAs(double d)
    {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (!(d == d))
                return 0;
            if (d <= static_cast<double>(std::numeric_limits<T>::min()))
                return std::numeric_limits<T>::min();
            if (d >= static_cast<double>(std::numeric_limits<T>::max()))
                return std::numeric_limits<T>::max();
        }
        return static_cast<T>(d);
    }

    Kind kind_;
    uint32_t type_;
    union {
        int64_t i;
        uint64_t u;
        double d;
        void* p;
        RcObj* o;
    } u_;
};

struct StrObj : RcObj {
    std::string s;
    explicit StrObj(std::string text) : RcObj(Kind::String), s(std::move(text)) {}
};
struct VecObj : RcObj {
    std::vector<Value> v;
    explicit VecObj(std::vector<Value> items) : RcObj(Kind::Vector), v(std::move(items)) {}
};
struct MapObj : RcObj {
    std::map<std::string, Value> m;
    explicit MapObj(std::map<std::string, Value> items) : RcObj(Kind::Map), m(std::move(items)) {}
};
// A native value of a registered type held by the script (for example a toolkit string).
struct BoxObj : RcObj {
    TypeId type;
    explicit BoxObj(TypeId t) : RcObj(Kind::Object), type(t) {}
    virtual void* get() = 0;
    virtual BoxObj* clone() const = 0;
};
template <class T> struct TypedBox : BoxObj {
    T value;
    TypedBox(TypeId t, T v) : BoxObj(t), value(std::move(v)) {}
    void* get() override { return &value; }
    BoxObj* clone() const override { return new TypedBox<T>(type, value); }
};

inline TypeId Value::type() const
{
    if (kind_ == Kind::Handle)
        return type_;
    if (kind_ == Kind::Object)
        return static_cast<BoxObj*>(u_.o)->type;
    return builtinType(kind_);
}
inline std::string& Value::str() const { return static_cast<StrObj*>(u_.o)->s; }
inline std::vector<Value>& Value::vec() const { return static_cast<VecObj*>(u_.o)->v; }
inline std::map<std::string, Value>& Value::mapItems() const { return static_cast<MapObj*>(u_.o)->m; }

} // namespace qxscript
