# Run after codesign, as `cmake -DCODESIGN=... -DTEAM=... -DBUNDLE=... -P`: fails unless the
# signature of BUNDLE was made by the team TEAM. The application group is TEAM's, and from
# macOS 15 on a team-prefixed group is granted only to a signature of that team.
execute_process(COMMAND "${CODESIGN}" -d --verbose=2 "${BUNDLE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE details ERROR_VARIABLE details)
set(signed_team "none")
if(details MATCHES "TeamIdentifier=([^\n]+)")
  set(signed_team "${CMAKE_MATCH_1}")
endif()
if(NOT result EQUAL 0 OR NOT signed_team STREQUAL TEAM)
  message(FATAL_ERROR "${BUNDLE} is signed by the team ${signed_team} (TeamIdentifier of "
    "`codesign -dv`), but QUELM_TEAM_ID is ${TEAM}: macOS would not grant it the group "
    "${TEAM}.com.mirnovask.quelm. Configure with -DQUELM_TEAM_ID=${signed_team}, or leave "
    "QUELM_TEAM_ID empty to take the signing identity's team.")
endif()
