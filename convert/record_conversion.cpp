#include "convert/record_conversion.h"

#include <string>

#include "convert/record_copy.h"
#include "fileio/config_header.h"
#include "fileio/console.h"
#include "fileio/file_helpers.h"
#include "fileio/file_replacement.h"
#include "fileio/io_status.h"
#include "fileio/record_file.h"

namespace vantor {

bool RunRecordConversion(const RecordConversion& c) {
  ConsoleWrite(c.title);

  // A failure that an earlier operation left unread makes the open below do
  // nothing and is read in its place. It fails the step like any open
  // failure, but may never pass for a missing old file: the commit would
  // then remove that file.
  const bool inherited = IoPending();
  const Replacement replacement = ReplacementOf(DataFile(c.old_name), c.new_name);
  RecordFile old_file(replacement.target);
  old_file.OpenExisting(c.old_record_size);
  const uint16_t opened = IoResult();
  if (opened == kStatusFileNotFound && !inherited) {
    ConsoleWriteLine(c.missing_text);
    return true;
  }
  if (opened != kStatusOk) {
    ConsoleWriteLine(c.open_failed_text);
    return false;
  }

  // Beside the file behind the old name, which it replaces at the commit.
  const std::string& new_name = replacement.temp;
  RecordFile new_file;
  CreateReplacement(new_file, replacement, c.new_record_size, &old_file);
  if (IoResult() != kStatusOk) {
    ConsoleWriteLine(c.create_failed_text);
    return false;
  }

  const RecordCopy copy{c.old_record_size, c.new_record_size, c.moves, c.finish};
  bool copied = CopyConvertedRecords(copy, old_file, new_file);
  if (copied) {
    old_file.Close();
    copied = IoResult() == kStatusOk;
  }
  if (!copied) {
    // Give both files back before removing the partial one; their own
    // failures change nothing now.
    CloseQuietly(new_file);
    CloseQuietly(old_file);
    DeleteNamedFile(new_name);
    ConsoleWriteLine(c.write_failed_text);
    return false;
  }

  ConsoleWriteLine("Success");
  return true;
}

}  // namespace vantor
