#include "support/secret_mask.h"

#include <algorithm>

#include "support/json_reader.h"

namespace support {

void SecretMask::set(const std::string& name, const std::string& value) {
    std::lock_guard g(m_);
    if (value.empty()) {
        values_.erase(name);
    } else {
        values_[name] = value;
    }
    std::vector<std::string> forms;
    for (const auto& [_, v] : values_) {
        forms.push_back(v);
        std::string quoted = json::quote(v);
        forms.push_back(quoted.substr(1, quoted.size() - 2));
    }
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    forms_ = std::make_shared<const std::vector<std::string>>(std::move(forms));
}

void SecretMask::apply(std::string& text) const {
    std::shared_ptr<const std::vector<std::string>> forms;
    {
        std::lock_guard g(m_);
        forms = forms_;
    }
    for (const auto& form : *forms) {
        for (size_t at = text.find(form); at != std::string::npos;
             at = text.find(form, at + kRedacted.size())) {
            text.replace(at, form.size(), kRedacted);
        }
    }
}

std::string SecretMask::applied(std::string_view text) const {
    std::string out(text);
    apply(out);
    return out;
}

SecretMask& secret_mask() {
    static SecretMask mask;
    return mask;
}

}  // namespace support
