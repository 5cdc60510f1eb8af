/*
 * Converts between the buffered value and the generic Value in both directions. One template per
 * direction copies from a const source and moves from an rvalue one. The file also holds the
 * double constructor, numeric widening and equality.
 */
#include "json/buffered.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

namespace json {

// A NaN or infinity skips the emplace, leaving the variant on its default nullptr_t alternative,
// so it reads back as null.
Buffered::Buffered(double d) noexcept {
    if (std::isfinite(d)) v_.emplace<double>(d);
}

// Integers round to the nearest double: 9007199254740993 comes back as 9007199254740992. Any other
// kind is read as Float, so the caller must pass a number.
double Buffered::number_as_double() const noexcept {
    switch (kind()) {
    case Kind::UInt:
        return static_cast<double>(as_uint());
    case Kind::NegInt:
        return static_cast<double>(as_negint());
    default:
        return as_float();
    }
}

namespace {

// Copies from an lvalue source, moves from an rvalue one (`V` as deduced by a forwarding reference).
template <class V, class U>
decltype(auto) like(U& u) noexcept {
    if constexpr (std::is_lvalue_reference_v<V>) {
        return static_cast<const U&>(u);
    } else {
        // decltype(auto) deduces U&& here, so the rvalue overload or conversion is chosen at the
        // call.
        return std::move(u);
    }
}

// One template for the copying and the moving conversion; `V` is `const Value&` or `Value&&`.
template <class V>
Buffered buffered_from(V&& value) {
    switch (value.kind()) {
    case Kind::Null:
        return Buffered();
    case Kind::Bool:
        return Buffered(value.as_bool());
    case Kind::UInt:
        return Buffered(value.as_uint());
    case Kind::NegInt:
        return Buffered(value.as_negint());
    case Kind::Float:
        return Buffered(value.as_float());
    case Kind::String:
        return Buffered(like<V>(value.as_string()));
    case Kind::Array: {
        BufferedArray out;
        out.reserve(value.as_array().size());
        for (auto& item : value.as_array()) out.push_back(buffered_from(like<V>(item)));
        return Buffered(std::move(out));
    }
    case Kind::Object: {
        BufferedObject out;
        out.reserve(value.as_object().size());
        // A const source copies each key and value; an rvalue one takes the members through
        // release() and moves each key and value out.
        if constexpr (std::is_const_v<std::remove_reference_t<V>>) {
            for (const Member& m : value.as_object()) out.push_back({m.key, buffered_from(m.value)});
        } else {
            for (Member& m : std::move(value.as_object()).release())
                out.push_back({std::move(m.key), buffered_from(std::move(m.value))});
        }
        return Buffered(std::move(out));
    }
    }
    return Buffered();
}

template <class B>
Value value_from(B&& value) {
    switch (value.kind()) {
    case Kind::Null:
        return Value();
    case Kind::Bool:
        return Value(value.as_bool());
    case Kind::UInt:
        return Value(value.as_uint());
    case Kind::NegInt:
        return Value(value.as_negint());
    case Kind::Float:
        return Value(value.as_float());
    case Kind::String:
        return Value(like<B>(value.as_string()));
    case Kind::Array: {
        Array out;
        out.reserve(value.as_array().size());
        for (auto& item : value.as_array()) out.push_back(value_from(like<B>(item)));
        return Value(std::move(out));
    }
    case Kind::Object: {
        std::vector<Member> members;
        members.reserve(value.as_object().size());
        // Repeated keys pass through as they stand; ordering them and choosing among repeats is
        // left to Object::from_members.
        for (auto& m : value.as_object()) members.push_back({like<B>(m.key), value_from(like<B>(m.value))});
        return Value(Object::from_members(std::move(members)));
    }
    }
    return Value();
}

}  // namespace

Buffered Buffered::from(const Value& value) { return buffered_from(value); }
Buffered Buffered::from(Value&& value) { return buffered_from(std::move(value)); }
Value Buffered::to_value() const& { return value_from(*this); }
Value Buffered::to_value() && { return value_from(std::move(*this)); }

// Variants of different alternatives never compare equal, so UInt 1 differs from Float 1.0, and
// objects match only with the same members in the same order.
bool operator==(const Buffered& a, const Buffered& b) noexcept { return a.v_ == b.v_; }

}  // namespace json
