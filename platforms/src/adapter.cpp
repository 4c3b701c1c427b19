/*
 * Maps platform codes to display names and operation names to the category stored with recorded
 * exchanges, by plain string matching with a fallback for unknown input.
 */
#include "orv/platforms/adapter.hpp"

namespace orv::platforms {

std::string platform_name(std::string_view code) {
    if (code == "pangxie") return "螃蟹";
    if (code == "panzhi") return "盼之";
    return {};
}

std::string category_of(std::string_view op) {
    if (op.starts_with("session.") || op == "curl.parse") return "session";
    if (op == "product.publish" || op.starts_with("product.import-")) return "publish";
    if (op == "product.delist") return "delist";
    if (op == "product.update") return "update";
    if (op == "product.relist") return "renovate";
    if (op == "product.state" || op == "product.find") return "sync";
    if (op == "products.list" || op == "product.images") return "inventory";
    if (op.starts_with("auth.")) return "auth";
    // Must stay ahead of the catalog. prefix test, which would otherwise match and file this
    // operation under catalog.
    if (op == "catalog.template") return "template";
    if (op.starts_with("catalog.")) return "catalog";
    return "other";
}

}  // namespace orv::platforms
