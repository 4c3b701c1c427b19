// The platform seam of the installation: Linux replaces the running
// executable; Windows hands the package to its installer through the shell.
#include <cstdlib>
#include <fstream>
#include <random>

#include "updater/updater.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace orv::updater {

#ifdef _WIN32
namespace {

// The first call only measures the UTF-16 length and the second fills a string of exactly that
// size. Passing the byte count keeps a terminator out of it.
std::wstring widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// u8string gives UTF-8 whatever the system code page is, which is the form widen expects.
std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::filesystem::path make_temp_folder() {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto dir =
            std::filesystem::temp_directory_path() / ("orv-update-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false for a name that already exists, so an existing folder is
        // not reused and the next try draws a new name.
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    throw InstallError("failed to create temporary directory");
}

}  // namespace

// The package is unpacked and identified before a folder is made, so a bad format leaves nothing
// on disk. The kind comes from the bytes, not from the entry's name.
InstallOutcome install_update(const Settings& settings, std::string_view bytes, const InstallContext& ctx) {
    ArchiveEntry installer = windows_installer_from_package(bytes);
    InstallerKind kind = installer_kind(installer.data);
    auto dir = make_temp_folder();
    auto path = dir / (kind == InstallerKind::Executable ? "orv-update-setup.exe" : "orv-update.msi");
    {
        // The inner scope closes the file before the shell starts the installer, which an open
        // write handle could block.
        std::ofstream out(path, std::ios::binary);
        out.write(installer.data.data(), std::streamsize(installer.data.size()));
        if (!out.flush()) throw InstallError("failed to write the installer");
    }
    std::string program, params;
    if (kind == InstallerKind::Executable) {
        program = utf8(path);
        params = join_windows_args(executable_installer_args(settings.install_mode, ctx.restart_after_install,
                                                             ctx.program_args, settings.installer_args));
    } else {
        std::optional<std::string> root;
        if (const char* r = std::getenv("SYSTEMROOT")) root = r;
        auto cmd = windows_installer_command(settings.install_mode, utf8(path), ctx.restart_after_install,
                                             ctx.program_args, settings.installer_args, root);
        program = cmd.program;
        params = join_windows_args(cmd.args);
    }
    auto wprogram = widen(program);
    auto wparams = widen(params);
    auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wprogram.c_str(), wparams.c_str(), nullptr, SW_SHOW));
    // ShellExecuteW reports success as a value above 32.
    if (result <= 32) throw InstallError(shell_start_error_text(long(result)));
    // Without a callback the process ends here; with one, the program has to end itself.
    if (!ctx.exit_for_installer) std::exit(0);
    ctx.exit_for_installer();
    return InstallOutcome::ProgramEnding;
}

#else

// The running process keeps its old image, so the new file takes effect at the next start. The
// settings and the restart flag play no part here.
InstallOutcome install_update(const Settings&, std::string_view bytes, const InstallContext& ctx) {
    std::string binary = linux_binary_from_package(bytes, ctx.executable.filename().string());
    replace_file_atomically(ctx.executable, binary);
    return InstallOutcome::Installed;
}

#endif

}  // namespace orv::updater
