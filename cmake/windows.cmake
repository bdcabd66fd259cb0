# The Windows build: the headless program, the parts of the link it serves ports with, and the
# tests that run there. No window, no pseudo-terminal, no host preload: those are Linux's.
set(ZQK_WINDOW OFF)
# Windows 7's API at least (CancelIoEx); no min/max macros in the way of std::min.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# MinGW's GCC 12 warns of string concatenations copying "9223372036854775810 or more bytes": a
# known false alarm of its string inlining, and the only warning of this build.
add_compile_options(-Wno-restrict)
if(ZQK_HARDEN)
  # MinGW's checked string and memory calls live in libssp.
  link_libraries(ssp)
endif()

# Header-only libraries, staged apart from /usr/include (its Linux headers would shadow MinGW's).
set(ZQK_STAGED_INCLUDE "" CACHE PATH "Folder with the staged CLI11, Boost and JSON headers")
foreach(library CLI11::CLI11 Boost::headers nlohmann_json::nlohmann_json)
  add_library(${library} INTERFACE IMPORTED)
  target_include_directories(${library} INTERFACE ${ZQK_STAGED_INCLUDE})
endforeach()

add_subdirectory(link)
add_subdirectory(sim)
add_subdirectory(app)

include(CTest)
if(BUILD_TESTING)
  # GoogleTest from its source (Debian's /usr/src/googletest), built with this compiler; it
  # names its targets GTest::gtest and so on itself.
  set(ZQK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZQK_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests/windows)
endif()

# The zip that scripts/windows.sh packs: the program, the README with the guides it links to, and
# the licence.
install(TARGETS zqk3907-sim RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME zqk3907-sim-${PROJECT_VERSION}-windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
