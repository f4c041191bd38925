// The walk of a model file's layout: whisper.cpp believes every count and size in the file, so a
// damaged one can make it divide by zero, write past its arrays or ask for gigabytes.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "support/fs.h"
#include "voice/model.h"

namespace voice::model {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
// Every published Whisper model, tiny to large-v3 and turbo, has these.
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kFftBins = 201;
// Far beyond any real token or tensor name, far below what could hurt.
constexpr int32_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 128;
constexpr int32_t kMaxDims = 3;
// Tensor types: 32- and 16-bit floats, as whisper.cpp's converter writes them.
constexpr int32_t kF32 = 0;
constexpr int32_t kF16 = 1;

support::Error bad(const std::string& what) {
    return support::err("not a usable speech model: " + what);
}

support::Error out_of_range(const char* field, int64_t value) {
    return bad(std::string(field) + " " + std::to_string(value));
}

// Reads forward through the file in large steps; the weights themselves are skipped unread.
class Reader {
  public:
    Reader(int fd, uint64_t size) : fd_(fd), size_(size), buf_(64 * 1024) {}

    uint64_t left() const { return size_ - pos_; }

    support::Result<int32_t> i32() {
        int32_t v = 0;
        QWISP_TRY(take(&v, sizeof v));
        return v;
    }

    support::Result<std::string> text(size_t n) {
        std::string s(n, '\0');
        QWISP_TRY(take(s.data(), n));
        return s;
    }

    support::Status skip(uint64_t n) {
        if (n > left()) {
            return bad("the file ends early");
        }
        pos_ += n;
        return {};
    }

  private:
    // n is at most the buffer's size.
    support::Status take(void* out, size_t n) {
        if (n > left()) {
            return bad("the file ends early");
        }
        if (pos_ < start_ || pos_ + n > start_ + filled_) {
            QWISP_TRY(fill());
        }
        std::memcpy(out, buf_.data() + (pos_ - start_), n);
        pos_ += n;
        return {};
    }

    support::Status fill() {
        start_ = pos_;
        filled_ = 0;
        const size_t want = left() < buf_.size() ? static_cast<size_t>(left()) : buf_.size();
        while (filled_ < want) {
            const int64_t n =
                platform::read_at(fd_, buf_.data() + filled_, want - filled_, start_ + filled_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return support::err(support::os_error_text(errno));
            }
            if (n == 0) {
                return bad("the file ends early");  // shorter than its size said
            }
            filled_ += static_cast<size_t>(n);
        }
        return {};
    }

