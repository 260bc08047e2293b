# The stand-in web application's two embedded files (the index page and the
# main script bundle, named after the hash of its content) as byte arrays in a
# generated source file; editing either file reconfigures.
function(morvel_embed_web_app out_source)
  set(app "${CMAKE_CURRENT_SOURCE_DIR}/webapp")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/webapp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${app}/index.html.in" "${app}/assets/index.js")
  file(MD5 "${app}/assets/index.js" digest)
  string(SUBSTRING "${digest}" 0 8 hash)
  set(MORVEL_WEBAPP_BUNDLE "index-${hash}.js")
  configure_file("${app}/index.html.in" "${generated}/index.html" @ONLY)

  set(text "// Generated from src/Frontend/webapp; do not edit.\n#include \"Frontend/EmbeddedWebApp.h\"\n\nnamespace\n{\n")
  foreach(pair "indexPage;${generated}/index.html" "mainBundle;${app}/assets/index.js")
    list(GET pair 0 name)
    list(GET pair 1 file)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
    string(APPEND text "const unsigned char ${name}[${size}] = {\n${bytes}};\n")
  endforeach()
  string(APPEND text "} // namespace\n\nnamespace Vesk::Frontend\n{\n"
    "std::string_view embeddedIndexPage() { return {reinterpret_cast<const char*>(indexPage), sizeof indexPage}; }\n"
    "std::string_view embeddedMainBundle() { return {reinterpret_cast<const char*>(mainBundle), sizeof mainBundle}; }\n"
    "std::string_view embeddedMainBundleName() { return \"${MORVEL_WEBAPP_BUNDLE}\"; }\n"
    "} // namespace Vesk::Frontend\n")
  file(CONFIGURE OUTPUT "${generated}/EmbeddedWebApp.cpp" CONTENT "${text}" @ONLY)
  set(${out_source} "${generated}/EmbeddedWebApp.cpp" PARENT_SCOPE)
endfunction()
