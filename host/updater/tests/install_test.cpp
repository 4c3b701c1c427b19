/*
 * Exercises the install step on package bytes built in memory or packed with tar, without starting
 * an installer. The Windows cases check the command lines that would be used, and how an installer
 * is found in a ZIP from make_zip. The Linux cases pass a package through
 * linux_binary_from_package and on to replace_file_atomically, then look at the directory. The
 * last test feeds randomly damaged archives to both unpackers and accepts only a normal return or
 * an InstallError.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

#include "test_support.hpp"
#include "updater/install.hpp"

using namespace orv::updater;
using namespace orv::updater::test;

namespace {

// Little-endian, as ZIP fields require: 0x1234 is appended as 34 12. Higher bits are dropped, so a
// value such as a name length must stay below 65536.
void put16(std::string& s, unsigned v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned long v) {
    put16(s, v & 0xffff);
    put16(s, (v >> 16) & 0xffff);
}

// A ZIP archive; entries are deflated when `deflate` is set.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files, bool deflated) {
    // Local headers with their data go to out while the matching directory entries gather in dir,
    // which is appended at the end with its own offset.
    std::string out, dir;
    for (const auto& [name, data] : files) {
        std::string packed = data;
        if (deflated) {
            z_stream z{};
            // Negative window bits make zlib write a raw deflate stream without its own header and
            // checksum, which is the form ZIP entries hold.
            deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete;
            // the buffer is then cut to the bytes written.
            packed.resize(deflateBound(&z, data.size()));
            z.next_in = (Bytef*)data.data();
            z.avail_in = data.size();
            z.next_out = (Bytef*)packed.data();
            z.avail_out = packed.size();
            deflate(&z, Z_FINISH);
            packed.resize(z.total_out);
            deflateEnd(&z);
        }
        // The checksum covers the unpacked data in both modes. The offset must be taken before the
        // local header is appended, as the directory points at that header.
        unsigned long crc = crc32(0, (const Bytef*)data.data(), data.size());
        unsigned long offset = out.size();
        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, 0);
        put16(out, deflated ? 8 : 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, crc);
        put32(out, packed.size());
        put32(out, data.size());
        put16(out, name.size());
        put16(out, 0);
        out += name + packed;
        dir += "PK\x01\x02";
        put16(dir, 20);
        put16(dir, 20);
        put16(dir, 0);
        put16(dir, deflated ? 8 : 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, crc);
        put32(dir, packed.size());
        put32(dir, data.size());
        put16(dir, name.size());
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, 0);
        put32(dir, offset);
        dir += name;
    }
    unsigned long dir_offset = out.size();
    out += dir;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, files.size());
    put16(out, files.size());
    put32(out, dir.size());
    put32(out, dir_offset);
    put16(out, 0);
    return out;
}

const std::string kMsiMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
// The zero bytes in the middle would expose code that treats the program as a C string and stops
// at the first terminator.
const std::string kElf = std::string(
                             "\x7f"
                             "ELF\x02\x01\x01",
                             7) +
                         std::string(200, '\x00') + "new build";

}  // namespace

TEST(WindowsInstall, ExecutableInstallerArguments) {
    std::vector<std::string> prog = {"--flag", "two words"};
    using V = std::vector<std::string>;
    EXPECT_EQ(executable_installer_args(InstallMode::Passive, true, prog, {}),
              (V{"/P", "/UPDATE", "/R", "/ARGS", "--flag", "two words"}));
    EXPECT_EQ(executable_installer_args(InstallMode::Quiet, true, {}, {"/D=x"}),
              (V{"/S", "/UPDATE", "/R", "/ARGS", "/D=x"}));
    // Basic mode passes /ARGS but no /R. With false as the second argument, as in the case after
    // it, the program's own arguments are left out too.
    EXPECT_EQ(executable_installer_args(InstallMode::Basic, true, prog, {}),
              (V{"/UPDATE", "/ARGS", "--flag", "two words"}));
    EXPECT_EQ(executable_installer_args(InstallMode::Passive, false, prog, {}), (V{"/P", "/UPDATE"}));
    EXPECT_EQ(join_windows_args(executable_installer_args(InstallMode::Passive, true, prog, {})),
              "/P /UPDATE /R /ARGS --flag \"two words\"");
    // The backslash before the closing quote must be doubled, or it would escape that quote. An
    // empty argument needs a quoted pair, or it would vanish from the command line.
    EXPECT_EQ(quote_windows_arg(R"(a "b" c\)"), R"("a \"b\" c\\")");
    EXPECT_EQ(quote_windows_arg(""), "\"\"");
}

TEST(WindowsInstall, WindowsInstallerCommand) {
    // The program arguments join to -x "a b" and then sit inside a quoted property value, where
    // inner quotes are written twice.
    auto c = windows_installer_command(InstallMode::Passive, "C:\\T\\u.msi", true, {"-x", "a b"}, {},
                                       std::string("C:\\Windows"));
    EXPECT_EQ(c.program, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(c.args, (std::vector<std::string>{"/i", "C:\\T\\u.msi", "/passive", "/promptrestart",
                                                "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"-x \"\"a b\"\"\""}));
    auto q = windows_installer_command(InstallMode::Quiet, "p.msi", false, {}, {"X=1"}, std::nullopt);
    EXPECT_EQ(q.program, "msiexec.exe");
    EXPECT_EQ(q.args, (std::vector<std::string>{"/i", "p.msi", "/quiet", "/promptrestart", "X=1"}));
    EXPECT_EQ(windows_installer_command(InstallMode::Basic, "p", false, {}, {}, std::nullopt).args[2], "/qb+");
}

TEST(WindowsInstall, RecognisesInstallersAndArchives) {
    EXPECT_EQ(installer_kind("MZ\x90\x00"), InstallerKind::Executable);
    EXPECT_EQ(installer_kind(kMsiMagic + "rest"), InstallerKind::WindowsInstaller);
    // Inputs shorter than a magic number, even by one byte, must be refused, and an archive does
    // not count as an installer itself.
    for (std::string bad : {std::string(""), std::string("M"), std::string("PK\x03\x04"), kMsiMagic.substr(0, 7)})
        EXPECT_THROW(installer_kind(bad), InstallError);

    for (bool deflated : {false, true}) {
        // The installer is second, in a folder and with an upper-case extension: the search must
        // skip the text file, ignore case and return the name without its folder.
        auto zip = make_zip({{"readme.txt", "hello"}, {"dir/Setup.EXE", "MZ" + std::string(5000, 'q')}}, deflated);
        auto entry = windows_installer_from_package(zip);
        EXPECT_EQ(entry.name, "Setup.EXE");
        EXPECT_EQ(entry.data, "MZ" + std::string(5000, 'q'));
    }
    auto msi = windows_installer_from_package(make_zip({{"x.msi", kMsiMagic}}, true));
    EXPECT_EQ(installer_kind(msi.data), InstallerKind::WindowsInstaller);
    try {
        windows_installer_from_package(make_zip({{"notes.txt", "x"}}, false));
        FAIL();
    } catch (const InstallError& e) {
        EXPECT_STREQ(e.what(), kNotInArchive);
    }
    // A bare installer is taken as it is; a damaged archive is refused.
    EXPECT_EQ(windows_installer_from_package("MZabc").data, "MZabc");
    auto zip = make_zip({{"a.exe", "MZ" + std::string(100, 'z')}}, true);
    // The local header takes 30 bytes and the name a.exe 5, so the compressed data starts at 35
    // and byte 40 lies inside it.
    zip[40] ^= 0x55;
    EXPECT_THROW(windows_installer_from_package(zip), InstallError);
    EXPECT_THROW(windows_installer_from_package(zip.substr(0, 20)), InstallError);
}

TEST(WindowsInstall, ShellStartFailureTexts) {
    EXPECT_EQ(shell_start_error_text(8), "the system is out of memory or resources");
    EXPECT_EQ(shell_start_error_text(26), "a sharing violation occurred");
    EXPECT_EQ(shell_start_error_text(31), "no application is associated with the installer");
    EXPECT_EQ(shell_start_error_text(29), "the DDE transaction failed");
    // ShellExecuteW signals success with a value above 32, so 32 is the highest failure code. The
    // 2 below has no text of its own and falls back to the number.
    EXPECT_EQ(shell_start_error_text(32), "the specified DLL was not found");
    EXPECT_EQ(shell_start_error_text(2), "ShellExecuteW failed with code 2");
}

TEST(LinuxInstall, ReplacesTheExecutableAtomically) {
    TempDir dir;
    auto exe = dir.path / "orv-workbench";
    write_file(exe, "old build");
    ::chmod(exe.c_str(), 0751);
    replace_file_atomically(exe, linux_binary_from_package(kElf, "orv-workbench"));
    EXPECT_EQ(read_file(exe), kElf);
    struct stat st {};
    ::stat(exe.c_str(), &st);
    // 0751 is an unusual mode, so a match shows that it was carried over from the old file and not
    // set by default.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(LinuxInstall, TakesTheProgramFromAGzipTarball) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "pkg/bin");
    write_file(dir.path / "pkg/bin/orv-workbench", kElf);
    write_file(dir.path / "pkg/README", "docs");
    write_file(dir.path / "pkg/NOTES", "notes");
    run("cd '" + dir.path.string() +
        "' && tar czf many.tar.gz pkg && tar czf one.tar.gz -C pkg/bin orv-workbench"
        " && tar czf none.tar.gz pkg/README pkg/NOTES");
    EXPECT_EQ(linux_binary_from_package(read_file(dir.path / "many.tar.gz"), "orv-workbench"), kElf);
    // A lone file is accepted even though its name differs from the one asked for. With two files
    // and no match, as in none.tar.gz, the call fails.
    EXPECT_EQ(linux_binary_from_package(read_file(dir.path / "one.tar.gz"), "renamed"), kElf);
    try {
        linux_binary_from_package(read_file(dir.path / "none.tar.gz"), "orv-workbench");
        FAIL();
    } catch (const InstallError& e) {
        EXPECT_STREQ(e.what(), kNotInArchive);
    }
    auto truncated = read_file(dir.path / "many.tar.gz");
    truncated.resize(truncated.size() / 2);
    EXPECT_THROW(linux_binary_from_package(truncated, "orv-workbench"), InstallError);
}

TEST(LinuxInstall, BadPackagesLeaveTheProgramUntouched) {
    TempDir dir;
    auto exe = dir.path / "orv-workbench";
    write_file(exe, "old build");
    for (std::string bad : {std::string("#!/bin/sh\necho hi\n"), std::string("MZ"), std::string("\x1f\x8bgarbage")}) {
        // The package is judged while the argument is evaluated, so a throw there means
        // replace_file_atomically is not even entered.
        EXPECT_THROW(replace_file_atomically(exe, linux_binary_from_package(bad, "orv-workbench")), InstallError);
        EXPECT_EQ(read_file(exe), "old build");
    }
    // A file that cannot be written beside the program fails without a trace.
    EXPECT_THROW(replace_file_atomically(dir.path / "missing" / "orv-workbench", kElf), InstallError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(Archives, DamagedArchivesFailCleanly) {
    TempDir dir;
    write_file(dir.path / "orv-workbench", kElf);
    run("cd '" + dir.path.string() + "' && tar czf p.tar.gz orv-workbench");
    const std::string tgz = read_file(dir.path / "p.tar.gz");
    const std::string zip =
        make_zip({{"a.txt", std::string(3000, 'a')}, {"setup.exe", "MZ" + std::string(4000, 'b')}}, true);
    // The fixed seed makes the damage the same in each run, as the standard defines the sequence
    // of mt19937, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        for (const std::string* original : {&tgz, &zip}) {
            std::string bytes = *original;
            // Up to four bytes change, and every third round also cuts the archive, possibly to
            // nothing.
            for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = char(rng());
            if (round % 3 == 0) bytes.resize(rng() % bytes.size());
            // Damage may hit a field that does not matter, so a normal return is accepted as well;
            // another exception type or a crash fails the test.
            try {
                if (original == &tgz)
                    linux_binary_from_package(bytes, "orv-workbench");
                else
                    windows_installer_from_package(bytes);
            } catch (const InstallError&) {
            }
        }
    }
}
