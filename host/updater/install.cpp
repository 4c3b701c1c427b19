/*
 * Turns a downloaded update package into something installable and prepares or performs the
 * installation. For Windows it extracts the installer, recognises its kind and builds the
 * command-line arguments; for Linux it extracts the executable and swaps it in for the current
 * file. Archives are read through zip_find_if and targz_files, with a shared limit on unpacked
 * size. Packages that do not fit the expected form raise InstallError.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::updater {
namespace {

// Folds only the ASCII letters of s, so suffix must be given in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (a != suffix[i]) return false;
    }
    return true;
}

std::string base_name(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// 512 << 20 is 536870912 bytes, or 512 MiB. It limits one ZIP entry, but the whole unpacked tar.
constexpr std::size_t kMaxUnpacked = std::size_t(512) << 20;

}  // namespace

// Decides by the leading bytes, never by the file name. The length tests come first, so short or
// empty input ends in the exception.
InstallerKind installer_kind(std::string_view b) {
    if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z') return InstallerKind::Executable;
    static constexpr char kCompound[] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};
    if (b.size() >= 8 && std::memcmp(b.data(), kCompound, 8) == 0) return InstallerKind::WindowsInstaller;
    throw InstallError(kInvalidFormat);
}

// A package that is not a ZIP is taken to be the installer itself and returned unchanged; its
// format is not checked here, which is the job of installer_kind.
ArchiveEntry windows_installer_from_package(std::string_view package) {
    if (!is_zip(package)) return {"installer", std::string(package)};
    auto entry = zip_find_if(
        package, [](std::string_view name) { return ends_with_ci(name, ".exe") || ends_with_ci(name, ".msi"); },
        kMaxUnpacked);
    if (!entry) throw InstallError(kNotInArchive);
    // Drops directories from the archive's name, so "out/setup.exe" becomes "setup.exe".
    entry->name = base_name(entry->name);
    return std::move(*entry);
}

std::string quote_windows_arg(std::string_view arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    // Standard command-line quoting: backslashes double before a quote.
    std::string out = "\"";
    // Backslashes are held back because their meaning depends on what follows: they are literal
    // unless a quote comes next.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each held backslash doubles and one more escapes the quote, so one backslash before
            // a quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so trailing backslashes double as well. Otherwise a path ending
    // in a backslash would escape that quote.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string join_windows_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += quote_windows_arg(a);
    }
    return out;
}

// Returns separate, unquoted arguments. The order matters: program_args directly follow /ARGS, and
// extra_args come last.
std::vector<std::string> executable_installer_args(InstallMode mode, bool restart,
                                                   const std::vector<std::string>& program_args,
                                                   const std::vector<std::string>& extra_args) {
    std::vector<std::string> args;
    if (mode == InstallMode::Passive) args.push_back("/P");
    if (mode == InstallMode::Quiet) args.push_back("/S");
    args.push_back("/UPDATE");
    if (restart) {
        // Basic mode passes the program arguments without /R.
        if (mode != InstallMode::Basic) args.push_back("/R");
        args.push_back("/ARGS");
        args.insert(args.end(), program_args.begin(), program_args.end());
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

Command windows_installer_command(InstallMode mode, const std::string& package_path, bool restart,
                                  const std::vector<std::string>& program_args,
                                  const std::vector<std::string>& extra_args,
                                  const std::optional<std::string>& system_root) {
    Command c;
    // A known system root gives a full path; without one the bare name leaves finding the program
    // to the system.
    c.program = system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe";
    c.args = {"/i", package_path};
    c.args.push_back(mode == InstallMode::Passive ? "/passive" : mode == InstallMode::Quiet ? "/quiet" : "/qb+");
    c.args.push_back("/promptrestart");
    c.args.insert(c.args.end(), extra_args.begin(), extra_args.end());
    if (restart) {
        c.args.push_back("AUTOLAUNCHAPP=True");
        // Windows Installer property values escape a quote by doubling it.
        std::string value;
        // The arguments are quoted twice: first for the program's own command line, then for the
        // property. The single argument a b becomes "a b" and then ""a b"" inside the outer
        // quotes.
        for (char ch : join_windows_args(program_args)) {
            if (ch == '"') value += '"';
            value += ch;
        }
        c.args.push_back("LAUNCHAPPARGS=\"" + value + "\"");
    }
    return c;
}

// ShellExecuteW signals failure with values up to 32, and these are the codes expected here.
std::string shell_start_error_text(long code) {
    switch (code) {
        case 0:
        case 8:  // SE_ERR_OOM
            return "the system is out of memory or resources";
        case 26:  // SE_ERR_SHARE
            return "a sharing violation occurred";
        case 31:  // SE_ERR_NOASSOC
            return "no application is associated with the installer";
        case 28:  // SE_ERR_DDETIMEOUT
        case 29:  // SE_ERR_DDEFAIL
        case 30:  // SE_ERR_DDEBUSY
            return "the DDE transaction failed";
        case 32:  // SE_ERR_DLLNOTFOUND
            return "the specified DLL was not found";
        default: return "ShellExecuteW failed with code " + std::to_string(code);
    }
}

std::string linux_binary_from_package(std::string_view package, const std::string& executable_name) {
    std::string binary;
    if (is_gzip(package)) {
        auto files = targz_files(package, kMaxUnpacked);
        const ArchiveEntry* chosen = nullptr;
        for (const auto& f : files)
            if (base_name(f.name) == executable_name) {
                chosen = &f;
                break;
            }
        // An archive with a single regular file is accepted under whatever name it has; with
        // several, guessing could install the wrong one.
        if (!chosen && files.size() == 1) chosen = &files.front();
        if (!chosen) throw InstallError(kNotInArchive);
        binary = chosen->data;
    } else {
        binary = std::string(package);
    }
    // Applies to packed and plain packages alike, so an error page or a script is refused before
    // it can replace the program.
    if (binary.size() < 4 || binary.compare(0, 4,
                                            "\x7f"
                                            "ELF") != 0)
        throw InstallError(kInvalidFormat);
    return binary;
}

// Writes a complete temporary file and renames it over target, so other processes see either the
// old file or the new one. Failures up to the rename leave target untouched and remove the
// temporary file.
void replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
    auto fail = [&](const std::string& what, int err) {
        throw InstallError("failed to replace " + target.string() + ": " + what + ": " + std::strerror(err));
    };
    // The target must already exist, since its permission bits are carried over to the new file.
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) fail("cannot read the current file", errno);

    // Created in the same directory because rename cannot cross file systems. mkstemp replaces the
    // six X characters in tmpl itself.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail("cannot create a file beside it", errno);
    auto discard = [&](const std::string& what) {
        // Saved first, as close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        fail(what, err);
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        // write may accept fewer bytes than asked, so the loop continues from where it stopped.
        ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard("cannot write the new file");
        }
        written += std::size_t(n);
    }
    // mkstemp creates the file as 0600, which would leave the program without execute permission.
    if (::fchmod(fd, st.st_mode & 07777) != 0) discard("cannot set permissions");
    // Flushing before the rename keeps a crash from leaving the new name on incomplete data.
    if (::fsync(fd) != 0) discard("cannot flush the new file");
    // The descriptor must not be closed again after a failed close, so discard cannot be used from
    // here on.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail("cannot flush the new file", err);
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        fail("cannot move the new file into place", err);
    }
    // Syncing the directory makes the rename itself durable. Failures are ignored because the new
    // file is already in place.
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace orv::updater
