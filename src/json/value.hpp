// The generic JSON value: what every message body becomes once it has been read whole.
//
// Numbers keep three kinds apart because the wire rules depend on how a number was written:
// a non-negative integer (`UInt`), a negative integer (`NegInt`) and anything written with a
// fraction or an exponent, or too large for 64 bits (`Float`). Objects hold each key once and
// keep their members in ascending byte order of key, which is also the order they are written in.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// The order matches the alternatives of Value's storage.
enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

// "null", "bool", "unsigned integer", ... for error texts.
std::string_view kind_name(Kind kind) noexcept;

class Value;
struct Member;

using Array = std::vector<Value>;

// A JSON object: unique keys, ascending byte order (keys compare as unsigned bytes, so
// "_meta" sorts before any lower-case key). Lookups are binary searches.
class Object {
public:
    using const_iterator = std::vector<Member>::const_iterator;

    // Special members are defined below `Member`, which must be complete for them.
    Object() noexcept;
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();
    // A repeated key keeps its last value, as in JSON text.
    Object(std::initializer_list<Member> members);
    // Takes members in any order; sorts them and keeps the last value of a repeated key.
    static Object from_members(std::vector<Member> members);
    // Takes members already in ascending key order without repeats (checked by assert only).
    static Object from_sorted_members(std::vector<Member> members) noexcept;

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    std::span<const Member> members() const noexcept;

    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Sets `key` to `value`, replacing an existing member; returns the stored value.
    Value& insert_or_assign(std::string key, Value value);
    // Returns whether a member was removed.
    bool erase(std::string_view key) noexcept;
    void reserve(std::size_t n);

    // Hands the members (still sorted and unique) to the caller, leaving the object empty.
    std::vector<Member> release() && noexcept;

    friend bool operator==(const Object& a, const Object& b) noexcept;

private:
    std::vector<Member> members_;  // sorted by key, unique
};

class Value {
public:
    Value() noexcept = default;  // null
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : v_(b) {}
    // A non-negative integer is held as `UInt`, a negative one as `NegInt`.
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I n) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                v_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
                return;
            }
        }
        v_.template emplace<std::uint64_t>(static_cast<std::uint64_t>(n));
    }
    // A float that is not finite cannot be written as JSON, so it is held as null; every
    // stored float is therefore finite and writing never fails.
    Value(double d) noexcept;
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) noexcept : v_(std::move(a)) {}
    Value(Object o) noexcept : v_(std::move(o)) {}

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
    const Array& as_array() const noexcept { return get<Array>(); }
    Array& as_array() noexcept { return get<Array>(); }
    const Object& as_object() const noexcept { return get<Object>(); }
    Object& as_object() noexcept { return get<Object>(); }

    // Any number as the nearest double (an integer is rounded); the kind must be a number.
    double number_as_double() const noexcept;

    // The member `key` when this is an object holding it, else nullptr.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;

    friend bool operator==(const Value& a, const Value& b) noexcept;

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

    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) noexcept = default;
};

inline Object::Object() noexcept = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline std::span<const Member> Object::members() const noexcept { return members_; }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline std::vector<Member> Object::release() && noexcept { return std::move(members_); }

}  // namespace json
