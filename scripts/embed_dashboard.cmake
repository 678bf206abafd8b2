# Writes a C++ source that embeds every file of the built vendor dashboard (ASSET_DIR) in
# loftwise-reports, which serves them on its admin listener (tools/reports/dashboard_api.hpp).
# The bytes are pulled in by the assembler (.incbin), as the installer embeds its page.
file(GLOB_RECURSE files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)
set(assembly "")
set(table "")
set(index 0)
foreach(relative IN LISTS files)
  set(symbol "loftwise_dashboard_file_${index}")
  string(REPLACE "\"" "\\\\\"" escaped_path "${ASSET_DIR}/${relative}")
  string(APPEND assembly "__asm__(\".section .rodata\\n.balign 16\\n${symbol}:\\n.incbin \\\"${escaped_path}\\\"\\n${symbol}_end:\\n.byte 0\\n.previous\");\n")
  string(APPEND assembly "extern \"C\" const char ${symbol}[] __asm__(\"${symbol}\");\nextern \"C\" const char ${symbol}_end[] __asm__(\"${symbol}_end\");\n")
  string(APPEND table "      {\"/${relative}\", ${symbol}, ${symbol}_end},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the built dashboard; do not edit.\n#include \"reports/dashboard_api.hpp\"\n\n${assembly}\nnamespace loftwise::reports {\n\nconst std::vector<DashboardFile>& dashboard_files() {\n  static const std::vector<DashboardFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace loftwise::reports\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
