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
