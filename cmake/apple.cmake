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
# CMakeLists.txt: "x86_64;arm64" makes universal bundles, when simdjson and utf8proc are built
# for each architecture too (scripts/macos-deps). The code formats floating-point numbers
# with std::to_chars (the heartbeat, JSON), which macOS's C++ library has from 13.3 on.
set(QUELM_OLDEST_MACOS 13.3)
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET OR CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS QUELM_OLDEST_MACOS)
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is \"${CMAKE_OSX_DEPLOYMENT_TARGET}\"; the "
    "extension needs macOS ${QUELM_OLDEST_MACOS} or later, whose C++ library formats "
    "floating-point numbers (std::to_chars). It is also the Info dictionary's "
    "LSMinimumSystemVersion; the default is 14.0")
endif()
if(NOT CMAKE_OSX_ARCHITECTURES)
  message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES is empty; give \"x86_64;arm64\" (universal, "
    "the default), \"arm64\" or \"x86_64\"")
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
  "codesign identity that signs the bundles, by name or SHA-1; \"-\" signs ad hoc")
option(QUELM_CODESIGN_HARDENED_RUNTIME
  "Sign with the hardened runtime (--options runtime), which notarization requires" ON)
set(QUELM_CODESIGN_TIMESTAMP "AUTO" CACHE STRING
  "Sign with a secure timestamp from Apple's server (--timestamp), which notarization requires: ON, OFF, or AUTO (with Developer ID identities only)")
set_property(CACHE QUELM_CODESIGN_TIMESTAMP PROPERTY STRINGS AUTO ON OFF)
find_program(QUELM_CODESIGN codesign REQUIRED)
find_program(QUELM_LIPO lipo REQUIRED)
find_program(QUELM_DSYMUTIL dsymutil REQUIRED)

# What a real identity's certificate says: its team (the certificate's OU, which the
# signature records as TeamIdentifier) and whether it is a Developer ID. The bracketed value
# in an "Apple Development" identity's name is the person's, not the team's, so the team is
# read from a signature: a copy of /usr/bin/true, signed without a timestamp.
set(signing_team "")
set(developer_id FALSE)
if(NOT QUELM_CODESIGN_IDENTITY STREQUAL "-")
  set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/quelm-signing-probe")
  file(COPY_FILE /usr/bin/true "${probe}")
  # codesign's first use of a key asks for the keychain's password in a dialog, and configure
  # waits until it is answered.
  message(STATUS "Signing a scratch file with ${QUELM_CODESIGN_IDENTITY} to read its team; "
    "if macOS asks for your login keychain's password for codesign, enter it and choose "
    "Always Allow (configure waits for the answer)")
  execute_process(
    COMMAND "${QUELM_CODESIGN}" --force --timestamp=none --sign "${QUELM_CODESIGN_IDENTITY}"
      "${probe}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "codesign cannot sign with QUELM_CODESIGN_IDENTITY "
      "\"${QUELM_CODESIGN_IDENTITY}\":\n${error}\n`security find-identity -v -p codesigning` "
      "lists the identities of this Mac, by SHA-1 and name")
  endif()
  execute_process(COMMAND "${QUELM_CODESIGN}" -d --verbose=2 "${probe}"
    OUTPUT_VARIABLE details ERROR_VARIABLE details)
  if(details MATCHES "TeamIdentifier=([A-Z0-9]+)")
    set(signing_team "${CMAKE_MATCH_1}")
  endif()
  if(details MATCHES "Authority=Developer ID Application")
    set(developer_id TRUE)
  endif()
  if(NOT QUELM_TEAM_ID)
    if(NOT signing_team)
      message(FATAL_ERROR "\"${QUELM_CODESIGN_IDENTITY}\" signs without a team; give "
        "QUELM_TEAM_ID")
    endif()
    set(QUELM_TEAM_ID "${signing_team}")
    message(STATUS "QUELM_TEAM_ID: ${QUELM_TEAM_ID}, the team of ${QUELM_CODESIGN_IDENTITY}")
  endif()
endif()

# The options every bundle of this build is signed with, beside --sign and --entitlements.
# A real identity signs with the hardened runtime unless turned off, and with a secure
# timestamp when it is a Developer ID (what is notarized and handed out): a development
# build then needs no network. An ad hoc signature can be neither notarized nor timestamped.
set(QUELM_CODESIGN_OPTIONS --force)
if(QUELM_CODESIGN_IDENTITY STREQUAL "-")
  list(APPEND QUELM_CODESIGN_OPTIONS --timestamp=none)
else()
  if(QUELM_CODESIGN_HARDENED_RUNTIME)
    list(APPEND QUELM_CODESIGN_OPTIONS --options runtime)
  endif()
  if(QUELM_CODESIGN_TIMESTAMP STREQUAL "AUTO")
    set(timestamp ${developer_id})
  else()
    set(timestamp ${QUELM_CODESIGN_TIMESTAMP})
  endif()
  if(timestamp)
    list(APPEND QUELM_CODESIGN_OPTIONS --timestamp)
  else()
    list(APPEND QUELM_CODESIGN_OPTIONS --timestamp=none)
  endif()
