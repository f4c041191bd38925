/*
 * Runs sync_mod_archive on real folders made for the test and compares what is left on disk. A
 * sync finds the mods folder, puts the packaged archive there and removes an input map, then reads
 * db.json, backs it up and replaces it with a version that has the mod switched on. With the game
 * running it copies the archive but leaves the rest for later. The order matters: tests make it
 * fail at different steps and expect the later ones not to have happened. The tests share the
 * paths of ArchiveSyncTest and the sample databases declared between them.
 */
#include <gtest/gtest.h>

#include <csignal>
#ifndef _WIN32
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mod_deploy/archive_sync.h"
#include "mod_deploy/mod_database.h"
#include "mod_deploy_fixture.h"
#include "support/interrupted_replace.h"

namespace mod_deploy_test {
namespace {

using mod_deploy::ModSyncReport;
using mod_deploy::sync_mod_archive;

// What the database becomes when it is missing or holds nothing worth keeping: two spaces a level
// and a line break at the end.
const std::string kNewDb =
    "{\n"
    "  \"mods\": {\n"
    "    \"scenewright\": {\n"
    "      \"active\": true\n"
    "    }\n"
    "  }\n"
    "}\n";

class ArchiveSyncTest : public ModDeployTest {
  protected:
    // The normal starting state: the mods folder exists and the packaged archive waits in the app
    // folder. Tests that need less remove it again. The archive is no real zip, since the sync
    // only has to compare and copy its bytes.
    ArchiveSyncTest() {
        make_dir(default_mods());
        spit(archive(), "PK\x03\x04 new archive bytes");
    }
    fs::path archive() const { return root() / "app" / "resources" / "sceneWright.zip"; }
    fs::path installed() const { return default_mods() / "sceneWright.zip"; }
    fs::path db() const { return default_mods() / "db.json"; }
    fs::path backup() const { return default_mods() / "db.json.bak-qwisp"; }
    fs::path input_map() const {
        return root() / "settings" / "inputmaps" / "keyboard_sceneWright.json";
    }
    fs::path flag() const { return data_dir() / "restart_dravex.flag"; }

