#include "mod_deploy/archive_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "game_ready/game_ready.h"
#include "mod_deploy/game_folders.h"
#include "mod_deploy/mod_database.h"
#include "mod_deploy/restart_flag.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace mod_deploy {

namespace fs = std::filesystem;

namespace {

support::Error fail_errno() {
    return support::err(platform::os_error_text(errno));
}

// Streams from into a new file `to`, taking the place of one left by an earlier failure (never
// writing through a link in its place); data and metadata reach the disk before it is closed.
// Another program holding either (Windows) is waited for; `to` is then named as `dest`.
support::Status copy_to_new_file(const fs::path& from, const fs::path& to, const fs::path& dest) {
    QWISP_TRY_ASSIGN(const int in_fd, platform::open_other_programs_file(from, O_RDONLY, 0, from));
    platform::UniqueFd in(in_fd);
    platform::remove_file(to);
    QWISP_TRY_ASSIGN(const int out_fd, platform::open_other_programs_file(
                                           to, O_WRONLY | O_CREAT | O_EXCL, 0644, dest));
    platform::UniqueFd out(out_fd);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_errno();
        }
        if (n == 0) {
            break;
        }
        QWISP_TRY(platform::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))));
    }
    if (platform::sync_file(out.get()) != 0) {
        return fail_errno();
    }
    return out.close();
}

// Compared a piece at a time, so that a large archive is never held whole. A file that cannot be
// read (the game may hold its copy without sharing it) counts as different.
bool same_bytes(const fs::path& a, const fs::path& b) {
    if (!is_file(a) || !is_file(b)) {
        return false;
    }
    platform::UniqueFd fa(platform::open_file(a, O_RDONLY));
    platform::UniqueFd fb(platform::open_file(b, O_RDONLY));
    platform::FileStatus sa, sb;
    if (fa.get() < 0 || fb.get() < 0 || platform::file_status(fa.get(), sa) != 0 ||
        platform::file_status(fb.get(), sb) != 0 || sa.size != sb.size) {
        return false;
    }
    std::vector<char> buf_a(65536), buf_b(65536);
    for (uint64_t offset = 0;;) {
        const int64_t n = platform::read_at(fa.get(), buf_a.data(), buf_a.size(), offset);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            char extra;
            return platform::read_at(fb.get(), &extra, 1, offset) == 0;
        }
        const auto size = static_cast<size_t>(n);
        // The other may give less at once; what it gives must match what it gives.
        size_t got = 0;
        while (got < size) {
            const int64_t m =
                platform::read_at(fb.get(), buf_b.data() + got, size - got, offset + got);
            if (m <= 0) {
                return false;
            }
            got += static_cast<size_t>(m);
        }
        if (std::memcmp(buf_a.data(), buf_b.data(), size) != 0) {
            return false;
        }
        offset += size;
    }
}

// unlink removes a symbolic link itself, never what it points to, and never a folder.
void remove_quietly(const fs::path& p) {
    platform::remove_file(p);
}

support::Result<bool> install_archive(const fs::path& archive, const fs::path& mods) {
    std::error_code ec;
    fs::create_directories(mods, ec);
    if (ec) {
        return support::err(platform::os_error_text(ec));
    }
    fs::path dest = mods / kArchiveName;
    if (same_bytes(archive, dest)) {
        return false;
    }
    fs::path tmp = dest;
    tmp += ".qwisp-tmp";
    QWISP_TRY(copy_to_new_file(archive, tmp, dest));
    // Renamed over the old archive in one step (a link in its place is replaced, not followed):
    // the game never finds the archive missing, and a failed rename keeps the old one.
    QWISP_TRY(platform::rename_over_other_programs_file(tmp, dest));
    return true;
}

void remove_stale_input_map() {
    auto settings = game_settings_dir();
    if (!settings) {
        return;
    }
    fs::path map = *settings / "inputmaps" / "keyboard_sceneWright.json";
    if (is_file(map)) {
        remove_quietly(map);
    }
}

// An empty db.json is what an older version left when it was stopped while rewriting the file in
// place. The backup made just before still holds the database; copying the empty file over it
// would lose the user's mod list for good. Gives the backup's database with our mod switched on.
std::optional<std::string> database_before_interrupted_rewrite(const fs::path& backup) {
    if (!is_file(backup)) {
        return std::nullopt;
    }
    auto saved = platform::read_file(backup);
    if (!saved) {
        return std::nullopt;
    }
    auto activated = activated_database(*saved);
    if (!activated) {
        return std::nullopt;
    }
    return std::move(*activated);
}

// Whether the database as written has our mod switched on.
support::Result<bool> activate_in_database(const fs::path& mods) {
    fs::path db = mods / "db.json";
    fs::path backup = db;
    backup += ".bak-qwisp";
    // Read once: the same bytes make the new file and the backup.
    std::string before;
    const bool exists = is_file(db);
    if (exists) {
        QWISP_TRY_ASSIGN(before, platform::read_other_programs_file(db));
    }
    std::error_code ec;
    if (auto saved =
            before.empty() && exists ? database_before_interrupted_rewrite(backup) : std::nullopt) {
        fs::create_directories(db.parent_path(), ec);
        if (ec) {
            return support::err(platform::os_error_text(ec));
        }
        QWISP_TRY(platform::replace_file_atomic(db, *saved));
        // The switch is made under an object root alone, and only an object's text has a brace.
        return saved->starts_with('{');
    }
    // Checked before anything is written; written out in pieces from the text as read.
    QWISP_TRY_ASSIGN(const CheckedDatabase checked,
                     CheckedDatabase::check(exists ? std::string_view(before) : "{}"));
    if (exists) {
        // Written whole beside it and renamed, so that a full disk or a crash never cuts short
        // the backup an earlier run left; synced first, so that whenever a power cut keeps the
        // new db.json, it keeps the backup too.
        QWISP_TRY(platform::replace_file_atomic(backup, before));
    }
    fs::create_directories(db.parent_path(), ec);
    if (ec) {
        return support::err(platform::os_error_text(ec));
    }
    QWISP_TRY(platform::replace_file_atomic(db, [&](int fd) {
        return checked.write(
            [fd](std::string_view piece) { return platform::write_all(fd, piece); });
    }));
    return checked.switches_on();
}

}  // namespace

std::optional<fs::path> find_mod_archive(const fs::path& resource_dir) {
    for (const fs::path& candidate :
         {resource_dir / "resources" / kArchiveName, resource_dir / kArchiveName}) {
        if (is_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

support::Result<ModSyncReport> sync_mod_archive(const fs::path& archive) {
    auto mods = find_mods_dir();
    if (!mods) {
        return support::err(kModsFolderNotFound);
    }
    ModSyncReport report;
    if (is_file(archive)) {
        QWISP_TRY_ASSIGN(report.zip_copied, install_archive(archive, *mods));
    }
    // The game keeps db.json loaded while it runs and would overwrite our change.
    if (game_ready::game_process_running()) {
        if (report.zip_copied) {
            QWISP_TRY(write_restart_flag());
        }
        report.deferred_for_running_game = true;
        return report;
    }
    remove_stale_input_map();
    QWISP_TRY_ASSIGN(report.db_says_active, activate_in_database(*mods));
    report.db_activated = true;
    return report;
}

}  // namespace mod_deploy
