// The buffered value: a copy of one JSON input taken before its type is known (beneath tagged
// and untagged enumerations and flattened members). Unlike `Value`, an object keeps its members
// in input order with repeated keys, so a record read from it can still see a key given twice.
// Numbers keep the same three kinds as `Value`.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace json {

class Buffered;
struct BufferedMember;

using BufferedArray = std::vector<Buffered>;
// Members in input order; a key may occur more than once.
using BufferedObject = std::vector<BufferedMember>;

class Buffered {
public:
    // The constructors that are not templates are defined below `BufferedMember`: building the variant
    // needs every alternative's destructor, which needs the member type complete.
    Buffered() noexcept;  // null
    Buffered(std::nullptr_t) noexcept;
    Buffered(bool b) noexcept;
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Buffered(I n) noexcept;
    // Non-finite becomes null, as for Value.
    Buffered(double d) noexcept;
    Buffered(std::string s) noexcept;
    Buffered(std::string_view s);
    Buffered(const char* s);
    Buffered(BufferedArray a) noexcept;
    Buffered(BufferedObject o) noexcept;

    // A generic value as a buffered one; objects come out in the value's (ascending key) order.
    static Buffered from(const Value& value);
    static Buffered from(Value&& value);

    // The generic value of this input: members sorted by key, a repeated key keeping its last value.
    Value to_value() const&;
    Value to_value() &&;

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_uint() const noexcept { return kind() == Kind::UInt; }
    bool is_negint() const noexcept { return kind() == Kind::NegInt; }
    bool is_integer() const noexcept { return is_uint() || is_negint(); }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_number() const noexcept { return is_integer() || is_float(); }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Typed access; the kind must match (checked by assert only).
    bool as_bool() const noexcept { return get<bool>(); }
    std::uint64_t as_uint() const noexcept { return get<std::uint64_t>(); }
    std::int64_t as_negint() const noexcept { return get<std::int64_t>(); }
    double as_float() const noexcept { return get<double>(); }
    const std::string& as_string() const noexcept { return get<std::string>(); }
    std::string& as_string() noexcept { return get<std::string>(); }
    const BufferedArray& as_array() const noexcept { return get<BufferedArray>(); }
    BufferedArray& as_array() noexcept { return get<BufferedArray>(); }
    const BufferedObject& as_object() const noexcept { return get<BufferedObject>(); }
    BufferedObject& as_object() noexcept { return get<BufferedObject>(); }

    // Any number as the nearest double; the kind must be a number.
    double number_as_double() const noexcept;

    friend bool operator==(const Buffered& a, const Buffered& b) noexcept;

private:
    template <class T>
    const T& get() const noexcept {
        assert(std::holds_alternative<T>(v_));
        return *std::get_if<T>(&v_);
    }
    template <class T>
    T& get() noexcept {
        assert(std::holds_alternative<T>(v_));
        return *std::get_if<T>(&v_);
    }

    // Null when default-constructed (the first alternative); no initializer here, as one would need the
    // member type complete.
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, BufferedArray, BufferedObject>
        v_;
};

struct BufferedMember {
    std::string key;
    Buffered value;

    friend bool operator==(const BufferedMember&, const BufferedMember&) noexcept = default;
};

inline Buffered::Buffered() noexcept = default;
inline Buffered::Buffered(std::nullptr_t) noexcept {}
inline Buffered::Buffered(bool b) noexcept : v_(b) {}
inline Buffered::Buffered(std::string s) noexcept : v_(std::move(s)) {}
inline Buffered::Buffered(std::string_view s) : v_(std::string(s)) {}
inline Buffered::Buffered(const char* s) : v_(std::string(s)) {}
inline Buffered::Buffered(BufferedArray a) noexcept : v_(std::move(a)) {}
inline Buffered::Buffered(BufferedObject o) noexcept : v_(std::move(o)) {}

template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
Buffered::Buffered(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
        if (n < 0) {
            v_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
            return;
        }
    }
    v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
}

}  // namespace json