    ModSyncReport sync_ok() {
        auto r = sync_mod_archive(archive());
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : ModSyncReport{};
    }
};

TEST_F(ArchiveSyncTest, FindsArchiveInResourcesFolderFirst) {
    fs::path app = root() / "app";
    EXPECT_EQ(mod_deploy::find_mod_archive(app), archive());
    fs::remove(archive());
    EXPECT_EQ(mod_deploy::find_mod_archive(app), std::nullopt);
    make_dir(app / "sceneWright.zip");  // a folder of that name does not count
    EXPECT_EQ(mod_deploy::find_mod_archive(app), std::nullopt);
    fs::remove(app / "sceneWright.zip");
    spit(app / "sceneWright.zip", "x");
    EXPECT_EQ(mod_deploy::find_mod_archive(app), app / "sceneWright.zip");
}

// The folder check comes before any step that writes, so not even an empty game folder may appear.
TEST_F(ArchiveSyncTest, NoModsFolderChangesNothing) {
    fs::remove_all(local());
    auto r = sync_mod_archive(archive());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Dravex mods folder not found");
    EXPECT_FALSE(fs::exists(local()));
    EXPECT_FALSE(fs::exists(docs()));
}

TEST_F(ArchiveSyncTest, FirstStartInstallsAndSwitchesOn) {
    fs::remove_all(default_mods());  // the game folder exists, its mods folder not yet
    spit(input_map(), "{}");
    // The first two members say that the archive was copied and the mod switched on; the third is
    // set only while the game runs.
    EXPECT_EQ(sync_ok(), (ModSyncReport{true, true, false, true}));
    EXPECT_EQ(slurp(installed()), slurp(archive()));
    EXPECT_EQ(slurp(db()), kNewDb);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_FALSE(fs::exists(input_map()));
    EXPECT_TRUE(fs::exists(input_map().parent_path()));
    EXPECT_FALSE(fs::exists(default_mods() / "sceneWright.zip.qwisp-tmp"));
    EXPECT_FALSE(fs::exists(flag()));
}

// The second run finds the same archive and does not copy it, but it still rewrites the database
// and renews the backup. The backup then holds the first run's output, no longer the {"mods":{}}
// from before it.
TEST_F(ArchiveSyncTest, SecondStartSkipsCopyAndBacksUpTheFirstRewrite) {
    spit(db(), "{\"mods\":{}}");
    sync_ok();
    const std::string first = slurp(db());
    EXPECT_EQ(sync_ok(), (ModSyncReport{false, true, false, true}));
    EXPECT_EQ(slurp(backup()), first);
    EXPECT_EQ(slurp(db()), first);
}

TEST_F(ArchiveSyncTest, ReplacesADifferentArchive) {
    // Equal to the new archive in size but not in content, so a comparison of sizes alone would
    // fail here.
    const std::string same_size(slurp(archive()).size(), 'x');
    for (const std::string& old : {same_size, std::string("short")}) {
        SCOPED_TRACE(old);
        spit(installed(), old);
        EXPECT_TRUE(sync_ok().zip_copied);
        EXPECT_EQ(slurp(installed()), slurp(archive()));
    }
}

#ifndef _WIN32  // links need a privilege on Windows (and wine has none)
// Both paths are links to files elsewhere. Deleting or replacing must act on the link itself and
// leave the target's bytes alone.
TEST_F(ArchiveSyncTest, NeverFollowsLinksWhenDeleting) {
    fs::path old_target = root() / "keep" / "old.zip";
    fs::path map_target = root() / "keep" / "map.json";
    spit(old_target, "old archive");
    spit(map_target, "map");
    fs::create_symlink(old_target, installed());
    fs::create_directories(input_map().parent_path());
    fs::create_symlink(map_target, input_map());

    EXPECT_TRUE(sync_ok().zip_copied);
    EXPECT_FALSE(fs::is_symlink(installed()));
    EXPECT_EQ(slurp(installed()), slurp(archive()));
    // symlink_status looks at the link itself, where exists on the path would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(input_map())));
    EXPECT_EQ(slurp(old_target), "old archive");
    EXPECT_EQ(slurp(map_target), "map");
}
#endif

// 18 arrays, one in the other, around a 1, in the database's form.
std::string deep_nesting() {
    std::string out;
    for (size_t i = 0; i < 18; ++i) {
        out += std::string(2 * i, ' ') + "[\n";
    }
    // The innermost value stands 18 levels deep at two spaces each, hence 36.
    out += std::string(36, ' ') + "1\n";
    for (size_t i = 18; i-- > 0;) {
        out += std::string(2 * i, ' ') + "]\n";
    }
    return out;
}

// The rewrite prints the parsed text anew: keys sorted by their decoded bytes (B, a, then é), the
// last of repeated keys kept, and mods or its entry replaced if it is no object. A root array has
// no place for the entry and is only reformatted. Numbers take one form: 1e2 becomes 100.0, 1e15
// is written out but 1e16 is not, and 18446744073709551616, one above the largest 64-bit integer,
// becomes the float 1.8446744073709552e19.
TEST_F(ArchiveSyncTest, RewritesDatabaseKeepingEverythingElse) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"entry keeps other members, keys sorted at every depth",
         "{\"z\":1,\"mods\":{\"other\":{\"active\":false},\"scenewright\":{\"active\":false,"
         "\"b\":[],\"a\":{}}},\"B\":null}",
         "{\n  \"B\": null,\n  \"mods\": {\n    \"other\": {\n      \"active\": false\n    },\n"
         "    \"scenewright\": {\n      \"a\": {},\n      \"active\": true,\n      \"b\": []\n    "
         "}\n"
         "  },\n  \"z\": 1\n}\n"},
        {"mods not an object", "{\"mods\":\"text\"}", kNewDb},
        {"entry not an object", "{\"mods\":{\"scenewright\":[true]}}", kNewDb},
        {"later repeat wins", "{\"mods\":1,\"mods\":{\"scenewright\":{\"v\":2,\"v\":3}}}",
         "{\n  \"mods\": {\n    \"scenewright\": {\n      \"active\": true,\n      \"v\": 3\n    "
         "}\n"
         "  }\n}\n"},
        {"root array left as it is, reformatted",
         "[1e2, 1.50, -0.0, 18446744073709551615, -9223372036854775808, 18446744073709551616,"
         " 1E1, 1.234e-3, 1e-7, 1e16, 1e15, 0.0, [ ], \"a\\/\\u0001\\\"\\\\\\u00e9\x7f\"]",
         "[\n  100.0,\n  1.5,\n  -0.0,\n  18446744073709551615,\n  -9223372036854775808,\n"
         "  1.8446744073709552e19,\n  10.0,\n  0.001234,\n  1e-7,\n  1e16,\n  "
         "1000000000000000.0,\n  0.0,\n  [],\n  \"a/\\u0001\\\"\\\\\xc3\xa9\x7f\"\n]\n"},
        {"keys compare as decoded; digits in a string are no number",
         "{\"mods\":{\"scenew\\u0072ight\":{\"active\":false,\"\\u0061\":\"x\\\"" +
             std::string(50, '9') +
             "\\\\\"},\"other\":{\"active\":true}},\"a\\u00e9\":\"\\u00e9\\n\",\"a\":1,"
             "\"\\u0061\":2}",
         "{\n  \"a\": 2,\n  \"a\xc3\xa9\": \"\xc3\xa9\\n\",\n  \"mods\": {\n    \"other\": {\n"
         "      \"active\": true\n    },\n    \"scenewright\": {\n      \"a\": \"x\\\"" +
             std::string(50, '9') + "\\\\\",\n      \"active\": true\n    }\n  }\n}\n"},
        {"repeats out of order: the last of each key in the text stays",
         "{\"b\":1,\"a\":{\"x\":1},\"b\":2,\"a\":3,\"c\":[],\"a\":4}",
         "{\n  \"a\": 4,\n  \"b\": 2,\n  \"c\": [],\n  \"mods\": {\n    \"scenewright\": {\n"
         "      \"active\": true\n    }\n  }\n}\n"},
        {"nesting deeper than one run of spaces", std::string(18, '[') + "1" + std::string(18, ']'),
         deep_nesting()},
        {"keys in byte order", "{\"\xc3\xa9\":0,\"a\":0,\"B\":0}",
         "{\n  \"B\": 0,\n  \"a\": 0,\n  \"mods\": {\n    \"scenewright\": {\n      \"active\": "
         "true\n"
         "    }\n  },\n  \"\xc3\xa9\": 0\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a byte-order mark, which the backup keeps and the rewrite drops.
        const std::string original = "\xEF\xBB\xBF" + c.before;
        spit(db(), original);
        EXPECT_TRUE(sync_ok().db_activated);
        EXPECT_EQ(slurp(db()), c.after);
        EXPECT_EQ(slurp(backup()), original);
    }
}

