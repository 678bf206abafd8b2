# Writes a C++ source that embeds every file below ASSET_DIR, served by the window shell
# from the app's own URL scheme. The bytes are pulled in by the assembler (.incbin), which
# is much faster than spelling them out as array literals.
file(GLOB_RECURSE files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
list(SORT files)
set(assembly "")
set(table "")
set(index 0)
foreach(relative IN LISTS files)
  set(symbol "loftwise_asset_${index}")
  string(REPLACE "\"" "\\\\\"" escaped_path "${ASSET_DIR}/${relative}")
  string(APPEND assembly "__asm__(\".section \" LOFTWISE_ASSET_SECTION \"\\n.balign 16\\n${symbol}:\\n.incbin \\\"${escaped_path}\\\"\\n${symbol}_end:\\n.byte 0\\n.previous\");\n")
  string(APPEND assembly "extern \"C\" const char ${symbol}[] __asm__(\"${symbol}\");\nextern \"C\" const char ${symbol}_end[] __asm__(\"${symbol}_end\");\n")
  string(APPEND table "    {\"/${relative}\", ${symbol}, ${symbol}_end},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the built page; do not edit.\n#include \"shell/page_assets.hpp\"\n\n// Read-only data: ELF and Mach-O name the section differently.\n#if defined(__APPLE__)\n#define LOFTWISE_ASSET_SECTION \"__TEXT,__const\"\n#else\n#define LOFTWISE_ASSET_SECTION \".rodata\"\n#endif\n\n${assembly}\nnamespace loftwise::shell {\n\nconst std::vector<PageAsset>& page_assets() {\n  static const std::vector<PageAsset> assets = {\n${table}  };\n  return assets;\n}\n\n}  // namespace loftwise::shell\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
