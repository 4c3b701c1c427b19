/*
 * Makes this program the handler of its address scheme. On Linux, registering writes a desktop
 * entry and then names it as the default in mimeapps.list; unregistering takes both away again.
 * The mimeapps functions work from text to text and keep the lines they are not concerned with,
 * while the file functions around them read the old text and write the new one. For Windows the
 * registry values are returned as data and nothing is written here.
 */
#include "core/scheme.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace orv::agent {

namespace fs = std::filesystem;

std::string desktop_entry(const std::string& exe) {
    // Exec quoting of desktop entries: backslash, quote,
    // backtick and dollar are escaped inside double quotes.
    std::string quoted;
    // The path /opt/a$b/agent becomes "/opt/a\$b/agent" on the Exec line. The %u after it is where
    // the launcher puts the address.
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvane登录机\n"
           "Comment=Orvane号商工作台的登录机\n"
           "Exec=\"" +
           quoted +
           "\" %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=x-scheme-handler/orvagent;\n"
           "Categories=Network;\n";
}

namespace {
// The line ends are dropped here and join_lines puts one after each line, so "a\nb" comes back as
// "a\nb\n" and an empty text stays empty.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

bool is_group(const std::string& line) { return !line.empty() && line.front() == '['; }

// Removes `desktop_id` from a "mime=a;b;" value list; the line goes when it ends empty.
std::optional<std::string> without_id(const std::string& line, const std::string& mime, const std::string& id) {
    // The "=" is part of the comparison, so a longer type that merely begins with this one is left
    // alone.
    if (line.rfind(mime + "=", 0) != 0) return line;
    std::string rest = line.substr(mime.size() + 1), kept;
    std::istringstream in(rest);
    std::string item;
    // For the id b.desktop, "m=a.desktop;b.desktop;" becomes "m=a.desktop;" and "m=b.desktop"
    // leaves nothing, which drops the line. Empty items between semicolons vanish too.
    while (std::getline(in, item, ';'))
        if (!item.empty() && item != id) kept += item + ";";
    if (kept.empty()) return std::nullopt;
    return mime + "=" + kept;
}
}  // namespace

// Walks the lines once while remembering the current group. The entry is placed at the first of
// three chances: over an existing line for the type, at the end of the default group, or in a new
// group at the end of the text. done makes sure it is written once.
std::string mimeapps_set_default(const std::string& text, const std::string& mime, const std::string& desktop_id) {
    auto lines = split_lines(text);
    const std::string entry = mime + "=" + desktop_id;
    std::string group;
    bool done = false, seen_group = false;
    std::vector<std::string> out;
    for (auto& l : lines) {
        if (is_group(l)) {
            // The default group ends here without a line for this type, so the entry goes in just
            // before the next header.
            if (group == "[Default Applications]" && !done) {
                out.push_back(entry);
                done = true;
            }
            group = l;
            if (group == "[Default Applications]") seen_group = true;
            out.push_back(l);
            continue;
        }
        // The first line for the type is replaced, whatever handler it named; further ones in the
        // group are dropped.
        if (group == "[Default Applications]" && l.rfind(mime + "=", 0) == 0) {
            if (!done) out.push_back(entry);
            done = true;
            continue;
        }
        out.push_back(l);
    }
    // Reached when the default group was the last one or is absent. An empty text becomes the
    // header followed by the entry.
    if (!done) {
        if (!seen_group) {
            if (!out.empty() && !out.back().empty()) out.emplace_back();
            out.emplace_back("[Default Applications]");
        }
        out.push_back(entry);
    }
    return join_lines(out);
}

std::string mimeapps_remove(const std::string& text, const std::string& mime, const std::string& desktop_id) {
    std::string group;
    std::vector<std::string> out;
    for (auto& l : split_lines(text)) {
        // A header falls through to the push_back below, so a group stays even when its last line
        // is removed.
        if (is_group(l))
            group = l;
        else if (group == "[Default Applications]" || group == "[Added Associations]") {
            auto kept = without_id(l, mime, desktop_id);
            if (!kept) continue;
            out.push_back(*kept);
            continue;
        }
        out.push_back(l);
    }
    return join_lines(out);
}

// An empty variable falls back in the same way as an unset one.
SchemeFiles scheme_files(const EnvLookup& env) {
    auto value = [&](const char* name) -> std::optional<std::string> {
        auto v = env(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    std::string home = value("HOME").value_or("/tmp");
    fs::path data = value("XDG_DATA_HOME") ? fs::path(*value("XDG_DATA_HOME")) : fs::path(home) / ".local" / "share";
    fs::path config = value("XDG_CONFIG_HOME") ? fs::path(*value("XDG_CONFIG_HOME")) : fs::path(home) / ".config";
    return {data / "applications" / kDesktopId, config / "mimeapps.list"};
}

namespace {
// A file that is missing or cannot be opened reads as empty text, which lets a first registration
// start from nothing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a neighbouring .tmp file and renames it over the target, so on Linux a reader finds the
// old list or the new one and not a half-written one. The inner block closes the stream, and so
// flushes it, before the rename.
std::string write_file(const fs::path& p, const std::string& text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return "无法写入 " + p.string();
    }
    fs::rename(tmp, p, ec);
    return ec ? "无法写入 " + p.string() : "";
}
}  // namespace

std::string register_scheme(const SchemeFiles& files, const std::string& exe) {
    // The desktop entry comes first: if it cannot be written, mimeapps.list is not pointed at a
    // file that does not exist.
    if (auto err = write_file(files.desktop_file, desktop_entry(exe)); !err.empty()) return err;
    return write_file(files.mimeapps, mimeapps_set_default(read_file(files.mimeapps), kSchemeMime, kDesktopId));
}

std::string unregister_scheme(const SchemeFiles& files) {
    std::error_code ec;
    fs::remove(files.desktop_file, ec);
    // Without this test, unregistering would create an empty mimeapps.list where there was none.
    if (!fs::exists(files.mimeapps)) return "";
    return write_file(files.mimeapps, mimeapps_remove(read_file(files.mimeapps), kSchemeMime, kDesktopId));
}

// Windows takes a key for an address scheme when it has a "URL Protocol" value, even an empty one.
// The quotes keep a path with spaces and the address as one argument each: "C:\a b\x.exe" "%1".
std::vector<RegistryValue> windows_scheme_keys(const std::string& exe) {
    const std::string root = "Software\\Classes\\orvagent";
    return {
        {root, "", "URL:Orvane登录机"},
        {root, "URL Protocol", ""},
        {root + "\\DefaultIcon", "", "\"" + exe + "\",0"},
        {root + "\\shell\\open\\command", "", "\"" + exe + "\" \"%1\""},
    };
}

}  // namespace orv::agent