// A mod list written out in many pieces, one value longer than a piece: the file holds the whole
// text, each piece once and in order.
TEST_F(ArchiveSyncTest, LargeDatabaseIsWrittenWhole) {
    std::string before = "{\"mods\":{";
    // b stands before a in each entry, so sorting has to reorder them all, and the run of x varies
    // from 0 to 6 bytes.
    for (int i = 0; i < 3000; ++i) {
        before += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":{\"b\":" + std::to_string(i) +
                  ",\"a\":\"" + std::string(i % 7, 'x') + "\"}";
    }
    before += "},\"long\":\"" + std::string(200000, 'y') + "\"}";
    spit(db(), before);
    EXPECT_TRUE(sync_ok().db_activated);
    const std::string after = slurp(db());
    // The same rewrite as one string, a yardstick for the text written in pieces.
    auto whole = mod_deploy::activated_database(before);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(after, *whole);
    // Keys sort as text, so m999 is the last of the m entries and the new one follows it; 999 % 7
    // is 5, hence five x. mods sorts after long and so ends the file.
    EXPECT_NE(
        after.find("\n    \"m999\": {\n      \"a\": \"xxxxx\",\n      \"b\": 999\n    },\n    "
                   "\"scenewright\": {\n      \"active\": true\n    }\n  }\n}\n"),
        std::string::npos);
    EXPECT_EQ(slurp(backup()), before);
}

