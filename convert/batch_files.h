// The files of the A39 batch: each record conversion writes its ".new" file
// beside its ".dat" file, and the commit puts the ".new" files in place in
// this order, which is not the order the conversions run in.
#pragma once

#include <string_view>

namespace vantor {

struct BatchFile {
  std::string_view old_name;
  std::string_view new_name;
  // The old name as messages show it.
  std::string_view shown_name;
};

inline constexpr BatchFile kBatchFiles[] = {
    {"fbases.dat", "fbases.new", "FBASES.DAT"},
    {"mbases.dat", "mbases.new", "MBASES.DAT"},
    {"users.dat", "users.new", "USERS.DAT"},
    {"event.dat", "event.new", "EVENT.DAT"},
    {"servers.dat", "servers.new", "SERVERS.DAT"},
};

}  // namespace vantor
