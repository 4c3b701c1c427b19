// orv-sheet-dump FILE [PART...]: prints a workbook as JSON for tests:
// {"sheets":[{"name","rows":[{"line","cells":[[column,type,value]]}]}],"parts":{PART: text}}.
// Reading goes through the library's readers; the named package parts come out verbatim.
#include <minizip/unzip.h>

#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "orv/sheets.hpp"

namespace json = boost::json;

// The exit status is 2 when FILE is missing. A workbook that the library refuses still ends with
// status 0, with an "error" member in place of "sheets".
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: orv-sheet-dump FILE [PART...]\n";
        return 2;
    }
    // The whole file is read in binary mode, since the library is handed the bytes, while the
    // package parts further down are read from the path by a second, independent zip reader.
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    json::object out;
    try {
        auto wb = orv::sheets::open(bytes);
        json::array sheets;
        for (std::size_t i = 0; i < wb->sheet_names().size(); ++i) {
            json::array rows;
            wb->read_sheet(i, [&](const orv::sheets::Row& r) {
                json::array cells;
                for (const auto& c : r.cells) {
                    // Indexed by the numeric value of CellType, so the names must stay in the
                    // order of the enumerators, and a new type needs a name here.
                    static const char* kTypes[] = {"empty", "text", "number", "boolean", "date"};
                    json::array cell{c.column, kTypes[static_cast<int>(c.type)]};
                    // A number stays a JSON number; the other types carry their display text, so a
                    // date comes out as a string.
                    if (c.type == orv::sheets::CellType::number)
                        cell.push_back(c.number);
                    else
                        cell.push_back(json::string(c.display()));
                    cells.push_back(std::move(cell));
                }
                rows.push_back(json::object{{"line", r.line}, {"cells", std::move(cells)}});
                return true;
            });
            sheets.push_back(json::object{{"name", wb->sheet_names()[i]}, {"rows", std::move(rows)}});
        }
        // Set after the last sheet has been read, so an error halfway leaves no partial "sheets".
        out["sheets"] = std::move(sheets);
    } catch (const orv::sheets::Error& e) {
        out["error"] = e.what();
    }
    json::object parts;
    if (argc > 2) {
        unzFile z = unzOpen64(argv[1]);
        for (int i = 2; z && i < argc; ++i) {
            // A part that cannot be found or opened is left out of the result; the 1 asks for a
            // case-sensitive name match.
            if (unzLocateFile(z, argv[i], 1) != UNZ_OK || unzOpenCurrentFile(z) != UNZ_OK) continue;
            std::string text;
            char buf[65536];
            int n;
            while ((n = unzReadCurrentFile(z, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            unzCloseCurrentFile(z);
            parts[argv[i]] = text;
        }
        if (z) unzClose(z);
    }
    out["parts"] = std::move(parts);
    std::cout << json::serialize(out) << "\n";
    return 0;
}
