// The service's twin of the interface's report document functions (ui/reports/reportDoc.ts);
// both run the case table tests/reports/doc-cases.json.
#include "reports/report_doc.hpp"

#include "core/contract.gen.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

namespace orv::reports {

namespace {

// Validates, measures and converts the rich-text trees of report templates. Builder copies an
// outside document node by node into a new tree and ends in a 400 at the first thing it does not
// accept. The remaining functions walk a tree recursively to produce plain text, HTML, the
// variable keys in use or a copy with values filled in. These walkers are lenient: they skip
// malformed parts instead of throwing on them, and they apply no node or depth limit, so outside
// input should pass through rebuild_doc first.
[[noreturn]] void invalid() { svc::bad_request("模板内容格式无效"); }

// Null for a missing or non-array content, which the walkers treat as no children. Builder uses
// its own children() instead, because there a content of the wrong kind must be an error.
const json::array* content_of(const json::value& node) {
    if (!node.is_object()) return nullptr;
    auto* c = node.as_object().if_contains("content");
    return c && c->is_array() ? &c->as_array() : nullptr;
}

std::string type_of(const json::value& node) {
    if (!node.is_object()) return {};
    auto* t = node.as_object().if_contains("type");
    return t && t->is_string() ? std::string(t->as_string()) : std::string();
}

// An unknown key is its own label. The result may therefore point into the argument and must not
// outlive it.
std::string_view label_of(std::string_view key) {
    for (const auto& v : contract::kReportVariables)
        if (v.key == key) return v.label;
    return key;
}

// State for rebuilding one document. Output objects start empty and receive only the fields copied
// explicitly, so unknown attributes and keys vanish without being searched for.
struct Builder {
    bool single;
    // Counts nodes over the whole document, so a Builder must not be reused for a second one.
    int nodes = 0;

    json::object base(const json::object& in, int depth) {
        // Runs before a node's children are visited, so the depth limit also bounds the recursion.
        // The doc is depth 1 and each nested list adds two levels, list and item. Text inside four
        // nested lists sits at depth 11 and passes; inside five it would be at 13 and is refused.
        if (++nodes > kDocMaxNodes || depth > kDocMaxDepth) invalid();
        json::object out;
        out["type"] = in.at("type");
        return out;
    }

    // Marks of an inline node: only "bold", and only where marks are allowed.
    void marks(const json::object& in, json::object& out, bool allowed) {
        auto* m = in.if_contains("marks");
        if (!m || m->is_null()) return;
        if (!m->is_array()) invalid();
        // An empty list counts as no marks, so it passes even where marks are forbidden.
        if (m->as_array().empty()) return;
        if (!allowed) invalid();
        json::array list;
        for (auto& mk : m->as_array()) {
            // Checked before the duplicate test below, so a foreign mark after a bold one is still
            // refused.
            if (type_of(mk) != "bold") invalid();
            if (!list.empty()) continue;  // one bold mark is enough
            list.push_back(json::object{{"type", "bold"}});
        }
        out["marks"] = std::move(list);
    }

    // For leaf nodes: a missing, null or empty content is accepted, but real children are an error
    // rather than silently dropped.
    void no_content(const json::object& in) {
        auto* c = in.if_contains("content");
        if (c && !c->is_null() && !(c->is_array() && c->as_array().empty())) invalid();
    }

    const json::array& children(const json::object& in) {
        // Static because the function returns a reference, which has to stay valid when the node
        // has no content of its own.
        static const json::array empty;
        auto* c = in.if_contains("content");
        if (!c || c->is_null()) return empty;
        if (!c->is_array()) invalid();
        return c->as_array();
    }

    json::value inline_node(const json::value& v, int depth) {
        if (!v.is_object()) invalid();
        const auto& in = v.as_object();
        std::string t = type_of(v);
        auto out = base(in, depth);
        if (t == "text") {
            auto* tx = in.if_contains("text");
            if (!tx || !tx->is_string()) invalid();
            out["text"] = *tx;
            // In a subject a marked text is refused, not stripped of its marks.
            marks(in, out, !single);
        } else if (t == "hardBreak" && !single) {
            no_content(in);
            marks(in, out, false);
        } else if (is_variable_key(t)) {
            no_content(in);
            marks(in, out, !single);
        } else {
            invalid();
        }
        return out;
    }

