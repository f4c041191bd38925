#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_io.h"
#include "platform/uuid.h"
#include "support/utf16.h"

namespace platform {

std::string os_error_text(int err) {
    return platform::error_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

support::Error os_error(int err) {
    return support::err(os_error_text(err), err);
}

support::Error os_error(const std::error_code& ec) {
    const auto cause = ec.default_error_condition();
    return support::err(os_error_text(ec),
                        cause.category() == std::generic_category() ? cause.value() : 0);
}

namespace {

// Reads to the end, or to one byte past limit, and closes fd. Straight into a string of the
// file's size: a large file is held once, never beside a copy of itself while the string grows
// (files that tell no size, or grow meanwhile, still read whole). A file past the limit sets
// *over and gives what was read up to the limit; one whose size already tells so is not read.
support::Result<std::string> read_and_close(int fd, uint64_t limit = UINT64_MAX,
                                            bool* over = nullptr) {
    std::string out;
    platform::FileStatus status;
    const bool known = platform::file_status(fd, status) == 0 && status.regular;
    if (known && status.size > limit) {
        ::close(fd);
        if (over != nullptr) {
            *over = true;
        }
        return out;
    }
    const auto expected = known ? static_cast<size_t>(status.size) : size_t{0};
    // One byte more than told, so that the end is seen without growing.
    out.resize(known ? expected + 1 : 4096);
    size_t filled = 0;
    for (;;) {
        if (filled > limit) {
            break;
        }
        if (filled == out.size()) {
            out.resize(std::max<size_t>(out.size() * 2, 4096));
        }
        size_t want = std::min<size_t>(out.size() - filled, 1 << 30);
        if (limit != UINT64_MAX) {
            want = static_cast<size_t>(std::min<uint64_t>(want, limit + 1 - filled));
        }
        ssize_t n = ::read(fd, out.data() + filled, static_cast<unsigned>(want));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    if (filled > limit) {
        filled = static_cast<size_t>(limit);
        if (over != nullptr) {
            *over = true;
        }
    }
    out.resize(filled);
    if (out.capacity() - filled > 65536) {
        out.shrink_to_fit();
    }
    return out;
}

}  // namespace

support::Result<FileStamp> file_stamp(const std::filesystem::path& p, Links links) {
    FileStamp stamp;
    if (platform::file_status(p, links == Links::Follow, stamp) != 0) {
        return os_error(errno);
    }
    return stamp;
}

std::optional<FileStamp> file_stamp(int fd) {
    FileStamp stamp;
    if (platform::file_status(fd, stamp) != 0) {
        return std::nullopt;
    }
    return stamp;
}

support::Result<std::string> read_file(const std::filesystem::path& p) {
    int fd = platform::open_file(p, O_RDONLY);
    if (fd < 0) {
        return os_error(errno);
    }
    return read_and_close(fd);
}

support::Result<StampedBytes> read_regular_file(const std::filesystem::path& p,
                                                uint64_t max_bytes) {
    int fd = platform::open_file_no_wait(p, O_RDONLY);
    if (fd < 0) {
        return os_error(errno);
    }
    StampedBytes out;
    if (platform::file_status(fd, out.stamp) != 0) {
        const int e = errno;
        ::close(fd);
        return os_error(e);
    }
    if (!out.stamp.regular) {
        ::close(fd);
        return support::err(out.stamp.folder ? os_error_text(EISDIR)
                                             : std::string("not a plain file"));
    }
    out.bytes = QWISP_TRY(read_and_close(fd, max_bytes, &out.over_limit));
    return out;
}

support::Status create_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return {};
    }
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        return {};
    }
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        QWISP_TRY(create_dirs(parent));
    }
    if (platform::make_dir(dir) != 0 && errno != EEXIST) {
        return os_error(errno);
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        return os_error(ENOTDIR);
    }
    return {};
}

support::Status write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

support::Status write_file(const std::filesystem::path& p, std::string_view bytes) {
    int fd = platform::open_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return os_error(errno);
    }
    support::Status st = write_all(fd, bytes);
    if (::close(fd) != 0 && st.ok()) {
        return os_error(errno);
    }
    return st;
}

