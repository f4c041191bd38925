#pragma once
// Errors are values: an operation yields its value or the error text that the caller shows or
// logs unchanged, with a small code beside it for callers that must branch on the cause.
#include <string>
#include <utility>
#include <variant>

namespace support {

struct Error {
    std::string text;
    // The errno-style cause (ENOENT, ...), or 0 where none was given. Callers branch on this,
    // never on the text, which is free to change with the wording shown to the user.
    int code = 0;
};

inline Error err(std::string text, int code = 0) {
    return Error{std::move(text), code};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }
    int error_code() const { return std::get<1>(v_).code; }
    Error take_error() && { return std::get<1>(std::move(v_)); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.text; }
    int error_code() const { return error_.code; }
    Error take_error() && { return std::move(error_); }
    void value() const {}

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace support

// Propagates an error from an expression yielding a Result, else yields its value (nothing for a
// Status), so that `auto x = QWISP_TRY(f());` and `QWISP_TRY(g());` both keep the happy path
// straight-line. A GNU statement expression, as GCC and Clang both take.
#define QWISP_TRY(expr)                                             \
    ({                                                              \
        auto&& qwisp_try_r_ = (expr);                               \
        if (!qwisp_try_r_.ok())                                     \
            return std::move(qwisp_try_r_).take_error();            \
        std::forward<decltype(qwisp_try_r_)>(qwisp_try_r_).value(); \
    })

// Binds the value of a Result or propagates its error.
#define QWISP_TRY_ASSIGN(lhs, expr)                                       \
    auto QWISP_CONCAT_(qwisp_r_, __LINE__) = (expr);                      \
    if (!QWISP_CONCAT_(qwisp_r_, __LINE__).ok())                          \
        return std::move(QWISP_CONCAT_(qwisp_r_, __LINE__)).take_error(); \
    lhs = std::move(QWISP_CONCAT_(qwisp_r_, __LINE__)).value()
#define QWISP_CONCAT_INNER_(a, b) a##b
#define QWISP_CONCAT_(a, b) QWISP_CONCAT_INNER_(a, b)
