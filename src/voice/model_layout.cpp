// The walk of a model file's layout: whisper.cpp believes every count and size in the file, so a
// damaged one can make it divide by zero, write past its arrays or ask for gigabytes.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/fs.h"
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
                return support::err(platform::os_error_text(errno));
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

// What whisper.cpp allocates for one tensor before it reads it: the file must hold the same.
struct Shape {
    int64_t extents[kMaxDims];
    int32_t type;
};

// Every tensor whisper.cpp makes for these dimensions, by name. It allocates them from the
// header alone, so a tensor of another name, shape or type is refused after the memory is taken;
// matching them all here also makes the file at least as large as what the weights take.
std::map<std::string, Shape> expected_tensors(const Dimensions& d) {
    const int64_t s = d.audio_state;  // the text width is the same
    const int32_t big = d.ftype;      // the weight matrices and convolutions
    std::map<std::string, Shape> t;
    auto add = [&](const std::string& name, std::initializer_list<int64_t> extents, int32_t type) {
        Shape shape{{1, 1, 1}, type};
        size_t i = 0;
        for (int64_t e : extents) {
            shape.extents[i++] = e;
        }
        t[name] = shape;
    };
    auto norm = [&](const std::string& prefix) {
        add(prefix + ".weight", {s}, kF32);
        add(prefix + ".bias", {s}, kF32);
    };
    auto attention = [&](const std::string& prefix) {
        for (const char* part : {".query", ".key", ".value", ".out"}) {
            add(prefix + part + ".weight", {s, s}, big);
        }
        for (const char* part : {".query", ".value", ".out"}) {
            add(prefix + part + ".bias", {s}, kF32);
        }
    };
    auto block = [&](const std::string& prefix) {
        attention(prefix + ".attn");
        norm(prefix + ".attn_ln");
        norm(prefix + ".mlp_ln");
        add(prefix + ".mlp.0.weight", {s, 4 * s}, big);
        add(prefix + ".mlp.0.bias", {4 * s}, kF32);
        add(prefix + ".mlp.2.weight", {4 * s, s}, big);
        add(prefix + ".mlp.2.bias", {s}, kF32);
    };
    add("encoder.positional_embedding", {s, d.audio_ctx}, kF32);
    add("encoder.conv1.weight", {3, d.mels, s}, big);
    add("encoder.conv1.bias", {1, s}, kF32);
    add("encoder.conv2.weight", {3, s, s}, big);
    add("encoder.conv2.bias", {1, s}, kF32);
    norm("encoder.ln_post");
    for (int32_t i = 0; i < d.audio_layers; ++i) {
        block("encoder.blocks." + std::to_string(i));
    }
    add("decoder.positional_embedding", {s, d.text_ctx}, kF32);
    add("decoder.token_embedding.weight", {s, d.vocab}, big);
    norm("decoder.ln");
    for (int32_t i = 0; i < d.text_layers; ++i) {
        const std::string prefix = "decoder.blocks." + std::to_string(i);
        block(prefix);
        attention(prefix + ".cross_attn");
        norm(prefix + ".cross_attn_ln");
    }
    return t;
}

std::string shape_text(const int64_t (&extents)[kMaxDims], int32_t type) {
    return std::string("[") + std::to_string(extents[0]) + ", " + std::to_string(extents[1]) +
           ", " + std::to_string(extents[2]) + "] " + (type == kF32 ? "f32" : "f16");
}

// Each tensor once, each of them, with the name, shape and type the dimensions call for, and
// nothing after the last.
support::Status check_tensors(Reader& in, const Dimensions& d) {
    const std::map<std::string, Shape> expected = expected_tensors(d);
    std::set<std::string> seen;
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
        int64_t extents[kMaxDims] = {1, 1, 1};
        int64_t elements = 1;
        for (int32_t i = 0; i < dims; ++i) {
            QWISP_TRY_ASSIGN(int32_t extent, in.i32());
            extents[i] = extent;
            elements *= extent;
            // whisper.cpp counts elements in 32 bits.
            if (extent < 1 || elements > INT32_MAX) {
                return out_of_range("tensor extent", extent);
            }
        }
        QWISP_TRY_ASSIGN(std::string name, in.text(static_cast<size_t>(name_bytes)));
        const auto want = expected.find(name);
        if (want == expected.end()) {
            return bad("unknown tensor " + name);
        }
        if (!seen.insert(name).second) {
            return bad("tensor " + name + " twice");
        }
        // The library ignores extents of 1 past the tensor's own dimensions, as this does.
        if (!std::equal(std::begin(extents), std::end(extents), std::begin(want->second.extents)) ||
            type != want->second.type) {
            return bad("tensor " + name + " is " + shape_text(extents, type) + ", not " +
                       shape_text(want->second.extents, want->second.type));
        }
        QWISP_TRY(in.skip(static_cast<uint64_t>(elements) * (type == kF32 ? 4 : 2)));
    }
    if (seen.size() != expected.size()) {
        return out_of_range("tensor count", static_cast<int64_t>(seen.size()));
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
