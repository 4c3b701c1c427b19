// orv-sheet-make OUT.xlsx < SPEC.json: writes a workbook for tests with the library's writer.
// SPEC: {"sheets":[{"name","rows":[[cell,...],...]}]}; a cell is a string (text), a number,
// null (left empty) or {"date": "YYYY-MM-DD HH:MM:SS"} (a date-time cell).
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "orv/sheets.hpp"

namespace json = boost::json;

// The workbook is built in memory first, so a bad spec ends with status 1 before the output file
// is opened; a wrong argument count gives 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: orv-sheet-make OUT.xlsx < SPEC.json\n";
        return 2;
    }
    std::stringstream ss;
    ss << std::cin.rdbuf();
    try {
        const json::value spec = json::parse(ss.str());
        orv::sheets::Writer w;
        // One format, made up front and shared by the date cells of all sheets.
        orv::sheets::Format* when = w.format({.num_format = "yyyy-mm-dd hh:mm"});
        for (const auto& sv : spec.at("sheets").as_array()) {
            orv::sheets::Sheet& sheet = w.add_sheet(std::string(sv.at("name").as_string()));
            std::uint32_t r = 0;
            for (const auto& row : sv.at("rows").as_array()) {
                std::uint16_t c = 0;
                for (const auto& cell : row.as_array()) {
                    if (cell.is_string())
                        sheet.text(r, c, cell.as_string());
                    else if (cell.is_number())
                        sheet.number(r, c, cell.to_number<double>());
                    else if (cell.is_object()) {
                        // Date text takes two conversions: first to a spreadsheet serial, then to
                        // Unix time, which is what the writer's datetime call is given.
                        double serial = 0;
                        if (!orv::sheets::parse_date_text(cell.at("date").as_string(), serial))
                            throw std::runtime_error("bad date");
                        sheet.datetime(r, c, orv::sheets::serial_to_unix(serial), when);
                    }
                    // Advances for a cell that wrote nothing too, otherwise a null would pull the
                    // rest of the row left: in ["a", null, 5] the 5 belongs in column 2, counted
                    // from zero.
                    ++c;
                }
                ++r;
            }
        }
        const std::string bytes = w.finish();
        std::ofstream out(argv[1], std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