    int fd_;
    uint64_t size_;
    uint64_t pos_ = 0;
    uint64_t start_ = 0;  // the buffer's place in the file
    size_t filled_ = 0;
    std::vector<char> buf_;
};

struct Dimensions {
    int32_t vocab, audio_ctx, audio_state, audio_heads, audio_layers;
    int32_t text_ctx, text_state, text_heads, text_layers, mels, ftype;
};

support::Result<Dimensions> read_dimensions(Reader& in) {
    QWISP_TRY_ASSIGN(int32_t magic, in.i32());
    if (static_cast<uint32_t>(magic) != kMagic) {
        return bad("no ggml magic");
    }
    Dimensions d{};
    struct Field {
        const char* name;
        int32_t* value;
        int32_t min, max;
    };
    // In the file's order; the ranges span the published models, the test models' narrow width
    // included.
    const Field fields[] = {
        {"vocabulary size", &d.vocab, 51864, 51866},
        {"audio context", &d.audio_ctx, kAudioCtx, kAudioCtx},
        {"audio width", &d.audio_state, 1, 1280},
        {"audio heads", &d.audio_heads, 1, 20},
        {"audio layers", &d.audio_layers, 1, 32},
        {"text context", &d.text_ctx, kTextCtx, kTextCtx},
        {"text width", &d.text_state, 1, 1280},
        {"text heads", &d.text_heads, 1, 20},
        {"text layers", &d.text_layers, 1, 32},
        {"mel bands", &d.mels, 80, 128},
        {"tensor type", &d.ftype, kF32, kF16},
    };
    for (const Field& f : fields) {
        QWISP_TRY_ASSIGN(*f.value, in.i32());
        if (*f.value < f.min || *f.value > f.max) {
            return out_of_range(f.name, *f.value);
        }
    }
    if (d.mels != 80 && d.mels != 128) {
        return out_of_range("mel bands", d.mels);
    }
    if (d.text_state != d.audio_state) {
        return out_of_range("text width", d.text_state);
    }
    if (d.audio_state % d.audio_heads != 0) {
        return out_of_range("audio heads", d.audio_heads);
    }
    if (d.text_state % d.text_heads != 0) {
        return out_of_range("text heads", d.text_heads);
    }
    return d;
}

support::Status check_filters_and_vocabulary(Reader& in, const Dimensions& d) {
    QWISP_TRY_ASSIGN(int32_t bands, in.i32());
    QWISP_TRY_ASSIGN(int32_t bins, in.i32());
    if (bands != d.mels) {
        return out_of_range("mel filter bands", bands);
    }
    if (bins != kFftBins) {
        return out_of_range("mel filter bins", bins);
    }
    QWISP_TRY(in.skip(uint64_t{4} * static_cast<uint64_t>(bands) * static_cast<uint64_t>(bins)));

    QWISP_TRY_ASSIGN(int32_t tokens, in.i32());
    if (tokens < 0 || tokens > d.vocab) {
        return out_of_range("token count", tokens);
    }
    for (int32_t i = 0; i < tokens; ++i) {
        QWISP_TRY_ASSIGN(int32_t bytes, in.i32());
        if (bytes < 0 || bytes > kMaxTokenBytes) {
            return out_of_range("token length", bytes);
        }
        QWISP_TRY(in.skip(static_cast<uint64_t>(bytes)));
    }
    return {};
}

// Each tensor once, as many as the dimensions call for, and nothing after the last.
support::Status check_tensors(Reader& in, const Dimensions& d) {
    const int64_t expected = 11 + 15 * int64_t{d.audio_layers} + 24 * int64_t{d.text_layers};
    std::set<std::string> names;
    while (in.left() > 0) {
        QWISP_TRY_ASSIGN(int32_t dims, in.i32());
        QWISP_TRY_ASSIGN(int32_t name_bytes, in.i32());
        QWISP_TRY_ASSIGN(int32_t type, in.i32());
        if (dims < 1 || dims > kMaxDims) {
            return out_of_range("tensor dimensions", dims);
        }
        if (name_bytes < 1 || name_bytes > kMaxNameBytes) {
            return out_of_range("tensor name length", name_bytes);
        }
        if (type != kF32 && type != kF16) {
            return out_of_range("tensor type", type);
        }
        // whisper.cpp counts elements in 32 bits.
        int64_t elements = 1;
        for (int32_t i = 0; i < dims; ++i) {
            QWISP_TRY_ASSIGN(int32_t extent, in.i32());
            elements *= extent;
            if (extent < 1 || elements > INT32_MAX) {
                return out_of_range("tensor extent", extent);
            }
        }
        QWISP_TRY_ASSIGN(std::string name, in.text(static_cast<size_t>(name_bytes)));
        if (!names.insert(name).second) {
            return bad("tensor " + name + " twice");
        }
        if (static_cast<int64_t>(names.size()) > expected) {
            return out_of_range("tensor count", static_cast<int64_t>(names.size()));
        }
        QWISP_TRY(in.skip(static_cast<uint64_t>(elements) * (type == kF32 ? 4 : 2)));
    }
    if (static_cast<int64_t>(names.size()) != expected) {
        return out_of_range("tensor count", static_cast<int64_t>(names.size()));
    }
    return {};
}

}  // namespace

support::Status check_layout(int fd, uint64_t size) {
    Reader in(fd, size);
    QWISP_TRY_ASSIGN(Dimensions d, read_dimensions(in));
    QWISP_TRY(check_filters_and_vocabulary(in, d));
    return check_tensors(in, d);
}

}  // namespace voice::model
