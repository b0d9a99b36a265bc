// stream_dump.h - the slots of the Data stream and the pages of the Index
// stream in readable form.
#ifndef ORVREG_STREAM_DUMP_H
#define ORVREG_STREAM_DUMP_H

#include <ostream>

#include "streams/stream_bytes.h"

namespace orvreg {

// One line for the header, then one line per slot: the record of a live
// slot, the link of a free one. Reads only the copy; a damaged stream is
// shown as it is, with what does not fit noted on its line.
void DumpDataStream(const StreamBytes &copy, std::ostream &out);

// One line for the header, then per slot the page: kind, links, count and
// store count, and one line per entry (pointer, key name, record number).
void DumpIndexStream(const StreamBytes &copy, std::ostream &out);

}  // namespace orvreg

#endif  // ORVREG_STREAM_DUMP_H
