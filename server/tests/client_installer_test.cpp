// SPDX-License-Identifier: Apache-2.0
// The streamers' installer as the service holds it: the name it is downloaded under, what
// file it takes, and how it follows the file on disk.
#include "api/client_installer.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using testing::fake_installer;
using testing::replace_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;

// Checks download_name as a plain function over a table, then ClientInstaller against real files
// in a temporary directory. The tests that replace the file set recheck and settle to zero, so
// that the next current() sees the change, or set one of them to an hour to hold it back; this way
// no test has to sleep. Log lines go through Recorded, and take() drains them, so each check sees
// just the lines added since the drain before it.
constexpr const char* kInstaller = "vantrel-streamer-0.1.0-win64-setup.exe";

TEST(DownloadName, CarriesTheAddressTheInstallerReadsBack) {
    struct Case {
        const char* file;
        const char* public_url;
        const char* name;
    };
    const Case cases[] = {
        {kInstaller, "https://vantrel.example.org", "vantrel-streamer-0.1.0-win64-setup (vantrel.example.org).exe"},
        {kInstaller, "https://vantrel.example.org:8443", "vantrel-streamer-0.1.0-win64-setup (vantrel.example.org_8443).exe"},
        {kInstaller, "HTTPS://Vantrel.Example.ORG/", "vantrel-streamer-0.1.0-win64-setup (vantrel.example.org).exe"},
        {kInstaller, "https://xn--9n2bp8q.example", "vantrel-streamer-0.1.0-win64-setup (xn--9n2bp8q.example).exe"},
        {kInstaller, "https://203.0.113.9", "vantrel-streamer-0.1.0-win64-setup (203.0.113.9).exe"},
        {kInstaller, "https://localhost:8787", "vantrel-streamer-0.1.0-win64-setup (localhost_8787).exe"},
        {kInstaller, "http://127.0.0.1:8787", "vantrel-streamer-0.1.0-win64-setup (http_127.0.0.1_8787).exe"},
        {kInstaller, "http://127.0.0.1:08787", "vantrel-streamer-0.1.0-win64-setup (http_127.0.0.1_8787).exe"},
        {kInstaller, "http://localhost", "vantrel-streamer-0.1.0-win64-setup (http_localhost).exe"},
        // The stem: the operator's name when plain ASCII, else a fixed one.
        {"Setup.EXE", "https://vantrel.example.org", "Setup (vantrel.example.org).exe"},
        {"setup-2.0_rc.1", "https://vantrel.example.org", "setup-2.0_rc.1 (vantrel.example.org).exe"},
        {"\xEB\x82\xB4 \xEC\x84\xA4\xEC\xB9\x98.exe", "https://vantrel.example.org",
         "vantrel-streamer-setup (vantrel.example.org).exe"},  // 내 설치.exe
        {"setup (1).exe", "https://vantrel.example.org", "vantrel-streamer-setup (vantrel.example.org).exe"},
        {"a\"b.exe", "https://vantrel.example.org", "vantrel-streamer-setup (vantrel.example.org).exe"},
        {".exe", "https://vantrel.example.org", "vantrel-streamer-setup (vantrel.example.org).exe"},
        // Not carried: no bracket group at all.
        {kInstaller, "", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "https://example.org/team", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "https://[2001:db8::7]:8443", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "http://[::1]:8787", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "https://vantrel", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "https://vantrel:8443", "vantrel-streamer-0.1.0-win64-setup.exe"},
        {kInstaller, "http://vantrel.example.org", "vantrel-streamer-0.1.0-win64-setup.exe"},  // refused anyway
        {kInstaller, "vantrel.example.org", "vantrel-streamer-0.1.0-win64-setup.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.public_url);
        const DownloadName name = download_name(c.file, c.public_url);
        EXPECT_EQ(name.file_name, c.name);
        // A stem with brackets of its own, such as "setup (1).exe", is swapped for the fixed one,
        // so a "(" in the result can come only from the address group.
        EXPECT_EQ(name.address_in_name, name.file_name.find('(') != std::string::npos);
    }
}

// Collects log lines for a test. The sink captures this, so a Recorded must outlive whatever may
// still call the sink; the test declares it before the installer, which is therefore destroyed
// first.
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            // Copied into a string, because the view need not stay valid after the call.
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Hands over the lines and leaves an empty list under one lock, so no line is lost or
        // returned twice.
        return std::exchange(lines, {});
    }
};

