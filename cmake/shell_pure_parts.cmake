# The shell's parts that are plain C++ (with GLib at most): the page
# scheme's request handling and the command bridge's argument and
# permission logic, with their unit tests. The window, the web view and the
# GTK-bound tests are left to the normal build. The WebKit headers are only
# there because the shared GLib handle header names WebKit's types.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SHELL_PURE_DEPS REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 webkit2gtk-4.1 libbrotlidec libbrotlienc)
find_package(nlohmann_json 3 REQUIRED)

set(QZ_SHELL_DIR ${PROJECT_SOURCE_DIR}/shell)
add_library(qz_shell_pure STATIC
  ${QZ_SHELL_DIR}/asset_table.cc
  ${QZ_SHELL_DIR}/content_type.cc
  ${QZ_SHELL_DIR}/page_request.cc
  ${QZ_SHELL_DIR}/utf8_lossy.cc
  ${QZ_SHELL_DIR}/bridge/command_args.cc
  ${QZ_SHELL_DIR}/bridge/dispatcher.cc
  ${QZ_SHELL_DIR}/bridge/greet.cc
  ${QZ_SHELL_DIR}/bridge/ipc_request.cc
  ${QZ_SHELL_DIR}/bridge/permission_grant.cc
  ${QZ_SHELL_DIR}/bridge/reveal_paths.cc
  ${QZ_SHELL_DIR}/bridge/url_scope.cc)
target_include_directories(qz_shell_pure PUBLIC ${QZ_SHELL_DIR} ${QZ_SHELL_DIR}/bridge ${PROJECT_SOURCE_DIR})
target_link_libraries(qz_shell_pure PUBLIC PkgConfig::SHELL_PURE_DEPS nlohmann_json::nlohmann_json)

if(QZ_SANITIZE)
  # The tests read the real panel documents through the generated asset
  # table, made by the same tool and the same documents as in the program.
  add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cc)
  target_link_libraries(embed_assets PRIVATE PkgConfig::SHELL_PURE_DEPS)
  file(GLOB_RECURSE QZ_PURE_WEB_DOCUMENTS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/src/*.html ${PROJECT_SOURCE_DIR}/src/*.css ${PROJECT_SOURCE_DIR}/src/*.js)
  list(FILTER QZ_PURE_WEB_DOCUMENTS EXCLUDE REGEX "\\.test\\.")
  list(TRANSFORM QZ_PURE_WEB_DOCUMENTS PREPEND ${PROJECT_SOURCE_DIR}/src/ OUTPUT_VARIABLE QZ_PURE_WEB_DOCUMENT_PATHS)
  set(QZ_PURE_ASSET_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cc)
  add_custom_command(
    OUTPUT ${QZ_PURE_ASSET_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND embed_assets ${QZ_PURE_ASSET_SOURCE} ${PROJECT_SOURCE_DIR}/src ${QZ_PURE_WEB_DOCUMENTS}
    DEPENDS embed_assets ${QZ_PURE_WEB_DOCUMENT_PATHS}
    VERBATIM)

  add_executable(qz_shell_pure_tests
    ${QZ_PURE_ASSET_SOURCE}
    ${QZ_SHELL_DIR}/content_type_test.cc
    ${QZ_SHELL_DIR}/page_request_test.cc
    ${QZ_SHELL_DIR}/bridge/dispatcher_test.cc
    ${QZ_SHELL_DIR}/bridge/greet_test.cc
    ${QZ_SHELL_DIR}/bridge/ipc_request_test.cc
    ${QZ_SHELL_DIR}/bridge/outcome_test.cc
    ${QZ_SHELL_DIR}/bridge/permission_grant_test.cc
    ${QZ_SHELL_DIR}/bridge/reveal_paths_test.cc
    ${QZ_SHELL_DIR}/bridge/url_scope_test.cc)
  target_link_libraries(qz_shell_pure_tests PRIVATE qz_shell_pure GTest::gtest_main)
  gtest_discover_tests(qz_shell_pure_tests DISCOVERY_TIMEOUT 60)
endif()
