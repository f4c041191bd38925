#include <windows.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "support/thread.h"

namespace support {

void name_this_thread(const std::string& name) noexcept {
    // SetThreadDescription came with Windows 10 1607: looked up, so older systems and wine
    // builds without it still run.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) {
        return;
    }
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) {
        return;
    }
    // Our thread names are ASCII; a fixed buffer keeps this call free of allocation.
    wchar_t wide[64] = {};
    for (std::size_t i = 0; i < name.size() && i + 1 < std::size(wide); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        wide[i] = c < 0x80 ? static_cast<wchar_t>(c) : L'?';
    }
    (void)set(GetCurrentThread(), wide);
}

}  // namespace support
