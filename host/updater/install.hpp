#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::updater {

struct InstallError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kNotInArchive = "binary for the current target not found in the archive";
inline constexpr const char* kInvalidFormat = "invalid updater binary format";

// ---- archives -------------------------------------------------------------

struct ArchiveEntry {
    std::string name;
    std::string data;
};

bool is_zip(std::string_view bytes);
bool is_gzip(std::string_view bytes);

// The first ZIP entry whose name satisfies `pick`, decompressed, or nullopt.
// Throws InstallError on a damaged archive.
std::optional<ArchiveEntry> zip_find_if(std::string_view zip, const std::function<bool(std::string_view)>& pick,
                                        std::size_t max_size);

// The regular files of a gzip-compressed tar archive.
std::vector<ArchiveEntry> targz_files(std::string_view bytes, std::size_t max_total);

// ---- Windows ----------------------------------------------------------------

enum class InstallMode { Basic, Quiet, Passive };
enum class InstallerKind { Executable, WindowsInstaller };

// "MZ" or the compound-file signature D0 CF 11 E0 A1 B1 1A E1; anything else
// throws InstallError(kInvalidFormat).
InstallerKind installer_kind(std::string_view bytes);

// For a ZIP package: its entry ending in ".exe" or ".msi" (throws
// kNotInArchive if none). Any other package is returned as it is.
ArchiveEntry windows_installer_from_package(std::string_view package);

// Quotes one argument for a Windows command line when it needs it.
std::string quote_windows_arg(std::string_view arg);
std::string join_windows_args(const std::vector<std::string>& args);

// Arguments of the executable installer, in order.
std::vector<std::string> executable_installer_args(InstallMode mode, bool restart,
                                                   const std::vector<std::string>& program_args,
                                                   const std::vector<std::string>& extra_args);

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// msiexec command for a Windows Installer package.
Command windows_installer_command(InstallMode mode, const std::string& package_path, bool restart,
                                  const std::vector<std::string>& program_args,
                                  const std::vector<std::string>& extra_args,
                                  const std::optional<std::string>& system_root);

// Text for a failed shell start (the shell's numeric result).
std::string shell_start_error_text(long code);

// ---- Linux ----------------------------------------------------------------

// The executable to install from a package: the package itself, or from a
// gzip tarball the file named like `executable` (or its only file). Must be
// an ELF file.
std::string linux_binary_from_package(std::string_view package, const std::string& executable_name);

// Replaces `target` atomically with `contents` (same folder, flushed, then
// renamed over it, keeping its permissions). On failure `target` is left
// untouched and InstallError is thrown.
void replace_file_atomically(const std::filesystem::path& target, std::string_view contents);

}  // namespace orv::updater
