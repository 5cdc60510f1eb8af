#pragma once
// Trampolines that turn plain native functions into type slots, methods and properties. Each one
// is the fault-wrapped entry of one callable; argument matching and conversion live in args.hpp.
// Methods, constructors and functions are declared through declare.hpp, which picks their trampoline;
// properties are table entries made here:
//
//   const PyGetSetDef getset[] = {
//       py::readonly<&ToolDefinition::name>("name", "The tool's name."),
//       py::readwrite<&ClientConfig::cwd>("cwd", "Working directory for the spawned agent process."),
//       {},
//   };
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/args.hpp"
#include "py/call.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/error.hpp"

namespace py {

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
    using Class = C;
    using Field = F;
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Converts bound[I..] into out, stopping at the first failure.
template <std::size_t I, class... A>
Status convert_from(std::tuple<std::optional<A>...>& out, PyObject* const* bound, SignatureView sig) {
    if constexpr (I == sizeof...(A)) {
        return {};
    } else {
        using T = std::tuple_element_t<I, std::tuple<A...>>;
        auto v = convert_arg<T>(bound[I], sig.names[I]);
        if (!v) return fail(std::move(v.error()));
        std::get<I>(out).emplace(std::move(*v));
        return convert_from<I + 1>(out, bound, sig);
    }
}

template <class Tuple>
struct Converted;
template <class... A>
struct Converted<std::tuple<A...>> {
    using Slots = std::tuple<std::optional<A>...>;
};

// Calls fn(prefix..., converted args...) once every parameter has converted.
template <auto Fn, std::size_t Skip, class Tuple, class... Prefix>
auto invoke_converted(PyObject* const* bound, SignatureView sig, Prefix&&... prefix) {
    using Args = Tuple;
    using Params = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<std::tuple_element_t<Skip + I, Args>...>{};
    }(std::make_index_sequence<std::tuple_size_v<Args> - Skip>{}));
    using Ret = typename FnTraits<decltype(Fn)>::Ret;
    using Out = std::conditional_t<IsResult<Ret>::value, Ret, Result<Ret>>;
    typename Converted<Params>::Slots slots;
    if (auto ok = convert_from<0>(slots, bound, sig); !ok) return Out(fail(std::move(ok.error())));
    return std::apply([&](auto&... s) { return Out(Fn(std::forward<Prefix>(prefix)..., std::move(*s)...)); }, slots);
}

template <class R>
Result<Object> to_python(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (IsResult<T>::value) {
        if (!r) return fail(std::move(r.error()));
        using V = typename T::value_type;
        if constexpr (std::is_void_v<V>)
            return Result<Object>(Object::borrow(Py_None));
        else if constexpr (std::is_same_v<V, Object>)
            return std::move(*r);
        else
            return Convert<V>::to(*r);
    } else {
        return Convert<T>::to(r);
    }
}

// The three callables below take a declaration (declare.hpp): `D.fn` is the native function, `D.sig`
// its parameters.
template <const auto& D>
using FnOf = FnTraits<std::remove_const_t<decltype(std::remove_cvref_t<decltype(D)>::fn)>>;

// tp_new from `Result<T> fn(params...)`: matches arguments, converts them, builds the instance.
template <const auto& D>
PyObject* call_constructor(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> Result<Object> {
        using Traits = FnOf<D>;
        static_assert(Traits::arity == D.sig.names.size(), "signature and function disagree");
        const SignatureView sig(D.sig.name, "__new__", D.sig);
        PyObject* bound[Traits::arity == 0 ? 1 : Traits::arity] = {};
        if (auto ok = bind(sig, args, kwargs, bound); !ok) return fail(std::move(ok.error()));
        auto value = invoke_converted<D.fn, 0, typename Traits::Args>(bound, sig);
        if (!value) return fail(std::move(value.error()));
        return wrap_as(cls, std::move(*value));
    });
}

