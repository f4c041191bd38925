#pragma once
// Reading batches of entries out of the event log from a byte offset.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace log_upload {

inline constexpr uint64_t kByteBudget = 921600;
// Longest text member an entry keeps whole.
inline constexpr size_t kTextFieldLimit = 65536;

struct BatchRead {
    std::vector<nlohmann::json> entries;
    std::vector<uint64_t> offsets;  // where each entry's line begins
    uint64_t next_offset = 0;
};

// The next entries of the log's complete lines from offset: blank and non-JSON lines passed
// over, at most entry_limit entries whose line lengths (plus one each) stay within byte_budget,
// the first entry always taken.
BatchRead read_batch(std::string_view log_bytes, uint64_t offset, uint64_t entry_limit,
                     uint64_t byte_budget);

// The same over the file's bytes from `start` (the smaller of offset and the file's length);
// `more_follows` says the buffer ends before the file does. `incomplete` tells the caller that
// the batch ran into the buffer's end and a longer read may change it.
struct TailBatchRead {
    BatchRead batch;
    bool incomplete = false;
};
TailBatchRead read_batch_in(std::string_view tail, uint64_t start, uint64_t offset,
                            uint64_t entry_limit, uint64_t byte_budget, bool more_follows);

// Every text member of an object longer than 65,536 bytes is cut on a character boundary, so
// that no entry of ours is too large to send for one long prompt or message.
void truncate_text_fields(nlohmann::json& value);

// The entries after the cursor that batches would still send. Never fails.
uint64_t count_queued_entries();

}  // namespace log_upload
