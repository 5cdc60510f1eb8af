// A read-only view of one JSON node, either of a generic value or of a buffered value.
//
// The record engine reads both through this one view, so each record has one reader and not
// one per storage. Which storage a node lives in says nothing about the reading rules (whether
// an integer tag is accepted, for instance): those follow the reading mode in `Ctx`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json {
class Value;
class Buffered;
class Object;
enum class Kind : std::uint8_t;
}  // namespace json

namespace acp {

class Node {
public:
    explicit Node(const json::Value& v) noexcept : p_(&v), buffered_(false) {}
    explicit Node(const json::Buffered& v) noexcept : p_(&v), buffered_(true) {}

    json::Kind kind() const noexcept;
    bool is_null() const noexcept;

    // Typed access; the kind must match.
    bool as_bool() const noexcept;
    std::uint64_t as_uint() const noexcept;
    std::int64_t as_negint() const noexcept;
    double as_float() const noexcept;
    double number_as_double() const noexcept;
    std::string_view as_string() const noexcept;

    // Arrays: elements; objects: members in storage order (ascending keys for a generic value,
    // input order with repeats for a buffered one).
    std::size_t size() const noexcept;
    Node element(std::size_t i) const noexcept;
    std::string_view key(std::size_t i) const noexcept;
    Node value(std::size_t i) const noexcept;

    // Copies of the node as a generic value (a repeated key keeps its last value).
    json::Value to_value() const;
    json::Object to_object() const;  // the kind must be Object

private:
    const void* p_;
    bool buffered_;
};

}  // namespace acp
