/*
 * Templates that turn a C++ callable into the uniform form the engine stores: a list of parameter
 * specs and a closure over an array of values. Engine::add() works out the plain signature R(A...)
 * of a function, method or functor and hands it to Binder. When a script calls the closure,
 * Arg<A>::get() converts the arguments one by one and makeValue() converts the result back. Types
 * are chosen at compile time, while ids for native classes come from the engine's typeIdOf().
 */
#pragma once
// Conversions between C++ and script values for registered native functions. Included by
// Engine.h; not used on its own.

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qxscript {

namespace native {

template <class T> using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

// Size and signedness decide, not the type's name: short gives Int, unsigned char gives UInt, and
// long gives Int or Long depending on whether the platform makes it 4 or 8 bytes. bool and char
// come first because the size test would take them too.
template <class T> constexpr Kind numberKind()
{
    if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, char>)
        return Kind::Char;
    else if constexpr (std::is_floating_point_v<T>)
        return Kind::Double;
    else if constexpr (sizeof(T) <= 4)
        return std::is_signed_v<T> ? Kind::Int : Kind::UInt;
    else
        return std::is_signed_v<T> ? Kind::Long : Kind::ULong;
}

[[noreturn]] void nullArgument(int index);

// Script value -> C++ parameter of type P.
template <class P, class Enable = void> struct Arg {
    // A native class: by handle (null refused) or a boxed value.
    using T = Bare<P>;
    static ParamSpec spec(Engine& e) { return {e.typeIdOf<T>(), false}; }
    static T& get(Engine& e, const Value& v, int index)
    {
        // nullArgument() does not return, so the dereference below is reached with a real object.
        // The index counts from 0, and for a method 0 is the object itself.
        void* p = e.castTo(v, e.typeIdOf<T>());
        if (!p)
            nullArgument(index);
        return *static_cast<T*>(p);
    }
};
template <class P> struct Arg<P, std::enable_if_t<std::is_arithmetic_v<Bare<P>>>> {
    using T = Bare<P>;
    static ParamSpec spec(Engine&) { return {builtinType(numberKind<T>()), true}; }
    static T get(Engine&, const Value& v, int) { return v.numberAs<T>(); }
};
template <class P> struct Arg<P, std::enable_if_t<std::is_same_v<Bare<P>, std::string>>> {
    static ParamSpec spec(Engine&) { return {builtinType(Kind::String), true}; }
    static std::string& get(Engine&, const Value& v, int) { return v.str(); }
};
template <class P> struct Arg<P, std::enable_if_t<std::is_same_v<Bare<P>, Value>>> {
    static ParamSpec spec(Engine&) { return {kAnyType, true}; }
    // Casting const away lets a native that takes Value& write to the element of the argument
    // array that invoke() passed in.
    static Value& get(Engine&, const Value& v, int) { return const_cast<Value&>(v); }
};
template <class P> struct Arg<P, std::enable_if_t<std::is_pointer_v<Bare<P>>>> {
    using T = std::remove_cv_t<std::remove_pointer_t<Bare<P>>>;
    static ParamSpec spec(Engine& e) { return {e.typeIdOf<T>(), true}; }
    // Unlike the reference form above, a null result of the cast is handed on, so a native taking
    // a pointer has to expect null.
    static T* get(Engine& e, const Value& v, int) { return static_cast<T*>(e.castTo(v, e.typeIdOf<T>())); }
};

// C++ result -> script value.
template <class R> Value makeValue(Engine& e, R&& r)
{
    using T = Bare<R>;
    // The order of the tests matters: numbers and strings come before the reference test, so an
    // int& or std::string& result becomes a plain value and not a handle.
    if constexpr (std::is_same_v<T, Value>)
        return std::forward<R>(r);
    else if constexpr (std::is_same_v<T, bool>)
        return Value::boolean(r);
    else if constexpr (std::is_same_v<T, char>)
        return Value::character(r);
    else if constexpr (std::is_floating_point_v<T>)
        return Value::real(static_cast<double>(r));
    else if constexpr (std::is_integral_v<T>) {
        constexpr Kind k = numberKind<T>();
        if constexpr (k == Kind::Int)
            return Value::int32(static_cast<int32_t>(r));
        else if constexpr (k == Kind::UInt)
            return Value::uint32(static_cast<uint32_t>(r));
        else if constexpr (k == Kind::Long)
            return Value::int64(static_cast<int64_t>(r));
        else
            return Value::uint64(static_cast<uint64_t>(r));
    } else if constexpr (std::is_same_v<T, std::string>)
        return Value::string(std::forward<R>(r));
    else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>)
        return Value::string(std::string(r));
    else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
        return Value::string(r ? std::string(r) : std::string());
    else if constexpr (std::is_pointer_v<T>) {
        using U = std::remove_cv_t<std::remove_pointer_t<T>>;
        // const is stripped from the type and the pointer, so const T* and T* share one type id
        // and scripts see no difference between them.
        return Value::handle(e.typeIdOf<U>(), const_cast<U*>(r));
    } else if constexpr (std::is_lvalue_reference_v<R> && !std::is_const_v<std::remove_reference_t<R>>)
        return Value::handle(e.typeIdOf<T>(), &r);  // a reference result is a handle to that object
    else
        return Value::object(new TypedBox<T>(e.typeIdOf<T>(), T(std::forward<R>(r))));
}

