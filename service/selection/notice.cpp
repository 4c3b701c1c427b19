// The notice document: a small rich-text tree whose nodes, marks and
// attributes come from a fixed list, since it is shown on a public site.
#include "selection/selection.hpp"

#include <fmt/format.h>

#include <set>

namespace orv::selection {

namespace {

// The doc itself is at depth 1, so nineteen levels fit below it. The limit also bounds the
// recursion of rewrite and notice_empty for a document that has passed check_notice.
constexpr std::size_t kMaxDepth = 20;
// Counts every node including the root, over the whole document: 5000 pass and the next one is
// refused.
constexpr std::size_t kMaxNodes = 5000;
constexpr std::size_t kImageTextMax = 200;

// All faults share one error. The checks below rely on it not returning: each pointer or type
// tested just before it is used without a further test.
[[noreturn]] void unsupported() { svc::bad_request("公告包含不支持的格式", "INVALID_NOTICE"); }

// Passed by reference through the whole recursion, so the node limit and the totals cover the
// document and not a single branch.
struct Walk {
    NoticeStats stats;
    std::size_t nodes = 0;
};

// Null counts as not set. When this returns false the key exists, so the at() calls that follow it
// cannot throw.
bool null_or_absent(const json::object& attrs, std::string_view key) {
    auto* v = attrs.if_contains(key);
    return !v || v->is_null();
}

// Tests each numeric form the parser can produce. 640 and 0.5 pass; 0, negatives and the text
// "640" do not.
bool positive_number(const json::value& v) {
    if (v.is_int64()) return v.as_int64() > 0;
    if (v.is_uint64()) return v.as_uint64() > 0;
    if (v.is_double()) return v.as_double() > 0;
    return false;
}

// A first pass refuses attributes outside the node type's list, then the listed ones are checked
// by type. A type missing from the table may carry only null attributes.
void check_attrs(const std::string& type, const json::object* attrs) {
    static const std::map<std::string, std::set<std::string>> allowed{
        {"heading", {"level"}},
        {"orderedList", {"start", "type"}},
        {"image", {"src", "alt", "title", "width", "height"}},
    };
    // A heading cannot do without its level nor an image without its src, so for these two a
    // missing attrs object is already a fault.
    if (!attrs) {
        if (type == "heading" || type == "image") unsupported();
        return;
    }
    auto it = allowed.find(type);
    for (const auto& kv : *attrs) {
        if (it == allowed.end() || !it->second.count(std::string(kv.key()))) {
            if (kv.value().is_null()) continue;  // editors send unset attributes as null
            unsupported();
        }
    }
    if (type == "heading") {
        auto* l = attrs->if_contains("level");
        // The level must be an integer from 1 to 3; 2.0 and "2" are refused because they are
        // parsed as a double and a string.
        if (!l || !l->is_int64() || l->as_int64() < 1 || l->as_int64() > 3) unsupported();
    } else if (type == "orderedList") {
        if (!null_or_absent(*attrs, "start")) {
            auto& s = attrs->at("start");
            if (!s.is_int64() || s.as_int64() < 0 || s.as_int64() > 1'000'000) unsupported();
        }
        if (!null_or_absent(*attrs, "type")) {
            auto& t = attrs->at("type");
            // The marker kinds of an HTML ordered list. This type is the attribute, not the node's
            // own type, and the number 1 is refused because it is not text.
            static const std::set<std::string> kinds{"1", "a", "A", "i", "I"};
            if (!t.is_string() || !kinds.count(std::string(t.as_string()))) unsupported();
        }
    } else if (type == "image") {
        auto* src = attrs->if_contains("src");
        if (!src || !src->is_string()) unsupported();
        for (const char* k : {"alt", "title"})
            if (!null_or_absent(*attrs, k)) {
                auto& v = attrs->at(k);
                if (!v.is_string() || svc::utf8_length(v.as_string()) > kImageTextMax) unsupported();
            }
        for (const char* k : {"width", "height"})
            if (!null_or_absent(*attrs, k) && !positive_number(attrs->at(k))) unsupported();
    }
}

// Checks one node and then its children, throwing at the first fault. Anything not named here is
// refused, so a new node type or mark has to be added here before a notice can hold it.
void walk(const json::value& v, std::size_t depth, Walk& w, bool root) {
    if (depth > kMaxDepth || ++w.nodes > kMaxNodes) unsupported();
    if (!v.is_object()) unsupported();
    const auto& o = v.as_object();
    auto* t = o.if_contains("type");
    if (!t || !t->is_string()) unsupported();
    std::string type(t->as_string());
    static const std::set<std::string> kNodes{"paragraph",  "text",     "heading", "hardBreak",
                                              "bulletList", "listItem", "image",   "orderedList"};
    // The name doc is valid only for the root and is absent from kNodes, so a document nested
    // inside another is refused.
    if (root ? type != "doc" : !kNodes.count(type)) unsupported();
    // Text nodes carry text and marks but no content, the other nodes the reverse. An unknown key
    // is refused even when its value is null, unlike an unknown attribute.
    for (const auto& kv : o) {
        auto k = kv.key();
        if (k == "type") continue;
        if (k == "attrs") continue;
        if (type == "text" && (k == "text" || k == "marks")) continue;
        if (type != "text" && k == "content") continue;
        unsupported();
    }
    const json::object* attrs = nullptr;
    if (auto* a = o.if_contains("attrs"); a && !a->is_null()) {
        if (!a->is_object()) unsupported();
        attrs = &a->as_object();
    }
    // Called with a null pointer too, since that is how a heading or image without attributes gets
    // caught.
    check_attrs(type, attrs);
    if (type == "text") {
        auto* text = o.if_contains("text");
        if (!text || !text->is_string()) unsupported();
        w.stats.chars += svc::utf8_length(text->as_string());
        if (auto* marks = o.if_contains("marks"); marks && !marks->is_null()) {
            if (!marks->is_array()) unsupported();
            for (const auto& m : marks->as_array()) {
                if (!m.is_object()) unsupported();
                auto* mt = m.as_object().if_contains("type");
                if (!mt || !mt->is_string() || (mt->as_string() != "bold" && mt->as_string() != "italic"))
                    unsupported();
                // A mark may carry an attrs key only if it is null or an empty object, so no data
                // can travel along with bold or italic.
                for (const auto& kv : m.as_object())
                    if (kv.key() != "type" &&
                        !(kv.key() == "attrs" &&
                          (kv.value().is_null() || (kv.value().is_object() && kv.value().as_object().empty()))))
                        unsupported();
            }
        }
        return;
    }
    if (type == "image") ++w.stats.pictures;
    if (auto* content = o.if_contains("content"); content && !content->is_null()) {
        if (!content->is_array()) unsupported();
        // These two are leaves. An empty content array is tolerated, but a child is not.
        if (type == "image" || type == "hardBreak") {
            if (!content->as_array().empty()) unsupported();
        }
        for (const auto& child : content->as_array()) walk(child, depth + 1, w, false);
    }
}

// Changes the tree in place and skips whatever does not have the expected shape instead of
// throwing, so it does not replace check_notice.
void rewrite(json::value& v, const std::function<std::string(const std::string&)>& fn) {
    if (!v.is_object()) return;
    auto& o = v.as_object();
    if (auto* t = o.if_contains("type"); t && t->is_string() && t->as_string() == "image") {
        if (auto* a = o.if_contains("attrs"); a && a->is_object())
            if (auto* src = a->as_object().if_contains("src"); src && src->is_string())
                *src = fn(std::string(src->as_string()));
    }
    if (auto* c = o.if_contains("content"); c && c->is_array())
        for (auto& child : c->as_array()) rewrite(child, fn);
}

}  // namespace

// Returns the characters and pictures counted on the way. Only structure is judged here; what
// totals are acceptable is left to the caller.
NoticeStats check_notice(const json::value& doc) {
    Walk w;
    walk(doc, 1, w, true);
    return w.stats;
}

// Any image or any non-empty text makes the notice count as filled, so a doc with one bare
// paragraph is empty while a text of a single space is not. Once found is set, the remaining calls
// return at once.
bool notice_empty(const json::value& doc) {
    bool found = false;
    std::function<void(const json::value&)> look = [&](const json::value& v) {
        if (found || !v.is_object()) return;
        const auto& o = v.as_object();
        if (auto* t = o.if_contains("type"); t && t->is_string()) {
            if (t->as_string() == "image") found = true;
            if (t->as_string() == "text")
                if (auto* text = o.if_contains("text"); text && text->is_string() && !text->as_string().empty())
                    found = true;
        }
        if (auto* c = o.if_contains("content"); c && c->is_array())
            for (const auto& child : c->as_array()) look(child);
    };
    look(doc);
    return !found;
}

void rewrite_notice_images(json::value& doc, const std::function<std::string(const std::string&)>& fn) {
    rewrite(doc, fn);
}

}  // namespace orv::selection
