// Placeholder bodies so that the library links while the module is written.
#include "log_upload/uploader.h"

namespace log_upload {
void start_uploader() {}
void flush_log_upload_on_exit() {}
}  // namespace log_upload
