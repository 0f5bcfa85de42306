# The macOS build: QuelmFinderSync.appex as a real Finder Sync extension, with the platform
# implemented over Foundation, AppKit and FinderSync (src/platform/apple/*.mm) and the
# principal class QuelmFinderExtension (src/extension/apple/*.mm). See docs/macos.md.
#
# Included by the top-level CMakeLists.txt right after its options, before any target is
# made; does nothing on other systems. The settings below apply to the targets made after
# it; the bundle's own steps run once every target exists (deferred to the end of the
# top-level directory).
if(NOT APPLE)
  return()
endif()

# The architectures and the deployment target are set before project(), in the top-level
# CMakeLists.txt. Several architectures ("x86_64;arm64") make a universal bundle, when the
# three libraries are built for each of them too (docs/macos.md).
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is empty; it is the Info dictionary's "
    "LSMinimumSystemVersion (14.0 or later)")
endif()

# The bundle is laid out by hand: the executable goes straight into Contents/MacOS of
# build/QuelmFinderSync.appex, and the Info dictionary and signature beside it. Generators
# that put each configuration's executable into a directory of its own (Xcode, Ninja
# Multi-Config) would leave it outside the bundle.
get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multi_config)
  message(FATAL_ERROR "The macOS build needs a single-configuration generator (Unix Makefiles "
    "or Ninja), not ${CMAKE_GENERATOR}: see docs/macos.md")
endif()

set(QUELM_CODESIGN_IDENTITY "-" CACHE STRING
  "codesign identity that signs the extension, of the team QUELM_TEAM_ID; \"-\" signs ad hoc")
option(QUELM_CODESIGN_HARDENED_RUNTIME
  "Sign with the hardened runtime (--options runtime), which notarization requires" ON)
option(QUELM_CODESIGN_TIMESTAMP
  "Sign with a secure timestamp from Apple's server (--timestamp), which notarization requires"
  ON)

# The options every bundle of this build is signed with, beside --sign and --entitlements.
# A real identity signs for distribution: with the hardened runtime and a secure timestamp
# unless turned off. An ad hoc signature can be neither notarized nor timestamped.
set(QUELM_CODESIGN_OPTIONS --force)
if(QUELM_CODESIGN_IDENTITY STREQUAL "-")
  list(APPEND QUELM_CODESIGN_OPTIONS --timestamp=none)
else()
  if(QUELM_CODESIGN_HARDENED_RUNTIME)
    list(APPEND QUELM_CODESIGN_OPTIONS --options runtime)
  endif()
  if(QUELM_CODESIGN_TIMESTAMP)
    list(APPEND QUELM_CODESIGN_OPTIONS --timestamp)
  else()
    list(APPEND QUELM_CODESIGN_OPTIONS --timestamp=none)
  endif()
endif()

enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)

# Objective-C++ sources use automatic reference counting. Every source and the link are
# restricted to the API that app extensions may use.
add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc> -fapplication-extension)
add_link_options(-fapplication-extension)

