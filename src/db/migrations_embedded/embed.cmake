# Writes OUT: a C++ file holding every file below ROOT/db/migrations as bytes,
# listed by its path relative to ROOT.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/db/migrations/*.sql")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${f}\", std::string_view(kFile${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from db/migrations by embed.cmake. Do not edit.
#include \"db/migrations_embedded/migrations_embedded.h\"

namespace plomb::db {
namespace {
${arrays}
const plomb::migrate::File kFiles[] = {
${entries}    {\"\", std::string_view()}};
}  // namespace

std::span<const plomb::migrate::File> EmbeddedMigrations() {
  return std::span<const plomb::migrate::File>(kFiles, ${i});
}
}  // namespace plomb::db
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
