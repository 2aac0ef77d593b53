# Writes a header that holds the HTML report's stylesheet and script as
# string constants, so that tarvik-sim writes a page that needs no file
# beside it. Run with -DOUT=... -DCSS=... -DJS=...
file(READ ${CSS} css)
file(READ ${JS} js)
foreach(text css js)
  string(FIND "${${text}}" ")tarvik\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${${text}} holds the raw-string delimiter")
  endif()
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from Tools/tarvik-sim/report/ by cmake/EmbedReportAssets.cmake.\n"
  "#pragma once\n"
  "namespace tarvik::report {\n"
  "inline constexpr const char* kReportCss = R\"tarvik(${css})tarvik\";\n"
  "inline constexpr const char* kReportJs = R\"tarvik(${js})tarvik\";\n"
  "}  // namespace tarvik::report\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
