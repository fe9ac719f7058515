# Compiler launcher, warnings and sanitizers for the project's own targets.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(QUVA_SANITIZE AND QUVA_SANITIZE_THREAD)
  message(FATAL_ERROR "QUVA_SANITIZE and QUVA_SANITIZE_THREAD cannot be combined: use two build trees")
endif()
if(QUVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # clang 14's function check (part of its "undefined") cannot compile coroutines ("cannot represent
  # a difference across sections"); g++ has no such check.
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUVA_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ warns (-Wtsan) that ThreadSanitizer does not model std::atomic_thread_fence, which Asio
  # puts around every handler it runs (std_fenced_block). The hand-over of a handler between
  # threads goes through the scheduler's mutex, which the sanitizer does see, so the fence hides
  # no ordering it needs: the warning is about Asio's headers, not about a race.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-tsan>)
endif()

# lld links the large sanitized programs several times faster than the default linker, and the
# links of the test and benchmark programs are a fair share of a build on a cold compiler cache.
# It links only clang's Debug programs (the sanitized and fuzz trees). From -O2 on, g++
# splits functions into a hot and a cold part and can leave a cold part empty, with an unwind entry
# (FDE) that covers no byte at the address of the code the linker puts next. lld 14 (Debian 12's)
# can keep that empty FDE in the unwinder's search table instead of the real one, and an exception
# thrown through the code there then calls abort (the optimised emulator died so at every closed
# HTTPS connection). GNU ld, the default, leaves empty FDEs out of the table. clang at -O0 emits no
# empty FDE, but optimised it can (a function whose body is unreachable is empty), so optimised
# clang programs take the default linker too. scripts/check-unwind-tables.pl checks every linked
# binary of the trees scripts/test.sh builds, the few optimised files of the Debug trees included.
find_program(QUVA_LLD ld.lld)
if(QUVA_LLD)
  add_link_options($<$<AND:$<CXX_COMPILER_ID:Clang>,$<CONFIG:Debug>>:-fuse-ld=lld>)
endif()

# A compact tree for running the tests, as scripts/test.sh builds them: debug information as line
# tables only (sanitizer reports and backtraces keep function, file and line, inlined frames too, but
# a debugger has no types or local variables), programs linked at a fixed address and thin static
# libraries. Its trees take a fraction of the disk and link faster. A developer's own tree keeps full
# debug information unless asked.
option(QUVA_COMPACT_TREE "Line tables only (-g1), fixed-address programs and thin static libraries" OFF)
if(QUVA_COMPACT_TREE)
  # After the build type's -g on the command line, so it wins.
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  # Most of a sanitized program is the checks' static data and, in a position-independent program,
  # one dynamic relocation (24 bytes) per pointer in it: a third of each test program. Programs
  # linked at a fixed address need none. The sanitizers work the same either way.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # Static libraries that point at their objects instead of holding a second copy of them.
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Relative debug paths (ccache understands this flag), so that a clone in another folder reuses the
# compiler cache.
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Warnings as errors apply to our own targets only; third-party headers come in as SYSTEM.
function(quva_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror -Wnon-virtual-dtor -Wimplicit-fallthrough
    # g++ 12 at -O3 reports false -Wrestrict overlaps inside std::string (GCC bug 105329).
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local -Wno-restrict>
    # g++ 12 with optimisation (-O2 and above) reports a false -Wmismatched-new-delete on Asio's
    # coroutine frames: the frame's class-specific operator delete (boost::asio::detail::
    # awaitable_frame_base, which recycles frames) is said to free memory from a mismatched
    # allocation function, though the same class's operator new made it. It stops RelWithDebInfo,
    # Release and MinSizeRel builds (RealtimeSessionService.cpp among others).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# One library per area: sources are listed by the area's CMakeLists.
function(quva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quva_target_warnings(${name})
endfunction()