TEST(ClientInstaller, RefusesAFileThatIsNoInstallerWithTheReason) {
    TempDir dir;
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    write_file(dir.path() / "empty.exe", "");
    write_file(dir.path() / "archive.exe", "PK\x03\x04 not a program");
    write_file(dir.path() / "large.exe", fake_installer("large", 65));
    // A good start of a file, but used below as if it were a folder, which makes the open fail
    // with "Not a directory".
    write_file(dir.path() / "plain-file", "MZ");
    std::filesystem::create_directory(dir.path() / "folder.exe");
    ASSERT_EQ(::mkfifo(path("pipe.exe").c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {path("absent.exe"), "cannot be opened: No such file or directory"},
        {path("plain-file") + "/setup.exe", "cannot be opened: Not a directory"},
        {path("folder.exe"), "is a folder, not a file"},
        {path("pipe.exe"), "is not a regular file"},  // and does not wait for a writer
        {path("empty.exe"), "is empty"},
        {path("archive.exe"), "does not start with \"MZ\""},
        {path("large.exe"), "is larger than 64 bytes"},
    };
    ClientInstaller::Options options;
    // Puts large.exe, at 65 bytes, one over the limit, while archive.exe stays well below it and
    // is refused for its first bytes instead.
    options.max_bytes = 64;
    for (const auto& [file, says] : cases) {
        SCOPED_TRACE(file);
        // Loads on a thread of its own so that the wait below can notice a load that blocks, as a
        // plain blocking open for reading does on a pipe with no writer.
        auto loading = std::async(std::launch::async, [&] {
            try {
                ClientInstaller installer(file, "https://vantrel.example.org", options);
            } catch (const InstallerError& error) {
                return std::string(error.what());
            }
            return std::string("accepted");
        });
        ASSERT_EQ(loading.wait_for(5s), std::future_status::ready) << "hangs";
        const std::string message = loading.get();
        // rfind with position 0 matches only at the start, so the message must open with the
        // quoted path.
        EXPECT_EQ(message.rfind("'" + file + "' ", 0), 0u) << message;
        EXPECT_NE(message.find(says), std::string::npos) << message;
    }
}

TEST(ClientInstaller, FollowsTheFileAndKeepsTheLastGoodCopyWhenItBreaks) {
    TempDir dir;
    const auto file = dir.path() / kInstaller;
    const std::string first = fake_installer("first", 100'000);
    write_file(file, first);
    Recorded log;
    ClientInstaller::Options options;
    // With both at zero, each current() may look at the disk and a file written a moment ago is
    // taken at once.
    options.recheck = 0ms;
    options.settle = 0ms;
    options.log = log.sink();
    ClientInstaller installer(file.string(), "https://vantrel.example.org", options);
    EXPECT_EQ(*installer.current()->bytes, first);
    EXPECT_EQ(installer.current()->sha256, sha256_hex(first));
    EXPECT_EQ(installer.summary(), "client installer vantrel-streamer-0.1.0-win64-setup.exe, 100000 bytes, sha256 " +
                                       sha256_hex(first) +
                                       ", downloaded as \"vantrel-streamer-0.1.0-win64-setup (vantrel.example.org).exe\"");
    // Neither the first load nor looking again at an unchanged file writes a log line.
    EXPECT_TRUE(log.take().empty());

    // Replaced in one step, then rewritten in place: each version is served.
    const std::string second = fake_installer("second", 90'000);
    replace_file(file, second);
    EXPECT_EQ(*installer.current()->bytes, second);
    // As long as the second version, so the size alone would not give the change away.
    const std::string third = fake_installer("third", 90'000);
    write_file(file, third);
    EXPECT_EQ(installer.current()->sha256, sha256_hex(third));
    const auto changes = log.take();
    // One line for each replacement; the repeated reads add none.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_NE(changes[1].find("changed: 90000 bytes, sha256 " + sha256_hex(third)), std::string::npos) << changes[1];

    // Broken or gone: the last good copy stays, and each cause is told once.
    const auto held = installer.current();
    write_file(file, "not a program");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(installer.current()->sha256, sha256_hex(third));
    std::filesystem::remove(file);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(installer.current()->sha256, sha256_hex(third));
    const auto failures = log.take();
    // Six calls, three for each cause, leave two lines: a repeated failure is silent, but a
    // different one is told again.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("does not start with \"MZ\""), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("still serving the copy read before (sha256 " + sha256_hex(third)), std::string::npos);
    EXPECT_NE(failures[1].find("cannot be opened: No such file or directory"), std::string::npos) << failures[1];
    EXPECT_EQ(*held->bytes, third);  // a copy handed out is never changed under its reader

    const std::string fourth = fake_installer("fourth");
    write_file(file, fourth);
    EXPECT_EQ(*installer.current()->bytes, fourth);
    // A good file is picked up by the same installer after the failures, and that is logged once.
    ASSERT_EQ(log.take().size(), 1u);
}

// Each case closes one gate with an hour and leaves the other open at zero, so either one alone
// must be enough to keep the first version in use.
TEST(ClientInstaller, LooksAtTheDiskAtMostOnceARecheckAndWaitsForACopyToSettle) {
    TempDir dir;
    const auto file = dir.path() / kInstaller;
    const std::string first = fake_installer("first");
    write_file(file, first);
    struct Case {
        const char* name;
        std::chrono::milliseconds recheck, settle;
    };
    for (const Case& c : {Case{"not yet time to look", 1h, 0ms}, Case{"changed too recently", 0ms, 1h}}) {
        SCOPED_TRACE(c.name);
        // The round before left the second version on disk, so the first is put back before a new
        // installer reads it.
        write_file(file, first);
        ClientInstaller::Options options;
        options.recheck = c.recheck;
        options.settle = c.settle;
        // The constructor reads the file at once even with an hour to settle; the delay holds back
        // later changes only.
        ClientInstaller installer(file.string(), "", options);
        replace_file(file, fake_installer("second"));
        // The disk already holds the second version here, so this shows the copy in memory being
        // served.
        EXPECT_EQ(*installer.current()->bytes, first);
        EXPECT_EQ(installer.name().file_name, "vantrel-streamer-0.1.0-win64-setup.exe");
        EXPECT_FALSE(installer.name().address_in_name);
    }
}

}  // namespace
}  // namespace vantrel::service
