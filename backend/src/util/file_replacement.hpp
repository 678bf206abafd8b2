#pragma once
// Small files the installer keeps for itself and for the product (the component record, the
// installed version, the page's extra information) are replaced as a whole, never written in
// place: a reader finds the old text or the new one, never half, and nothing planted at the
// file's path or beside it (a symbolic link to a file of someone else's choosing) is written
// through.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::util {

// Writes `text` to a new file beside `path` (created exclusively under a name nobody can
// guess, "<name>.XXXXXX", so no link is followed), syncs it, gives it `mode` and renames it
// over `path`: a link at `path` is replaced, not followed. Fails with the file system's
// error (kind disk); nothing of the new file is left behind then.
Result<> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

}  // namespace loftwise::util
