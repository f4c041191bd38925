#include "mod_deploy/archive_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "game_ready.h"
#include "mod_deploy/game_folders.h"
#include "mod_deploy/mod_database.h"
#include "mod_deploy/restart_flag.h"
#include "platform/file_io.h"
#include "support/fs.h"
#include "support/unique_fd.h"

namespace mod_deploy {

namespace fs = std::filesystem;

namespace {

support::Error fail_errno() {
    return support::err(support::os_error_text(errno));
}

// Streams from into a new file `to`, taking the place of one left by an earlier failure (never
// writing through a link in its place); data and metadata reach the disk before it is closed.
support::Status copy_to_new_file(const fs::path& from, const fs::path& to) {
    support::UniqueFd in(platform::open_file(from, O_RDONLY));
    if (in.get() < 0) {
        return fail_errno();
    }
    platform::remove_file(to);
    support::UniqueFd out(platform::open_file(to, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (out.get() < 0) {
        return fail_errno();
    }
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
        QWISP_TRY(support::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))));
    }
    if (platform::sync_file(out.get()) != 0) {
        return fail_errno();
    }
    return out.close();
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    if (!is_file(a) || !is_file(b)) {
        return false;
    }
    std::error_code ec_a, ec_b;
    auto size_a = fs::file_size(a, ec_a);
    auto size_b = fs::file_size(b, ec_b);
    if (ec_a || ec_b || size_a != size_b) {
        return false;
    }
    auto bytes_a = support::read_file(a);
    auto bytes_b = support::read_file(b);
    return bytes_a.ok() && bytes_b.ok() && *bytes_a == *bytes_b;
}

// unlink removes a symbolic link itself, never what it points to, and never a folder.
void remove_quietly(const fs::path& p) {
    platform::remove_file(p);
}

support::Result<bool> install_archive(const fs::path& archive, const fs::path& mods) {
    std::error_code ec;
    fs::create_directories(mods, ec);
    if (ec) {
        return support::err(support::os_error_text(ec));
    }
    fs::path dest = mods / kArchiveName;
    if (same_bytes(archive, dest)) {
        return false;
    }
    fs::path tmp = dest;
    tmp += ".qwisp-tmp";
    QWISP_TRY(copy_to_new_file(archive, tmp));
    // Renamed over the old archive in one step (a link in its place is replaced, not followed):
    // the game never finds the archive missing, and a failed rename keeps the old one.
    if (platform::replace_file(tmp, dest) != 0) {
        return fail_errno();
    }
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
// would lose the user's mod list for good.
std::optional<support::json::Value> database_before_interrupted_rewrite(const fs::path& db,
                                                                        const fs::path& backup) {
    std::error_code ec;
    if (fs::file_size(db, ec) != 0 || ec || !is_file(backup)) {
        return std::nullopt;
    }
    auto saved = read_mod_database(backup);
    if (!saved) {
        return std::nullopt;
    }
    return std::move(*saved);
}

support::Status activate_in_database(const fs::path& mods) {
    fs::path db = mods / "db.json";
    fs::path backup = db;
    backup += ".bak-qwisp";
    bool make_backup = is_file(db);
    support::json::Value root;
    root.kind = support::json::Kind::Object;
    if (make_backup) {
        if (auto saved = database_before_interrupted_rewrite(db, backup)) {
            root = std::move(*saved);
            make_backup = false;
        } else {
            QWISP_TRY_ASSIGN(root, read_mod_database(db));
        }
    }
    activate_mod(root);
    if (make_backup) {
        // Written whole beside it and renamed, so that a full disk or a crash never cuts short
        // the backup an earlier run left; synced first, so that whenever a power cut keeps the
        // new db.json, it keeps the backup too.
        QWISP_TRY_ASSIGN(std::string before, support::read_file(db));
        QWISP_TRY(support::replace_file_atomic(backup, before));
    }
    std::error_code ec;
    fs::create_directories(db.parent_path(), ec);
    if (ec) {
        return support::err(support::os_error_text(ec));
    }
    return support::replace_file_atomic(db, write_mod_database(root));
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
    QWISP_TRY(activate_in_database(*mods));
    report.db_activated = true;
    return report;
}

}  // namespace mod_deploy
