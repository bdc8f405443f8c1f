// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::service {

// The service's public URL as the installer's file name carries it, between brackets:
// https://HOST[:PORT] as HOST[_PORT], http://HOST[:PORT] as http_HOST[_PORT]. Nothing when the
// URL cannot travel that way: none given, a path after the host, an IPv6 literal, a host of
// one label other than localhost, or a URL the service would refuse.
std::optional<std::string> address_for_file_name(std::string_view public_url);

// The name a browser saves the installer under: "<stem> (<address>).exe", or "<stem>.exe" when
// the address cannot be carried. The stem is the operator's file name without ".exe" when it
// is plain ASCII (letters, digits, . _ -), else a fixed one: the name goes into a header.
struct DownloadName {
    std::string file_name;
    bool address_in_name = false;
};
DownloadName download_name(std::string_view installer_file_name, std::string_view public_url);

// Why an installer file cannot be served: the file, quoted, and what is wrong with it; the
// caller names the setting.
class InstallerError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The streamers' Windows installer, served from memory: read whole at start, so that a bad file
// stops the service there and not at a streamer's download. A file replaced on disk is read
// again on a later request; one that cannot be read then leaves the last good copy served.
class ClientInstaller {
public:
    struct Options {
        std::size_t max_bytes = std::size_t{512} << 20;
        // How often a request may look at the disk.
        std::chrono::milliseconds recheck{1000};
        // A file changed more recently than this may still be being copied: read on a later look.
        std::chrono::milliseconds settle{1000};
        // Re-reads and their failures. Default: standard error.
        std::function<void(std::string_view line)> log;
    };

    // What is served now; never changes once handed out.
    struct Copy {
        std::shared_ptr<const std::string> bytes;
        std::string sha256;  // 64 lower-case hex digits
    };

    // Throws InstallerError when the file cannot be served.
    ClientInstaller(std::string path, std::string_view public_url, Options options);
    ClientInstaller(std::string path, std::string_view public_url)
        : ClientInstaller(std::move(path), public_url, Options{}) {}
    ClientInstaller(const ClientInstaller&) = delete;
    ClientInstaller& operator=(const ClientInstaller&) = delete;

    // The copy to serve, the file looked at first when it is time. Safe from any thread.
    std::shared_ptr<const Copy> current();

    const std::string& path() const { return path_; }
    const DownloadName& name() const { return name_; }
    // "client installer <file name>, <size> bytes, sha256 <hex>, downloaded as "<name>"", of
    // the copy served now: one line for the log.
    std::string summary();

    // What stat() says of a file, enough to tell that it changed.
    struct Identity {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Identity&) const = default;
    };

private:
    struct Loaded {
        std::shared_ptr<const Copy> copy;
        Identity identity;
    };
    Loaded load() const;
    void look();

    const std::string path_;
    const DownloadName name_;
    Options options_;

    std::mutex mutex_;
    Loaded loaded_;
    std::chrono::steady_clock::time_point next_look_;
    bool looking_ = false;
    // The last failed re-read, so that a file left broken is neither read nor reported again.
    std::optional<Identity> failed_identity_;
    std::string failed_cause_;
};

}  // namespace vantrel::service
