#pragma once
// The game's mod database db.json: how we read it, switch our mod on and write it back.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mod_deploy {

// db.json's new text with our mod switched on, from the text as read. That is read as UTF-8 with
// one byte-order mark dropped, a key repeated in an object keeping its later value, and a number
// that a double cannot hold refused rather than written back as something else. mods.scenewright.
// active is set to true, making or replacing what is in the way; a root that is not an object is
// left as it is. Written in a two-space pretty form with keys in byte order, followed by a line
// feed. The text is read in place.
support::Result<std::string> activated_database(std::string_view text);

class DatabaseText;

// The same in two steps, so that a database that cannot be read fails before anything is written
// and a large mod list is written out without being held a second time: the text is checked
// first, then given out in pieces. The text must outlive it.
class CheckedDatabase {
  public:
    static support::Result<CheckedDatabase> check(std::string_view text);
    CheckedDatabase(CheckedDatabase&&) noexcept;
    CheckedDatabase& operator=(CheckedDatabase&&) noexcept;
    ~CheckedDatabase();

    // Whether the text written has our mod switched on: an object root.
    bool switches_on() const;
    // activated_database's text given to put in pieces of about 64 KiB (or one long value), in
    // order; put's first error ends the writing and is returned.
    support::Status write(const std::function<support::Status(std::string_view)>& put) const;

  private:
    explicit CheckedDatabase(std::unique_ptr<DatabaseText> doc);
    std::unique_ptr<DatabaseText> doc_;
};

// True when the file, read as activated_database reads it (any failure: false), has
// mods.scenewright.active set to the JSON value true; nothing is built, so a large mod list costs
// no more than its own bytes, and only for the moment of the call.
bool database_file_says_active(const std::filesystem::path& db_file);

}  // namespace mod_deploy
