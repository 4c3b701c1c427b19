// Error answers: every failure becomes {code, message, requestId} with a
// Chinese message. Throw ApiError (or use the helpers) anywhere in a handler;
// the request's transaction is rolled back.
#pragma once

#include <stdexcept>
#include <string>

namespace orv::svc {

struct ApiError : std::runtime_error {
    int status;
    std::string code;
    std::string message;
    ApiError(int status_, std::string code_, std::string message_)
        : std::runtime_error(code_), status(status_), code(std::move(code_)), message(std::move(message_)) {}
};

// 400 with code VALIDATION_FAILED (or the given code).
[[noreturn]] inline void bad_request(std::string message, std::string code = "VALIDATION_FAILED") {
    throw ApiError(400, std::move(code), std::move(message));
}
// 401: only "no or expired session".
[[noreturn]] inline void unauthorized() { throw ApiError(401, "UNAUTHORIZED", "登录已失效，请重新登录"); }
// 403: signed in but not allowed.
[[noreturn]] inline void forbidden(std::string message = "没有权限执行此操作", std::string code = "FORBIDDEN") {
    throw ApiError(403, std::move(code), std::move(message));
}
[[noreturn]] inline void not_found(std::string message = "请求的数据不存在", std::string code = "NOT_FOUND") {
    throw ApiError(404, std::move(code), std::move(message));
}
[[noreturn]] inline void conflict(std::string message, std::string code = "CONFLICT") {
    throw ApiError(409, std::move(code), std::move(message));
}
[[noreturn]] inline void unprocessable(std::string message, std::string code = "UNPROCESSABLE") {
    throw ApiError(422, std::move(code), std::move(message));
}
[[noreturn]] inline void too_many(std::string message = "操作过于频繁，请稍后再试") {
    throw ApiError(429, "RATE_LIMITED", std::move(message));
}

}  // namespace orv::svc
