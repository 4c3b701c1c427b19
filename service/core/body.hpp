// Typed request bodies: a struct described with BOOST_DESCRIBE_STRUCT is read
// from the JSON body field by field (member name = JSON key).
//
//   struct ServerBody {
//       std::string name;                    // required: absent or null -> "请填写名称"
//       std::optional<std::string> code;     // optional: absent or null -> nullopt
//       std::optional<long long> sortOrder;
//       static svc::Rules body_rules() {
//           return {{"name", {.label = "名称", .max_chars = 64, .not_blank = true}},
//                   {"code", {.label = "编码", .max_chars = 32}},
//                   {"sortOrder", {.label = "排序", .min = 0, .max = 1'000'000'000}}};
//       }
//   };
//   BOOST_DESCRIBE_STRUCT(ServerBody, (), (name, code, sortOrder))
//
//   auto b = c.read<ServerBody>();
//
// Text is trimmed with the core `trim` and measured in characters; numbers
// must be finite; a field of the wrong type, out of range or not in `one_of`
// is a 400 naming the field's label. Fields the struct does not describe are
// refused unless the struct says `static constexpr bool allow_unknown = true;`.
// Supported member types: std::string, bool, integers, double, Money,
// json::value / json::object / json::array, std::vector<std::string>, nested
// described structs and std::vector of them, and std::optional of each.
#pragma once

#include "core/errors.hpp"
#include "core/util.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orv::svc {

// How one field is read. Everything is optional; the label defaults to the key.
struct Rule {
    std::string label;
    std::size_t max_chars = 0;    // text: at most this many characters (0: no limit)
    bool not_blank = false;       // text: not empty after trimming
    bool keep_spaces = false;     // text: not trimmed
    std::optional<double> min{};  // integers and numbers
    std::optional<double> max{};
    std::vector<std::string> one_of{};  // text: the allowed values
    bool identifier = false;            // text: a user-chosen identifier (is_identifier in core/util.hpp)
};
using Rules = std::map<std::string, Rule, std::less<>>;

namespace body_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {
    using type = T;
};

template <class T, class = void>
struct has_rules : std::false_type {};
template <class T>
struct has_rules<T, std::void_t<decltype(T::body_rules())>> : std::true_type {};

template <class T, class = void>
struct allows_unknown : std::false_type {};
template <class T>
struct allows_unknown<T, std::void_t<decltype(T::allow_unknown)>> : std::bool_constant<T::allow_unknown> {};

// The label used in messages: the rule's label, or the key itself.
inline std::string label_of(const Rule* r, std::string_view key) {
    return r && !r->label.empty() ? r->label : std::string(key);
}

[[noreturn]] void wrong_type(const std::string& label);
[[noreturn]] void missing(const std::string& label);
// Checks and returns text according to the rule.
std::string text(const json::value& v, const Rule* r, const std::string& label);
long long integer(const json::value& v, const Rule* r, const std::string& label);
double number(const json::value& v, const Rule* r, const std::string& label);
Money money(const json::value& v, const std::string& label);
void refuse_unknown(const json::object& o, const std::function<bool(std::string_view)>& known);

template <class T>
T read_object(const json::object& o, const std::string& prefix);

// One value (never null here).
template <class T>
void read_value(const json::value& v, T& out, const Rule* r, const std::string& label) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = text(v, r, label);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool()) wrong_type(label);
        out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
        long long n = integer(v, r, label);
        if (n < static_cast<long long>(std::numeric_limits<T>::min()) ||
            static_cast<unsigned long long>(n) > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            wrong_type(label);
        out = static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(number(v, r, label));
    } else if constexpr (std::is_same_v<T, Money>) {
        out = money(v, label);
    } else if constexpr (std::is_same_v<T, json::value>) {
        out = v;
    } else if constexpr (std::is_same_v<T, json::object>) {
        if (!v.is_object()) wrong_type(label);
        out = v.get_object();
    } else if constexpr (std::is_same_v<T, json::array>) {
        if (!v.is_array()) wrong_type(label);
        out = v.get_array();
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) wrong_type(label);
        out.clear();
        for (const auto& item : v.get_array()) {
            if (item.is_null()) wrong_type(label);
            typename is_vector<T>::type x{};
            read_value(item, x, r, label);
            out.push_back(std::move(x));
        }
    } else if constexpr (boost::describe::has_describe_members<T>::value) {
        if (!v.is_object()) wrong_type(label);
        out = read_object<T>(v.get_object(), label);
    } else {
        static_assert(sizeof(T) == 0, "unsupported body field type");
    }
}

template <class T>
T read_object(const json::object& o, const std::string& prefix) {
    static_assert(boost::describe::has_describe_members<T>::value, "describe the struct with BOOST_DESCRIBE_STRUCT");
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    Rules rules;
    if constexpr (has_rules<T>::value) rules = T::body_rules();
    if constexpr (!allows_unknown<T>::value) {
        refuse_unknown(o, [](std::string_view key) {
            bool found = false;
            boost::mp11::mp_for_each<Members>([&](auto m) { found = found || key == m.name; });
            return found;
        });
    }
    T out{};
    boost::mp11::mp_for_each<Members>([&](auto m) {
        using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
        auto it = rules.find(std::string_view(m.name));
        const Rule* r = it == rules.end() ? nullptr : &it->second;
        std::string label = label_of(r, m.name);
        if (!prefix.empty() && (!r || r->label.empty())) label = prefix + "的" + label;
        auto found = o.find(m.name);
        bool absent = found == o.end() || found->value().is_null();
        if constexpr (is_optional<M>::value) {
            if (absent) return;
            typename is_optional<M>::type x{};
            read_value(found->value(), x, r, label);
            out.*m.pointer = std::move(x);
        } else {
            if (absent) missing(label);
            read_value(found->value(), out.*m.pointer, r, label);
        }
    });
    return out;
}

}  // namespace body_detail

// Reads a JSON object into a described struct (see the top of this file).
template <class T>
T read_body(const json::object& o) {
    return body_detail::read_object<T>(o, "");
}

}  // namespace orv::svc
