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

# macOS 14 or later, on x86-64. Best given on the command line (docs/macos.md); these
# defaults apply when it gives none. Each is set in the cache for later runs and as a
# variable for this one, which the targets made from here on take up.
if(NOT CMAKE_OSX_ARCHITECTURES)
  set(CMAKE_OSX_ARCHITECTURES "x86_64" CACHE STRING "Architectures of the macOS build" FORCE)
  set(CMAKE_OSX_ARCHITECTURES "x86_64")
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "14.0" CACHE STRING "Oldest macOS that runs the extension"
    FORCE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "14.0")
endif()

set(QUELM_CODESIGN_IDENTITY "-" CACHE STRING
  "codesign identity that signs the extension, of the team QUELM_TEAM_ID; \"-\" signs ad hoc")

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
  # builds of simdjson, utf8proc and libplist keep it self-contained.
  set(shared_libraries "")
  get_target_property(simdjson_type simdjson::simdjson TYPE)
  if(simdjson_type STREQUAL "SHARED_LIBRARY")
    get_target_property(simdjson_location simdjson::simdjson LOCATION)
    list(APPEND shared_libraries "${simdjson_location}")
  endif()
  get_target_property(utf8proc_libraries PkgConfig::UTF8PROC INTERFACE_LINK_LIBRARIES)
  get_target_property(plist_libraries PkgConfig::PLIST INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS utf8proc_libraries plist_libraries)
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
  set(entitlements "${CMAKE_BINARY_DIR}/QuelmFinderSync.entitlements")
  configure_file("${PROJECT_SOURCE_DIR}/bundle/Entitlements.plist.in" "${entitlements}" @ONLY)
  find_program(QUELM_CODESIGN codesign REQUIRED)
  add_custom_command(TARGET QuelmFinderSync POST_BUILD
    COMMAND "${QUELM_CODESIGN}" --force --sign "${QUELM_CODESIGN_IDENTITY}"
      --entitlements "${entitlements}" --timestamp=none "${QUELM_BUNDLE_DIR}"
    COMMENT "Signing QuelmFinderSync.appex for the group ${QUELM_APP_GROUP}"
    VERBATIM)
endfunction()

cmake_language(DEFER CALL quelm_configure_macos_bundle)
