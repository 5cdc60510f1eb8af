#pragma once
// What an awaitable operation ends with, and the one place where that becomes its future's result.
//
// The native task of an awaitable method (run_async, async_call.hpp) returns an Outcome: its value, a
// native error of the layer above, or a Python exception that Python code raised (py::Error). The task
// builds no Python object for its result; future_result does, on the completion path with the
// interpreter lock held:
//   - a native error E becomes its exception through `py::Error into_py_err(E&&)`, found by argument-dependent
//     lookup (the layer above owns both E and its conversion);
//   - Done (the operation returns nothing) becomes the empty tuple;
//   - a value that holds Python references hands them over through its `Result<Object> into_python() &&`;
//   - any other value is converted by Convert<T>::to.
#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "py/convert.hpp"
#include "py/error.hpp"
#include "py/object.hpp"

namespace py {

// The value of an operation that returns nothing.
struct Done {};

template <class T, class... NativeErrors>
using Outcome = std::expected<T, std::variant<NativeErrors..., Error>>;

// The result of an operation that returns nothing (lock held).
Result<Object> empty_tuple() noexcept;

template <class T>
concept IntoPython = requires(T&& v) {
    { std::move(v).into_python() } -> std::same_as<Result<Object>>;
};

// The future's result for an outcome (lock held).
template <class T, class... Failures>
Result<Object> future_result(std::expected<T, std::variant<Failures...>>&& outcome) {
    if (!outcome) {
        return fail(std::visit(
            []<class F>(F& failure) -> Error {
                if constexpr (std::is_same_v<F, Error>)
                    return std::move(failure);
                else
                    return into_py_err(std::move(failure));
            },
            outcome.error()));
    }
    if constexpr (std::is_same_v<T, Done>)
        return empty_tuple();
    else if constexpr (IntoPython<T>)
        return std::move(*outcome).into_python();
    else
        return Convert<T>::to(*outcome);
}

}  // namespace py
