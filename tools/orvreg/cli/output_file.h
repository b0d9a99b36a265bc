// output_file.h - writing a whole file the way careful tools do.
#ifndef ORVREG_OUTPUT_FILE_H
#define ORVREG_OUTPUT_FILE_H

#include <string>
#include <string_view>

namespace orvreg {

// Writes `text` to `path` so that a reader never sees half of it. A symbolic
// link is followed to the file it names. A regular file (or one that does
// not exist yet) is replaced through a temporary made with mkstemp in the
// same folder, given the old file's mode (a new file gets 0666 less the
// umask), fsynced and renamed over it; anything else (a device, a FIFO, a
// terminal, a file reached through /proc such as /dev/stdout) is written in
// place, since renaming over it would replace the node itself. Throws ToolError naming the path; a failed write leaves the
// old file and no temporary behind.
void WriteWholeFile(const std::string &path, std::string_view text);

}  // namespace orvreg

#endif  // ORVREG_OUTPUT_FILE_H
