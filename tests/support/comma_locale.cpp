/*
 * Changes the locale of the whole process and checks that the decimal point really became a comma.
 * An installed locale is tried first; failing that, one is built and tried again. The old name is
 * kept so that a failure or the destructor can restore it.
 */
#include "support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

constexpr const char* kName = "de_DE.UTF-8";

bool decimal_comma() {
    const std::lconv* conv = std::localeconv();
    return conv != nullptr && std::strcmp(conv->decimal_point, ",") == 0;
}

}  // namespace

CommaLocale::CommaLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    // Copied, because later setlocale calls may overwrite the returned string.
    previous_ = current != nullptr ? current : "C";
    if (std::setlocale(LC_ALL, kName) != nullptr && decimal_comma()) {
        return;
    }
    compiled_.emplace();
    const std::string target = (compiled_->path() / kName).string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    // localedef warns and exits 1 on harmless issues; the setlocale below is the real check.
    (void)std::system(command.c_str());
    // Must come before the second setlocale, which looks in LOCPATH.
    locpath_.emplace("LOCPATH", compiled_->path().string());
    if (std::setlocale(LC_ALL, kName) == nullptr || !decimal_comma()) {
        error_ = "no comma locale: de_DE.UTF-8 is neither installed nor buildable with localedef";
        std::setlocale(LC_ALL, previous_.c_str());
    }
}

CommaLocale::~CommaLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
}

}  // namespace testsupport
