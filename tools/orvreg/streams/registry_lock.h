// registry_lock.h - the tool's checks on the lock an open registry holds on
// its Index stream.
#ifndef ORVREG_REGISTRY_LOCK_H
#define ORVREG_REGISTRY_LOCK_H

#include <string>

#include "orvdir.h"
#include "storage/stream_lock.h"

namespace orvreg {

// Throws ToolError when another holder has either stream of the object open
// with its lock, so that a change under a live registry is refused.
void RequireUnlocked(ORVDIR_CONTEXT context, const std::string &object);

// Takes the registry's lock (the one an open registry holds on its Index
// stream). Another holder throws ToolError with status kInUse; any other
// refusal throws naming the directory's code.
void HoldLock(const std::string &object, orv::CStreamLock *lock);

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_LOCK_H
