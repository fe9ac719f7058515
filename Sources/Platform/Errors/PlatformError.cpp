/*
 * Turns failures of different libraries into one form, a domain, a code and texts:
 * throwSystemError raises errno failures as PlatformError, and describeForeignError reads an
 * exception back by testing its type, the pointer form rethrowing it first to reach the same
 * tests.
 */
#include "Platform/Errors/PlatformError.h"

#include <boost/system/system_error.hpp>
#include <cstring>
#include <system_error>

namespace orvina::platform {

PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description)
    : std::runtime_error(description),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)) {}

ForeignErrorInfo describeForeignError(const std::exception& error) {
  if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) {
    return {platform->domain(), platform->code(), platform->description(),
            platform->domain() + " error " + std::to_string(platform->code())};
  }
  // boost::system::system_error derives from std::runtime_error, not from std::system_error, so
  // the std test below would miss it and the code would be lost.
  if (const auto* boostError = dynamic_cast<const boost::system::system_error*>(&error)) {
    const auto& ec = boostError->code();
    return {ec.category().name(), ec.value(), ec.message(),
            std::string(ec.category().name()) + " error " + std::to_string(ec.value())};
  }
  if (const auto* stdError = dynamic_cast<const std::system_error*>(&error)) {
    const auto& ec = stdError->code();
    return {ec.category().name(), ec.value(), ec.message(),
            std::string(ec.category().name()) + " error " + std::to_string(ec.value())};
  }
  return {"std", 0, error.what(), "std::exception"};
}

ForeignErrorInfo describeForeignError(const std::exception_ptr& error) {
  try {
    // A null pointer throws nothing and leaves through the last return, as a non-std exception
    // does: domain "unknown", code 0.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeForeignError(e);
  } catch (...) {
  }
  return {"unknown", 0, "", "unknown error"};
}

void throwSystemError(int errorNumber, const std::string& what) {
  throw PlatformError("posix", errorNumber, what + ": " + std::strerror(errorNumber));
}

}  // namespace orvina::platform