template <class Sig> struct Binder;
template <class R, class... A> struct Binder<R(A...)> {
    // Reads args[0] up to one value per parameter without checking the count, so the caller must
    // supply that many. C++ leaves the order of these conversions open.
    template <class F, size_t... I> static Value invoke(Engine& e, F& f, Value* args, std::index_sequence<I...>)
    {
        if constexpr (std::is_void_v<R>) {
            f(Arg<A>::get(e, args[I], int(I))...);
            return Value();
        } else {
            return makeValue<R>(e, f(Arg<A>::get(e, args[I], int(I))...));
        }
    }
    template <class F> static void bind(Engine& e, const std::string& name, F f)
    {
        std::vector<ParamSpec> specs{Arg<A>::spec(e)...};
        Engine* engine = &e;
        // The closure owns a copy of f, and mutable lets a functor keep state between calls. The
        // engine is held by pointer and has to outlive the closure.
        e.addNative(name, std::move(specs), [engine, f](Value* args, size_t) mutable -> Value {
            return invoke(*engine, f, args, std::index_sequence_for<A...>{});
        });
    }
};

// A functor's signature is read from its operator(), which must be neither overloaded nor a
// template. noexcept is part of a function's type since C++17, hence the separate forms below.
template <class F> struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A> struct Signature<R (*)(A...)> { using type = R(A...); };
template <class R, class C, class... A> struct Signature<R (C::*)(A...)> { using type = R(A...); };
template <class R, class C, class... A> struct Signature<R (C::*)(A...) const> { using type = R(A...); };
template <class R, class C, class... A> struct Signature<R (C::*)(A...) noexcept> { using type = R(A...); };
template <class R, class C, class... A> struct Signature<R (C::*)(A...) const noexcept> { using type = R(A...); };

template <class M> struct Member;
// The object becomes the first parameter, so int (C::*)(char) turns into int(C&, char) and scripts
// pass the object as argument 0.
template <class R, class C, class... A> struct Member<R (C::*)(A...)> { using type = R(C&, A...); };
template <class R, class C, class... A> struct Member<R (C::*)(A...) const> { using type = R(const C&, A...); };
template <class R, class C, class... A> struct Member<R (C::*)(A...) noexcept> { using type = R(C&, A...); };
template <class R, class C, class... A> struct Member<R (C::*)(A...) const noexcept> { using type = R(const C&, A...); };

// The second parameter is a null pointer that just carries the signature for deduction. C is
// deduced as a reference type, so the object is not copied.
template <class R, class C, class... A, class M> auto memberCaller(M m, R (*)(C, A...))
{
    return [m](C obj, A... a) -> R { return (obj.*m)(std::forward<A>(a)...); };
}

} // namespace native

template <class F> void Engine::add(const std::string& name, F f)
{
    if constexpr (std::is_member_function_pointer_v<F>) {
        using Sig = typename native::Member<F>::type;
        native::Binder<Sig>::bind(*this, name, native::memberCaller(f, static_cast<Sig*>(nullptr)));
    } else if constexpr (std::is_function_v<std::remove_pointer_t<F>>) {
        native::Binder<std::remove_pointer_t<F>>::bind(*this, name, f);
    } else {
        native::Binder<typename native::Signature<F>::type>::bind(*this, name, std::move(f));
    }
}

// A non-const lvalue of a native class yields a handle to the caller's own object, which must then
// outlive it; a temporary or const object is moved or copied into a box.
template <class T> Value Engine::toValue(T&& v)
{
    return native::makeValue<T>(*this, std::forward<T>(v));
}

} // namespace qxscript
