/*
 * Implements Node by casting its untyped pointer back to the json::Value or json::Buffered it was
 * built from, as the buffered_ flag says, and forwarding each call to that storage. The typed
 * accessors assume the caller has checked kind. size checks kind itself and returns 0 for scalars.
 * Object members are reached by index, through members() on a generic object and directly on a
 * buffered one.
 */
#include "acp/node.hpp"

#include "json/buffered.hpp"
#include "json/value.hpp"

namespace acp {
namespace {

// These casts hold only because each constructor pairs its pointer type with the matching flag.
const json::Value& V(const void* p) { return *static_cast<const json::Value*>(p); }
const json::Buffered& B(const void* p) { return *static_cast<const json::Buffered*>(p); }

}  // namespace

json::Kind Node::kind() const noexcept { return buffered_ ? B(p_).kind() : V(p_).kind(); }
bool Node::is_null() const noexcept { return kind() == json::Kind::Null; }
bool Node::as_bool() const noexcept { return buffered_ ? B(p_).as_bool() : V(p_).as_bool(); }
std::uint64_t Node::as_uint() const noexcept { return buffered_ ? B(p_).as_uint() : V(p_).as_uint(); }
std::int64_t Node::as_negint() const noexcept { return buffered_ ? B(p_).as_negint() : V(p_).as_negint(); }
double Node::as_float() const noexcept { return buffered_ ? B(p_).as_float() : V(p_).as_float(); }
double Node::number_as_double() const noexcept {
    return buffered_ ? B(p_).number_as_double() : V(p_).number_as_double();
}
std::string_view Node::as_string() const noexcept {
    return buffered_ ? std::string_view(B(p_).as_string()) : std::string_view(V(p_).as_string());
}

std::size_t Node::size() const noexcept {
    switch (kind()) {
    case json::Kind::Array:
        return buffered_ ? B(p_).as_array().size() : V(p_).as_array().size();
    case json::Kind::Object:
        return buffered_ ? B(p_).as_object().size() : V(p_).as_object().size();
    default:
        return 0;
    }
}

Node Node::element(std::size_t i) const noexcept {
    return buffered_ ? Node(B(p_).as_array()[i]) : Node(V(p_).as_array()[i]);
}

std::string_view Node::key(std::size_t i) const noexcept {
    return buffered_ ? std::string_view(B(p_).as_object()[i].key)
                     : std::string_view(V(p_).as_object().members()[i].key);
}

Node Node::value(std::size_t i) const noexcept {
    return buffered_ ? Node(B(p_).as_object()[i].value) : Node(V(p_).as_object().members()[i].value);
}

json::Value Node::to_value() const { return buffered_ ? B(p_).to_value() : V(p_); }

json::Object Node::to_object() const {
    // A buffered node is first converted into a fresh value, so its object can be moved out
    // instead of copied; a generic value's object is copied.
    if (buffered_) return std::move(B(p_).to_value().as_object());
    return V(p_).as_object();
}

}  // namespace acp
