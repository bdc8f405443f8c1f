// SPDX-License-Identifier: Apache-2.0
#include "api/client_installer.h"

#include "core/public_url.h"
#include "core/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vantrel::service {

namespace {

// Keeps one checked copy of the installer in memory and works out the name it is downloaded under.
// The constructor fixes the name, then load() reads the file whole and throws if it is unfit.
// Later, current() hands out the shared copy and, at most once per recheck interval, has one
// caller run look(), which compares the file's stat() identity with the loaded one and swaps in a
// new copy only after a complete load(). mutex_ guards the state callers share; disk reads and
// logging happen outside it.
constexpr std::string_view kFallbackStem = "vantrel-streamer-setup";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Lower case only, because the URL is matched after check_public_url has put it in the service's
// form.
bool host_character(char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '.' || c == '-'; }

bool stem_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '.' || c == '_' || c == '-';
}

// Ignores case, so "Setup.EXE" counts. The bare name ".exe" does too, which leaves download_name
// an empty stem and so the fallback.
bool ends_with_exe(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

std::string error_text(int number) { return std::strerror(number); }

// A path as it goes into one log line: no control character can start another.
std::string printable(std::string_view text) {
    std::string out(text);
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would compare
    // below 0x20 and be replaced.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Whole multiples of 1 MiB are shortened: 536870912 gives "512 MiB", 1500000 gives "1500000
// bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// A file renamed into place normally shows a new inode; one rewritten in place shows in its times.
// The change time also catches a copy that sets the old modification time back.
ClientInstaller::Identity identity_of(const struct stat& info) {
    auto nanoseconds = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// Owns an open descriptor and closes it on every way out of load(), throws included. Not copyable,
// since two owners would close it twice. It must be given a valid descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void log_to_stderr(std::string_view line) {
    std::string out(line);
    // The newline is added first so that the whole line goes out in one write call.
    out.push_back('\n');
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

std::optional<std::string> address_for_file_name(std::string_view public_url) {
    if (public_url.empty()) return std::nullopt;
    // The form the service keeps (lower case, port without leading zeros), so that the name
    // says exactly what the installer would be given with /SERVER=.
    const CheckedUrl checked = check_public_url(public_url);
    if (!checked.error.empty()) return std::nullopt;
    std::string_view url = checked.url;
    const bool http = url.starts_with("http://");
    // Past this point an accepted URL is taken to be https when it is not http: 7 and 8 are the
    // lengths of the two prefixes.
    url.remove_prefix(http ? 7 : 8);
    if (url.find('/') != std::string_view::npos || url.starts_with('[')) return std::nullopt;
    const auto colon = url.find(':');
    const std::string_view host = url.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view{} : url.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_character)) return std::nullopt;
    if (host != "localhost" && host.find('.') == std::string_view::npos) return std::nullopt;
    // The checks run in this order so that std::stoi sees one to five digits only and cannot
    // throw. 65535 passes, 65536 does not.
    if (colon != std::string_view::npos &&
        (port.empty() || port.size() > 5 || port.front() == '0' ||
         !std::all_of(port.begin(), port.end(), ascii_digit) || std::stoi(std::string(port)) > 65535))
        return std::nullopt;
    std::string encoded = http ? "http_" : "";
    encoded.append(host);
    if (!port.empty()) encoded.append("_").append(port);
    return encoded;
}

DownloadName download_name(std::string_view installer_file_name, std::string_view public_url) {
    std::string_view stem = installer_file_name;
    if (ends_with_exe(stem)) stem.remove_suffix(4);
    // One unfit character drops the whole stem: "My Setup.exe" has a space and becomes the
    // fallback.
    if (stem.empty() || !std::all_of(stem.begin(), stem.end(), stem_character)) stem = kFallbackStem;
    DownloadName name;
    name.file_name = std::string(stem);
    if (auto address = address_for_file_name(public_url)) {
        name.file_name += " (" + *address + ")";
        name.address_in_name = true;
    }
    name.file_name += ".exe";
    return name;
}

ClientInstaller::ClientInstaller(std::string path, std::string_view public_url, Options options)
    : path_(std::move(path)),
      name_(download_name(std::filesystem::path(path_).filename().string(), public_url)),
      options_(std::move(options)) {
    // look() calls the log without testing it, so it must be set here.
    if (!options_.log) options_.log = log_to_stderr;
    try {
        // No lock: no other thread can have the object yet. Errors from load() begin with the
        // verb, so the quoted path put in front makes a sentence.
        loaded_ = load();
    } catch (const InstallerError& error) {
        throw InstallerError("'" + printable(path_) + "' " + error.what());
    }
    next_look_ = std::chrono::steady_clock::now() + options_.recheck;
}

std::string ClientInstaller::summary() {
    // Goes through current(), so this may itself look at the disk and log a change.
    const auto copy = current();
    return "client installer " + printable(std::filesystem::path(path_).filename().string()) + ", " +
           std::to_string(copy->bytes->size()) + " bytes, sha256 " + copy->sha256 + ", downloaded as \"" +
           name_.file_name + "\"";
}

ClientInstaller::Loaded ClientInstaller::load() const {
    // Non-blocking: a FIFO put there by mistake must not hold the start up.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw InstallerError("cannot be opened: " + error_text(errno));
    const Descriptor file(fd);
    struct stat before {};
    // Asked of the open descriptor, not the path, so the checks and the read concern the same file
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &before) != 0) throw InstallerError("cannot be read: " + error_text(errno));
    if (S_ISDIR(before.st_mode)) throw InstallerError("is a folder, not a file");
    if (!S_ISREG(before.st_mode)) throw InstallerError("is not a regular file");
    if (before.st_size == 0) throw InstallerError("is empty");
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(before.st_size) > options_.max_bytes)
        throw InstallerError("is larger than " + size_text(options_.max_bytes));

    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::read(file.get(), bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InstallerError("cannot be read: " + error_text(errno));
        // End of file before the expected size: the comparison of done below reports it as a
        // change.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Shorter, longer or touched meanwhile: someone is writing it; what was read is no installer.
    char more = 0;
    struct stat after {};
    // The extra one-byte read finds a file that grew; the second fstat finds one rewritten at the
    // same size.
    if (done < bytes->size() || ::read(file.get(), &more, 1) > 0 || ::fstat(file.get(), &after) != 0 ||
        !(identity_of(after) == identity_of(before)))
        throw InstallerError("changed while being read");
    if (!bytes->starts_with("MZ")) throw InstallerError("does not start with \"MZ\": it is not a Windows program");

    Loaded loaded;
    loaded.identity = identity_of(before);
    auto copy = std::make_shared<Copy>();
    copy->sha256 = sha256_hex(*bytes);
    // From here the bytes are reachable only as const, so threads can share them without a lock.
    copy->bytes = std::move(bytes);
    loaded.copy = std::move(copy);
    return loaded;
}

