/*
 * Implements Convert for strings, bools, 64- and 32-bit integers, doubles and string maps, plus
 * the error text and sequence helpers the templated conversions build on. Each from() checks the
 * Python type, converts through the C API and turns a pending exception into an Error with
 * fetch_error; each to() returns a new owned Object. Wrong types give a TypeError worded by
 * wrong_type with the object's class name.
 */
#include "py/convert.hpp"

#include <limits>

namespace py {

std::string type_name(PyObject* o) {
    auto name = Object::steal(PyType_GetName(Py_TYPE(o)));
    // A failing name lookup must not disturb the error being built, so its exception is cleared
    // and "?" is used instead.
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    auto text = utf8(name.get());
    return text ? std::string(*text) : std::string("?");
}

Error wrong_type(PyObject* o, std::string_view expected) noexcept {
    // For an int where str is expected this reads: 'int' object is not an instance of 'str'.
    std::string text = "'" + type_name(o) + "' object is not an instance of '";
    text += expected;
    text += "'";
    return Error::type_error(text);
}

Result<Object> str(std::string_view s) noexcept {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) return fetch_error();
    return Object::steal(o);
}

Result<std::string_view> utf8(PyObject* s) noexcept {
    Py_ssize_t size = 0;
    // The view points into the str object's cached UTF-8 buffer, so it is valid only while s stays
    // alive.
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) return fetch_error();
    return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string> Convert<std::string>::from(PyObject* o) {
    if (!PyUnicode_Check(o)) return fail(wrong_type(o, "str"));
    auto text = utf8(o);  // a lone surrogate raises UnicodeEncodeError here
    if (!text) return fail(std::move(text.error()));
    return std::string(*text);
}

Result<bool> Convert<bool>::from(PyObject* o) noexcept {
    if (!PyBool_Check(o)) return fail(wrong_type(o, "bool"));
    // Only the two bool singletons pass; an int such as 1 is refused with a TypeError, not
    // truth-tested.
    return o == Py_True;
}

Result<std::uint64_t> Convert<std::uint64_t>::from(PyObject* o) {
    // PyNumber_Index takes int and anything with __index__, so True converts to 1.
    auto index = Object::steal(PyNumber_Index(o));  // a float or a str raises TypeError here
    if (!index) return fetch_error();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 here is also the valid result 2^64-1, so only a pending error marks failure; a negative
    // int raises OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_error();
    return static_cast<std::uint64_t>(v);
}

Result<Object> Convert<std::uint64_t>::to(std::uint64_t v) noexcept {
    PyObject* o = PyLong_FromUnsignedLongLong(v);
    if (!o) return fetch_error();
    return Object::steal(o);
}

Result<std::uint32_t> Convert<std::uint32_t>::from(PyObject* o) {
    auto v = Convert<std::uint64_t>::from(o);
    if (!v) return fail(std::move(v.error()));
    // Example: 4294967296 passes the 64-bit step but exceeds 4294967295 and is refused with
    // OverflowError.
    if (*v > std::numeric_limits<std::uint32_t>::max())
        return fail(Error::make(ErrorType::OverflowError, "out of range integral type conversion attempted"));
    return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> Convert<std::int64_t>::from(PyObject* o) {
    auto index = Object::steal(PyNumber_Index(o));
    if (!index) return fetch_error();
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return fetch_error();
    return static_cast<std::int64_t>(v);
}

Result<Object> Convert<std::int64_t>::to(std::int64_t v) noexcept {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) return fetch_error();
    return Object::steal(o);
}

Result<double> Convert<double>::from(PyObject* o) {
    // PyFloat_AsDouble also takes ints and objects with __float__ or __index__, so 3 becomes 3.0;
    // -1.0 is a real value, hence the error check.
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return fetch_error();
    return v;
}

Result<Object> Convert<double>::to(double v) noexcept {
    PyObject* o = PyFloat_FromDouble(v);
    if (!o) return fetch_error();
    return Object::steal(o);
}

Status check_sequence(PyObject* o) noexcept {
    // A str is itself a sequence, so it is refused first, keeping "ab" from becoming two
    // one-character items.
    if (PyUnicode_Check(o)) return type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) return fail(wrong_type(o, "Sequence"));
    return {};
}

Result<Py_ssize_t> sequence_size(PyObject* o) {
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return fetch_error();
    return n;
}

Result<Object> sequence_item(PyObject* o, Py_ssize_t i) {
    PyObject* item = PySequence_GetItem(o, i);
    if (!item) return fetch_error();
    return Object::steal(item);
}

Result<Object> new_list(Py_ssize_t size) noexcept {
    PyObject* list = PyList_New(size);
    if (!list) return fetch_error();
    return Object::steal(list);
}

// PyList_SetItem steals the reference, hence release; meant for filling a fresh list from
// new_list, whose slots start empty.
void list_set(PyObject* list, Py_ssize_t i, Object item) noexcept { PyList_SetItem(list, i, item.release()); }

Result<StringMap> Convert<StringMap>::from(PyObject* o) {
    if (!PyDict_Check(o)) return fail(wrong_type(o, "dict"));
    StringMap out;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
        // The dict's own references are borrowed: hold them while converting, since converting a
        // str subclass could run Python code that changes the dict.
        auto k_ref = Object::borrow(key);
        auto v_ref = Object::borrow(value);
        auto k = Convert<std::string>::from(k_ref.get());
        // A non-str key or value stops the whole conversion; no partial map is returned.
        if (!k) return fail(std::move(k.error()));
        auto v = Convert<std::string>::from(v_ref.get());
        if (!v) return fail(std::move(v.error()));
        out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
}

Result<Object> Convert<StringMap>::to(const StringMap& m) {
    auto dict = Object::steal(PyDict_New());
    if (!dict) return fetch_error();
    for (const auto& [k, v] : m) {
        auto key = str(k);
        if (!key) return key;
        auto value = str(v);
        if (!value) return value;
        // On a failure midway, the partly built dict is released along with dict.
        if (PyDict_SetItem(dict.get(), key->get(), value->get()) < 0) return fetch_error();
    }
    return dict;
}

}  // namespace py
