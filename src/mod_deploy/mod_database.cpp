#include "mod_deploy/mod_database.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/text.h"

namespace mod_deploy {

namespace json = support::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool integer_fits(const json::Value& v) {
    if (v.integer_overflow) {
        return false;
    }
    return !v.negative || v.magnitude <= (uint64_t{1} << 63);
}

// Later repeats win and members end up sorted, so the writer can stream them as they stand.
// Numbers that a double cannot hold are refused rather than written back as something else.
std::optional<json::ParseError> normalise(json::Value& v) {
    if (v.kind == json::Kind::Integer && !integer_fits(v) && !std::isfinite(v.number)) {
        return json::ParseError{"number out of range", v.end};
    }
    for (auto& item : v.items) {
        if (auto e = normalise(item)) {
            return e;
        }
    }
    if (v.kind != json::Kind::Object) {
        return std::nullopt;
    }
    for (auto& m : v.members) {
        if (auto e = normalise(m.second)) {
            return e;
        }
    }
    // Stable, so within a run of one key the later value comes last.
    auto& ms = v.members;
    std::stable_sort(ms.begin(), ms.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, json::Value>> unique;
    unique.reserve(ms.size());
    for (size_t i = 0; i < ms.size(); ++i) {
        if (i + 1 < ms.size() && ms[i + 1].first == ms[i].first) {
            continue;
        }
        unique.push_back(std::move(ms[i]));
    }
    v.members = std::move(unique);
    v.key_ends.clear();
    return std::nullopt;
}

json::Value& member(json::Value& object, std::string_view key) {
    auto& ms = object.members;
    auto it = std::lower_bound(ms.begin(), ms.end(), key,
                               [](const auto& m, std::string_view k) { return m.first < k; });
    if (it == ms.end() || it->first != key) {
        it = ms.insert(it, {std::string(key), json::Value{}});
    }
    return it->second;
}

json::Value& object_member(json::Value& object, std::string_view key) {
    json::Value& m = member(object, key);
    if (m.kind != json::Kind::Object) {
        m = json::Value{};
        m.kind = json::Kind::Object;
    }
    return m;
}

// The shortest digits that read back to the same double, laid out as plain decimals for moderate
// exponents and in e-notation beyond, always recognisable as a float (100.0, 1.5, 1e-7, 1e16).
std::string float_text(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    int length = static_cast<int>(digits.size());
    int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

void write_value(const json::Value& v, size_t indent, std::string& out) {
    switch (v.kind) {
        case json::Kind::Null:
            out += "null";
            return;
        case json::Kind::Bool:
            out += v.boolean ? "true" : "false";
            return;
        case json::Kind::Integer:
            out += integer_fits(v) ? v.text : float_text(v.number);
            return;
        case json::Kind::Float:
            out += float_text(v.number);
            return;
        case json::Kind::String:
            out += json::quote(v.text);
            return;
        case json::Kind::Array:
        case json::Kind::Object:
            break;
    }
    bool is_object = v.kind == json::Kind::Object;
    size_t count = is_object ? v.members.size() : v.items.size();
    if (count == 0) {
        out += is_object ? "{}" : "[]";
        return;
    }
    out += is_object ? "{\n" : "[\n";
    for (size_t i = 0; i < count; ++i) {
        out.append(indent + 2, ' ');
        if (is_object) {
            out += json::quote(v.members[i].first);
            out += ": ";
            write_value(v.members[i].second, indent + 2, out);
        } else {
            write_value(v.items[i], indent + 2, out);
        }
        out += i + 1 < count ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += is_object ? '}' : ']';
}

}  // namespace

support::Result<json::Value> parse_mod_database(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    auto parsed = json::parse(text);
    if (auto* e = std::get_if<json::ParseError>(&parsed)) {
        return support::err(e->describe());
    }
    json::Value root = std::get<json::Value>(std::move(parsed));
    if (auto e = normalise(root)) {
        return support::err(e->describe());
    }
    return root;
}

support::Result<json::Value> read_mod_database(const std::filesystem::path& db_file) {
    QWISP_TRY_ASSIGN(std::string text, support::read_file(db_file));
    if (!support::is_valid_utf8(text)) {
        return support::err("stream did not contain valid UTF-8");
    }
    return parse_mod_database(text);
}

void activate_mod(json::Value& root) {
    if (root.kind != json::Kind::Object) {
        return;
    }
    json::Value& entry = object_member(object_member(root, "mods"), "scenewright");
    json::Value& active = member(entry, "active");
    active = json::Value{};
    active.kind = json::Kind::Bool;
    active.boolean = true;
}

bool is_mod_active(const json::Value& root) {
    // Members are unique after reading, so the first match is the only one.
    const json::Value* mods = root.kind == json::Kind::Object ? root.find("mods") : nullptr;
    const json::Value* entry =
        mods && mods->kind == json::Kind::Object ? mods->find("scenewright") : nullptr;
    const json::Value* active =
        entry && entry->kind == json::Kind::Object ? entry->find("active") : nullptr;
    return active && active->kind == json::Kind::Bool && active->boolean;
}

namespace {

// What normalise() refuses, looked for in the text.
bool numbers_in_range(const json::View& v) {
    switch (v.kind()) {
        case json::Kind::Integer:
            return !v.integer().overflow || std::isfinite(v.number());
        case json::Kind::Array: {
            bool ok = true;
            v.for_each_item([&](const json::View& item) { return ok = numbers_in_range(item); });
            return ok;
        }
        case json::Kind::Object: {
            bool ok = true;
            v.for_each_member(
                [&](const json::View::Member& m) { return ok = numbers_in_range(m.value); });
            return ok;
        }
        default:
            return true;
    }
}

// The last member of that key, as the tree keeps it.
std::optional<json::View> last_member(const std::optional<json::View>& object,
                                      std::string_view key) {
    if (!object || object->kind() != json::Kind::Object) {
        return std::nullopt;
    }
    std::optional<json::View> found;
    object->for_each_member([&](const json::View::Member& m) {
        if (m.key == key) {
            found = m.value;
        }
        return true;
    });
    return found;
}

}  // namespace

bool database_file_says_active(const std::filesystem::path& db_file) {
    auto text = support::read_file(db_file);
    if (!text || !support::is_valid_utf8(*text)) {
        return false;
    }
    std::string_view doc = *text;
    if (doc.substr(0, kBom.size()) == kBom) {
        doc.remove_prefix(kBom.size());
    }
    if (json::validate(doc)) {
        return false;
    }
    const json::View root = json::View::root(doc);
    if (!numbers_in_range(root)) {
        return false;
    }
    auto active = last_member(last_member(last_member(root, "mods"), "scenewright"), "active");
    return active && active->kind() == json::Kind::Bool && active->boolean();
}

std::string write_mod_database(const json::Value& root) {
    std::string out;
    write_value(root, 0, out);
    out += '\n';
    return out;
}

}  // namespace mod_deploy