endif()

enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)

# Objective-C++ sources use automatic reference counting. Every build keeps debug
# information, which the dSYM beside each bundle holds (made after the link).
add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc> -g)

# The libraries the extension links. A bundle that a host app embeds must carry every
# library outside the system: with a real identity the hardened runtime's library validation
# refuses any library that the same team did not sign (Homebrew's), and the extension never
# starts. Static archives must hold every architecture of the build.
function(quelm_check_libraries)
  set(libraries "")
  get_target_property(simdjson_type simdjson::simdjson TYPE)
  get_target_property(simdjson_location simdjson::simdjson LOCATION)
  list(APPEND libraries "${simdjson_location}")
  get_target_property(utf8proc_libraries PkgConfig::UTF8PROC INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS utf8proc_libraries)
    if(library MATCHES "\\.(dylib|tbd|a)$" AND NOT library MATCHES "^/(usr/lib|System)/")
      list(APPEND libraries "${library}")
    endif()
  endforeach()

  set(dynamic "")
  foreach(library IN LISTS libraries)
    if(library MATCHES "\\.(dylib|tbd)$")
      list(APPEND dynamic "${library}")
      continue()
    endif()
    execute_process(COMMAND "${QUELM_LIPO}" -archs "${library}"
      OUTPUT_VARIABLE archs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    string(REPLACE " " ";" archs "${archs}")
    set(missing "")
    foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
      if(NOT arch IN_LIST archs)
        list(APPEND missing "${arch}")
      endif()
    endforeach()
    if(missing OR NOT result EQUAL 0)
      list(JOIN archs " " has)
      list(JOIN missing " " lacks)
      message(FATAL_ERROR "${library} lacks ${lacks} (it holds: ${has}), which "
        "CMAKE_OSX_ARCHITECTURES asks for. Build the libraries with scripts/macos-deps, or "
        "configure with -DCMAKE_OSX_ARCHITECTURES set to what they hold")
    endif()
  endforeach()

  if(dynamic)
    list(JOIN dynamic "\n  " listed)
    set(fix "Build static simdjson and utf8proc with `scripts/macos-deps PREFIX` and configure "
      "with -DCMAKE_PREFIX_PATH=PREFIX (docs/macos.md)")
    if(QUELM_CODESIGN_IDENTITY STREQUAL "-")
      message(WARNING "QuelmFinderSync.appex links these libraries dynamically:\n  ${listed}\n"
        "Signed ad hoc it runs on this Mac only. ${fix}.")
    else()
      message(FATAL_ERROR "QuelmFinderSync.appex would link these libraries dynamically:\n"
        "  ${listed}\nSigned by ${QUELM_CODESIGN_IDENTITY}, with the hardened runtime, the "
        "extension may load only libraries of its own team, and a host app that ships it would "
        "have to ship them too. ${fix}.")
    endif()
  endif()
endfunction()

# The command that follows each signing of `bundle` (into `out`): the signature's team must be
# QUELM_TEAM_ID, which prefixes the group. An ad hoc signature has no team and is not checked.
function(quelm_team_check bundle out)
  set(command "")
  if(NOT QUELM_CODESIGN_IDENTITY STREQUAL "-")
    set(command COMMAND "${CMAKE_COMMAND}" "-DCODESIGN=${QUELM_CODESIGN}"
      "-DTEAM=${QUELM_TEAM_ID}" "-DBUNDLE=${bundle}"
      -P "${PROJECT_SOURCE_DIR}/cmake/check_signing_team.cmake")
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

function(quelm_configure_macos_bundle)
  # A build of the host kit alone makes no bundle.
  if(QUELM_HOST_KIT_ONLY)
    return()
  endif()
  # An ad hoc signature carries no team, and nothing vouches for the team-prefixed group.
  if(QUELM_CODESIGN_IDENTITY STREQUAL "-")
    message(WARNING "QUELM_CODESIGN_IDENTITY is \"-\": the bundles are signed ad hoc, with no "
      "team. From macOS 15 on the system grants the application group ${QUELM_APP_GROUP} only "
      "to a signature of its team, so the extension finds no shared container and the Finder "
      "shows only \"Open Quelm to Use This Menu\"; scripts/macos-install refuses such an app. "
      "This build shows only that the bundles build. To try the extension, configure with "
      "-DQUELM_CODESIGN_IDENTITY=\"Apple Development: ...\" (`security find-identity -v -p "
      "codesigning` lists yours; docs/macos.md, \"A signing identity\", says how to get one).")
  endif()

  target_link_libraries(quelm_platform PUBLIC
    "-framework Foundation" "-framework AppKit" "-framework FinderSync")

  # The principal class is compiled into the executable itself, so that the Objective-C
  # runtime knows it from the start.
  file(GLOB principal_class_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/extension/apple/*.mm")
  target_sources(QuelmFinderSync PRIVATE ${principal_class_sources})

  # Only the extension's code is restricted to the API that app extensions may use; the
  # container app is an app.
  foreach(target quelm_platform quelm_container quelm_extension QuelmFinderSync)
    target_compile_options(${target} PRIVATE -fapplication-extension)
  endforeach()
  target_link_options(QuelmFinderSync PRIVATE -fapplication-extension)

  quelm_check_libraries()

  add_custom_command(TARGET QuelmFinderSync POST_BUILD
    COMMAND "${QUELM_DSYMUTIL}" "$<TARGET_FILE:QuelmFinderSync>"
      -o "${CMAKE_BINARY_DIR}/QuelmFinderSync.appex.dSYM"
    VERBATIM)

  # The signature grants the app sandbox and the one application group. The entitlements
  # travel in the signature, and the bundle holds no Entitlements.plist.
  # The bundle is signed again whenever the executable, the Info dictionary, the
  # entitlements, the identity or the signing options change: a reconfigure for another
  # team rewrites the last four (configure_file and file(CONFIGURE) write only what changed).
  set(entitlements "${CMAKE_BINARY_DIR}/QuelmFinderSync.entitlements")
  configure_file("${PROJECT_SOURCE_DIR}/bundle/Entitlements.plist.in" "${entitlements}" @ONLY)
  set(identity "${CMAKE_BINARY_DIR}/QuelmFinderSync.signing-identity")
  file(CONFIGURE OUTPUT "${identity}"
    CONTENT "${QUELM_CODESIGN_IDENTITY}\n${QUELM_CODESIGN_OPTIONS}\n" @ONLY)
  set(signed "${CMAKE_BINARY_DIR}/QuelmFinderSync.signed")
  quelm_team_check("${QUELM_BUNDLE_DIR}" team_check)
  add_custom_command(OUTPUT "${signed}"
    COMMAND "${QUELM_CODESIGN}" ${QUELM_CODESIGN_OPTIONS} --sign "${QUELM_CODESIGN_IDENTITY}"
      --entitlements "${entitlements}" "${QUELM_BUNDLE_DIR}"
    ${team_check}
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
  if(QUELM_HOST_KIT_ONLY)
    return()
  endif()
  set(app "${CMAKE_BINARY_DIR}/Quelm Host.app")
  set(embedded "${app}/Contents/PlugIns/QuelmFinderSync.appex")
  add_executable(QuelmHost
    "${PROJECT_SOURCE_DIR}/tools/apple/quelm_host_app.mm"
    "${PROJECT_SOURCE_DIR}/tools/apple/host_app.mm"
    "${PROJECT_SOURCE_DIR}/tools/apple/extension_enablement.mm")
  target_include_directories(QuelmHost PRIVATE "${PROJECT_SOURCE_DIR}/tools")
  # FinderSync too: the app asks FIFinderSyncController whether its extension is enabled.
  target_link_libraries(QuelmHost PRIVATE quelm_host_kit "-framework FinderSync")
  set_target_properties(QuelmHost PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/MacOS")
  add_custom_command(TARGET QuelmHost POST_BUILD
    COMMAND "${QUELM_DSYMUTIL}" "$<TARGET_FILE:QuelmHost>" -o "${app}.dSYM"
    VERBATIM)
  configure_file("${PROJECT_SOURCE_DIR}/tools/apple/Info.plist.in" "${app}/Contents/Info.plist"
    @ONLY)

  # The signed extension as it stands, copied whole (ditto keeps its signature), then the
  # app signed around it.
  set(entitlements "${CMAKE_BINARY_DIR}/QuelmFinderSync.entitlements")
  set(extension_signed "${CMAKE_BINARY_DIR}/QuelmFinderSync.signed")
  set(signed "${CMAKE_BINARY_DIR}/QuelmHost.signed")
  quelm_team_check("${app}" team_check)
  add_custom_command(OUTPUT "${signed}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${embedded}"
    COMMAND ditto "${QUELM_BUNDLE_DIR}" "${embedded}"
    COMMAND "${QUELM_CODESIGN}" ${QUELM_CODESIGN_OPTIONS} --sign "${QUELM_CODESIGN_IDENTITY}"
      --entitlements "${entitlements}" "${app}"
    ${team_check}
    COMMAND "${CMAKE_COMMAND}" -E touch "${signed}"
    DEPENDS QuelmHost "${app}/Contents/Info.plist" "${extension_signed}" "${entitlements}"
      "${CMAKE_BINARY_DIR}/QuelmFinderSync.signing-identity"
    COMMENT "Embedding QuelmFinderSync.appex in Quelm Host.app and signing the app"
    VERBATIM)
  add_custom_target(QuelmHostSignature ALL DEPENDS "${signed}")
  add_dependencies(QuelmHostSignature QuelmFinderSyncSignature)
endfunction()

cmake_language(DEFER CALL quelm_configure_macos_host_app)
