/*
 * Gives the program its build commit as text, fixed by a macro when compiling.
 */
#include "OrvinaQuvaVideo/Entry/BuildInfo.h"

#ifndef ORVINA_BUILD_COMMIT
#define ORVINA_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace orvina::video {

std::string_view sdkBuildCommit() { return ORVINA_BUILD_COMMIT; }

}  // namespace orvina::video
