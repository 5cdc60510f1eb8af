/*
 * Keeps an object's members in a vector sorted by key with no repeated keys, so lookup, insertion
 * and removal all go through a binary search. from_members brings any member list into that shape
 * by a stable sort and then dropping all but the last of each repeated key, while
 * from_sorted_members only takes a list already in that shape. Value builds floats only from
 * finite doubles and compares by the variant it holds.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace json {

namespace {

// Compares a member with a bare key, so lower_bound can search for a string_view without building
// a Member.
struct KeyLess {
    bool operator()(const Member& m, std::string_view key) const noexcept { return m.key < key; }
};

}  // namespace

std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "boolean";
    case Kind::UInt:
        return "unsigned integer";
    case Kind::NegInt:
        return "negative integer";
    case Kind::Float:
        return "floating-point number";
    case Kind::String:
        return "string";
    case Kind::Array:
        return "array";
    case Kind::Object:
        return "object";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

Object::Object(std::initializer_list<Member> members) : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
    auto key_less = [](const Member& a, const Member& b) { return a.key < b.key; };
    // Text we wrote ourselves is already in order; check before paying for a sort.
    bool sorted_unique = true;
    // Strictly increasing keys pass; a repeat fails the check (equal keys are not <), so "a","a"
    // still goes through the sort and the dropping below.
    for (std::size_t i = 1; i < members.size() && sorted_unique; ++i)
        sorted_unique = members[i - 1].key < members[i].key;
    if (!sorted_unique) {
        // The sort must be stable: among repeats of a key the last in input order wins.
        if (members.size() <= 16) {
            // Insertion sort: stable, and no temporary buffer for the usual small object.
            for (std::size_t i = 1; i < members.size(); ++i) {
                if (!key_less(members[i], members[i - 1])) continue;
                Member moving = std::move(members[i]);
                std::size_t j = i;
                for (; j > 0 && key_less(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
                members[j] = std::move(moving);
            }
        } else {
            std::stable_sort(members.begin(), members.end(), key_less);
        }
        // Keeps the last member of each run of equal keys: b=1, a=2, b=3 sorts stably to a=2, b=1,
        // b=3, then b=1 is dropped, leaving a=2, b=3.
        auto out = members.begin();
        for (auto it = members.begin(); it != members.end(); ++it) {
            auto next = it + 1;
            if (next != members.end() && next->key == it->key) continue;  // a later value follows
            if (out != it) *out = std::move(*it);
            ++out;
        }
        members.erase(out, members.end());
    }
    Object object;
    object.members_ = std::move(members);
    return object;
}

Object Object::from_sorted_members(std::vector<Member> members) noexcept {
    // The precondition is strictly ascending keys; it is checked only in builds where assert is
    // active.
    assert(std::adjacent_find(members.begin(), members.end(),
                              [](const Member& a, const Member& b) { return !(a.key < b.key); }) == members.end());
    Object object;
    object.members_ = std::move(members);
    return object;
}

const Value* Object::find(std::string_view key) const noexcept {
    // Correct only while members_ stays sorted and unique, which every constructor and
    // insert_or_assign keep.
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) noexcept { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Object::insert_or_assign(std::string key, Value value) {
    // Inserting at the lower bound keeps the order; later members shift, so each insert is linear
    // in the object's size.
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it != members_.end() && it->key == key) {
        it->value = std::move(value);
        return it->value;
    }
    return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

bool Object::erase(std::string_view key) noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
    if (it == members_.end() || it->key != key) return false;
    members_.erase(it);
    return true;
}

bool operator==(const Object& a, const Object& b) noexcept { return a.members_ == b.members_; }

Value::Value(double d) noexcept {
    // A NaN or infinity is not stored; the value keeps v_'s default state.
    if (std::isfinite(d)) v_.emplace<double>(d);
}

double Value::number_as_double() const noexcept {
    switch (kind()) {
    case Kind::UInt:
        // Integers above 2^53 may round: 2^53 + 1 becomes 2^53.
        return static_cast<double>(as_uint());
    case Kind::NegInt:
        return static_cast<double>(as_negint());
    default:
        return as_float();
    }
}

const Value* Value::find(std::string_view key) const noexcept { return is_object() ? as_object().find(key) : nullptr; }

Value* Value::find(std::string_view key) noexcept { return is_object() ? as_object().find(key) : nullptr; }

// Same alternative and equal contents: UInt 1 and Float 1.0 are not equal.
bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

}  // namespace json
