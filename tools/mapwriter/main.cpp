// mapwriter: writes a map database from shapefiles.
//
//   mapwriter --output MAP [--proj4 TEXT] [--random-value N] [--project XML]
//             [--password-file FILE | --password-stdin] [--embed PROGRAM --embedded OUT
//             [--meta KEY=VALUE]... [--extra-password-file FILE]...] LAYER.shp...
//
// --random-value fixes the storage's random value (a whole number of 32 bits) for reproducible
// files; --proj4 gives the coordinate system of layers without a .prj; --project the project XML
// (root element "Quorix") stored in "$$Projects$$" (every feature class it names must be a
// layer); --meta entries go into the map's "MetaInfo" and the embedded metadata. Passwords are
// read from files or standard input (the first line, which may not be empty), never from the
// command line, and no key is printed.
// With --embed, a copy of PROGRAM with the map appended is written to OUT as well; when either
// cannot be written, neither is left.
#include "tools/mapwriter/bounded_read.h"
#include "tools/mapwriter/embed.h"
#include "tools/mapwriter/map_writer.h"
#include "tools/mapwriter/message_text.h"
#include "tools/mapwriter/project_xml.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::cerr << "usage: mapwriter --output MAP [--proj4 TEXT] [--random-value N] [--project XML]\n"
                 "                 [--password-file FILE | --password-stdin] [--embed PROGRAM --embedded OUT\n"
                 "                 [--meta KEY=VALUE]... [--extra-password-file FILE]...] LAYER.shp...\n";
    return 2;
}

// The storage random value: a whole number of 32 bits, decimal or (after "0x") hexadecimal. One
// the storage cannot hold is refused, not cut to another value.
std::uint32_t random_value_of(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0 || *end != '\0' || errno == ERANGE ||
        value > std::numeric_limits<std::uint32_t>::max())
        throw mapwriter::map_error("--random-value takes a whole number from 0 to 4294967295, not \"" +
                                   mapwriter::shown(text) + "\"");
    return static_cast<std::uint32_t>(value);
}

// The longest first line that can hold a password the viewer takes: four UTF-8 bytes a
// character, a byte-order mark and a carriage return.
constexpr std::size_t max_password_line = 4 * mapwriter::max_password_characters + 3 + 1;

