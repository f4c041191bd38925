/*
 * Reads the request bodies of the API into records and words the refusals. Each reader keeps a
 * table of fields, and read_record checks the JSON, then fills the record by key from an object or
 * by position from an array. Readers return an error text or nothing; a Mismatch adds the place,
 * and read_record turns it into a 422, while broken JSON gives a 400. Table order is part of the
 * wire format, because the positional form follows it. The media type check works on the header
 * alone.
 */
#include "loopback/records.h"

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "support/json_reader.h"
#include "support/text.h"

namespace loopback {

namespace json = support::json;

namespace {

// One row of a record's table. A member with neither optional nor has_default set must be present
// in an object.
template <class T>
struct Field {
    const char* key;
    std::function<std::optional<std::string>(const json::View&, T&)> read;
    bool optional = false;       // absent and null both give no value
    bool has_default = false;    // absent gives the member's default; null is still refused
    bool may_end_array = false;  // the positional form may stop before this member
};

// The first fault found in a body. It has no place name when it concerns the record as a whole,
// such as a missing or repeated field.
struct Mismatch {
    std::optional<std::string> at;  // the member's key or the element's index
    std::string message;
    size_t offset;  // where in the body the reader stopped
};

std::string invalid_type(const json::View& v, const char* wanted) {
    return "invalid type: " + json::describe_unexpected(v) + ", expected " + wanted;
}

// Like the other readers, writes out only on success, so a refused value leaves the member as it
// was.
std::optional<std::string> read_text(const json::View& v, std::string& out) {
    if (v.kind() != json::Kind::String) {
        return invalid_type(v, "a string");
    }
    out = v.string();
    return std::nullopt;
}

std::optional<std::string> read_bool(const json::View& v, bool& out) {
    if (v.kind() != json::Kind::Bool) {
        return invalid_type(v, "a boolean");
    }
    out = v.boolean();
    return std::nullopt;
}

std::optional<std::string> read_u32(const json::View& v, uint32_t& out) {
    if (v.kind() != json::Kind::Integer) {
        return invalid_type(v, "u32");
    }
    const auto n = v.integer();
    // Tested before the range, so a number too wide for the reader is reported as a wrong type and
    // not as a value out of range.
    if (n.overflow) {
        // Too wide for any integer: the reader's float reading of it.
        return "invalid type: floating point `" + std::string(v.raw()) + "`, expected u32";
    }
    // -0 passes as 0, while -1 is refused. 4294967295 is the largest value accepted; 4294967296 is
    // an integer of the right type but an invalid value.
    if ((n.negative && n.magnitude != 0) || n.magnitude > UINT32_MAX) {
        return "invalid value: integer `" + std::string(v.raw()) + "`, expected u32";
    }
    out = static_cast<uint32_t>(n.magnitude);
    return std::nullopt;
}

template <class T>
Field<T> text(const char* key, std::string T::*m, bool has_default = false) {
    // has_default is passed twice: a member that may be absent from an object may also be left off
    // the end of an array.
    return {key, [m](const json::View& v, T& r) { return read_text(v, r.*m); }, false, has_default,
            has_default};
}

template <class T>
Field<T> boolean(const char* key, bool T::*m, bool has_default = false) {
    return {key, [m](const json::View& v, T& r) { return read_bool(v, r.*m); }, false, has_default,
            has_default};
}

// An optional member: absent or null gives no value.
template <class T, class V>
Field<T> optional(const char* key, std::optional<V> T::*m, bool may_end_array = false) {
    // Reads into a local value first, so the member gains a value only when the read succeeds.
    // Null does not get this far, since read_member handles it.
    auto read = [m](const json::View& v, T& r) -> std::optional<std::string> {
        V value{};
        std::optional<std::string> error;
        if constexpr (std::is_same_v<V, std::string>) {
            error = read_text(v, value);
        } else if constexpr (std::is_same_v<V, bool>) {
            error = read_bool(v, value);
        } else {
            // Whatever is neither text nor boolean is read as a u32, so another value type needs
            // its own branch here.
            error = read_u32(v, value);
        }
        if (!error) {
            r.*m = std::move(value);
        }
        return error;
    };
    // Absence from an object is covered by the optional flag. In an array the place must still be
    // filled, with null for no value, unless may_end_array is set.
    return {key, read, true, false, may_end_array};
}

template <class T>
std::optional<std::string> read_member(const Field<T>& f, const json::View& v, T& record) {
    // Leaves the record's member without a value. For a member that is not optional, null goes on
    // to the reader, which refuses it as a wrong type.
    if (v.kind() == json::Kind::Null && f.optional) {
        return std::nullopt;
    }
    return f.read(v, record);
}

template <class T>
std::optional<Mismatch> read_object(const json::View& obj, const std::vector<Field<T>>& fields,
                                    T& record) {
    // Runs parallel to fields and serves twice: to catch a repeated key during the walk and a
    // missing one after it.
    std::vector<bool> seen(fields.size(), false);
    std::optional<Mismatch> mismatch;
    obj.for_each_member([&](const json::View::Member& m) {
        // Keys may come in any order, and a key that matches no row is ignored, even if it is
        // repeated.
        for (size_t f = 0; f < fields.size(); ++f) {
            if (m.key != fields[f].key) {
                continue;
            }
            // A repeated known key is refused even with an equal value: {"id":"a","id":"a"} gives
            // "duplicate field `id`".
            if (seen[f]) {
                mismatch = Mismatch{std::nullopt, "duplicate field `" + std::string(m.key) + "`",
                                    m.key_end};
                return false;
            }
            seen[f] = true;
            if (auto error = read_member(fields[f], m.value, record)) {
                mismatch = Mismatch{std::string(m.key), *error, m.value.end()};
                return false;
            }
            break;
        }
        return true;
    });
    if (mismatch) {
        return mismatch;
    }
    // Runs only after a walk without faults, so a wrong value is reported before a missing field.
    // Of several missing fields, the first in table order is named.
    for (size_t f = 0; f < fields.size(); ++f) {
        if (!seen[f] && !fields[f].has_default && !fields[f].optional) {
            return Mismatch{std::nullopt, std::string("missing field `") + fields[f].key + "`",
                            obj.end()};
        }
    }
    return std::nullopt;
}

// The positional form; `extra` is set to the end of the first element beyond the record.
template <class T>
std::optional<Mismatch> read_array(const json::View& arr, const char* name,
                                   const std::vector<Field<T>>& fields, T& record,
                                   std::optional<size_t>& extra) {
    size_t n = 0;
    std::optional<Mismatch> mismatch;
    arr.for_each_item([&](const json::View& item) {
        if (n < fields.size()) {
            if (auto error = read_member(fields[n], item, record)) {
                mismatch = Mismatch{std::to_string(n), *error, item.end()};
                return false;
            }
        } else if (n == fields.size()) {
            // Set once, at the first surplus element; later ones only raise the count.
            extra = item.end();
        }
        ++n;
        return true;
    });
    if (mismatch) {
        return mismatch;
    }
    // Each member the array did not reach must be allowed to be left off. For HeartbeatBody,
    // [true,false] passes because only mod_version is left; [true] stops at player_vehicle_present
    // with "invalid length 1, expected struct HeartbeatBody with 3 elements".
    for (size_t f = n; f < fields.size(); ++f) {
        if (!fields[f].may_end_array) {
            return Mismatch{std::nullopt,
                            "invalid length " + std::to_string(n) + ", expected struct " + name +
                                " with " + std::to_string(fields.size()) + " elements",
                            arr.end()};
        }
    }
    return std::nullopt;
}

template <class T>
BodyRead<T> read_record(std::string_view body, const char* name,
                        const std::vector<Field<T>>& fields) {
    // Checked in place and read member by member: no tree of the whole body is built.
    if (auto error = json::validate(body)) {
        return BodyRefusal{400, "Failed to parse the request body as JSON: " + error->describe()};
    }
    const json::View doc = json::View::root(body);
    // Starts from the type's own defaults, which is what an absent member with has_default keeps.
    T record{};
    std::optional<Mismatch> mismatch;
    if (doc.kind() == json::Kind::Object) {
        mismatch = read_object(doc, fields, record);
    } else if (doc.kind() == json::Kind::Array) {
        std::optional<size_t> extra;
        mismatch = read_array(doc, name, fields, record, extra);
        // Surplus elements count as broken JSON, not as a mismatch: ["a","b"] for ClaimBody gives
        // 400 with "trailing characters", whereas [5] gives 422.
        if (!mismatch && extra) {
            json::ParseError trailing{"trailing characters", json::position_at(body, *extra)};
            return BodyRefusal{400,
                               "Failed to parse the request body as JSON: " + trailing.describe()};
        }
    } else {
        // A bare text, number, boolean or null is valid JSON but no record, so it is a 422 too.
        mismatch = Mismatch{std::nullopt,
                            invalid_type(doc, (std::string("struct ") + name).c_str()), doc.end()};
    }
    if (mismatch) {
        std::string text = "Failed to deserialize the JSON body into the target type: ";
        // Puts the key or index before the fault: {"id":5} is reported under "id: " and [5] under
        // "0: ".
        if (mismatch->at) {
            text += *mismatch->at + ": ";
        }
        text += json::ParseError{mismatch->message, json::position_at(body, mismatch->offset)}
                    .describe();
        return BodyRefusal{422, std::move(text)};
    }
    return record;
}

bool is_token_char(char c) {
    static const std::string_view specials = "()<>@,;:\\\"/[]?={} \t";
    // Bytes of 0x80 and above fail whether char is signed or not: as negative numbers they miss
    // the lower bound, otherwise the upper one.
    return c > 0x20 && c < 0x7F && specials.find(c) == std::string_view::npos;
}

}  // namespace

// Walks the header value once, with both helpers moving the shared index i. The parameters do not
// affect the answer but must be well formed: "application/json; charset=utf-8" passes, while
// "application/json;" fails because no name follows the semicolon.
bool is_json_media_type(std::string_view v) {
    size_t i = 0;
    auto token = [&] {
        size_t start = i;
        while (i < v.size() && is_token_char(v[i])) {
            ++i;
        }
        return v.substr(start, i - start);
    };
    auto skip_ows = [&] {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) {
            ++i;
        }
    };
    // Type and subtype are compared in lower case, so "Application/JSON" is accepted. Leading
    // white space is not skipped and leaves the type empty.
    std::string type = support::ascii_lower(token());
    if (type.empty() || i >= v.size() || v[i] != '/') {
        return false;
    }
    ++i;
    std::string subtype = support::ascii_lower(token());
    if (subtype.empty()) {
        return false;
    }
    skip_ows();
    while (i < v.size()) {
        if (v[i] != ';') {
            return false;
        }
        ++i;
        skip_ows();
        if (token().empty() || i >= v.size() || v[i] != '=') {
            return false;
        }
        ++i;
        if (i < v.size() && v[i] == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. This can step one past the end, hence the >= test after the loop.
                i += (v[i] == '\\') ? 2 : 1;
            }
            if (i >= v.size()) {
                return false;
            }
            ++i;
        } else if (token().empty()) {
            return false;
        }
        skip_ows();
    }
    // The length test asks for something before the suffix: "vnd.api+json" counts, a bare "+json"
    // does not.
    const bool json_suffix = subtype.size() > 5 && subtype.ends_with("+json");
    return type == "application" && (subtype == "json" || json_suffix);
}

