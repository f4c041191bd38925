#pragma once
// Opens URLs and folders with the desktop's default handler (never through a shell string).
#include <filesystem>
#include <string>

#include "support/result.h"

namespace shell {

support::Status open_url(const std::string& url);
support::Status open_path(const std::filesystem::path& path);

}  // namespace shell