    json::value block(const json::value& v, int depth) {
        if (!v.is_object()) invalid();
        const auto& in = v.as_object();
        std::string t = type_of(v);
        auto out = base(in, depth);
        auto* attrs = in.if_contains("attrs");
        // Treats a null attribute like an absent one, so each caller decides whether it is
        // required.
        auto attr = [&](const char* name) -> const json::value* {
            if (!attrs || !attrs->is_object()) return nullptr;
            auto* a = attrs->as_object().if_contains(name);
            return a && !a->is_null() ? a : nullptr;
        };
        // Reads a required whole number within lo and hi. A double is accepted when it has no
        // fraction: 2.0 becomes 2, while 2.5 and the string "2" are refused.
        auto whole = [](const json::value* a, long long lo, long long hi) -> long long {
            if (!a) invalid();
            long long n = 0;
            if (a->is_int64())
                n = a->as_int64();
            else if (a->is_uint64() && a->as_uint64() < 1'000'000'000ULL)
                n = static_cast<long long>(a->as_uint64());
            else if (a->is_double() && a->as_double() == static_cast<double>(static_cast<long long>(a->as_double())))
                n = static_cast<long long>(a->as_double());
            else
                invalid();
            if (n < lo || n > hi) invalid();
            return n;
        };
        if (t == "paragraph" || t == "heading") {
            // The level has no default: a heading without one is refused. The start of an ordered
            // list below falls back to 1.
            if (t == "heading") out["attrs"] = json::object{{"level", whole(attr("level"), 1, 3)}};
            marks(in, out, false);
            json::array kids;
            for (auto& k : children(in)) kids.push_back(inline_node(k, depth + 1));
            if (!kids.empty()) out["content"] = std::move(kids);
        } else if (t == "horizontalRule") {
            no_content(in);
        } else if (t == "bulletList" || t == "orderedList") {
            if (t == "orderedList") {
                auto* s = attr("start");
                out["attrs"] = json::object{{"start", s ? whole(s, 1, 100000) : 1}};
            }
            json::array kids;
            for (auto& k : children(in)) {
                // Also ensures that k is an object, which the next line relies on.
                if (type_of(k) != "listItem") invalid();
                const auto& li = k.as_object();
                auto item = base(li, depth + 1);
                json::array blocks;
                // Items hold blocks, not inline nodes, so lists, headings and rules may nest
                // inside them. The depth grows by two because the item itself took depth + 1.
                for (auto& b : children(li)) blocks.push_back(block(b, depth + 2));
                if (!blocks.empty()) item["content"] = std::move(blocks);
                kids.push_back(std::move(item));
            }
            if (!kids.empty()) out["content"] = std::move(kids);
        } else {
            invalid();
        }
        return out;
    }

    json::value doc(const json::value& v) {
        if (!v.is_object() || type_of(v) != "doc") invalid();
        const auto& in = v.as_object();
        auto out = base(in, 1);
        json::array kids;
        const auto& list = children(in);
        if (single) {
            // A subject must be exactly one paragraph, although that paragraph may be empty. A
            // heading or a second block is refused.
            if (list.size() != 1 || type_of(list[0]) != "paragraph") invalid();
            const auto& p = list[0].as_object();
            auto para = base(p, 2);
            marks(p, para, false);
            json::array inl;
            for (auto& k : children(p)) inl.push_back(inline_node(k, 3));
            if (!inl.empty()) para["content"] = std::move(inl);
            kids.push_back(std::move(para));
        } else {
            for (auto& k : list) kids.push_back(block(k, 2));
        }
        // Unlike the blocks, the doc keeps its content key even when the list is empty.
        out["content"] = std::move(kids);
        return out;
    }
};

std::string text_of(const json::value& node, const std::function<std::string(std::string_view)>& mapper) {
    if (!node.is_object()) return {};
    std::string t = type_of(node);
    const auto& o = node.as_object();
    // Joins the children's texts with the separator between them only. The index passed on is what
    // numbers ordered lists.
    auto join = [&](const char* sep, const std::function<std::string(std::size_t, const json::value&)>& each) {
        std::string s;
        if (auto* c = content_of(node))
            for (std::size_t i = 0; i < c->size(); ++i) {
                if (i) s += sep;
                s += each(i, (*c)[i]);
            }
        return s;
    };
    if (t == "text") {
        auto* tx = o.if_contains("text");
        return tx && tx->is_string() ? std::string(tx->as_string()) : std::string();
    }
    if (t == "hardBreak") return "\n";
    if (t == "horizontalRule") {
        std::string s;
        for (int i = 0; i < 10; ++i) s += "\u2500";
        return s;
    }
    if (t == "paragraph" || t == "heading")
        return join("", [&](std::size_t, const json::value& k) { return text_of(k, mapper); });
    if (t == "doc" || t == "listItem")
        return join("\n", [&](std::size_t, const json::value& k) { return text_of(k, mapper); });
    if (t == "bulletList")
        return join("\n", [&](std::size_t, const json::value& k) { return "• " + text_of(k, mapper); });
    // Items count up from start: with start 3 the second item, index 1, reads "4. ". An item with
    // several blocks spans several lines, and only the first carries the number.
    if (t == "orderedList") {
        long long start = 1;
        if (auto* a = o.if_contains("attrs"); a && a->is_object())
            if (auto* s = a->as_object().if_contains("start"); s && s->is_number()) start = s->to_number<long long>();
        return join("\n", [&](std::size_t i, const json::value& k) {
            return std::to_string(start + static_cast<long long>(i)) + ". " + text_of(k, mapper);
        });
    }
    // Reached by variables and also by any type not handled above, so a mapper has to cope with
    // keys it does not know.
    return mapper ? mapper(t) : "{" + t + "}";
}

void collect_keys(const json::value& node, std::vector<std::string>& out) {
    std::string t = type_of(node);
    // The linear search keeps the keys in order of first appearance, which a set would lose.
    if (is_variable_key(t) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    if (auto* c = content_of(node))
        for (auto& k : *c) collect_keys(k, out);
}

// Quotes are escaped too, because html_of also places the result inside a double-quoted attribute.
// Going character by character keeps the inserted ampersands from being escaped again.
std::string escape_html(std::string_view s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += ch;
        }
    }
    return out;
}

// The node must be an object; html_of checks that before calling.
bool bold(const json::value& node) {
    auto* m = node.as_object().if_contains("marks");
    if (!m || !m->is_array()) return false;
    for (auto& mk : m->as_array())
        if (type_of(mk) == "bold") return true;
    return false;
}

std::string html_of(const json::value& node) {
    if (!node.is_object()) return {};
    std::string t = type_of(node);
    std::string inner;
    if (auto* c = content_of(node))
        for (auto& k : *c) inner += html_of(k);
    auto wrap = [](const std::string& tag, const std::string& s) { return "<" + tag + ">" + s + "</" + tag + ">"; };
    if (t == "doc") return inner;
    if (t == "text") {
        // The empty mapper is never called here, since a text node returns its own string.
        auto s = escape_html(text_of(node, {}));
        return bold(node) ? wrap("strong", s) : s;
    }
    if (t == "hardBreak") return "<br>";
    if (t == "horizontalRule") return "<hr>";
    if (t == "paragraph") return wrap("p", inner);
    if (t == "heading") {
        long long level = 1;
        if (auto* a = node.as_object().if_contains("attrs"); a && a->is_object())
            if (auto* l = a->as_object().if_contains("level"); l && l->is_number()) level = l->to_number<long long>();
        // Clamped because this walker also accepts trees that were not rebuilt: level 9 gives h3
        // and level 0 gives h1.
        return wrap("h" + std::to_string(std::clamp(level, 1LL, 3LL)), inner);
    }
    if (t == "bulletList") return wrap("ul", inner);
    if (t == "orderedList") {
        long long start = 1;
        if (auto* a = node.as_object().if_contains("attrs"); a && a->is_object())
            if (auto* s = a->as_object().if_contains("start"); s && s->is_number()) start = s->to_number<long long>();
        return "<ol start=\"" + std::to_string(start) + "\">" + inner + "</ol>";
    }
    if (t == "listItem") return wrap("li", inner);
    if (is_variable_key(t)) {
        auto s = "<span data-variable=\"" + escape_html(t) + "\">" + escape_html(label_of(t)) + "</span>";
        return bold(node) ? wrap("strong", s) : s;
    }
    // An unknown type disappears together with its children, whereas text_of would print its type
    // in braces.
    return {};
}

}  // namespace

bool is_variable_key(std::string_view key) {
    for (const auto& v : contract::kReportVariables)
        if (v.key == key) return true;
    return false;
}

json::value rebuild_doc(const json::value& doc, bool single) {
    // Measures the serialized form before any node is copied; exactly kDocMaxBytes still passes.
    if (svc::serialize_json(doc).size() > kDocMaxBytes) invalid();
    Builder b{single};
    return b.doc(doc);
}

std::string doc_to_text(const json::value& doc, const std::function<std::string(std::string_view)>& mapper) {
    return text_of(doc, mapper);
}

std::string doc_to_label_text(const json::value& doc) {
    return text_of(doc, [](std::string_view key) { return "{" + std::string(label_of(key)) + "}"; });
}

std::vector<std::string> doc_variable_keys(const json::value& doc) {
    std::vector<std::string> out;
    collect_keys(doc, out);
    return out;
}

// Works on copies and leaves the template untouched, so one template can be filled repeatedly.
// Other nodes keep all their fields; only content is replaced by the filled children. An empty
// value still yields a text node.
json::value fill_doc(const json::value& doc, const std::function<std::string(std::string_view)>& value_of) {
    if (!doc.is_object()) return doc;
    std::string t = type_of(doc);
    if (is_variable_key(t)) {
        json::object text{{"type", "text"}, {"text", value_of(t)}};
        if (auto* m = doc.as_object().if_contains("marks"); m && m->is_array() && !m->as_array().empty())
            text["marks"] = *m;
        return text;
    }
    json::object out = doc.as_object();
    if (auto* c = content_of(doc)) {
        json::array kids;
        for (auto& k : *c) kids.push_back(fill_doc(k, value_of));
        out["content"] = std::move(kids);
    }
    return out;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s) {
        if ((ch & 0xC0) == 0x80) continue;  // continuation byte
        // Expects valid UTF-8 and counts lead bytes. A three-byte "日" adds 1 and a four-byte emoji
        // adds 2, so the two together give 3 units from 7 bytes.
        n += ch >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
    }
    return n;
}

// Variables count with the length of their "{key}" form, not of the value that later replaces
// them.
std::size_t doc_length(const json::value& doc) { return utf16_length(svc::trim(doc_to_text(doc))); }

std::string doc_to_html(const json::value& doc) { return html_of(doc); }

}  // namespace orv::reports
