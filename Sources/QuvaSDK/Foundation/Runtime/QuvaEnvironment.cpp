/*
 * Picks the base URL that requests of a region go to. The two lookups differ for global alone,
 * since china yields chinaApiBaseUrl from both.
 */
#include "QuvaSDK/Foundation/Runtime/QuvaEnvironment.h"

#include "Platform/Settings/Settings.h"

namespace quva {

std::string apiBaseURL(QuvaEnvironment environment, const orvina::platform::Settings& settings) {
  return environment == QuvaEnvironment::china ? settings.chinaApiBaseUrl : settings.globalApiBaseUrl;
}

std::string realtimeApiBaseURL(QuvaEnvironment environment, const orvina::platform::Settings& settings) {
  return environment == QuvaEnvironment::china ? settings.chinaApiBaseUrl : settings.globalRealtimeApiBaseUrl;
}

}  // namespace quva
