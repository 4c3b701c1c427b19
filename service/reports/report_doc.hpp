// Report documents: the small rich-text tree of templates and report notices (paragraphs,
// headings, bold, lists, rules, line breaks, and one inline node type per report variable).
// Documents come from outside (the template editor), so they are rebuilt from a whitelist
// before anything is stored; the service never stores or accepts HTML.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::reports {

namespace json = boost::json;

inline constexpr std::size_t kDocMaxBytes = 256 * 1024;
inline constexpr int kDocMaxDepth = 12;
inline constexpr int kDocMaxNodes = 5000;

bool is_variable_key(std::string_view key);

// Rebuilds a document from the whitelist: a subject (`single`) is one paragraph of text and
// variables without marks; a body holds paragraphs, headings 1–3, rules, lists, bold text, hard
// breaks and variables. Unknown attributes and keys are dropped. Throws a 400
// "模板内容格式无效" for anything else.
json::value rebuild_doc(const json::value& doc, bool single);

// Plain text: variables through `mapper` ("{key}" by default), a rule as ten "─", list items
// prefixed "• " or "{n}. ", blocks joined by line feeds.
std::string doc_to_text(const json::value& doc, const std::function<std::string(std::string_view)>& mapper = {});
// Plain text with variables as "{label}".
std::string doc_to_label_text(const json::value& doc);
// The distinct variable keys in document order.
std::vector<std::string> doc_variable_keys(const json::value& doc);
// A copy with every variable node replaced by a text node of its value (keeping its marks).
json::value fill_doc(const json::value& doc, const std::function<std::string(std::string_view)>& value_of);
// UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view s);
// The length that the limits count: UTF-16 units of the trimmed plain text.
std::size_t doc_length(const json::value& doc);
// HTML of a document, every text escaped (variables as labelled spans).
std::string doc_to_html(const json::value& doc);

}  // namespace orv::reports
