/*
 * Forwards the public engine calls to the interpreter, which holds the state. Construction sets a
 * default output, registers the exception type and then adds the standard library. Native
 * functions are wrapped as overloads and join the set of their name.
 */
#include "serveradmin/script/Engine.h"

#include <cstdio>

#include "serveradmin/script/Interpreter.h"
#include "serveradmin/script/StandardLibrary.h"

namespace qxscript {

namespace native {
void nullArgument(int index)
{
    // Counted from one in the text: index 0 reads "argument 1". Thrown without a position;
    // callOverload adds the one of the call site.
    throw Error(Error::Type::Runtime, "null handle passed as argument " + std::to_string(index + 1));
}
} // namespace native

Engine::Engine() : impl_(std::make_unique<Interpreter>(*this))
{
    impl_->output = [](const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    // tryNode boxes built-in errors under this type, and toString recognises it by the same id.
    impl_->exceptionType = addType<Error>("exception");
    addStandardLibrary(*this);
}

// Defined here because the header only forward-declares Interpreter, which unique_ptr must see
// complete to delete.
Engine::~Engine() = default;

// A new stack limit counts from the next outermost entry; the others apply at once.
void Engine::setLimits(const Limits& limits) { impl_->limits = limits; }
const Limits& Engine::limits() const { return impl_->limits; }
void Engine::setOutput(std::function<void(const std::string&)> output) { impl_->output = std::move(output); }

Value Engine::eval(const std::string& text, const std::string& file) { return impl_->evalText(text, file); }

Value Engine::callFunction(const std::string& name, std::vector<Value> args) { return impl_->callByName(name, args); }

Value Engine::callValue(const Value& function, std::vector<Value> args) { return impl_->callValue(function, args); }

bool Engine::hasFunction(const std::string& name) const { return impl_->hasFunction(name); }

void Engine::addNative(const std::string& name, std::vector<ParamSpec> params, NativeFn fn)
{
    auto ov = std::make_shared<Overload>();
    ov->native = std::move(fn);
    ov->params = std::move(params);
    impl_->addOverload(name, std::move(ov));
}

void Engine::addVariadic(const std::string& name, NativeFn fn)
{
    auto ov = std::make_shared<Overload>();
    ov->native = std::move(fn);
    // Variadic overloads leave params empty; invokeSet skips the count and type checks for them.
    ov->variadic = true;
    impl_->addOverload(name, std::move(ov));
}

void* Engine::castTo(const Value& v, TypeId to) const { return impl_->castTo(v, to); }
std::string Engine::typeName(const Value& v) const { return impl_->typeName(v); }
std::string Engine::typeName(TypeId id) const { return impl_->typeName(id); }
std::string Engine::toString(const Value& v) const { return impl_->toString(v); }
TypeId Engine::typeIdForKey(const void* key) { return impl_->typeIdForKey(key); }
void Engine::nameType(TypeId id, const std::string& name) { impl_->nameType(id, name); }
void Engine::addBaseRelation(TypeId base, TypeId derived, void* (*upcast)(void*))
{
    impl_->addBaseRelation(base, derived, upcast);
}

} // namespace qxscript
