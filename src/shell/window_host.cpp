/*
 * Turns a page's request, given as a plugin name and an operation name, into a reply in JSON text.
 * The restart operation is handled first and needs no window; the window operations are looked up
 * in a constant table whose entries read the back end through its virtual calls. A false result
 * means the reply was left untouched.
 */
#include "shell/window_host.h"

#include <string_view>

#include "shell/page_calls.h"
#include "support/json_reader.h"

namespace shell {
namespace {

std::string flag(bool b) {
    return b ? "true" : "false";
}

// A window of 800 by 600 gives {"width":800,"height":600}.
std::string size_json(WindowSize s) {
    return "{\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
           "}";
}

}  // namespace

bool WindowHost::answer(const std::string& plugin, const std::string& op, CommandReply& r) {
    if (plugin == "process" && op == "restart") {
        // Replies before restarting, because restart closes the window that the page is waiting
        // in.
        r.resolve("null");
        restart();
        return true;
    }
    if (plugin != "window" || !has_window()) {
        return false;
    }
    // A plain function pointer suffices since the lambdas capture nothing, and it lets the table
    // be constexpr. The lambda that returns a literal must name std::string as its return type, or
    // its type would not convert to this pointer.
    struct Operation {
        std::string_view name;
        std::string (*reply)(const WindowHost&);
    };
    // The window's close, maximise and minimise buttons are answered as there on every back end.
    static constexpr Operation kOperations[] = {
        {"get_all_windows", [](const WindowHost&) -> std::string { return "[\"main\"]"; }},
        {"title", [](const WindowHost& h) { return support::json::quote(h.title()); }},
        {"scale_factor",
         [](const WindowHost& h) {
             // Passes on the int or the double as stored, so a whole-step scale is not turned into
             // a fraction on the way.
             return std::visit([](auto f) { return dump_json(f); }, h.scale_factor());
         }},
        {"inner_size", [](const WindowHost& h) { return size_json(h.inner_size()); }},
        {"outer_size", [](const WindowHost& h) { return size_json(h.outer_size()); }},
        {"is_maximized", [](const WindowHost& h) { return flag(h.is_maximized()); }},
        {"is_minimized", [](const WindowHost& h) { return flag(h.is_minimized()); }},
        {"is_fullscreen", [](const WindowHost& h) { return flag(h.is_fullscreen()); }},
        {"is_always_on_top", [](const WindowHost& h) { return flag(h.is_always_on_top()); }},
        {"is_focused", [](const WindowHost& h) { return flag(h.is_focused()); }},
        {"is_visible", [](const WindowHost& h) { return flag(h.is_visible()); }},
        {"is_resizable", [](const WindowHost& h) { return flag(h.is_resizable()); }},
        {"is_decorated", [](const WindowHost& h) { return flag(h.is_decorated()); }},
        {"is_enabled", [](const WindowHost& h) { return flag(h.is_enabled()); }},
        {"is_closable", [](const WindowHost&) { return flag(true); }},
        {"is_maximizable", [](const WindowHost&) { return flag(true); }},
        {"is_minimizable", [](const WindowHost&) { return flag(true); }},
    };
    // A linear search by exact name; a new operation needs just a new table row.
    for (const Operation& o : kOperations) {
        if (o.name == op) {
            r.resolve(o.reply(*this));
            return true;
        }
    }
    return false;
}

}  // namespace shell
