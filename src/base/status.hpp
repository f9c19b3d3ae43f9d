// Error values: `Status` is success or one failure with its code and its message; `Result<T>` is
// a value or a failing Status. Plain values; safe to use from any thread.
//
// The message texts are a contract: pages of the web application show them and read them, and
// they stand in the log. They read like the messages of Go's tools ("open PATH: permission
// denied", `Get "URL": ...`), the form the web application knows, so each keeps its wording
// to the letter. A caller adds its fixed prefix once ("upload request failed: ...").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

// What kind of failure a Status is, in Abseil's names, for a caller that must tell kinds apart
// (an endpoint choosing its answer) without reading the text, which stays the message.
enum class StatusCode {
  kOk,
  kCancelled,          // the caller's own stop
  kUnknown,            // any failure not told apart
  kInvalidArgument,    // what the caller sent cannot be used
  kDeadlineExceeded,   // no progress, or no end, in the time allowed
  kNotFound,
  kPermissionDenied,
  kResourceExhausted,  // no room now (too many under way): worth trying again later
  kUnavailable,        // a service or tool it needs is not there now
  kInternal,           // a rule of the program's own broken
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A failure with `message`, of kind kUnknown.
  explicit Status(std::string message) : Status(StatusCode::kUnknown, std::move(message)) {}
  // A failure of kind `code` (not kOk) with `message`.
  Status(StatusCode code, std::string message)
      : code_(code == StatusCode::kOk ? StatusCode::kInternal : code), message_(std::move(message)) {}

  bool ok() const { return !message_.has_value(); }
  StatusCode code() const { return code_; }
  // The failure's message; empty on success.
  const std::string& message() const { return message_ ? *message_ : empty(); }

  // The same failure with `prefix` before its message; success stays success.
  Status prefixed(std::string_view prefix) const {
    return ok() ? Status() : Status(code_, std::string(prefix) + *message_);
  }

 private:
  static const std::string& empty() {
    static const std::string none;
    return none;
  }
  StatusCode code_ = StatusCode::kOk;
  std::optional<std::string> message_;
};

inline Status cancelledError(std::string message) { return Status(StatusCode::kCancelled, std::move(message)); }
inline Status deadlineExceededError(std::string message) {
  return Status(StatusCode::kDeadlineExceeded, std::move(message));
}
inline Status resourceExhaustedError(std::string message) {
  return Status(StatusCode::kResourceExhausted, std::move(message));
}
inline Status unavailableError(std::string message) { return Status(StatusCode::kUnavailable, std::move(message)); }

template <typename... Args>
Status errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Status(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base

// A Status formats as its plain text form, as the log shows it: the message, or "<nil>" for
// success ("{}" in a log line is Go's "%v").
template <>
struct fmt::formatter<base::Status> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::Status& status, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(status.ok() ? std::string_view("<nil>") : status.message(), ctx);
  }
};

namespace base {

// Ends the process with a report: a Result's value was asked for where it holds an error.
[[noreturn]] void failedValueAccess(const Status& status);

// A value or a failing Status; never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  // `status` must be a failure: a Result without its value is one.
  Result(Status status) : state_(std::move(status)) {
    if (std::get<1>(state_).ok()) std::get<1>(state_) = Status("internal error: no value and no error");
  }

  bool ok() const { return state_.index() == 0; }
  // The value; asking for it from a failure is a programming error that ends the process.
  T& value() & { return checked(); }
  T&& value() && { return std::move(checked()); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  // Success, or the failure.
  Status status() const { return ok() ? Status() : std::get<1>(state_); }

 private:
  T& checked() {
    if (!ok()) failedValueAccess(std::get<1>(state_));
    return std::get<0>(state_);
  }
  std::variant<T, Status> state_;
};

// The system's description of errno value `err`, first letter in lower case
// ("no such file or directory").
std::string errnoText(int err);

// "OP PATH: reason" for errno value `err`, as in "open /x/yt-dlp: permission denied".
Status pathError(std::string_view op, std::string_view path, int err);

}  // namespace base
