#pragma once
// Declaring what Python calls: each method, constructor and module function is declared once, as a
// constexpr value holding its native function, its parameter list written as Python prints it, and its
// docstring. Everything else is derived from that one text:
//   - the argument matcher: parameter names in order; those written with "=default" are optional
//     (the default text is documentation; an omitted argument's value is its type's Absent<T>);
//   - the qualname of argument errors: "NativeHookDispatcher.register()", the class taken from the
//     method's self type; "ClientConfig.__new__()" for a constructor; the bare name for a function;
//   - `__text_signature__`: "($self, hook_type, callback, priority=0)" for a method, the list as
//     written for a constructor or function;
//   - the method-table entry, and for a constructor the class's name and docstring.
//
// Rule: one declaration per Python method, listed in its class's definition; never spell a name,
// a qualname or a text signature by hand. An awaitable method returns py::run_async(...) whose native
// task ends with an Outcome (outcome.hpp). Example:
//
//   py::Result<py::Object> register_hook(NativeHookDispatcher& self, HookType hook_type, py::Object callback,
//                                        Priority priority);
//   py::Result<NativeHookDispatcher> make();
//
//   constexpr auto new_ = py::constructor<make>("NativeHookDispatcher()", "Native-side hook dispatcher.");
//   constexpr auto register_ = py::method<register_hook>("register(hook_type, callback, priority=0)",
//                                                         "Register a hook callback for the given hook type.");
//
//   const py::ClassDef& py::ClassInfo<NativeHookDispatcher>::def() {
//       static const ClassDef d = active_class<new_, register_>();
//       return d;
//   }
//
// Value classes are built the same way with value_class<new_, repr, methods...>(getset).
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/bind.hpp"

namespace py {

// A callable as Python sees it; made by method<>, constructor<> or function<> below.
template <auto Fn, std::size_t N>
struct Declaration {
    static constexpr auto fn = Fn;
    Signature<N> sig;
    std::string_view doc;
};

// A method: `fn(Self& self, params...)`; the signature omits $self.
template <auto Fn>
consteval auto method(std::string_view signature, std::string_view doc) {
    constexpr std::size_t n = detail::FnTraits<decltype(Fn)>::arity - 1;
    return Declaration<Fn, n>{parse_signature<n>(signature), doc};
}

// A class's constructor: `Result<T> fn(params...)`; the signature's name is the class's name and its
// docstring the class's.
template <auto Fn>
consteval auto constructor(std::string_view signature, std::string_view doc) {
    constexpr std::size_t n = detail::FnTraits<decltype(Fn)>::arity;
    return Declaration<Fn, n>{parse_signature<n>(signature), doc};
}

// A module-level function: `fn(params...)`.
template <auto Fn>
consteval auto function(std::string_view signature, std::string_view doc = {}) {
    constexpr std::size_t n = detail::FnTraits<decltype(Fn)>::arity;
    return Declaration<Fn, n>{parse_signature<n>(signature), doc};
}

namespace detail {

// The texts the interpreter keeps pointers to: the name, and the docstring led by its text signature
// ("name($self, a, b=0)\n--\n\n<doc>" for a method).
struct DeclarationTexts {
    std::string name;
    std::string doc;
};
DeclarationTexts declaration_texts(std::string_view name, std::string_view signature, bool method,
                                   std::string_view doc);

// Made once per declaration and never freed, like the classes and functions that point to them: the
// interpreter may still read them after static destructors have run.
template <const auto& D, bool Method>
const DeclarationTexts& texts_of() {
    static const DeclarationTexts* texts =
        new DeclarationTexts(declaration_texts(D.sig.name, D.sig.text, Method, D.doc));
    return *texts;
}

template <const auto& D>
PyMethodDef method_entry() {
    const DeclarationTexts& t = texts_of<D, true>();
    return {t.name.c_str(), as_cfunction(&call_method<D>), kFastcall, t.doc.c_str()};
}

template <const auto& D>
PyMethodDef function_entry() {
    const DeclarationTexts& t = texts_of<D, false>();
    return {t.name.c_str(), as_cfunction(&call_function<D>), kFastcall, t.doc.c_str()};
}

// The class that `New` constructs: its payload type is what the constructor's Result holds.
template <const auto& New>
ClassDef constructed_class() {
    using T = typename FnOf<New>::Ret::value_type;
    const DeclarationTexts& t = texts_of<New, false>();
    return ClassDef{
        .name = t.name.c_str(),
        .doc = t.doc.c_str(),
        .basicsize = sizeof(Holder<T>),
        .dealloc = &dealloc<T>,
        .construct = &call_constructor<New>,
    };
}

}  // namespace detail

// A method table (terminated as the C API wants), or nullptr for none.
template <const auto&... Methods>
const PyMethodDef* method_table() {
    if constexpr (sizeof...(Methods) == 0) {
        return nullptr;
    } else {
        static const PyMethodDef table[] = {detail::method_entry<Methods>()..., PyMethodDef{}};
        return table;
    }
}

// A module's function table.
template <const auto&... Functions>
PyMethodDef* function_table() {
    static PyMethodDef table[] = {detail::function_entry<Functions>()..., PyMethodDef{}};
    return table;
}

// The definition of a value class: its instances hold a T inline, built by `New`, printed by `Repr`
// (`std::string repr(const T&)`), read through `getset` and `Methods`.
template <const auto& New, auto Repr, const auto&... Methods>
ClassDef value_class(const PyGetSetDef* getset) {
    ClassDef def = detail::constructed_class<New>();
    def.repr = &repr<Repr>;
    def.methods = method_table<Methods...>();
    def.getset = getset;
    return def;
}

// The definition of an active class: its instances hold native state (shared with the tasks of their
// awaitable methods), built by `New` and used through `Methods`. A class whose payload says which Python
// objects it owns (Collectable, gc.hpp) takes part in garbage collection.
template <const auto& New, const auto&... Methods>
ClassDef active_class() {
    using T = typename detail::FnOf<New>::Ret::value_type;
    ClassDef def = detail::constructed_class<New>();
    def.methods = method_table<Methods...>();
    if constexpr (Collectable<T>) {
        def.traverse = &traverse<T>;
        def.clear = &clear<T>;
    }
    return def;
}

}  // namespace py