function(quelm_configure_macos_bundle)
  target_link_libraries(quelm_platform PUBLIC
    "-framework Foundation" "-framework AppKit" "-framework FinderSync")

  # The principal class is compiled into the executable itself, so that the Objective-C
  # runtime knows it from the start.
  file(GLOB principal_class_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/extension/apple/*.mm")
  target_sources(QuelmFinderSync PRIVATE ${principal_class_sources})

  # A bundle that a host app embeds must carry every library outside the system; static
  # builds of simdjson and utf8proc keep it self-contained.
  set(shared_libraries "")
  get_target_property(simdjson_type simdjson::simdjson TYPE)
  if(simdjson_type STREQUAL "SHARED_LIBRARY")
    get_target_property(simdjson_location simdjson::simdjson LOCATION)
    list(APPEND shared_libraries "${simdjson_location}")
  endif()
  get_target_property(utf8proc_libraries PkgConfig::UTF8PROC INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS utf8proc_libraries)
    if(library MATCHES "\\.dylib$" AND NOT library MATCHES "^/(usr/lib|System)/")
      list(APPEND shared_libraries "${library}")
    endif()
  endforeach()
  if(shared_libraries)
    list(JOIN shared_libraries "\n  " listed)
    message(WARNING "QuelmFinderSync.appex links these libraries dynamically:\n  ${listed}\n"
      "It runs on this Mac, but a host app that ships it must ship them too. Link static "
      "builds instead (docs/macos.md).")
  endif()

  # The signature grants the app sandbox and the one application group. The entitlements
  # travel in the signature; Contents/Resources/Entitlements.plist serves the Linux stand-in.
  # The bundle is signed again whenever the executable, the Info dictionary, the
  # entitlements, the identity or the signing options change: a reconfigure for another
  # team rewrites the last four (configure_file and file(CONFIGURE) write only what changed).
  set(entitlements "${CMAKE_BINARY_DIR}/QuelmFinderSync.entitlements")
  configure_file("${PROJECT_SOURCE_DIR}/bundle/Entitlements.plist.in" "${entitlements}" @ONLY)
  set(identity "${CMAKE_BINARY_DIR}/QuelmFinderSync.signing-identity")
  file(CONFIGURE OUTPUT "${identity}"
    CONTENT "${QUELM_CODESIGN_IDENTITY}\n${QUELM_CODESIGN_OPTIONS}\n" @ONLY)
  set(signed "${CMAKE_BINARY_DIR}/QuelmFinderSync.signed")
  find_program(QUELM_CODESIGN codesign REQUIRED)
  add_custom_command(OUTPUT "${signed}"
    COMMAND "${QUELM_CODESIGN}" ${QUELM_CODESIGN_OPTIONS} --sign "${QUELM_CODESIGN_IDENTITY}"
      --entitlements "${entitlements}" "${QUELM_BUNDLE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${signed}"
    DEPENDS QuelmFinderSync "${QUELM_BUNDLE_DIR}/Contents/Info.plist" "${entitlements}"
      "${identity}"
    COMMENT "Signing QuelmFinderSync.appex for the group ${QUELM_APP_GROUP}"
    VERBATIM)
  add_custom_target(QuelmFinderSyncSignature ALL DEPENDS "${signed}")
endfunction()

cmake_language(DEFER CALL quelm_configure_macos_bundle)

# The container app, build/Quelm Host.app: macOS runs an extension only from inside an app's
# Contents/PlugIns. It plays the Quelm app for the extension (tools/apple/), with the same
# group, and is signed inside-out: the extension first (above), then, once it is copied in,
# the app around it, with the same identity and entitlements.
function(quelm_configure_macos_host_app)
  set(app "${CMAKE_BINARY_DIR}/Quelm Host.app")
  set(embedded "${app}/Contents/PlugIns/QuelmFinderSync.appex")
  add_executable(QuelmHost
    "${PROJECT_SOURCE_DIR}/tools/apple/quelm_host_app.mm"
    "${PROJECT_SOURCE_DIR}/tools/apple/host_app.mm")
  target_include_directories(QuelmHost PRIVATE "${PROJECT_SOURCE_DIR}/tools")
  target_link_libraries(QuelmHost PRIVATE quelm_container)
  set_target_properties(QuelmHost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/MacOS")
  configure_file("${PROJECT_SOURCE_DIR}/tools/apple/Info.plist.in" "${app}/Contents/Info.plist"
    @ONLY)

  # The signed extension as it stands, copied whole (ditto keeps its signature), then the
  # app signed around it.
  set(entitlements "${CMAKE_BINARY_DIR}/QuelmFinderSync.entitlements")
  set(extension_signed "${CMAKE_BINARY_DIR}/QuelmFinderSync.signed")
  set(signed "${CMAKE_BINARY_DIR}/QuelmHost.signed")
  add_custom_command(OUTPUT "${signed}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${embedded}"
    COMMAND ditto "${QUELM_BUNDLE_DIR}" "${embedded}"
    COMMAND "${QUELM_CODESIGN}" ${QUELM_CODESIGN_OPTIONS} --sign "${QUELM_CODESIGN_IDENTITY}"
      --entitlements "${entitlements}" "${app}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${signed}"
    DEPENDS QuelmHost "${app}/Contents/Info.plist" "${extension_signed}" "${entitlements}"
      "${CMAKE_BINARY_DIR}/QuelmFinderSync.signing-identity"
    COMMENT "Embedding QuelmFinderSync.appex in Quelm Host.app and signing the app"
    VERBATIM)
  add_custom_target(QuelmHostSignature ALL DEPENDS "${signed}")
  add_dependencies(QuelmHostSignature QuelmFinderSyncSignature)
endfunction()

cmake_language(DEFER CALL quelm_configure_macos_host_app)