namespace {

std::mutex g_hook_mutex;
std::function<support::Status()> g_before_rename;
std::function<void()> g_after_locked_attempt;

support::Status run_before_rename_hook() {
    std::function<support::Status()> hook;
    {
        std::lock_guard g(g_hook_mutex);
        hook = g_before_rename;
    }
    return hook ? hook() : support::Status{};
}

void run_after_locked_attempt_hook() {
    std::function<void()> hook;
    {
        std::lock_guard g(g_hook_mutex);
        hook = g_after_locked_attempt;
    }
    if (hook) {
        hook();
    }
}

// Whose file it is, for the words of a lock that did not pass.
enum class Owner { Us, OtherProgram };

// Runs attempt (0 or -1 with errno) until it passes or fails otherwise than on another program's
// lock (EBUSY). Such a lock (a game reading its file, a virus scanner looking at a new one)
// usually passes within moments, so it is waited out for about two seconds.
template <class Attempt>
int waiting_out_locks(Attempt attempt) {
    using namespace std::chrono_literals;
    static constexpr std::chrono::milliseconds kWaits[] = {20ms,  40ms,  80ms,  160ms,
                                                           300ms, 400ms, 500ms, 500ms};
    for (size_t waited = 0;; ++waited) {
        if (attempt() == 0) {
            return 0;
        }
        if (errno != EBUSY) {
            return -1;
        }
        run_after_locked_attempt_hook();
        if (waited == std::size(kWaits)) {
            errno = EBUSY;
            return -1;
        }
        std::this_thread::sleep_for(kWaits[waited]);
    }
}

support::Error locked_error(const std::filesystem::path& p, Owner owner) {
    const std::string name = support::path_to_utf8(p.filename());
    return support::err(name + " is in use by another program" +
                        (owner == Owner::OtherProgram ? " (is the game running?)" : "") +
                        ", so it was left as it was; close that program and try again");
}

support::Status rename_over(const std::filesystem::path& tmp, const std::filesystem::path& p,
                            Owner owner) {
    if (waiting_out_locks([&] { return platform::replace_file(tmp, p); }) == 0) {
        return {};
    }
    return errno == EBUSY ? support::Status(locked_error(p, owner)) : os_error(errno);
}

// A file held by another program (Windows: opened without sharing) is waited for like a lock on
// the file it stands for; a stale new file in the way is removed again once its holder lets go.
support::Result<int> open_locked(const std::filesystem::path& p, int flags, int mode,
                                 const std::filesystem::path& named, Owner owner) {
    int fd = -1;
    bool again = false;
    if (waiting_out_locks([&] {
            if (again && (flags & O_EXCL) != 0) {
                platform::remove_file(p);
            }
            again = true;
            fd = platform::open_file(p, flags, mode);
            return fd < 0 ? -1 : 0;
        }) != 0) {
        return errno == EBUSY ? locked_error(named, owner) : os_error(errno);
    }
    return fd;
}

// tmp: a name beside p that nothing else uses. keep: the old file's permissions (none: a new file
// with new_mode).
support::Status replace_via_temp(const std::filesystem::path& p, const std::filesystem::path& tmp,
                                 const ContentWriter& write,
                                 std::optional<std::filesystem::perms> keep, int new_mode,
                                 Owner owner) {
    const int fd = QWISP_TRY(open_locked(tmp, O_WRONLY | O_CREAT | O_EXCL, new_mode, p, owner));
    support::Status st = write(fd);
    if (st.ok() && platform::sync_file(fd) != 0) {
        st = os_error(errno);
    }
    if (::close(fd) != 0 && st.ok()) {
        st = os_error(errno);
    }
    if (st.ok() && keep) {
        std::error_code ec;
        std::filesystem::permissions(tmp, *keep, ec);
        if (ec) {
            st = os_error(ec);
        }
    }
    if (st.ok()) {
        st = run_before_rename_hook();
    }
    if (st.ok()) {
        st = rename_over(tmp, p, owner);
    }
    if (!st.ok()) {
        platform::remove_file(tmp);
    }
    return st;
}

}  // namespace

support::Status write_file_atomic(const std::filesystem::path& p, std::string_view bytes) {
    auto tmp = p;
    tmp += ".tmp-" + uuid_v4().substr(0, 8);
    return replace_via_temp(
        p, tmp, [&](int fd) { return write_all(fd, bytes); }, std::nullopt, 0600, Owner::Us);
}

support::Status replace_file_atomic(const std::filesystem::path& p, std::string_view bytes) {
    return replace_file_atomic(p, [&](int fd) { return write_all(fd, bytes); });
}

support::Status replace_file_atomic(const std::filesystem::path& p, const ContentWriter& write) {
    std::error_code ec;
    std::filesystem::path target = p;
    if (std::filesystem::is_symlink(p, ec)) {
        target = std::filesystem::canonical(p, ec);
        if (ec) {
            return os_error(ec);
        }
        // Only a plain file is ours to replace: renaming over a device, a pipe, a socket or a
        // folder a link leads to would put a file where the system keeps something else.
        FileStatus at_end;
        if (platform::file_status(target, true, at_end) == 0 && !at_end.regular) {
            return support::err(support::path_to_utf8(p.filename()) +
                                " is a link to something that is not a plain file, so it was "
                                "left as it is");
        }
    }
    std::optional<std::filesystem::perms> keep;
    if (auto st = std::filesystem::status(target, ec); !ec && std::filesystem::exists(st)) {
        keep = st.permissions();
    }
    // One fixed name, so a copy left by a crash in another program's folder is taken up by the
    // next replacement instead of piling up.
    auto tmp = target;
    tmp += ".qwisp-tmp";
    platform::remove_file(tmp);
    return replace_via_temp(target, tmp, write, keep, 0644, Owner::OtherProgram);
}

support::Result<std::string> read_other_programs_file(const std::filesystem::path& p) {
    int fd = -1;
    if (waiting_out_locks([&] { return (fd = platform::open_file(p, O_RDONLY)) < 0 ? -1 : 0; }) !=
        0) {
        return errno == EBUSY ? locked_error(p, Owner::OtherProgram) : os_error(errno);
    }
    return read_and_close(fd);
}

support::Result<int> open_other_programs_file(const std::filesystem::path& p, int flags, int mode,
                                              const std::filesystem::path& named) {
    return open_locked(p, flags, mode, named, Owner::OtherProgram);
}

support::Status rename_over_other_programs_file(const std::filesystem::path& from,
                                                const std::filesystem::path& p) {
    return rename_over(from, p, Owner::OtherProgram);
}

namespace test_hooks {
void set_before_rename(std::function<support::Status()> hook) {
    std::lock_guard g(g_hook_mutex);
    g_before_rename = std::move(hook);
}
void set_after_locked_attempt(std::function<void()> hook) {
    std::lock_guard g(g_hook_mutex);
    g_after_locked_attempt = std::move(hook);
}
}  // namespace test_hooks

}  // namespace platform
