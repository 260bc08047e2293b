# Runs after the framework has written the LV2 bundle's Turtle files:
#   cmake -DBUNDLE=<dir of MORVEL.lv2> -P TidyLv2Bundle.cmake
# - A preset with an empty label is not listed: the framework exports every
#   program as a preset, and the plug-in's one program has no name, which
#   hosts would list as an empty entry.
# - An author field with an empty IRI is left out: the framework writes
#   `foaf:mbox <>` when no address is configured, which reads as the path of
#   the Turtle file itself.
if(NOT DEFINED BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}")
  message(FATAL_ERROR "TidyLv2Bundle: BUNDLE must name the LV2 bundle folder")
endif()

set(manifest "${BUNDLE}/manifest.ttl")
if(EXISTS "${manifest}")
  file(READ "${manifest}" text)
  # Statements are separated by blank lines; a preset statement is one block.
  string(REGEX REPLACE "\n<[^>\n]*>\n\ta pset:Preset ;\n[^\n]*\n\trdfs:label \"\" ;\n[^\n]*\\.\n" "\n" tidy "${text}")
  if(NOT tidy STREQUAL text)
    file(WRITE "${manifest}" "${tidy}")
  endif()
endif()

set(dsp "${BUNDLE}/dsp.ttl")
if(EXISTS "${dsp}")
  file(READ "${dsp}" text)
  string(REGEX REPLACE "\n[\t ]*foaf:(mbox|homepage) <> ;" "" tidy "${text}")
  if(NOT tidy STREQUAL text)
    file(WRITE "${dsp}" "${tidy}")
  endif()
endif()
