#pragma once
// Opening the files of the download cache. Whatever sits at a cache path is only ever a file
// this installer wrote: a symbolic link or any other kind of entry planted there must not
// make a download write through it (into whatever it points at) or a digest read through
// it. So every cache file is opened without following a link and must be a regular file.
#include <filesystem>

#include "util/error.hpp"

namespace loftwise::download {

enum class CacheFileUse {
  read,        // an existing file, read
  write_anew,  // written from the start: what was there is emptied
  write_kept,  // written at offsets: what was there stays (a download that resumes)
};

// An open descriptor (the caller closes it). For writing, an entry that is neither a regular
// file nor a folder (a link, a pipe, a socket) is removed first and a fresh file made; a
// folder is refused. Reading refuses anything but a regular file.
Result<int> open_cache_file(const std::filesystem::path& path, CacheFileUse use);

// Whether the entry at the path, not following a link, is a regular file.
bool is_plain_file(const std::filesystem::path& path);

// The cache folder (or a role's folder in it), 0700: nobody else may plant anything in it or
// read what it holds. Missing parents are made; an existing folder is narrowed to 0700; a
// link or file in its place is removed and a folder made.
Result<std::filesystem::path> make_cache_folder(const std::filesystem::path& path);

}  // namespace loftwise::download