// A method from `R fn(Self& self, params...)`, R being Result<Object>, Result<V>, Result<void> or V. The
// qualname of its argument errors names Self's class.
template <const auto& D>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Result<Object> {
        using Traits = FnOf<D>;
        using SelfT = std::tuple_element_t<0, typename Traits::Args>;
        static_assert(Traits::arity - 1 == D.sig.names.size(), "signature and function disagree");
        auto me = unwrap<SelfT>(self);
        if (!me) return fail(std::move(me.error()));
        const SignatureView sig(ClassInfo<SelfT>::def().name, D.sig.name, D.sig);
        PyObject* bound[Traits::arity] = {};
        if (auto ok = bind(sig, args, static_cast<std::size_t>(nargs), kwnames, bound); !ok)
            return fail(std::move(ok.error()));
        return to_python(invoke_converted<D.fn, 1, typename Traits::Args>(bound, sig, **me));
    });
}

// A module-level function from `R fn(params...)` (the module object is not passed on).
template <const auto& D>
PyObject* call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Result<Object> {
        using Traits = FnOf<D>;
        static_assert(Traits::arity == D.sig.names.size(), "signature and function disagree");
        const SignatureView sig({}, D.sig.name, D.sig);
        PyObject* bound[Traits::arity == 0 ? 1 : Traits::arity] = {};
        if (auto ok = bind(sig, args, static_cast<std::size_t>(nargs), kwnames, bound); !ok)
            return fail(std::move(ok.error()));
        return to_python(invoke_converted<D.fn, 0, typename Traits::Args>(bound, sig));
    });
}

}  // namespace detail

// A method without parameters (METH_NOARGS) from `R fn(Self& self)`.
template <auto Fn>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return entry([&]() -> Result<Object> {
        using Traits = detail::FnTraits<decltype(Fn)>;
        using SelfT = std::remove_cvref_t<std::tuple_element_t<0, typename Traits::Args>>;
        auto me = unwrap<SelfT>(self);
        if (!me) return fail(std::move(me.error()));
        return detail::to_python(Fn(**me));
    });
}

// A read-only property from a data member: each read converts a copy.
template <auto Member>
PyObject* getter(PyObject* self, void*) {
    return entry([&]() -> Result<Object> {
        using Traits = detail::MemberTraits<decltype(Member)>;
        auto me = unwrap<typename Traits::Class>(self);
        if (!me) return fail(std::move(me.error()));
        return Convert<typename Traits::Field>::to((*me)->*Member);
    });
}

// A property computed from the payload by `R fn(const T&)`.
template <auto Fn>
PyObject* computed(PyObject* self, void*) {
    return method_noargs<Fn>(self, nullptr);
}

// "can't delete attribute", raised for a deletion through a setter.
Error cannot_delete() noexcept;

// A setter for a data member; the PyGetSetDef's closure must be the field name (a const char*),
// which prefixes conversion TypeErrors ("argument 'cwd': ...").
template <auto Member>
int setter(PyObject* self, PyObject* value, void* closure) {
    return entry_status([&]() -> Status {
        using Traits = detail::MemberTraits<decltype(Member)>;
        auto me = unwrap<typename Traits::Class>(self);
        if (!me) return fail(std::move(me.error()));
        if (!value) return fail(cannot_delete());
        auto v = Convert<typename Traits::Field>::from(value);
        if (!v) return fail(argument_error(static_cast<const char*>(closure), std::move(v.error())));
        (*me)->*Member = std::move(*v);
        return {};
    });
}

// __repr__ from `std::string fn(const T&)`.
template <auto Fn>
PyObject* repr(PyObject* self) {
    return entry([&]() -> Result<Object> {
        using Traits = detail::FnTraits<decltype(Fn)>;
        using SelfT = std::remove_cvref_t<std::tuple_element_t<0, typename Traits::Args>>;
        auto me = unwrap<SelfT>(self);
        if (!me) return fail(std::move(me.error()));
        return str(Fn(**me));
    });
}

// Table entries for properties: read-only, and read-write (the closure carries the name for the setter).
// A property without a text of its own has an empty docstring, not None.
template <auto Member>
constexpr PyGetSetDef readonly(const char* name, const char* doc = "") {
    return {name, getter<Member>, nullptr, doc, nullptr};
}
template <auto Member>
constexpr PyGetSetDef readwrite(const char* name, const char* doc = "") {
    return {name, getter<Member>, setter<Member>, doc, const_cast<char*>(name)};
}

// The C API's convention for METH_FASTCALL functions in a method table; the cast through a generic
// function pointer keeps -Wcast-function-type quiet.
template <class F>
PyCFunction as_cfunction(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace py
