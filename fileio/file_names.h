// Names of board files as the upgrade writes them: a board file that is a
// symbolic link keeps being one, so its new content goes to the file the
// link leads to, and every file written in its place is written beside that
// file, on its file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace vantor {

// "dir/" of "dir/name" (with its separator; on Windows "\" is one too), ""
// for a bare name.
std::string DirectoryOf(std::string_view name);
// "name" of "dir/name".
std::string BaseNameOf(std::string_view name);

// The file that `name` leads to: `name` itself unless it is a symbolic link,
// else the file at the end of its chain of links (a dangling link: `name`).
std::string FileBehindName(std::string_view name);
// The same, and what the one look at the name told of it when it is no
// link (`*facts` then holds the file's kind and length; for a link it is
// left with is_link set and nothing else told).
std::string FileBehindName(std::string_view name, NameFacts* facts);

// A name in the directory of the file behind `board_name`, with the last
// part of `sibling` (for example "theme.new" beside "theme.dat").
std::string NameBeside(std::string_view board_name, std::string_view sibling);

// The same for a file already behind any link (FileBehindName's answer):
// its own directory, no name looked up.
std::string NameBesideFile(std::string_view file, std::string_view sibling);

// One spelling for every spelling of a name: its directory resolved through
// links and dots, then its own last part. The file need not exist.
std::string CanonicalName(std::string_view name);

}  // namespace vantor