BodyRefusal media_type_refusal() {
    return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRefusal buffer_refusal(bool over_limit, std::string_view reason) {
    // Only a body over the limit is a 413; any other failure to read it is a 400.
    return {over_limit ? 413u : 400u, "Failed to buffer the request body: " + std::string(reason)};
}

BodyRead<SubmitBody> read_submit_body(std::string_view body) {
    using B = SubmitBody;
    // Built on the first call and shared by later ones; the same holds for the other tables.
    static const std::vector<Field<B>> fields = {
        text("prompt", &B::prompt),
        text("source", &B::source, true),
    };
    return read_record(body, "SubmitBody", fields);
}

BodyRead<ClaimBody> read_claim_body(std::string_view body) {
    static const std::vector<Field<ClaimBody>> fields = {text("id", &ClaimBody::id)};
    return read_record(body, "ClaimBody", fields);
}

BodyRead<OutcomeBody> read_outcome_body(std::string_view body) {
    using B = OutcomeBody;
    // In the positional form only busy may be left off, so an array needs at least six elements,
    // with null for the optional ones without a value.
    static const std::vector<Field<B>> fields = {
        text("id", &B::id),
        boolean("success", &B::success),
        optional("message", &B::message),
        optional("prompt", &B::prompt),
        optional("source", &B::source),
        optional("script_excerpt", &B::script_excerpt),
        boolean("busy", &B::busy, true),
    };
    return read_record(body, "OutcomeBody", fields);
}

BodyRead<ProgressUpdateBody> read_progress_update_body(std::string_view body) {
    using B = ProgressUpdateBody;
    // No member may be left off the end here: the positional form takes exactly nine elements.
    static const std::vector<Field<B>> fields = {
        text("id", &B::id),
        text("stage", &B::stage),
        optional("message", &B::message),
        optional("step_index", &B::step_index),
        optional("step_total", &B::step_total),
        optional("step_name", &B::step_name),
        optional("prompt", &B::prompt),
        optional("source", &B::source),
        optional("success", &B::success),
    };
    return read_record(body, "ProgressUpdateBody", fields);
}

BodyRead<HeartbeatBody> read_heartbeat_body(std::string_view body) {
    using B = HeartbeatBody;
    // mod_version is the one optional member that may also be missing from the end of an array.
    static const std::vector<Field<B>> fields = {
        boolean("level_loaded", &B::level_loaded),
        boolean("player_vehicle_present", &B::player_vehicle_present),
        optional("mod_version", &B::mod_version, true),
    };
    return read_record(body, "HeartbeatBody", fields);
}

BodyRead<VoiceRouteBody> read_voice_route_body(std::string_view body) {
    using B = VoiceRouteBody;
    // bar_open may be absent and then keeps its default, but an explicit null is refused.
    static const std::vector<Field<B>> fields = {
        text("source", &B::source),
        boolean("bar_open", &B::bar_open, true),
    };
    return read_record(body, "VoiceRouteBody", fields);
}

}  // namespace loopback
