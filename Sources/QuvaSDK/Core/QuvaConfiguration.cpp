/*
 * Stores the settings of a client and checks the key on request. Trimming happens once, at
 * construction, so a key of only white space is kept as empty and validate() rejects it.
 */
#include "QuvaSDK/Core/QuvaConfiguration.h"

#include "QuvaSDK/Foundation/Errors/QuvaError.h"

#include "Platform/Text/Text.h"

namespace quva {

QuvaConfiguration::QuvaConfiguration(std::string_view apiKey, QuvaEnvironment environment,
                                     QuvaLoggerOption loggerOptions)
    : apiKey_(orvina::text::trimmed(apiKey)), environment_(environment), loggerOptions_(loggerOptions) {}

void QuvaConfiguration::validate() const {
  if (apiKey_.empty()) throw QuvaError(QuvaErrorCode::invalidAPIKey, std::string(kEmptyApiKeyMessage));
}

}  // namespace quva
