// registry_reader.h - reads a whole registry, or one key, through the exports.
#ifndef ORVREG_REGISTRY_READER_H
#define ORVREG_REGISTRY_READER_H

#include <string>
#include <vector>

#include "transfer/registry_image.h"
#include "cli/registry_session.h"

namespace orvreg {

// Key names from TKORVEnumKeys, in index order.
std::vector<std::string> ReadKeyNames(RegistrySession &session);

// The records of one key: the key record first when the key has one (the
// exports do not tell where it stands among the value records), then every
// value instance in record-number order. Needs a multi-value session, whose
// TKORVGetMultiValue counts the key record among the records without a value
// name. Empty when no record carries the name.
ImageKey ReadKey(RegistrySession &session, const std::string &name);

// Every key with its records; the key with the empty name, which
// TKORVEnumKeys never lists, comes first when it has records.
RegistryImage ReadRegistryImage(RegistrySession &session);

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_READER_H
