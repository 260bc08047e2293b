# Writes the build stamp source: run at build time, so that a new commit or a new
# day recompiles this one file (it is replaced only when its text changes).
# Inputs: OUTPUT, VERSION, PREFERENCE_DOMAIN, SOURCE_DIR.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "00000000")
endif()
string(SUBSTRING "${revision}00000000" 0 8 revision)
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "#pragma once
// Generated at build time; do not edit.
namespace Vesk::Application::BuildStamp
{
inline constexpr const char* version = \"${VERSION}\";
inline constexpr const char* revision = \"${revision}\";
inline constexpr const char* date = \"${date}\";
inline constexpr const char* preferenceDomain = \"${PREFERENCE_DOMAIN}\";
}
")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
