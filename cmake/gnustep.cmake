# The macOS platform layer (src/platform/apple/*.mm) and principal class
# (src/extension/apple/*.mm) built on Linux against GNUstep's Objective-C runtime, Foundation
# and AppKit, for tests only: preset "gnustep". What GNUstep lacks of macOS (FinderSync, the
# group container, NSExtensionMain, a few Foundation names) the test tree
# supplies in tests/apple/shim/.
#
# Included by the top-level CMakeLists.txt after project(). GNUstep here is built for GCC's
# Objective-C runtime, which has no automatic reference counting: the sources are compiled
# without -fobjc-arc, so the objects they make are never released in this build.

# Objective-C++ is compiled by the C++ compiler, clang.
if(NOT CMAKE_OBJCXX_COMPILER)
  set(CMAKE_OBJCXX_COMPILER "${CMAKE_CXX_COMPILER}")
endif()
enable_language(OBJCXX)
set(CMAKE_OBJCXX_STANDARD 20)
set(CMAKE_OBJCXX_STANDARD_REQUIRED ON)
set(CMAKE_OBJCXX_EXTENSIONS OFF)

if(NOT CMAKE_OBJCXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The GNUstep build needs clang for Objective-C++ (preset \"gnustep\")")
endif()

find_program(QUELM_GNUSTEP_CONFIG gnustep-config REQUIRED)
execute_process(COMMAND "${QUELM_GNUSTEP_CONFIG}" --objc-flags
  OUTPUT_VARIABLE objc_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${QUELM_GNUSTEP_CONFIG}" --gui-libs
  OUTPUT_VARIABLE gui_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# GNUstep's own flags, with its header directories as system directories (warnings in its
# headers are not ours to fix); its dependency, debug and optimisation flags are the build's.
separate_arguments(objc_flags UNIX_COMMAND "${objc_flags}")
set(QUELM_GNUSTEP_OBJCXX_FLAGS -fobjc-runtime=gcc)
set(QUELM_GNUSTEP_INCLUDE_DIRS "")
foreach(flag IN LISTS objc_flags)
  if(flag MATCHES "^-(MMD|MP|g|O.*|I\\.|Wall|Wno-import)$")
    continue()
  elseif(flag MATCHES "^-I(.+)$")
    if(IS_DIRECTORY "${CMAKE_MATCH_1}")
      list(APPEND QUELM_GNUSTEP_INCLUDE_DIRS "${CMAKE_MATCH_1}")
    endif()
  else()
    list(APPEND QUELM_GNUSTEP_OBJCXX_FLAGS "${flag}")
  endif()
endforeach()

# GNUstep's headers include <objc/objc.h> of GCC's runtime, which lies in GCC's own include
# directory; only that subdirectory is put on clang's path, through a link, not GCC's other
# headers.
execute_process(COMMAND gcc -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${gcc_include}/objc/objc.h")
  message(FATAL_ERROR "GCC's Objective-C runtime headers are missing (${gcc_include}/objc)")
endif()
set(QUELM_GNUSTEP_RUNTIME_INCLUDE "${CMAKE_BINARY_DIR}/gnustep-runtime")
file(MAKE_DIRECTORY "${QUELM_GNUSTEP_RUNTIME_INCLUDE}")
file(CREATE_LINK "${gcc_include}/objc" "${QUELM_GNUSTEP_RUNTIME_INCLUDE}/objc" SYMBOLIC)
list(APPEND QUELM_GNUSTEP_INCLUDE_DIRS "${QUELM_GNUSTEP_RUNTIME_INCLUDE}")

separate_arguments(QUELM_GNUSTEP_LINK_FLAGS UNIX_COMMAND "${gui_libs}")

# Every Objective-C++ source: GNUstep's flags, the headers that stand in for FinderSync, and
# the declarations of the macOS Foundation names that GNUstep lacks,
# which macOS's Foundation header declares for every source.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:OBJCXX>:${QUELM_GNUSTEP_OBJCXX_FLAGS}>"
  "$<$<COMPILE_LANGUAGE:OBJCXX>:-Wundeclared-selector>"
  "$<$<COMPILE_LANGUAGE:OBJCXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/src/platform/apple/foundation_declarations.h>")
include_directories(SYSTEM ${QUELM_GNUSTEP_INCLUDE_DIRS})
include_directories(SYSTEM "${PROJECT_SOURCE_DIR}/tests/apple/shim")

# macOS's number for F_FULLFSYNC, which Linux's <fcntl.h> lacks: the atomic writer's flush
# then takes its macOS road here, and the tests see it call fcntl(F_FULLFSYNC) where macOS
# would. Linux refuses the unknown command as invalid, and the writer falls back to fsync.
add_compile_definitions(F_FULLFSYNC=51)
