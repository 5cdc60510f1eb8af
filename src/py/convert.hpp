#pragma once
// Conversions between Python objects and native values: one specialisation of Convert<T> per type,
// the single place where argument types are checked and their TypeError texts made.
//
//   static Result<T> from(PyObject* o);       // lock held; o borrowed
//   static Result<Object> to(const T& v);     // lock held; a new object
//
// Value classes and enums exposed with ClassInfo<T> (class.hpp) convert as copies of their payload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "py/error.hpp"
#include "py/object.hpp"
#include "py/python.hpp"

namespace py {

template <class T, class = void>
struct Convert;  // no conversion declared for T

// "'<type name of o>' object is not an instance of '<expected>'"
Error wrong_type(PyObject* o, std::string_view expected) noexcept;
std::string type_name(PyObject* o);  // the __name__ of o's class

Result<Object> str(std::string_view s) noexcept;      // a new str from UTF-8 text
Result<std::string_view> utf8(PyObject* s) noexcept;  // a str's UTF-8 text (valid while s lives)

template <>
struct Convert<Object> {
    static Result<Object> from(PyObject* o) noexcept { return Object::borrow(o); }
    static Result<Object> to(const Object& o) noexcept { return o; }
};

template <>
struct Convert<std::string> {
    static Result<std::string> from(PyObject* o);
    static Result<Object> to(const std::string& s) noexcept { return str(s); }
};

template <>
struct Convert<bool> {  // exactly a bool: 0 and 1 are refused
    static Result<bool> from(PyObject* o) noexcept;
    static Result<Object> to(bool b) noexcept { return Object::borrow(b ? Py_True : Py_False); }
};

template <>
struct Convert<std::uint64_t> {  // an int or an object with __index__; OverflowError outside the range
    static Result<std::uint64_t> from(PyObject* o);
    static Result<Object> to(std::uint64_t v) noexcept;
};

template <>
struct Convert<std::uint32_t> {
    static Result<std::uint32_t> from(PyObject* o);
    static Result<Object> to(std::uint32_t v) noexcept { return Convert<std::uint64_t>::to(v); }
};

template <>
struct Convert<std::int64_t> {
    static Result<std::int64_t> from(PyObject* o);
    static Result<Object> to(std::int64_t v) noexcept;
};

template <>
struct Convert<double> {  // the interpreter's float conversion: float, int, or __float__
    static Result<double> from(PyObject* o);
    static Result<Object> to(double v) noexcept;
};

template <class T>
struct Convert<std::optional<T>> {  // None is absence
    static Result<std::optional<T>> from(PyObject* o) {
        if (o == Py_None) return std::optional<T>{};
        auto v = Convert<T>::from(o);
        if (!v) return fail(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static Result<Object> to(const std::optional<T>& v) {
        if (!v) return Object::borrow(Py_None);
        return Convert<T>::to(*v);
    }
};

// Sequences: a str is refused first so that a command line is never taken as a list of characters.
Status check_sequence(PyObject* o) noexcept;  // the str refusal, then the sequence check
Result<Py_ssize_t> sequence_size(PyObject* o);
Result<Object> sequence_item(PyObject* o, Py_ssize_t i);
Result<Object> new_list(Py_ssize_t size) noexcept;
void list_set(PyObject* list, Py_ssize_t i, Object item) noexcept;  // steals item

template <class T>
struct Convert<std::vector<T>> {
    static Result<std::vector<T>> from(PyObject* o) {
        if (auto ok = check_sequence(o); !ok) return fail(std::move(ok.error()));
        auto n = sequence_size(o);
        if (!n) return fail(std::move(n.error()));
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(*n));
        for (Py_ssize_t i = 0; i < *n; ++i) {
            auto item = sequence_item(o, i);
            if (!item) return fail(std::move(item.error()));
            auto v = Convert<T>::from(item->get());
            if (!v) return fail(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    static Result<Object> to(const std::vector<T>& v) {
        auto list = new_list(static_cast<Py_ssize_t>(v.size()));
        if (!list) return list;
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto item = Convert<T>::to(v[i]);
            if (!item) return item;
            list_set(list->get(), static_cast<Py_ssize_t>(i), std::move(*item));
        }
        return list;
    }
};

using StringMap = std::unordered_map<std::string, std::string>;

template <>
struct Convert<StringMap> {  // a dict (or subclass) of str to str
    static Result<StringMap> from(PyObject* o);
    static Result<Object> to(const StringMap& m);
};

// A parameter with a default: absent gives V (or T{}); a given value, None included, converts as T.
template <class T, auto... V>
struct Default {
    T value;
    static T fallback() {
        if constexpr (sizeof...(V) == 0)
            return T{};
        else
            return T{V...};
    }
};

template <class T, auto... V>
struct Convert<Default<T, V...>> {
    static Result<Default<T, V...>> from(PyObject* o) {
        auto v = Convert<T>::from(o);
        if (!v) return fail(std::move(v.error()));
        return Default<T, V...>{std::move(*v)};
    }
};

// What an absent (optional) parameter becomes.
template <class T>
struct Absent {
    static T value() { return T{}; }
};
template <class T, auto... V>
struct Absent<Default<T, V...>> {
    static Default<T, V...> value() { return {Default<T, V...>::fallback()}; }
};

}  // namespace py