// Columns count bytes: in the fourth case the bracket, the quoted 400 digits, the comma and the
// space make 405, and the number ends at 805. The digits inside the string raise no error. Text
// that is not UTF-8 is refused without a position.
TEST_F(ArchiveSyncTest, UnreadableDatabaseFailsBeforeAnyWrite) {
    struct Case {
        std::string content;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{\"mods\": }", "expected value at line 1 column 10"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
        {"[\"" + std::string(400, '9') + "\", " + std::string(400, '9') + "]",
         "number out of range at line 1 column 805"},
        {"{\"mods\": \"\xff\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        spit(db(), c.content);
        spit(input_map(), "{}");
        auto r = sync_mod_archive(archive());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(slurp(db()), c.content);
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(fs::exists(input_map())) << "the input map goes before the database is read";
    }
}

// Another mod's entry, written compactly by the game, with a mode of its own.
const std::string kGameDb = "{\"mods\":{\"other\":{\"active\":true,\"loadPriority\":2.75}}}";
const std::string kGameDbActivated =
    "{\n  \"mods\": {\n    \"other\": {\n      \"active\": true,\n      \"loadPriority\": "
    "2.75\n    },\n    \"scenewright\": {\n      \"active\": true\n    }\n  }\n}\n";

// What the mods folder holds after a finished sync with a backup. Comparing whole sets also shows
// up a leftover temporary file.
const std::set<std::string> kInstalled = {"db.json", "db.json.bak-qwisp", "sceneWright.zip"};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

#ifndef _WIN32  // links need a privilege on Windows, which has no named pipes among files
// What the system keeps at the end of a link in the game's folder (a device, say) is never
// replaced; a pipe, a socket and a folder of the test's own stand in for it.
TEST_F(ArchiveSyncTest, ALinkToAnythingButAPlainFileIsRefusedAndLeftAsItIs) {
    const fs::path keep = root() / "keep";
    make_dir(keep / "folder");
    // A plain open of a pipe for reading waits for a writer, and none comes here, so a sync that
    // did so would hang the test.
    ASSERT_EQ(::mkfifo((keep / "pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (keep / "socket").string();
    // sun_path is a short fixed array; the strict comparison leaves room for the final zero, which
    // is copied too.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::vector<std::pair<fs::path, fs::file_type>> targets = {
        {keep / "pipe", fs::file_type::fifo},
        {keep / "socket", fs::file_type::socket},
        {keep / "folder", fs::file_type::directory},
    };
    for (const auto& [target, type] : targets) {
        SCOPED_TRACE(target.filename().string());
        fs::remove(db());
        fs::create_symlink(target, db());
        auto r = sync_mod_archive(archive());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  "db.json is a link to something that is not a plain file, so it was left as it "
                  "is");
        EXPECT_TRUE(fs::is_symlink(db()));
        // Asks about the target itself, so a plain file put in its place would show.
        EXPECT_EQ(fs::symlink_status(target).type(), type);
    }
    EXPECT_EQ(names_in(keep), (std::set<std::string>{"folder", "pipe", "socket"}));
    EXPECT_TRUE(fs::is_empty(keep / "folder"));
    ::close(sock);
}
#endif

TEST_F(ArchiveSyncTest, DatabaseIsNeverLeftHalfWritten) {
    spit(db(), kGameDb);
#ifndef _WIN32
    // A replacement is a new file, so the mode must be carried over to it; this is checked after
    // the last sync.
    fs::permissions(db(), fs::perms(0640));
#endif
    {
        // The callback's error becomes the sync's own, and the block ends the interruption before
        // the next sync. The archive is already in place when it strikes, the backup and the new
        // database are not.
        testsupport::InterruptedReplace disk_full(
            [] { return support::Status(support::err("No space left on device")); });
        auto r = sync_mod_archive(archive());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "No space left on device");
    }
    EXPECT_EQ(slurp(db()), kGameDb);
    EXPECT_EQ(names_in(default_mods()), (std::set<std::string>{"db.json", "sceneWright.zip"}))
        << "no backup was made, and no temporary file is left";

#ifndef _WIN32
    // Windows has no fork: a death test's child there runs the test anew in folders of its own.
    {
        GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
        // SIGKILL leaves no chance to clean up, so this covers what an error return cannot. The
        // return statement only gives the lambda its type.
        testsupport::InterruptedReplace killed([] {
            raise(SIGKILL);
            return support::Status{};
        });
        // The sync runs in a forked child: its memory is lost with it but its files stay, and the
        // parent looks at them next.
        EXPECT_EXIT((void)sync_mod_archive(archive()), ::testing::KilledBySignal(SIGKILL), "");
    }
    EXPECT_EQ(slurp(db()), kGameDb);
#endif

    // An ordinary run has to recover by itself and clear away anything the killed one left.
    EXPECT_TRUE(sync_ok().db_activated);
    EXPECT_EQ(slurp(db()), kGameDbActivated);
    EXPECT_EQ(slurp(backup()), kGameDb);
#ifndef _WIN32
    EXPECT_EQ(fs::status(db()).permissions(), fs::perms(0640));
#endif
    EXPECT_EQ(names_in(default_mods()), kInstalled) << "nothing left behind by the kill";
}

#ifndef _WIN32  // a file-size limit and inotify stand in for a full disk and a watcher
// A full disk (here: a file size limit) while the backup is written leaves the backup an earlier
// run made whole, and db.json as it was.
TEST_F(ArchiveSyncTest, FullDiskKeepsTheEarlierBackupWhole) {
    // Grows to at least 64 KiB, four times the limit set below, and is closed by an entry without
    // a comma.
    std::string big = "{\"mods\":{";
    for (int i = 0; big.size() < 64 * 1024; ++i) {
        big += "\"mod" + std::to_string(i) + "\":{\"active\":true},";
    }
    big += "\"last\":{}}}";
    spit(db(), big);
    spit(backup(), kGameDb);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit sends SIGXFSZ, which ends the process by default; with the signal
    // ignored, the write fails with error 27 instead.
    auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so it can be raised again afterwards.
    struct rlimit limit = old_limit;
    limit.rlim_cur = 16 * 1024;  // the archive fits, the backup of db.json does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Limit and signal are put back before the result is checked, so a failed check does not leave
    // them in force for later tests.
    auto r = sync_mod_archive(archive());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_signal);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_TRUE(slurp(backup()) == kGameDb) << "backup of " << slurp(backup()).size() << " bytes";
    EXPECT_TRUE(slurp(db()) == big);
    EXPECT_EQ(names_in(default_mods()), kInstalled) << "no temporary file is left";
}

// A new archive takes the old one's place in one step: the mods folder never lacks it, so a
// failure in between cannot lose it either.
TEST_F(ArchiveSyncTest, ArchiveIsReplacedInOneStep) {
    spit(installed(), "old archive");
    // Non-blocking, so the read loop below ends once the queue is empty. Events are queued as they
    // happen, so all of them are waiting when the sync returns.
    int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // A rename onto an existing name reports only the move, while deleting the old file first
    // would add IN_DELETE.
    ASSERT_GE(::inotify_add_watch(watch, default_mods().c_str(), IN_DELETE | IN_MOVED_TO), 0);
    EXPECT_TRUE(sync_ok().zip_copied);
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.push_back(std::string(e->mask & IN_DELETE ? "deleted " : "moved to ") +
                             (e->len ? e->name : ""));
            // Events vary in length: the fixed part is followed by len bytes of name.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(std::count(events.begin(), events.end(), "deleted sceneWright.zip"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "moved to sceneWright.zip"), 1);
    EXPECT_EQ(slurp(installed()), slurp(archive()));
}
#endif

// Older versions rewrote db.json in place; stopped at the wrong moment they left it empty, with
// the database as it was in the backup.
TEST_F(ArchiveSyncTest, EmptyDatabaseComesBackFromTheBackup) {
    spit(db(), "");
    spit(backup(), kGameDb);
    // The empty file is taken as lost and the backup is read in its place. The backup must then
    // stay as it is and not be overwritten with the empty text.
    EXPECT_TRUE(sync_ok().db_activated);
    EXPECT_EQ(slurp(db()), kGameDbActivated);
    EXPECT_EQ(slurp(backup()), kGameDb);

    // Without a usable backup an empty file is as unreadable as any other.
    for (const char* saved : {"", "{\"mods\":"}) {
        // An empty backup and one cut off in the middle both make the sync fail, and neither file
        // is touched.
        SCOPED_TRACE(saved);
        spit(db(), "");
        spit(backup(), saved);
        EXPECT_FALSE(sync_mod_archive(archive()).ok());
        EXPECT_EQ(slurp(db()), "");
        EXPECT_EQ(slurp(backup()), saved);
    }
}

TEST_F(ArchiveSyncTest, FailedBackupLeavesDatabaseAlone) {
    spit(db(), "{}");
    // A folder with something in it cannot be replaced by a file, so the backup fails. The
    // database may be rewritten only once its backup is made.
    make_dir(backup() / "occupied");
    auto r = sync_mod_archive(archive());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(slurp(db()), "{}");
}

// The archive is first written whole under a temporary name and then renamed. When the rename
// fails, the copy stays there and the sync stops before the database.
TEST_F(ArchiveSyncTest, FailedRenameKeepsTheNewCopyAside) {
    make_dir(installed() / "occupied");  // cannot be deleted or replaced by a file
    auto r = sync_mod_archive(archive());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(default_mods() / "sceneWright.zip.qwisp-tmp"), slurp(archive()));
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(ArchiveSyncTest, RunningGameDefersDatabaseAndFlagsOnlyANewCopy) {
    set_running(true);
    spit(db(), "{\"mods\":{}}");
    spit(input_map(), "{}");

    // With the game running, the database, its backup and the input map have to wait. The report's
    // last member is left at its default.
    EXPECT_EQ(sync_ok(), (ModSyncReport{true, false, true}));
    EXPECT_EQ(slurp(installed()), slurp(archive()));
    EXPECT_TRUE(fs::is_regular_file(flag()));
    EXPECT_EQ(slurp(db()), "{\"mods\":{}}");
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(fs::exists(input_map()));

    // Removed to show that a run which copies nothing does not set it again.
    fs::remove(flag());
    EXPECT_EQ(sync_ok(), (ModSyncReport{false, false, true}));
    EXPECT_FALSE(fs::exists(flag()));
}

// A missing package is no error: the mod is switched on in the database all the same, and nothing
// is copied.
TEST_F(ArchiveSyncTest, MissingArchiveStillSwitchesTheModOn) {
    fs::remove(archive());
    EXPECT_EQ(sync_ok(), (ModSyncReport{false, true, false, true}));
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_EQ(slurp(db()), kNewDb);
}

}  // namespace
}  // namespace mod_deploy_test
