#pragma once
// The game's mod database db.json: how we read it, switch our mod on and write it back.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/json_reader.h"
#include "support/result.h"

namespace mod_deploy {

// Reads the whole file as UTF-8, drops one byte-order mark and parses it. A key repeated in an
// object keeps its later value; every object comes back with its members sorted by key.
support::Result<support::json::Value> read_mod_database(const std::filesystem::path& db_file);
// Same, from text already read.
support::Result<support::json::Value> parse_mod_database(std::string_view text);

// Sets mods.scenewright.active to true, making or replacing what is in the way; a root that is
// not an object is left as it is.
void activate_mod(support::json::Value& root);

// True when mods.scenewright.active is the JSON value true.
bool is_mod_active(const support::json::Value& root);

// The same answer for the file, read as read_mod_database reads it (any failure: false), but
// without building the document: a large mod list costs no more than its own bytes, and only for
// the moment of the call.
bool database_file_says_active(const std::filesystem::path& db_file);

// Two-space pretty form with keys in byte order, followed by a line feed.
std::string write_mod_database(const support::json::Value& root);

}  // namespace mod_deploy
