// Placeholder bodies so that the library links while the module is written.
#include "log_upload/wake.h"

namespace log_upload {
support::Notifier& upload_notify() {
    static support::Notifier n;
    return n;
}
void reset_backoff_and_wake() {}
void request_upload_soon() {}
void kick_log_upload() {}
}  // namespace log_upload
