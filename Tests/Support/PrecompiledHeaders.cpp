// The translation unit that compiles the shared precompiled test headers (see Tests/CMakeLists.txt);
// the suites reuse its result and link nothing from it.
