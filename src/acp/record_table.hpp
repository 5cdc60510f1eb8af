// Declaring a record's member table, for the one .cpp file that defines the record:
//
//   ACP_DEFINE_RECORD(SessionMode, "SessionMode",
//                     required<&SessionMode::id>("id"),
//                     required<&SessionMode::name>("name"),
//                     optional_defaulted<&SessionMode::description>("description"),
//                     meta<&SessionMode::meta>());
//
// The members are listed in declared order, which is the order of the array form, of the text
// writer and of missing-member reports. Each builder instantiates a few tiny accessors for one
// field; the walking itself stays in record.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "acp/record.hpp"

namespace acp {
namespace table {

template <class M>
struct MemberPointer;
template <class R, class F>
struct MemberPointer<F R::*> {
    using Record = R;
    using Field = F;
};

template <class T>
struct OptionalOf;
template <class T>
struct OptionalOf<std::optional<T>> {
    using type = T;
};

template <auto M>
struct Plain {
    using R = typename MemberPointer<decltype(M)>::Record;
    using F = typename MemberPointer<decltype(M)>::Field;
    static bool read(Node n, void* r, Ctx& c) { return Codec<F>::read(n, static_cast<R*>(r)->*M, c); }
    static json::Value write_value(const void* r) { return Codec<F>::write_value(static_cast<const R*>(r)->*M); }
    static void write_text(const void* r, std::string& out) { Codec<F>::write_text(static_cast<const R*>(r)->*M, out); }
};

template <auto M>
struct Opt {
    using R = typename MemberPointer<decltype(M)>::Record;
    using F = typename OptionalOf<typename MemberPointer<decltype(M)>::Field>::type;
    static bool read(Node n, void* r, Ctx& c) { return Codec<F>::read(n, (static_cast<R*>(r)->*M).emplace(), c); }
    static bool present(const void* r) { return (static_cast<const R*>(r)->*M).has_value(); }
    static json::Value write_value(const void* r) { return Codec<F>::write_value(*(static_cast<const R*>(r)->*M)); }
    static void write_text(const void* r, std::string& out) {
        Codec<F>::write_text(*(static_cast<const R*>(r)->*M), out);
    }
};

template <auto M>
struct Flat {
    using R = typename MemberPointer<decltype(M)>::Record;
    using F = typename MemberPointer<decltype(M)>::Field;
    static bool read(const Fields& in, void* r, Ctx& c) { return Codec<F>::read_fields(in, static_cast<R*>(r)->*M, c); }
    static void write_members_value(const void* r, std::vector<json::Member>& out) {
        Codec<F>::write_members_value(static_cast<const R*>(r)->*M, out);
    }
    static void write_members_text(const void* r, std::string& out, bool& first) {
        Codec<F>::write_members_text(static_cast<const R*>(r)->*M, out, first);
    }
};

template <auto M, Presence P>
constexpr MemberSpec plain(std::string_view key) {
    MemberSpec m;
    m.key = key;
    m.presence = P;
    m.read = &Plain<M>::read;
    m.write_value = &Plain<M>::write_value;
    m.write_text = &Plain<M>::write_text;
    return m;
}

template <auto M, Presence P>
constexpr MemberSpec opt(std::string_view key, WhenAbsent absent) {
    MemberSpec m;
    m.key = key;
    m.presence = P;
    m.when_absent = absent;
    m.read = &Opt<M>::read;
    m.present = &Opt<M>::present;
    m.write_value = &Opt<M>::write_value;
    m.write_text = &Opt<M>::write_text;
    return m;
}

}  // namespace table

// Must be present; written always.
template <auto M>
constexpr MemberSpec required(std::string_view key) {
    return table::plain<M, Presence::Required>(key);
}

// Absent takes the field's initial value; present (null included) is read by the type.
template <auto M>
constexpr MemberSpec defaulted(std::string_view key) {
    return table::plain<M, Presence::Defaulted>(key);
}

// A std::optional field: absent or null reads as absent. Absent is written per `absent`.
template <auto M>
constexpr MemberSpec optional(std::string_view key, WhenAbsent absent = WhenAbsent::Omit) {
    return table::opt<M, Presence::Optional>(key, absent);
}

// As `optional`, and may also be left off the tail of the array form.
template <auto M>
constexpr MemberSpec optional_defaulted(std::string_view key, WhenAbsent absent = WhenAbsent::Omit) {
    return table::opt<M, Presence::OptionalDefaulted>(key, absent);
}

// The `_meta` extension object: optional, written only when present.
template <auto M>
constexpr MemberSpec meta() {
    return table::opt<M, Presence::Optional>("_meta", WhenAbsent::Omit);
}

// A record or tagged enum whose members stand in this record's own object.
template <auto M>
constexpr MemberSpec flatten() {
    MemberSpec m;
    m.presence = Presence::Flatten;
    m.read_flat = &table::Flat<M>::read;
    m.write_members_value = &table::Flat<M>::write_members_value;
    m.write_members_text = &table::Flat<M>::write_members_text;
    return m;
}

#define ACP_DEFINE_RECORD(T, NAME, ...)                        \
    const RecordSpec& Codec<T>::spec() noexcept {              \
        static constexpr MemberSpec members[] = {__VA_ARGS__}; \
        static constexpr RecordSpec spec{NAME, members};       \
        return spec;                                           \
    }

// Unit enumerations: {"wire", "Display"} by variant number.
#define ACP_DEFINE_ENUM(E, NAME, RULES, ...)                     \
    const EnumSpec& Codec<E>::spec() noexcept {                  \
        static constexpr EnumVariant variants[] = {__VA_ARGS__}; \
        static constexpr EnumSpec spec{NAME, RULES, variants};   \
        return spec;                                             \
    }

namespace table {

template <class T, std::size_t... I>
void* emplace_at(void* t, std::size_t index, std::index_sequence<I...>) {
    auto& v = static_cast<T*>(t)->value;
    void* result = nullptr;
    (void)((index == I ? (result = &v.template emplace<I>(), true) : false) || ...);
    return result;
}

template <class T>
struct TaggedOps {
    using V = decltype(T::value);
    static void* emplace(void* t, std::size_t index) {
        return emplace_at<T>(t, index, std::make_index_sequence<std::variant_size_v<V>>{});
    }
    static std::size_t index(const void* t) { return static_cast<const T*>(t)->value.index(); }
    static const void* get(const void* t) {
        return std::visit([](const auto& alt) -> const void* { return &alt; }, static_cast<const T*>(t)->value);
    }
};

}  // namespace table

// Variants: {"tag", &Codec<Record>::spec} in declared order (the order numbers them).
#define ACP_DEFINE_TAGGED(T, NAME, TAG_KEY, ...)                                       \
    const TaggedSpec& Codec<T>::spec() noexcept {                                      \
        static constexpr VariantSpec variants[] = {__VA_ARGS__};                       \
        static_assert(std::size(variants) == std::variant_size_v<decltype(T::value)>); \
        static constexpr TaggedSpec spec{NAME,                                         \
                                         TAG_KEY,                                      \
                                         variants,                                     \
                                         &table::TaggedOps<T>::emplace,                \
                                         &table::TaggedOps<T>::index,                  \
                                         &table::TaggedOps<T>::get};                   \
        return spec;                                                                   \
    }

// Tries each alternative of `out`'s variant in order on the same input, in buffered mode, and
// keeps the first that reads; their own errors are dropped.
template <class... Ts>
bool read_untagged(std::string_view name, Node n, std::variant<Ts...>& out, Ctx& c) {
    const bool was_buffered = c.buffered;
    c.buffered = true;
    bool ok = false;
    auto attempt = [&]<class A>() {
        if (ok) return;
        A candidate{};
        if (Codec<A>::read(n, candidate, c)) {
            out.template emplace<A>(std::move(candidate));
            ok = true;
        }
    };
    (attempt.template operator()<Ts>(), ...);
    c.buffered = was_buffered;
    if (ok) return true;
    return c.no_variant(name);
}

}  // namespace acp