std::shared_ptr<const ClientInstaller::Copy> ClientInstaller::current() {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // One request looks; the others meanwhile are served what is there.
        if (looking_ || now < next_look_) return loaded_.copy;
        looking_ = true;
        // Set before looking, so a slow or failed look also waits a full interval before the next.
        next_look_ = now + options_.recheck;
    }
    // The lock is not held here, so other callers get the old copy at once. Nothing may escape:
    // looking_ would stay true and no later request would look again.
    try {
        look();
    } catch (...) {
        // Out of memory reading a new copy: the old one is still good to serve.
    }
    std::lock_guard lock(mutex_);
    looking_ = false;
    return loaded_.copy;
}

// Runs on one thread at a time (looking_); the lock guards what current() reads.
void ClientInstaller::look() {
    std::string cause;
    // Stays empty when stat() fails, so a missing file is tried again at each look.
    std::optional<Identity> seen;
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        cause = "cannot be opened: " + error_text(errno);
    } else {
        seen = identity_of(info);
        {
            std::lock_guard lock(mutex_);
            // The loaded file is back or never changed; forgetting the failure lets the same fault
            // be reported if it returns.
            if (*seen == loaded_.identity) {
                failed_identity_.reset();
                failed_cause_.clear();
                return;
            }
            if (failed_identity_ && *seen == *failed_identity_) return;
        }
        const auto since_change = std::chrono::system_clock::now().time_since_epoch() -
                                  std::chrono::nanoseconds(seen->changed_ns);
        // A file changed 300 ms ago with settle at 1000 ms is left for a later look, without a log
        // line. A change time in the future is not waited for, or a clock set back could hold up
        // the reload for long.
        if (since_change >= std::chrono::nanoseconds::zero() && since_change < options_.settle) return;
        try {
            Loaded fresh = load();
            const std::string line = "client installer '" + printable(path_) + "' changed: " +
                                     std::to_string(fresh.copy->bytes->size()) + " bytes, sha256 " +
                                     fresh.copy->sha256;
            {
                std::lock_guard lock(mutex_);
                // Copies already handed out stay valid: their holders share ownership of the old
                // bytes.
                loaded_ = std::move(fresh);
                failed_identity_.reset();
                failed_cause_.clear();
            }
            options_.log(line);
            return;
        } catch (const InstallerError& error) {
            cause = error.what();
        }
    }
    std::string line;
    {
        std::lock_guard lock(mutex_);
        // The identity seen before load(), so a file that changed during the read differs at the
        // next look and is read again.
        failed_identity_ = seen;
        // The same cause is logged once, even when the broken file has changed in between.
        if (cause == failed_cause_) return;
        failed_cause_ = cause;
        line = "client installer '" + printable(path_) + "' " + cause + ": still serving the copy read before (sha256 " +
               loaded_.copy->sha256 + ")";
    }
    options_.log(line);
}

}  // namespace vantrel::service
