#pragma once

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace quva::testing {

// Runs `operation` and checks that it throws a QuvaError with exactly this code and message, and
// neither business code nor HTTP status.
inline void expectQuvaError(const std::function<void()>& operation, QuvaErrorCode code, std::string_view message) {
  try {
    operation();
    ADD_FAILURE() << "expected the error: " << message;
  } catch (const QuvaError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
    EXPECT_FALSE(error.apiCode());
    EXPECT_FALSE(error.httpStatus());
  }
}

}  // namespace quva::testing

namespace quva::testing {

// The QuvaError that `error` holds; a test failure (and an "INTERNAL_ERROR" stand-in) for anything
// else, or for no error at all.
inline QuvaError quvaErrorOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    ADD_FAILURE() << "no error";
  } catch (const QuvaError& quva) {
    return quva;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a QuvaError: " << other.what();
  }
  return QuvaError(QuvaErrorCode::internalError, "");
}

}  // namespace quva::testing