// The first line of `in`, or false when it runs on past max_password_line bytes: read whole, a
// file without a line end (a device that never ends) would take all the memory there is.
bool first_line(std::istream& in, std::string& line)
{
    line.clear();
    char c = 0;
    while (in.get(c) && c != '\n') {
        if (line.size() == max_password_line)
            return false;
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// The password on the first line of `in`. An empty one is refused: asked for a password, the
// tool never writes a map open to all, nor a password block that opens it without one.
std::string password_from(std::istream& in, const std::string& source)
{
    std::string password;
    if (!first_line(in, password))
        throw mapwriter::map_error(source + " holds a first line longer than any password the viewer takes");
    if (password.empty())
        throw mapwriter::map_error(source + " holds no password");
    return password;
}

// Runs `check`; what it refuses is refused naming the file.
template <class Check>
void refused_naming(const std::string& file, const Check& check)
{
    try {
        check();
    } catch (const mapwriter::map_error& e) {
        throw mapwriter::map_error(file + ": " + e.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string output;
    std::string proj4;
    std::vector<std::string> inputs;
    mapwriter::write_options_t options;
    mapwriter::embed_options_t embed;
    std::string program;
    std::string embedded;
    std::vector<std::string> files_read;  // besides the layers
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw mapwriter::map_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--output") {
                output = value();
            } else if (arg == "--proj4") {
                proj4 = value();
            } else if (arg == "--random-value") {
                options.random_value = random_value_of(value());
            } else if (arg == "--password-file") {
                files_read.push_back(value());
                std::ifstream in(files_read.back());
                if (!in)
                    throw mapwriter::map_error("the password file cannot be read");
                options.password = password_from(in, "the password file");
            } else if (arg == "--password-stdin") {
                options.password = password_from(std::cin, "standard input");
            } else if (arg == "--project") {
                const std::string path = value();
                files_read.push_back(path);
                std::ifstream in(path, std::ios::binary);
                if (!in)
                    throw mapwriter::map_error(path + ": cannot be read");
                // The map stores the project whole in one field: a file too long for it is refused
                // before it is read, and a pipe or a device (whose size is not known) once it has
                // given more, never read to its end.
                std::error_code unknown;
                const std::uintmax_t size = std::filesystem::file_size(path, unknown);
                if (!unknown)
                    refused_naming(path, [&] { mapwriter::stored_length(size, "the project XML"); });
                const mapwriter::read_status_t read =
                    mapwriter::read_at_most(in, mapwriter::max_stored_length, options.project_xml);
                if (read == mapwriter::read_status_t::too_long)
                    throw mapwriter::map_error(path + ": the project XML is more than the " +
                                               std::to_string(mapwriter::max_stored_length) +
                                               " bytes a map stores in one field");
                if (read != mapwriter::read_status_t::read)
                    throw mapwriter::map_error(path + ": cannot be read");
                // An empty text would be taken for no project at all: the map would be written
                // without the one it was asked for.
                if (options.project_xml.empty())
                    throw mapwriter::map_error(path + ": holds no project XML");
                // What is no project whatever the layers is refused naming the file, before
                // any layer is read.
                refused_naming(path, [&] { mapwriter::check_project_text(options.project_xml); });
            } else if (arg == "--embed") {
                program = value();
                files_read.push_back(program);
            } else if (arg == "--embedded") {
                embedded = value();
            } else if (arg == "--meta") {
                const std::string pair = value();
                const std::size_t eq = pair.find('=');
                if (eq == std::string::npos)
                    throw mapwriter::map_error("--meta takes KEY=VALUE");
                embed.texts.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
                options.meta_info.push_back(embed.texts.back());
            } else if (arg == "--extra-password-file") {
                files_read.push_back(value());
                std::ifstream in(files_read.back());
                if (!in)
                    throw mapwriter::map_error("an extra password file cannot be read");
                embed.extra_passwords.push_back(password_from(in, "an extra password file"));
            } else if (arg == "--password") {
                throw mapwriter::map_error("passwords are not taken on the command line: use --password-file or "
                                           "--password-stdin");
            } else if (!arg.empty() && arg[0] == '-') {
                return usage();
            } else {
                inputs.push_back(arg);
            }
        }
        if (output.empty() || inputs.empty() || program.empty() != embedded.empty())
            return usage();
        // Only an embedded copy carries other passwords: asked for one, the tool writes nothing
        // that lacks it, and refuses before the map is written what the copy would refuse after.
        if (!embed.extra_passwords.empty() && program.empty())
            throw mapwriter::map_error("--extra-password-file needs --embed: only an embedded map carries other "
                                       "passwords");
        for (const std::string& file : files_read)
            mapwriter::refuse_output_over_input(output, file);
        // The embedded copy is written after the map: over a layer's file, or over the map it is
        // made from, it would replace that too. Refused before anything is written.
        if (!embedded.empty()) {
            std::vector<std::string> read = files_read;
            for (const std::string& input : inputs) {
                const std::vector<std::string> files = mapwriter::layer_files(input);
                read.insert(read.end(), files.begin(), files.end());
            }
            read.push_back(output);
            for (const std::string& file : read)
                mapwriter::refuse_output_over_input(embedded, file);
        }
        // A program the copy cannot be made from is refused before the map is written: the tool
        // leaves nothing behind when it fails.
        if (!program.empty()) {
            embed.password = options.password;
            mapwriter::check_embedding(program, embed);
        }
        std::vector<mapwriter::layer_source_t> layers;
        for (const std::string& input : inputs)
            layers.push_back({input, proj4});
        // The copy is made from the whole map before the map takes its place: a copy that cannot
        // be made leaves no map, and a file at the output as it was. A copy placed for a map that
        // then cannot take its place is removed: this run made it, or replaced what was there.
        mapwriter::embed_report_t placed;
        bool copy_placed = false;
        if (!program.empty())
            options.before_placing = [&](const std::string& map) {
                placed = mapwriter::embed_map(program, map, embedded, embed);
                copy_placed = true;
            };
        mapwriter::write_report_t report;
        try {
            report = mapwriter::write_map(output, layers, options);
        } catch (...) {
            std::error_code ignored;
            if (copy_placed)
                std::filesystem::remove(embedded, ignored);
            throw;
        }
        std::printf("%s: %llu tables, %llu rows, worst snap error %.17g\n", output.c_str(),
                    static_cast<unsigned long long>(report.tables), static_cast<unsigned long long>(report.rows),
                    report.worst_snap_error);
        if (!program.empty()) {
            std::printf("%s: map at byte %llu\n", embedded.c_str(),
                        static_cast<unsigned long long>(placed.storage_offset));
        }
        return 0;
    } catch (const std::exception& e) {
        // Paths and what the libraries say of them are in the message as given: escaped here.
        std::cerr << "mapwriter: " << mapwriter::escaped(e.what()) << "\n";
        return 1;
    }
}
