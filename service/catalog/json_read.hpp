// Lenient field readers for catalogue bodies: unknown fields are ignored (the
// editors send whole records), absent or null fields read as "not given", and a
// field of the wrong type is a 400 with a Chinese message.
#pragma once

#include "core/errors.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orv::catalog {

namespace json = boost::json;

inline const json::value* given(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

[[noreturn]] inline void wrong_type(std::string_view what) { svc::bad_request(std::string(what) + "格式无效"); }

inline std::optional<std::string> opt_string(const json::object& o, std::string_view key, std::string_view what) {
  const auto* v = given(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(what);
  return std::string(v->get_string());
}

inline std::optional<bool> opt_bool(const json::object& o, std::string_view key, std::string_view what) {
  const auto* v = given(o, key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) wrong_type(what);
  return v->get_bool();
}

inline bool has_key(const json::object& o, std::string_view key) { return o.find(key) != o.end(); }

}  // namespace orv::catalog
